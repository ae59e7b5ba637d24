// Byte layouts of every packet: header bytes, total lengths and payload offsets pinned.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/DigitizerCFGPacket.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/EmergencyShutdownPacket.h"
#include "protocol/EnvPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ManModeAcqPacket.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/ScannerCFGPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/StatusPacketV01.h"
#include "protocol/TextPacket.h"
#include "protocol/TimePacket.h"
#include "protocol/TimePacketHiPrec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packed members are compared by value, never bound to a reference.
template <typename T>
T ByValue(T v) { return v; }

Bytes Head(const Packet& p, std::size_t n) {
    auto b = p.Bytes();
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

Bytes PayloadSlice(const Packet& p, std::size_t offset, std::size_t n) {
    auto b = p.Bytes().subspan(14 + offset, n);
    return Bytes(b.begin(), b.end());
}

struct HeaderCase {
    const char* name;
    std::shared_ptr<Packet> packet;
    Bytes header;
    uint32_t total;
};

TEST(PacketGoldenTest, HeadersAndTotalLengthsOfEveryClass) {
    const HeaderCase cases[] = {
        {"TextPacket", std::make_shared<TextPacket>(),
         {0xF0, 0x3D, 0x02, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x00, 0x00, 0, 0, 0, 0}, 140},
        {"DigitizerCFGPacket", std::make_shared<DigitizerCFGPacket>(),
         {0xF0, 0x3D, 0x03, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x27, 0x00, 0, 0, 0, 0}, 53},
        {"ScannerCFGPacket", std::make_shared<ScannerCFGPacket>(),
         {0xF0, 0x3D, 0x04, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x1B, 0x00, 0, 0, 0, 0}, 41},
        {"StatusPacket", std::make_shared<StatusPacket>(),
         {0xF0, 0x3D, 0x05, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x6D, 0x00, 0, 0, 0, 0}, 123},
        {"FullCFGPacket", std::make_shared<FullCFGPacket>(),
         {0xF0, 0x3D, 0x06, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x7C, 0x01, 0, 0, 0, 0}, 394},
        {"ECCmdPacket", std::make_shared<ECCmdPacket>(7),
         {0xF0, 0x3D, 0x10, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x1A, 0x00, 0, 0, 0, 0}, 40},
        {"ManModeAcqPacket(0)", std::make_shared<ManModeAcqPacket>(0),
         {0xF0, 0x3D, 0x11, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x00, 0x00, 0, 0, 0, 0}, 28957},
        {"TimePacket", std::make_shared<TimePacket>(),
         {0xF0, 0x3D, 0x15, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x10, 0x00, 0, 0, 0, 0}, 30},
        {"TimePacketHiPrec", std::make_shared<TimePacketHiPrec>(),
         {0xF0, 0x3D, 0x16, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x18, 0x00, 0, 0, 0, 0}, 38},
        {"EnvPacket", std::make_shared<EnvPacket>(),
         {0xF0, 0x3D, 0x18, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0xE2, 0x00, 0, 0, 0, 0}, 240},
        {"ScanLogPacket", std::make_shared<ScanLogPacket>(),
         {0xF0, 0x3D, 0x19, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0xA2, 0x02, 0, 0, 0, 0}, 688},
        {"EmergencyShutdownPacket", std::make_shared<EmergencyShutdownPacket>(),
         {0xF0, 0x3D, 0x1A, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x09, 0x00, 0, 0, 0, 0}, 23},
        {"StatusPacketV01", std::make_shared<StatusPacketV01>(),
         {0xF0, 0x3D, 0x01, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x62, 0x00, 0, 0, 0, 0}, 112},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Head(*c.packet, 14), c.header);
        EXPECT_EQ(c.packet->GetTotalLength(), c.total);
        EXPECT_EQ(c.packet->Bytes().size(), c.total);
        EXPECT_EQ(c.packet->GetPayload(), c.packet->GetPacket() + 14);  // one contiguous image
        const auto expected = PayloadBytesOnWire(c.packet->GetHeader().GetType());
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(*expected + 14, c.total);
    }
    EXPECT_FALSE(PayloadBytesOnWire(0x0D07).has_value());
}

