// Damaged and hostile files end in an E57Exception, never a crash or a hang: every byte
// flipped, truncation, and faults planted behind valid checksums.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "e57/E57Foundation.h"
#include "tests/e57/E57TestUtil.h"
#include "tests/support/TempDir.h"

using namespace e57;

namespace {

// Builds one good file, damages copies of it, and checks which error code reading each copy ends
// in. WriteSmall makes the good file, and the fixture keeps its raw bytes so that each test starts
// from the same content. Raw damage is written straight to the second path, where page checksums
// or the file length give it away. Planted damage goes through plant, which edits the content with
// checksums removed and then recomputes them, so the error must come from a check on the content
// itself. ReadAll opens the file and drains its records, turning an E57Exception into its code.
void WriteSmall(const std::string& file, int records) {
    ImageFile imf(file, "w");
    StructureNode root = imf.root();
    root.set("guid", StringNode(imf, "{G}"));
    StructureNode proto(imf);
    proto.set("x", FloatNode(imf, 0, E57_SINGLE));
    // The row value is the record number, so records may not exceed 1001 without leaving these
    // bounds.
    proto.set("row", IntegerNode(imf, 0, 0, 1000));
    CompressedVectorNode cv(imf, proto, VectorNode(imf, true));
    root.set("points", cv);
    std::vector<float> x(static_cast<size_t>(records));
    std::vector<int32_t> row(static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) {
        x[static_cast<size_t>(i)] = static_cast<float>(i) * 0.5f;
        row[static_cast<size_t>(i)] = i;
    }
    // The buffers cover the whole vectors, so a single write call stores all records.
    std::vector<SourceDestBuffer> sb = {SourceDestBuffer(imf, "x", x.data(), x.size()),
                                        SourceDestBuffer(imf, "row", row.data(), row.size())};
    auto w = cv.writer(sb);
    w.write(x.size());
    w.close();
    imf.close();
}

// Opens the file and reads every record; returns the error code (E57_SUCCESS when it all worked).
ErrorCode ReadAll(const std::string& file, uint64_t* count = nullptr) {
    // The try block spans opening, node lookup and reading, since damage may surface at any of
    // these stages. Exceptions of other types are not caught here and fail the test.
    try {
        ImageFile imf(file, "r");
        CompressedVectorNode cv(imf.root().get("points"));
        // A buffer of 64 is smaller than the 300 records of the good file, so reading has to carry
        // on over several calls until one returns 0.
        std::vector<float> x(64);
        std::vector<int32_t> row(64);
        std::vector<SourceDestBuffer> b = {SourceDestBuffer(imf, "x", x.data(), 64), SourceDestBuffer(imf, "row", row.data(), 64)};
        auto r = cv.reader(b);
        uint64_t total = 0;
        while (unsigned got = r.read()) total += got;
        // Set only after the last record was read. When an exception cuts the read short, the
        // caller's value is left as it was.
        if (count) *count = total;
        imf.close();
    } catch (const E57Exception& e) {
        return e.errorCode();
    }
    return E57_SUCCESS;
}

// googletest creates a new fixture object for each test, so a test may overwrite either file or
// bytes_ without affecting the others.
class Robustness : public ::testing::Test {
protected:
    void SetUp() override {
        good_ = (dir_.Path() / "good.e57").string();
        bad_ = (dir_.Path() / "bad.e57").string();
        WriteSmall(good_, 300);
        bytes_ = e57test::ReadBytes(good_);
    }
    // Edits the logical content and writes it back with correct checksums.
    ErrorCode plant(const std::function<void(std::vector<unsigned char>&)>& edit) {
        // Logical gives a separate buffer, so the edit leaves bytes_ intact for the next case.
        auto log = e57test::Logical(bytes_);
        edit(log);
        e57test::WriteBytes(bad_, e57test::Physical(log));
        return ReadAll(bad_);
    }
    // The header stores the XML offset at byte 24 as a physical position and the length at byte
    // 32. Each 1024-byte page carries 1020 bytes of content, so physical 2100 is page 2, byte 52,
    // and becomes logical 2 * 1020 + 52 = 2092.
    std::string xmlOf(const std::vector<unsigned char>& log) const {
        const uint64_t off = e57test::GetU64(log, 24), len = e57test::GetU64(log, 32);
        const uint64_t lo = off / 1024 * 1020 + off % 1024;
        return std::string(log.begin() + static_cast<long>(lo), log.begin() + static_cast<long>(lo + len));
    }
    // Replaces the XML section (at its old place, header length updated).
    void setXml(std::vector<unsigned char>& log, const std::string& xml) {
        const uint64_t off = e57test::GetU64(log, 24);
        const uint64_t lo = off / 1024 * 1020 + off % 1024;
        // Cutting here drops the old XML together with the padding behind it. The start does not
        // move, so the offset in the header stays valid.
        log.resize(lo);
        log.insert(log.end(), xml.begin(), xml.end());
        // Rounds up to whole pages: 1500 logical bytes give 2519 / 1020 = 2 pages, hence a
        // physical length of 2048. Without this update a change in page count would be reported as
        // a wrong file length and hide the fault under test.
        const uint64_t pages = (log.size() + 1019) / 1020;
        const uint64_t len = xml.size(), phys = pages * 1024;
        // memcpy stores the host's byte order, so this relies on a little-endian machine to match
        // the file format.
        std::memcpy(&log[32], &len, 8);
        std::memcpy(&log[16], &phys, 8);
    }
    TempDir dir_;
    std::string good_, bad_;
    // The intact file as stored on disk, checksums included.
    std::vector<unsigned char> bytes_;
};

}  // namespace

