#pragma once
// Helpers of the E57 tests: raw file access, de-paging and re-paging (to plant faults that
// carry valid checksums), sample-file location.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e57/Crc32c.h"
#include "tests/support/TestPaths.h"

namespace e57test {

inline std::vector<unsigned char> ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& p, const std::vector<unsigned char>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Page payloads joined: logical byte i of the file.
inline std::vector<unsigned char> Logical(const std::vector<unsigned char>& physical) {
    std::vector<unsigned char> out;
    for (size_t p = 0; p + 1024 <= physical.size(); p += 1024) out.insert(out.end(), physical.begin() + p, physical.begin() + p + 1020);
    return out;
}

// Back to pages, each with a correct big-endian CRC-32C.
inline std::vector<unsigned char> Physical(const std::vector<unsigned char>& logical) {
    std::vector<unsigned char> out;
    for (size_t p = 0; p < logical.size(); p += 1020) {
        unsigned char page[1024] = {};
        std::copy(logical.begin() + p, logical.begin() + std::min(p + 1020, logical.size()), page);
        const uint32_t c = e57::Crc32c(page, 1020);
        page[1020] = c >> 24;
        page[1021] = (c >> 16) & 0xFF;
        page[1022] = (c >> 8) & 0xFF;
        page[1023] = c & 0xFF;
        out.insert(out.end(), page, page + 1024);
    }
    return out;
}

inline std::filesystem::path SampleDir() {
    return testpaths::SharedDir() / "data" / "e57";
}

inline uint64_t GetU64(const std::vector<unsigned char>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

}  // namespace e57test