TEST(PacketGoldenTest, ConstructorPayloads) {
    StatusPacket status;
    EXPECT_EQ(PayloadSlice(status, 0, 2), (Bytes{0x02, 0x3D}));
    EXPECT_EQ(PayloadSlice(status, 108, 1), (Bytes{0x00}));
    ECCmdPacket cmd(12);
    Bytes expected(26, 0);
    expected[0] = 12;
    EXPECT_EQ(PayloadSlice(cmd, 0, 26), expected);
    FullCFGPacket full;
    EXPECT_EQ(PayloadSlice(full, 0, 380), Bytes(380, 0));
    TextPacket text;
    EXPECT_EQ(PayloadSlice(text, 0, 3), (Bytes{0, 124, 0}));
}

TEST(PacketGoldenTest, FullCfgPositionsOfGainIndexModeAndTransferFlag) {
    FullCFG cfg{};
    cfg.Digitizer.NumSamples = 600;
    cfg.Digitizer.GainCode = 9;
    cfg.Processing.RefractiveIndex = 1.34;
    cfg.Scanner.ScanMode = SCAN_MODE_MOVING_RASTER;
    cfg.Scanner.AzConstVelocityPercent = 0x1234;
    cfg.Env.TransferFlag = 1;
    SetCfgText(cfg.Env.JobName, "Reef");
    cfg.PanTilt.Tilt = -2.0;
    FullCFGPacket packet;
    packet.SetCFG(cfg);
    const Bytes wire(packet.Bytes().begin(), packet.Bytes().end());
    ASSERT_EQ(wire.size(), 394u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 14),
              (Bytes{0xF0, 0x3D, 0x06, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0x7C, 0x01, 0x00, 0x00, 0x00, 0x00}));
    const uint8_t* p = wire.data() + 14;
    EXPECT_EQ(p[0], 0x58);  // 600 = 0x0258
    EXPECT_EQ(p[1], 0x02);
    EXPECT_EQ(p[38], 9);
    double n;
    std::memcpy(&n, p + 39, 8);
    EXPECT_EQ(n, 1.34);
    EXPECT_EQ(p[135], 3);
    EXPECT_EQ(p[136], 0x34);  // ScannerCFG u16 at its odd offset 25
    EXPECT_EQ(p[137], 0x12);
    EXPECT_EQ(p[339], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 138 + 25)), "Reef");
    EXPECT_EQ(Bytes(p + 364 + 8, p + 380), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0}));  // -2.0
}

TEST(PacketGoldenTest, TextPacketLengthFieldIsTheTextLength) {
    struct Case { std::size_t length; uint16_t field; std::size_t kept; };
    const Case cases[] = {{0, 0, 0}, {5, 5, 5}, {123, 123, 123}, {124, 123, 123}, {300, 123, 123}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TextPacket packet;
        const std::string text(c.length, 'x');
        packet.Fill(2, text);
        EXPECT_EQ(packet.GetTotalLength(), 140u);
        EXPECT_EQ(packet.GetHeader().GetPayloadLength(), c.field);
        const uint8_t* p = packet.GetPayload();
        EXPECT_EQ(p[0], 2);
        EXPECT_EQ(p[1], 124);
        EXPECT_EQ(p[2 + c.kept], 0);  // terminated
        EXPECT_EQ(p[2 + 123], 0);     // last byte of the text field
        EXPECT_EQ(packet.GetText(), std::string(c.kept, 'x'));
    }
    TextPacket refill;
    refill.Fill(0, std::string(100, 'a'));
    refill.Fill(1, "ok");
    EXPECT_EQ(refill.GetText(), "ok");  // nothing of the longer text left behind
    EXPECT_EQ(PayloadSlice(refill, 0, 6), (Bytes{1, 124, 'o', 'k', 0, 0}));
}

