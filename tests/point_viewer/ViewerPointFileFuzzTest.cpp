// Mutated headers and truncations of the viewer's LAS and KLR files: a refusal is fine; a crash,
// a read beyond the file or a buffer (caught by the sanitizers), more points than the file holds
// or more than one message for one file are not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "point_viewer/files/KlrFile.h"
#include "point_viewer/files/LasFile.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Truncations, header bytes overwritten (mostly within the header, where the sizes are),
// and stretches of random bytes.
Bytes Mutate(const Bytes& good, std::size_t headerSize, std::mt19937& rng)
{
    Bytes b = good;
    switch (rng() % 4) {
        case 0: b.resize(rng() % (b.size() + 1)); break;
        case 1:
            for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k)
                b[rng() % headerSize] = static_cast<uint8_t>(rng());
            break;
        case 2:
            for (int k = 0; k < 8; ++k)
                b[rng() % b.size()] = static_cast<uint8_t>(rng());
            b.resize(b.size() - rng() % 40);
            break;
        default:
            for (int k = 0; k < 4; ++k)  // whole 32-bit fields: counts, offsets, lengths
                b[(rng() % (headerSize / 4)) * 4 + (rng() % 4)] = static_cast<uint8_t>(0xFF);
            break;
    }
    return b;
}

TEST(ViewerPointFileFuzz, LasHeadersAndTruncations)
{
    TempDir dir;
    const fs::path goodPath = dir.Path() / "good.las";
    {
        pollenar::LasFile las;
        ASSERT_TRUE(las.OpenWrite(goodPath, pollenar::LasExtent{}));
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(las.WritePoint(0.1 * i, 1.0, -0.2 * i, static_cast<float>(i * 15), i == 0, 0.3 * i, -2.0, i % 9 == 0));
        ASSERT_TRUE(las.Close());
    }
    const Bytes good = ReadBytes(goodPath);
    std::mt19937 rng(20261214u);
    std::vector<LoadedLasPoint> out(pollenar::kLasReadBlock);
    for (int i = 0; i < 600; ++i) {
        const Bytes b = Mutate(good, 297, rng);
        const fs::path path = dir.Path() / "f.las";
        WriteBytes(path, b);
        RecordingSink sink;
        pollenar::LasFile las(&sink);
        if (las.OpenRead(path)) {
            const uint32_t count = las.CountRecords();
            const LasHeaderInfo h = las.Header();
            ASSERT_LE(uint64_t{h.pointOffset} + uint64_t{count} * h.recordLength, b.size()) << i;
            for (uint32_t first = 0; first < count; first += pollenar::kLasReadBlock)
                ASSERT_TRUE(las.ReadPoints(out, 0, first, count - first)) << i;
            LoadedLasPoint p;
            (void)las.ReadPoint(p, 0);
        }
        EXPECT_LE(sink.Texts().size(), 1u) << i;
    }
}

TEST(ViewerPointFileFuzz, KlrHeadersAndTruncations)
{
    TempDir dir;
    const fs::path raw = dir.Path() / "in/scan.raw";
    fs::create_directories(raw.parent_path());
    std::vector<KlrScanPoint> points;
    for (int line = 0; line < 6; ++line)
        for (int i = 0; i < 12; ++i) {
            KlrScanPoint p;
            p.line = static_cast<uint16_t>(line);
            p.range = 2.0f + 0.37f * i;
            p.azimuth = -10.0f + 1.7f * i;
            p.amplitude = static_cast<int16_t>(70 * i);
            p.valid = (line * 12 + i) % 5 != 0;
            points.push_back(p);
        }
    pollenar::KlrFile writer;
    writer.SetFolders(dir.Path() / "in", dir.Path() / "out");
    ASSERT_TRUE(writer.WriteScanFiles(raw, RawFileHeader{}, points, false));
    const Bytes good = ReadBytes(dir.Path() / "out/scan.KLR");
    std::mt19937 rng(20261215u);
    std::vector<KlrRecord> out(50);
    for (int i = 0; i < 600; ++i) {
        // The header's own 562 bytes and the first line block.
        const Bytes b = Mutate(good, 562 + 12, rng);
        const fs::path path = dir.Path() / "f.KLR";
        WriteBytes(path, b);
        RecordingSink sink;
        pollenar::KlrFile klr(&sink);
        uint64_t n = 0;
        if (klr.OpenRead(path)) {
            while (const std::size_t k = klr.Read(out))
                n += k;
            ASSERT_LE(n, klr.DeclaredPoints()) << i;
            ASSERT_LE(562 + n * 6, b.size()) << i;
            (void)klr.HeaderTexts();
        }
        EXPECT_LE(sink.Texts().size(), 1u) << i;
    }
}

}  // namespace