TEST_F(Robustness, EveryFlippedByteIsDetected) {
    uint64_t count = 0;
    // Establishes that the undamaged file reads in full, otherwise the errors in the sweep would
    // prove nothing.
    ASSERT_EQ(ReadAll(good_, &count), E57_SUCCESS);
    ASSERT_EQ(count, 300u);
    ASSERT_LE(bytes_.size(), 4096u);  // keeps the sweep short
    for (size_t i = 0; i < bytes_.size(); ++i) {
        auto copy = bytes_;
        // Flips one bit per byte, and the bit position moves with the index: byte 0 gets 0x01,
        // byte 7 gets 0x80, byte 8 gets 0x01 again.
        copy[i] ^= static_cast<unsigned char>(1u << (i % 8));
        e57test::WriteBytes(bad_, copy);
        const ErrorCode code = ReadAll(bad_);
        ASSERT_NE(code, E57_SUCCESS) << "flip at byte " << i << " went unnoticed";
        // The first 8 bytes are the signature, where a different error is acceptable. From byte 8
        // on the checksum error is required even for the version and length fields, so the page
        // must be verified before those values are acted on.
        if (i >= 8) {
            ASSERT_EQ(code, E57_ERROR_BAD_CHECKSUM) << "byte " << i;
        }
    }
}

TEST_F(Robustness, TruncatedFileIsRefusedWithLengthError) {
    // The subtractions need more than one page. 300 floats alone take 1200 bytes, which exceeds
    // the 1020 a page holds, so the file has at least 2048 bytes and the last two cases keep at
    // least 1024.
    for (size_t keep : {size_t{0}, size_t{20}, size_t{48}, size_t{1024}, bytes_.size() - 1024, bytes_.size() - 1}) {
        e57test::WriteBytes(bad_, std::vector<unsigned char>(bytes_.begin(), bytes_.begin() + static_cast<long>(keep)));
        const ErrorCode code = ReadAll(bad_);
        // The file header is 48 bytes. Anything shorter is reported as a bad signature, while a
        // complete header lets its stored length be compared with the real one.
        if (keep < 48) {
            EXPECT_EQ(code, E57_ERROR_BAD_FILE_SIGNATURE) << keep;
        } else {
            EXPECT_EQ(code, E57_ERROR_BAD_FILE_LENGTH) << keep;
        }
    }
}

