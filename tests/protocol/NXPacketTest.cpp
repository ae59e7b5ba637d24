/*
 * Pins the exact bytes of the NX packet classes, so that a change in layout, byte order or size
 * fails a comparison. The expected bytes are built by hand: Header makes the ten leading bytes, a
 * test appends or patches the payload, and BytesOf supplies the packet's real bytes to compare.
 * Further checks cover reading values back, capping oversized text and counts, and looking up data
 * lengths by id. Each test builds its own packets, so their order doesn't matter.
 */
#include "protocol/NXPacket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> BytesOf(NXPacket& packet)
{
    const auto bytes = packet.Bytes();
    return {bytes.begin(), bytes.end()};
}

// Shifts put the low byte first whatever the host's byte order. The length counts only what
// follows the header: Header(0x0B06, 36) ends in 24 00 00 00 for a 46-byte packet.
std::vector<uint8_t> Header(uint16_t id, uint32_t length)
{
    return {uint8_t(id & 0xFF), uint8_t(id >> 8), 0x01, 0x00, 0x0A, 0x00,
            uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}

struct HeaderOnlyCase {
    const char* name;
    std::unique_ptr<NXPacket> packet;
    uint16_t id;
};

}  // namespace

TEST(NXPacket, HeaderOnlyPacketsAreTenBytesWithDataLengthZero)
{
    // The unique_ptr makes each case move-only, so the list is filled with push_back; an
    // initializer list would have to copy.
    std::vector<HeaderOnlyCase> cases;
    cases.push_back({"ACK", std::make_unique<NXACKPacket>(), 0x0A03});
    cases.push_back({"GuiCFGACK", std::make_unique<NXGuiCFGACKPacket>(), 0x0B07});
    cases.push_back({"StatusREQ", std::make_unique<NXSensorStatusREQPacket>(), 0x0B0A});
    cases.push_back({"CalREQ", std::make_unique<NXSensorCalREQPacket>(), 0x0B0C});
    cases.push_back({"TextACK", std::make_unique<NXTextACKPacket>(), 0x0B11});
    cases.push_back({"GainACK", std::make_unique<NXGainACKPacket>(), 0x0B14});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.packet->GetTotalSize(), 10u);
        // Without a payload the data pointer is null, not one past the header, so callers must
        // check it before use.
        EXPECT_EQ(c.packet->GetData(), nullptr);
        EXPECT_EQ(BytesOf(*c.packet), Header(c.id, 0));
    }
}

TEST(NXPacket, GuiConfigurationIs46GoldenBytes)
{
    NXGuiConfig config;
    config.start = 1;
    config.laserPowerCode = 5;
    config.recordLength = 527;
    config.linesOfSight = 500;
    config.pointsPerLineOfSight = 1;
    config.scanWidthDeg = 20.0f;
    config.minRange = 1.5f;
    config.maxRange = 10.0f;
    NXGuiCFGPacket packet;
    packet.SetConfig(config);

    // 36 is 3 single bytes, seven 4-byte fields and 5 reserved bytes. The leading 3 leave the
    // wider fields unaligned.
    std::vector<uint8_t> expected = Header(0x0B06, 36);
    const std::vector<uint8_t> data = {
        0x00, 0x01, 0x05,                      // e-stop, start, laser power code
        0x0F, 0x02, 0x00, 0x00,                // record length 527
        0xF4, 0x01, 0x00, 0x00,                // lines of sight 500
        0x01, 0x00, 0x00, 0x00,                // returns 1
        0x00, 0x00, 0xA0, 0x41,                // scan width 20.0
        0x00, 0x00, 0x00, 0x00,                // index slot
        0x00, 0x00, 0xC0, 0x3F,                // min range 1.5
        0x00, 0x00, 0x20, 0x41,                // max range 10.0
        0x00, 0x00, 0x00, 0x00, 0x00};         // reserved
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(packet.GetTotalSize(), 46u);
    EXPECT_EQ(BytesOf(packet), expected);

    const NXGuiConfig back = packet.Config();
    EXPECT_EQ(back.recordLength, 527u);
    EXPECT_EQ(back.linesOfSight, 500u);
    EXPECT_FLOAT_EQ(back.maxRange, 10.0f);
}

