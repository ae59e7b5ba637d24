// Golden bytes of what we write: file header, page checksums, section header and the first
// data packet of a tiny bit-packed field; and the XML names the standard namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e57/E57Foundation.h"
#include "tests/e57/E57TestUtil.h"
#include "tests/support/TempDir.h"

using namespace e57;

TEST(FileLayout, HeaderSectionAndPacketBytes) {
    TempDir dir;
    const auto file = dir.Path() / "golden.e57";
    {
        ImageFile imf(file.string(), "w");
        imf.extensionsAdd("quorin", "unique fields for Korvalunith implementation");
        StructureNode proto(imf);
        proto.set("v", IntegerNode(imf, 0, 0, 7));  // 3 bits per value
        CompressedVectorNode cv(imf, proto, VectorNode(imf, true));
        imf.root().set("cv", cv);
        std::vector<int32_t> v = {1, 2, 3, 4, 5};
        std::vector<SourceDestBuffer> sb = {SourceDestBuffer(imf, "v", v.data(), v.size())};
        auto w = cv.writer(sb);
        w.write(5);
        w.close();
        imf.close();
    }
    const auto phys = e57test::ReadBytes(file);
    ASSERT_EQ(phys.size() % 1024, 0u);
    const auto log = e57test::Logical(phys);
    EXPECT_EQ(std::string(log.begin(), log.begin() + 8), "ASTM-E57");
    EXPECT_EQ(e57test::GetU64(log, 8), 1u);  // major 1, minor 0 as two u32
    EXPECT_EQ(e57test::GetU64(log, 16), phys.size());
    EXPECT_EQ(e57test::GetU64(log, 40), 1024u);
    for (size_t p = 0; p < phys.size(); p += 1024) {
        const uint32_t c = Crc32c(&phys[p], 1020);
        EXPECT_EQ(phys[p + 1020], c >> 24);
        EXPECT_EQ(phys[p + 1023], c & 0xFF);
    }
    // Section right after the header (48 is already 8-aligned).
    const std::vector<unsigned char> section(log.begin() + 48, log.begin() + 48 + 32 + 16);
    const std::vector<unsigned char> expected = {
        1, 0, 0, 0, 0, 0, 0, 0,             // sectionId 1, reserved
        48, 0, 0, 0, 0, 0, 0, 0,            // sectionLogicalLength: 32 + one 16-byte packet
        80, 0, 0, 0, 0, 0, 0, 0,            // dataPhysicalOffset
        0, 0, 0, 0, 0, 0, 0, 0,             // no index packet
        1, 0, 15, 0, 1, 0, 8, 0,            // data packet, length-1 = 15, 1 bytestream of 8 bytes
        0xD1, 0x58, 0, 0, 0, 0, 0, 0};      // 1,2,3,4,5 in 3 bits each, LSB first, whole word
    EXPECT_EQ(section, expected);
    const uint64_t xmlOffset = e57test::GetU64(log, 24);
    const uint64_t xmlLength = e57test::GetU64(log, 32);
    const uint64_t xmlLogical = xmlOffset / 1024 * 1020 + xmlOffset % 1024;
    const std::string xml(log.begin() + static_cast<long>(xmlLogical), log.begin() + static_cast<long>(xmlLogical + xmlLength));
    EXPECT_NE(xml.find("xmlns=\"http://www.astm.org/COMMIT/E57/2010-e57-v1.0\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("xmlns:quorin=\"unique fields for Korvalunith implementation\""), std::string::npos);
    EXPECT_NE(xml.find("<cv type=\"CompressedVector\" fileOffset=\"48\" recordCount=\"5\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<v type=\"Integer\" minimum=\"0\" maximum=\"7\">0</v>"), std::string::npos) << xml;
}

TEST(FileLayout, LogicalOffsetsSkipEveryChecksum) {
    // A file larger than several pages: every page checks out and the XML lands where the header says.
    TempDir dir;
    const auto file = dir.Path() / "pages.e57";
    {
        ImageFile imf(file.string(), "w");
        VectorNode v(imf, false);
        for (int i = 0; i < 500; ++i) v.append(StringNode(imf, "entry number " + std::to_string(i)));
        imf.root().set("list", v);
        imf.close();
    }
    const auto phys = e57test::ReadBytes(file);
    ASSERT_GT(phys.size(), 8u * 1024);
    for (size_t p = 0; p < phys.size(); p += 1024) {
        const uint32_t c = Crc32c(&phys[p], 1020);
        ASSERT_EQ((uint32_t{phys[p + 1020]} << 24) | (uint32_t{phys[p + 1021]} << 16) | (uint32_t{phys[p + 1022]} << 8) | phys[p + 1023], c);
    }
    ImageFile in(file.string(), "r");
    EXPECT_EQ(StringNode(in.root().get("list/499")).value(), "entry number 499");
}

TEST(FileLayout, PagesBeyondOneWriteBatchKeepTheirChecksumsAndZeroPadding) {
    // Over a megabyte of packets: the writer's batch buffer is refilled several times, and the
    // last page, after the XML, is padded with zeros whatever an earlier batch left there.
    TempDir dir;
    const auto file = dir.Path() / "batches.e57";
    constexpr size_t kValues = 300'000;
    {
        ImageFile imf(file.string(), "w");
        StructureNode proto(imf);
        proto.set("v", IntegerNode(imf, 0, -1, 0x7FFFFFFF));  // 32 bits per value
        CompressedVectorNode cv(imf, proto, VectorNode(imf, true));
        imf.root().set("cv", cv);
        std::vector<int32_t> v(kValues);
        for (size_t i = 0; i < kValues; ++i) v[i] = static_cast<int32_t>(i * 2654435761u & 0x7FFFFFFF);
        std::vector<SourceDestBuffer> sb = {SourceDestBuffer(imf, "v", v.data(), v.size())};
        auto w = cv.writer(sb);
        w.write(kValues);
        w.close();
        imf.close();
    }
    const auto phys = e57test::ReadBytes(file);
    ASSERT_GT(phys.size(), 4u * 256 * 1024);
    ASSERT_EQ(phys.size() % 1024, 0u);
    for (size_t p = 0; p < phys.size(); p += 1024) {
        const uint32_t c = Crc32c(&phys[p], 1020);
        ASSERT_EQ((uint32_t{phys[p + 1020]} << 24) | (uint32_t{phys[p + 1021]} << 16) | (uint32_t{phys[p + 1022]} << 8) | phys[p + 1023], c)
            << "page " << p / 1024;
    }
    const auto log = e57test::Logical(phys);
    const uint64_t xmlOffset = e57test::GetU64(log, 24);
    const uint64_t xmlLength = e57test::GetU64(log, 32);
    const uint64_t end = xmlOffset / 1024 * 1020 + xmlOffset % 1024 + xmlLength;
    ASSERT_LT(end, log.size());
    ASSERT_GT(log.size() - end, 0u);
    for (uint64_t i = end; i < log.size(); ++i) ASSERT_EQ(log[i], 0) << "padding byte " << i - end;

    ImageFile in(file.string(), "r");
    CompressedVectorNode cv(in.root().get("cv"));
    std::vector<int32_t> back(kValues);
    std::vector<SourceDestBuffer> db = {SourceDestBuffer(in, "v", back.data(), back.size())};
    auto r = cv.reader(db);
    ASSERT_EQ(r.read(), kValues);
    for (size_t i = 0; i < kValues; ++i) ASSERT_EQ(back[i], static_cast<int32_t>(i * 2654435761u & 0x7FFFFFFF)) << i;
}