// The file's length is its header's physical length, no more: bytes appended (a second writer,
// an append by mistake) are refused as firmly as a cut file, with both lengths in the message.
TEST_F(Robustness, BytesBeyondThePhysicalLengthAreRefused) {
    struct Case {
        const char* name;
        size_t extra;
    } cases[] = {{"one byte", 1}, {"one page", 1024}, {"100 KB", 100 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto longer = bytes_;
        longer.resize(bytes_.size() + c.extra, 0x5a);
        e57test::WriteBytes(bad_, longer);
        EXPECT_EQ(ReadAll(bad_), E57_ERROR_BAD_FILE_LENGTH);
        // ReadAll returns only the code, so the file is opened again here to look at the message.
        try {
            ImageFile imf(bad_, "r");
            ADD_FAILURE() << "opened";
        } catch (const E57Exception& e) {
            const std::string text = e.context();
            EXPECT_NE(text.find("longer than its header says"), std::string::npos) << text;
            EXPECT_NE(text.find(std::to_string(bytes_.size())), std::string::npos) << text;
            EXPECT_NE(text.find(std::to_string(longer.size())), std::string::npos) << text;
        }
    }
    EXPECT_EQ(ReadAll(good_), E57_SUCCESS);
}

// Each case edits the logical content and names the code it must end in. An unexpected success
// shows up as E57_SUCCESS in the comparison.
TEST_F(Robustness, HostileContentBehindValidChecksums) {
    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> edit;
        ErrorCode expected;
    };
    auto replaceXml = [this](const std::string& from, const std::string& to) {
        // from and to are copied into the returned function because the references passed in are
        // gone by the time plant calls it. Only the first match is replaced.
        return [this, from, to](std::vector<unsigned char>& log) {
            std::string xml = xmlOf(log);
            const size_t at = xml.find(from);
            // A failed assertion leaves just this lambda. The content then goes on unedited, so
            // the case also fails on its expected code.
            ASSERT_NE(at, std::string::npos) << from;
            xml.replace(at, from.size(), to);
            setXml(log, xml);
        };
    };
    // The positions are logical and rest on the section starting at 48: its length is at 56, its
    // data offset at 64, and the first packet at 80 with its length at 82, stream count at 84 and
    // first stream length at 86. In the first page logical and physical positions agree below
    // 1020.
    auto setU64 = [](size_t at, uint64_t v) { return [at, v](std::vector<unsigned char>& log) { std::memcpy(&log[at], &v, 8); }; };
    auto setU16 = [](size_t at, uint16_t v) { return [at, v](std::vector<unsigned char>& log) { std::memcpy(&log[at], &v, 2); }; };
    // The offsets 1021, 0 and 56 fail for different reasons: the first falls in the checksum bytes
    // 1020..1023 of page 0, the second in the file header, and the third is aligned and inside the
    // file but not the start of a section. The stream count of 3 is wrong because the prototype
    // has two fields.
    const std::vector<Case> cases = {
        {"more records than data", replaceXml("recordCount=\"300\"", "recordCount=\"100000000\""), E57_ERROR_BAD_CV_PACKET},
        {"fileOffset past the end", replaceXml("fileOffset=\"48\"", "fileOffset=\"99999999\""), E57_ERROR_BAD_XML_FORMAT},
        {"fileOffset into a checksum", replaceXml("fileOffset=\"48\"", "fileOffset=\"1021\""), E57_ERROR_BAD_XML_FORMAT},
        {"fileOffset in the file header", replaceXml("fileOffset=\"48\"", "fileOffset=\"0\""), E57_ERROR_BAD_XML_FORMAT},
        {"fileOffset not a section", replaceXml("fileOffset=\"48\"", "fileOffset=\"56\""), E57_ERROR_BAD_CV_HEADER},
        {"unknown type", replaceXml("type=\"Float\"", "type=\"Quaternion\""), E57_ERROR_BAD_XML_FORMAT},
        {"integer outside bounds", replaceXml("<guid type=\"String\">", "<n type=\"Integer\" minimum=\"0\" maximum=\"1\">5</n><guid type=\"String\">"), E57_ERROR_VALUE_OUT_OF_BOUNDS},
        {"not a number", replaceXml("maximum=\"1000\"", "maximum=\"lots\""), E57_ERROR_BAD_XML_FORMAT},
        {"entity bomb", [this](std::vector<unsigned char>& log) {
             std::string xml = xmlOf(log);
             // The declaration goes in front of the root element. Entity b is declared but not
             // referenced, so the document type declaration itself has to be refused, without
             // waiting for an expansion.
             xml.insert(xml.find("<e57Root"), "<!DOCTYPE e57Root [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>");
             setXml(log, xml);
         }, E57_ERROR_BAD_XML_FORMAT},
        {"not XML", [this](std::vector<unsigned char>& log) { setXml(log, "<e57Root type=\"Structure\"><a type=\"String\">x</b></e57Root>"); }, E57_ERROR_XML_PARSER},
        {"xml length beyond file", setU64(32, 1ull << 40), E57_ERROR_BAD_FILE_LENGTH},
        {"section length beyond file", setU64(56, 1ull << 40), E57_ERROR_BAD_CV_HEADER},
        {"data offset outside section", setU64(64, 4), E57_ERROR_BAD_CV_HEADER},
        {"packet length beyond section", setU16(82, 65535), E57_ERROR_BAD_CV_PACKET},
        {"bytestream longer than packet", setU16(86, 60000), E57_ERROR_BAD_CV_PACKET},
        {"wrong bytestream count", setU16(84, 3), E57_ERROR_BAD_CV_PACKET},
        {"unknown packet type", [](std::vector<unsigned char>& log) { log[80] = 7; }, E57_ERROR_BAD_CV_PACKET},
        {"version 2", [](std::vector<unsigned char>& log) { log[8] = 2; }, E57_ERROR_UNKNOWN_FILE_VERSION},
    };
    for (const auto& c : cases) EXPECT_EQ(plant(c.edit), c.expected) << c.what;
    // And the untouched content round-trips through the same re-paging.
    EXPECT_EQ(plant([](std::vector<unsigned char>&) {}), E57_SUCCESS);
}

