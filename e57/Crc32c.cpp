#include "e57/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define KVD_E57_X86 1
#endif

namespace e57 {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

struct Tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    constexpr Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
};
constexpr Tables kTables;

uint32_t PortableUpdate(uint32_t crc, const unsigned char* p, size_t n) {
    const auto& t = kTables.t;
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#ifdef KVD_E57_X86
__attribute__((target("sse4.2"))) uint32_t HardwareUpdate(uint32_t crc, const unsigned char* p, size_t n) {
#if defined(__x86_64__)
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    crc = static_cast<uint32_t>(c);
#endif
    while (n--) crc = _mm_crc32_u8(crc, *p++);
    return crc;
}

bool DetectHardware() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}
#endif

using UpdateFn = uint32_t (*)(uint32_t, const unsigned char*, size_t);

UpdateFn ChooseUpdate() {
#ifdef KVD_E57_X86
    if (DetectHardware()) return &HardwareUpdate;
#endif
    return &PortableUpdate;
}

[[maybe_unused]] UpdateFn Update() {
    static const UpdateFn fn = ChooseUpdate();
    return fn;
}

}  // namespace

uint32_t Crc32c(const void* data, size_t size) {
#if defined(__SSE4_2__) && defined(__x86_64__)
    // Built for a target that always has the instruction: no dispatch needed.
    return ~HardwareUpdate(~0u, static_cast<const unsigned char*>(data), size);
#else
    return ~Update()(~0u, static_cast<const unsigned char*>(data), size);
#endif
}

uint32_t Crc32cPortable(const void* data, size_t size) {
    return ~PortableUpdate(~0u, static_cast<const unsigned char*>(data), size);
}

bool Crc32cUsesHardware() {
#if defined(__SSE4_2__) && defined(__x86_64__)
    return true;
#else
    return Update() != &PortableUpdate;
#endif
}

}  // namespace e57