TEST(PacketGoldenTest, ECCmdPayloadOffsets) {
    ECCmd cmd;
    cmd.CommandId = 16;
    cmd.ByteArg = 1;
    cmd.FloatArg = 1.5f;        // 0x3FC00000
    cmd.OnOff = 1;
    cmd.Pan = -90.0f;           // 0xC2B40000
    cmd.Tilt = 2.0f;            // 0x40000000
    cmd.Reserved15 = 0xAA;
    cmd.SecondByteArg = 0x55;
    cmd.MoveFlag = 1;
    for (int i = 0; i < 8; ++i) cmd.RawBlock[i] = static_cast<uint8_t>(0xB0 + i);
    ECCmdPacket packet(16);
    packet.SetCommand(cmd);
    const Bytes expected = {16, 1, 0x00, 0x00, 0xC0, 0x3F, 1, 0x00, 0x00, 0xB4, 0xC2, 0x00, 0x00, 0x00, 0x40,
                            0xAA, 0x55, 1, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
    EXPECT_EQ(PayloadSlice(packet, 0, 26), expected);
    float pan = 0, tilt = 0;
    uint8_t move = 0;
    packet.GetPanTiltMove(pan, tilt, move);
    EXPECT_EQ(pan, -90.0f);
    EXPECT_EQ(tilt, 2.0f);
    EXPECT_EQ(move, 1);
    EXPECT_EQ(packet.GetFloatArg(), 1.5f);
    EXPECT_EQ(packet.GetSecondByteArg(), 0x55);
    EXPECT_EQ(packet.GetRawBlock()[7], 0xB7);
}

TEST(PacketGoldenTest, StatusBlockOffsets) {
    StatusBlock block;
    block.ScanState = 1;
    block.PanTiltStatus = 0x14;
    block.GainCode = 9;
    block.ScanProgress = 0x0102;
    block.ScannerAz = 1.0f;       // 0x3F800000
    block.CtdPressure = -1.0f;    // 0xBF800000
    block.PanTiltModel = PANTILT_MODEL_SS360;
    StatusPacket packet;
    packet.SetStatus(block);
    const uint8_t* p = packet.GetPayload();
    EXPECT_EQ(p[0], 0x02);
    EXPECT_EQ(p[1], 0x3D);
    EXPECT_EQ(p[2], 1);
    EXPECT_EQ(p[6], 0x14);
    EXPECT_EQ(p[7], 30);
    EXPECT_EQ(p[13], 9);
    EXPECT_EQ(Bytes(p + 14, p + 16), (Bytes{0x02, 0x01}));
    EXPECT_EQ(Bytes(p + 16, p + 20), (Bytes{0, 0, 0x80, 0x3F}));
    EXPECT_EQ(Bytes(p + 24, p + 28), (Bytes{0, 0, 0xA0, 0x41}));  // power-board default 20.0
    EXPECT_EQ(Bytes(p + 96, p + 100), (Bytes{0, 0, 0x80, 0xBF}));
    EXPECT_EQ(p[108], 4);

    // The old packet carries bytes 2-99 of the block.
    StatusPacketV01 old;
    old.FromStatusBlock(block);
    EXPECT_EQ(std::memcmp(old.GetPayload(), p + 2, 98), 0);
    const StatusBlock back = old.ToStatusBlock();
    EXPECT_EQ(ByValue(back.GainCode), 9);
    EXPECT_EQ(ByValue(back.PanTiltModel), PANTILT_MODEL_NONE);  // byte 108 is not carried
}

TEST(PacketGoldenTest, ManModeAcqKeepsTheLastFloatOffTheWire) {
    struct Case { uint16_t requested; uint16_t n; bool lastFloatOnWire; };
    const Case cases[] = {{1599, 1599, true}, {1600, 1600, false}, {4000, 1600, false}, {10, 10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        auto packet = std::make_unique<ManModeAcqPacket>(0);
        packet->SetSampleCount(c.requested);
        EXPECT_EQ(packet->GetSampleCount(), c.n);
        EXPECT_EQ(packet->GetHeader().GetPayloadLength(), 28943);
        EXPECT_EQ(packet->GetTotalLength(), 28957u);
        std::vector<int16_t> raw(c.n, -5);
        std::vector<float> corr(4u * c.n);
        for (std::size_t i = 0; i < corr.size(); ++i) corr[i] = static_cast<float>(i);
        packet->SetRawSamples(raw);
        packet->SetCorrelation(corr);
        const uint8_t* p = packet->GetPayload();
        EXPECT_EQ(p[145], c.n & 0xFF);
        EXPECT_EQ(p[146], c.n >> 8);
        EXPECT_EQ(packet->GetRawSample(static_cast<uint16_t>(c.n - 1)), -5);
        const uint32_t last = 4u * c.n - 1;
        const uint32_t lastOffset = 147 + 2u * c.n + 4u * last;
        EXPECT_EQ(lastOffset + 4 <= 28943, c.lastFloatOnWire);
        EXPECT_EQ(packet->GetCorrelation(last), c.lastFloatOnWire ? static_cast<float>(last) : 0.0f);
        EXPECT_EQ(packet->GetCorrelation(last - 1), static_cast<float>(last - 1));
    }
}

TEST(PacketGoldenTest, ManModeAcqFieldOffsets) {
    auto packet = std::make_unique<ManModeAcqPacket>(0);
    DigitizerCFG dig{};
    dig.GainCode = 12;
    packet->SetDigitizerCFG(dig);
    ProcessingCFG proc{};
    proc.ProcessingEnd = 2.0;  // f64 at 39 + 64
    packet->SetProcessingCFG(proc);
    packet->SetRange(1.0f);
    packet->SetSaturated(1);
    packet->SetPeakPosition(-1.0f);
    const uint8_t* p = packet->GetPayload();
    EXPECT_EQ(p[38], 12);
    EXPECT_EQ(p[39 + 64 + 7], 0x40);
    EXPECT_EQ(Bytes(p + 119, p + 123), (Bytes{0, 0, 0x80, 0x3F}));
    EXPECT_EQ(Bytes(p + 135, p + 139), (Bytes{0, 0, 0x80, 0xBF}));
    EXPECT_EQ(p[143], 1);
}

TEST(PacketGoldenTest, TimePacketsAndScanLogAndEmergency) {
    platform::LocalTime t;
    t.year = 2016; t.month = 3; t.dayOfWeek = 1; t.day = 7; t.hour = 14; t.minute = 5; t.second = 9; t.millisecond = 123;
    TimePacket time;
    time.SetTime(SystemTimeRecord::FromLocalTime(t));
    EXPECT_EQ(PayloadSlice(time, 0, 16),
              (Bytes{0xE0, 0x07, 3, 0, 1, 0, 7, 0, 14, 0, 5, 0, 9, 0, 123, 0}));
    TimePacketHiPrec hi;
    hi.SetSystemTime(0x0102030405060708ull);
    hi.SetCalendarTime(SystemTimeRecord::FromLocalTime(t));
    EXPECT_EQ(PayloadSlice(hi, 0, 10), (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0xE0, 0x07}));

    TimeTag tag;
    tag.SetDate(2016, 3, 7);
    tag.SetTime(14, 5, 9, 0, 0);
    EnvCFG env{};
    SetCfgText(env.FileTag, "reef");
    ScannerCFG scanner{};
    scanner.Lines = 200;
    DigitizerCFG dig{};
    dig.NumSamples = 600;
    ProcessingCFG proc{};
    PanTiltCFG pt{};
    pt.Pan = 1.0;
    PitchRollBlock pr{};
    pr.Third = -1.0;
    ScanLogPacket log;
    const std::string longPath(300, 'p');
    log.SetScanLog(longPath, tag, scanner, dig, proc, env, pt, pr);
    const uint8_t* p = log.GetPayload();
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{116, 0, 2, 7}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 14 + 49)), "reef");
    EXPECT_EQ(p[240 + 4], 200);
    EXPECT_EQ(Bytes(p + 267, p + 269), (Bytes{0x58, 0x02}));
    EXPECT_EQ(p[378 + 7], 0x3F);  // pan 1.0
    EXPECT_EQ(p[394 + 23], 0xBF); // third -1.0
    EXPECT_EQ(p[418 + 254], 'p');
    EXPECT_EQ(p[418 + 255], 0);   // path cut to 255 characters
    EXPECT_EQ(log.GetPath(), std::string(255, 'p'));

    EmergencyShutdownPacket emergency;
    emergency.SetFlag(FAULT_PROCESSOR_HIGH_TEMP, 1);
    emergency.SetFlag(FAULT_POWER_BOARD_HUMIDITY, 1);
    EXPECT_EQ(PayloadSlice(emergency, 0, 9), (Bytes{0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