TEST(NXPacket, AnswersCarryTheirHeadersAndSizes)
{
    NXSensorStatusACKPacket status;
    NXSensorCalACKPacket calibration;
    EXPECT_EQ(status.GetTotalSize(), 209u);
    EXPECT_EQ(calibration.GetTotalSize(), 460u);
    // Kept in a variable because both iterators below must come from the same vector.
    const auto statusBytes = BytesOf(status);
    const auto calibrationBytes = BytesOf(calibration);
    EXPECT_EQ(std::vector<uint8_t>(statusBytes.begin(), statusBytes.begin() + 10), Header(0x0B0B, 199));
    EXPECT_EQ(std::vector<uint8_t>(calibrationBytes.begin(), calibrationBytes.begin() + 10), Header(0x0B0D, 450));
    // The data pointer aims into the packet's own buffer, just past the header.
    EXPECT_EQ(status.GetData(), status.GetPacket() + 10);
}

TEST(NXPacket, TextPacketIs267BytesZeroedAndCutTo254Characters)
{
    NXTextPacket packet;
    std::vector<uint8_t> expected = Header(0x0B10, 257);
    expected.resize(267, 0);
    EXPECT_EQ(BytesOf(packet), expected);

    packet.SetMessage(2, "abc");
    expected[11] = 2;
    expected[12] = 'a';
    expected[13] = 'b';
    expected[14] = 'c';
    EXPECT_EQ(BytesOf(packet), expected);
    EXPECT_EQ(packet.Text(), "abc");

    // Text starts at byte 12, so 254 characters end at byte 265 and the last byte, 266, stays
    // zero. Reusing the packet also shows that the earlier 2 in byte 11 is overwritten.
    packet.SetMessage(0, std::string(300, 'x'));
    const auto bytes = BytesOf(packet);
    EXPECT_EQ(packet.Text(), std::string(254, 'x'));
    EXPECT_EQ(bytes[12 + 254], 0);  // the terminator stays
    EXPECT_EQ(bytes[11], 0);
}

TEST(NXPacket, GainPacketIsElevenBytesStartingAtOne)
{
    NXGainPacket packet;
    std::vector<uint8_t> expected = Header(0x0B13, 1);
    expected.push_back(1);
    EXPECT_EQ(BytesOf(packet), expected);
    packet.SetGain(9);
    expected.back() = 9;
    EXPECT_EQ(BytesOf(packet), expected);
}

TEST(NXPacket, LaserDataTotalSizeIsTheByteCountPlus64WithinTheBuffer)
{
    NXLaserDataPacket packet(1000);
    EXPECT_EQ(packet.GetTotalSize(), 64u);
    EXPECT_EQ(BytesOf(packet), [] {
        auto h = Header(0x0B03, 54);
        h.resize(64, 0);
        return h;
    }());
    const uint32_t count = 750;
    // The count sits at an odd offset, hence memcpy. The total follows the buffer's content: 750 +
    // 64 = 814.
    std::memcpy(packet.GetData() + 5, &count, 4);
    EXPECT_EQ(packet.GetTotalSize(), 814u);
    const uint32_t tooMany = 5000;  // never more than the buffer holds
    std::memcpy(packet.GetData() + 5, &tooMany, 4);
    // 5000 would give 5064, but the size is capped at 64 + 1000.
    EXPECT_EQ(packet.GetTotalSize(), 1064u);
}

TEST(NXPacket, FixedDataLengthsByIdAndUnknownIds)
{
    // Zero means a known packet without data; nullopt means no fixed length, as for 0x0B03, whose
    // size follows its count, or an unknown id.
    const std::vector<std::pair<uint16_t, std::optional<uint32_t>>> cases = {
        {0x0A03, 0},   {0x0B06, 36},  {0x0B07, 0}, {0x0B0A, 0}, {0x0B0B, 199}, {0x0B0C, 0},           {0x0B0D, 450},
        {0x0B10, 257}, {0x0B11, 0},   {0x0B13, 1}, {0x0B14, 0}, {0x0B03, std::nullopt}, {0x0B05, std::nullopt},
        {0x1234, std::nullopt}, {0, std::nullopt}};
    for (const auto& [id, length] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(NXFixedDataLength(id), length);
    }
}

TEST(NXPacket, HeaderReadsBackWhatItWrote)
{
    NXPacketHeader header;
    header.id = 0x0B0B;
    // Four different bytes expose any swap in the order.
    header.dataLength = 0x01020304;
    std::array<uint8_t, 10> bytes{};
    header.Write(bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<uint8_t>{0x0B, 0x0B, 0x01, 0x00, 0x0A, 0x00, 0x04, 0x03, 0x02, 0x01}));
    const NXPacketHeader back = NXPacketHeader::Read(bytes);
    EXPECT_EQ(back.id, 0x0B0B);
    EXPECT_EQ(back.dataLength, 0x01020304u);
}