// A scan with no records still has its section: a damaged section header or a fileOffset that
// points into the file header is refused, not read as an empty scan.
TEST_F(Robustness, EmptyScanStillHasItsSectionChecked) {
    {
        // Replaces the 300-record file from SetUp. The field names stay x and row because ReadAll
        // binds those.
        ImageFile imf(good_, "w");
        StructureNode proto(imf);
        proto.set("x", FloatNode(imf, 0, E57_SINGLE));
        proto.set("row", IntegerNode(imf, 0, 0, 1000));
        imf.root().set("points", CompressedVectorNode(imf, proto, VectorNode(imf, true)));
        imf.close();
    }
    // plant and the XML helpers work from bytes_, so it has to be reloaded after the file was
    // rewritten.
    bytes_ = e57test::ReadBytes(good_);
    // Starts at 99 so that a 0 afterwards shows ReadAll really stored its total.
    uint64_t count = 99;
    ASSERT_EQ(ReadAll(good_, &count), E57_SUCCESS);
    EXPECT_EQ(count, 0u);

    auto log = e57test::Logical(bytes_);
    const std::string xml = xmlOf(log);
    const size_t at = xml.find("fileOffset=\"");
    ASSERT_NE(at, std::string::npos);
    // The attribute name, equals sign and opening quote take 12 characters. For fileOffset="48"
    // the closing quote is at at + 14, which leaves a length of 2 and the text 48.
    const std::string offsetText = xml.substr(at + 12, xml.find('"', at + 12) - at - 12);
    const uint64_t phys = std::stoull(offsetText);
    // Same physical to logical conversion as for the XML offset. An offset of 48 in page 0 stays
    // 48.
    const size_t section = static_cast<size_t>(phys / 1024 * 1020 + phys % 1024);
    ASSERT_EQ(log[section], 1);  // the compressed-vector section id

    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> edit;
        ErrorCode expected;
    };
    auto withXml = [&](const std::string& to) {
        return [this, offsetText, to](std::vector<unsigned char>& log) {
            std::string text = xmlOf(log);
            const std::string from = "fileOffset=\"" + offsetText + "\"";
            text.replace(text.find(from), from.size(), to);
            setXml(log, text);
        };
    };
    // Offsets 0 and 40 are both multiples of 8, so an alignment check would let them pass. They
    // must be refused for lying inside the 48-byte header.
    const std::vector<Case> cases = {
        {"section id", [section](std::vector<unsigned char>& log) { log[section] = 9; }, E57_ERROR_BAD_CV_HEADER},
        {"section length", [section](std::vector<unsigned char>& log) { log[section + 8] = 3; }, E57_ERROR_BAD_CV_HEADER},
        {"fileOffset 0", withXml("fileOffset=\"0\""), E57_ERROR_BAD_XML_FORMAT},
        {"fileOffset inside the file header", withXml("fileOffset=\"40\""), E57_ERROR_BAD_XML_FORMAT},
    };
    for (const auto& c : cases) EXPECT_EQ(plant(c.edit), c.expected) << c.what;
    // The unedited content passes through the same path, which shows the errors above come from
    // the edits and not from rebuilding the pages.
    EXPECT_EQ(plant([](std::vector<unsigned char>&) {}), E57_SUCCESS);
}
