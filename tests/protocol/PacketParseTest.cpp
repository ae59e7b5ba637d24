// Round trips of every packet class and the refusals of the parser.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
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
T Val(T v) { return v; }

Bytes WireOf(const Packet& p) { return Bytes(p.Bytes().begin(), p.Bytes().end()); }

// A packet of each class with every payload byte set from a seed (then made valid where the
// class demands it), and a factory for a fresh receiver.
struct ClassCase {
    const char* name;
    std::function<std::unique_ptr<Packet>()> make;
    std::function<void(Packet&)> fill;
};

void FillPayload(Packet& p, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t n = static_cast<uint32_t>(p.GetTotalLength()) - 14;
    for (uint32_t i = 0; i < n; ++i) p.GetPayload()[i] = static_cast<uint8_t>(rng());
}

std::vector<ClassCase> AllClasses() {
    return {
        {"TextPacket", [] { return std::make_unique<TextPacket>(); },
         [](Packet& p) { static_cast<TextPacket&>(p).Fill(1, "Scan started: reef/line 7"); }},
        {"DigitizerCFGPacket", [] { return std::make_unique<DigitizerCFGPacket>(); }, [](Packet& p) { FillPayload(p, 1); }},
        {"ScannerCFGPacket", [] { return std::make_unique<ScannerCFGPacket>(); }, [](Packet& p) { FillPayload(p, 2); }},
        {"StatusPacket", [] { return std::make_unique<StatusPacket>(); }, [](Packet& p) { FillPayload(p, 3); }},
        {"StatusPacketV01", [] { return std::make_unique<StatusPacketV01>(); }, [](Packet& p) { FillPayload(p, 4); }},
        {"FullCFGPacket", [] { return std::make_unique<FullCFGPacket>(); }, [](Packet& p) { FillPayload(p, 5); }},
        {"ECCmdPacket", [] { return std::make_unique<ECCmdPacket>(); }, [](Packet& p) { FillPayload(p, 6); }},
        {"ManModeAcqPacket", [] { return std::make_unique<ManModeAcqPacket>(0); },
         [](Packet& p) {
             FillPayload(p, 7);
             static_cast<ManModeAcqPacket&>(p).SetSampleCount(1234);
         }},
        {"TimePacket", [] { return std::make_unique<TimePacket>(); }, [](Packet& p) { FillPayload(p, 8); }},
        {"TimePacketHiPrec", [] { return std::make_unique<TimePacketHiPrec>(); }, [](Packet& p) { FillPayload(p, 9); }},
        {"EnvPacket", [] { return std::make_unique<EnvPacket>(); }, [](Packet& p) { FillPayload(p, 10); }},
        {"ScanLogPacket", [] { return std::make_unique<ScanLogPacket>(); }, [](Packet& p) { FillPayload(p, 11); }},
        {"EmergencyShutdownPacket", [] { return std::make_unique<EmergencyShutdownPacket>(); },
         [](Packet& p) { FillPayload(p, 12); }},
    };
}

TEST(PacketParseTest, EveryClassRoundTripsByteForByte) {
    for (const ClassCase& c : AllClasses()) {
        SCOPED_TRACE(c.name);
        auto sent = c.make();
        c.fill(*sent);
        const Bytes wire = WireOf(*sent);
        auto received = c.make();
        ASSERT_EQ(received->Parse(wire), PacketResult::Ok);
        EXPECT_EQ(WireOf(*received), wire);
        // Trailing bytes of the next packet in a stream are not read.
        Bytes stream = wire;
        stream.insert(stream.end(), {0xF0, 0x3D, 0x00});
        auto again = c.make();
        EXPECT_EQ(again->Parse(stream), PacketResult::Ok);
        EXPECT_EQ(WireOf(*again), wire);
    }
}

TEST(PacketParseTest, TypedBlocksSurviveTheRoundTrip) {
    FullCFG cfg{};
    cfg.Digitizer.NumSamples = 600;
    cfg.Digitizer.TriggerLevel = 12.5f;
    cfg.Processing.ProcessingEnd = 30.0;
    cfg.Scanner.AzConstVelocityPercent = 777;
    SetCfgText(cfg.Env.ScanNote, "test note");
    FullCFGPacket sent;
    sent.SetCFG(cfg);
    FullCFGPacket received;
    ASSERT_EQ(received.Parse(sent.Bytes()), PacketResult::Ok);
    const FullCFG back = received.GetCFG();
    EXPECT_EQ(Val(back.Digitizer.NumSamples), 600);
    EXPECT_EQ(Val(back.Digitizer.TriggerLevel), 12.5f);
    EXPECT_EQ(Val(back.Processing.ProcessingEnd), 30.0);
    EXPECT_EQ(Val(back.Scanner.AzConstVelocityPercent), 777);
    EXPECT_EQ(CfgText(back.Env.ScanNote), "test note");

    TextPacket text;
    text.Fill(2, "ERROR: something");
    TextPacket textBack;
    ASSERT_EQ(textBack.Parse(text.Bytes()), PacketResult::Ok);
    EXPECT_EQ(textBack.GetLevel(), 2);
    EXPECT_EQ(textBack.GetText(), "ERROR: something");
}

Bytes ValidFullCfg() {
    FullCFGPacket p;
    return WireOf(p);
}

void PutU16(Bytes& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

struct RejectCase {
    const char* name;
    std::function<Bytes()> bytes;
    std::function<std::unique_ptr<Packet>()> receiver;
    PacketResult expected;
};

TEST(PacketParseTest, RefusalTable) {
    auto full = [] { return std::make_unique<FullCFGPacket>(); };
    auto text = [] { return std::make_unique<TextPacket>(); };
    auto man = [] { return std::make_unique<ManModeAcqPacket>(0); };
    auto textWire = [](uint16_t lengthField, uint8_t fieldSize) {
        TextPacket p;
        p.Fill(0, "abc");
        Bytes b = WireOf(p);
        PutU16(b, 8, lengthField);
        b[15] = fieldSize;
        return b;
    };
    auto manWire = [](uint16_t count) {
        auto p = std::make_unique<ManModeAcqPacket>(0);
        p->SetSampleCount(100);
        Bytes b = WireOf(*p);
        PutU16(b, 14 + 145, count);
        return b;
    };
    const RejectCase cases[] = {
        {"empty", [] { return Bytes{}; }, full, PacketResult::TooShortForHeader},
        {"13 bytes", [] { Bytes b = ValidFullCfg(); b.resize(13); return b; }, full, PacketResult::TooShortForHeader},
        {"bad sync", [] { Bytes b = ValidFullCfg(); PutU16(b, 0, 0x3DF1); return b; }, full, PacketResult::BadSync},
        {"swapped sync", [] { Bytes b = ValidFullCfg(); PutU16(b, 0, 0xF03D); return b; }, full, PacketResult::BadSync},
        {"version 0", [] { Bytes b = ValidFullCfg(); PutU16(b, 4, 0); return b; }, full, PacketResult::BadVersion},
        {"version 2", [] { Bytes b = ValidFullCfg(); PutU16(b, 4, 2); return b; }, full, PacketResult::BadVersion},
        {"header size 16", [] { Bytes b = ValidFullCfg(); PutU16(b, 6, 16); return b; }, full, PacketResult::BadHeaderSize},
        {"other type", [] { Bytes b = ValidFullCfg(); PutU16(b, 2, PACKET_ENV); return b; }, full, PacketResult::WrongType},
        {"length too long", [] { Bytes b = ValidFullCfg(); PutU16(b, 8, 381); return b; }, full, PacketResult::BadPayloadLength},
        {"length too short", [] { Bytes b = ValidFullCfg(); PutU16(b, 8, 379); return b; }, full, PacketResult::BadPayloadLength},
        {"length 0xFFFF", [] { Bytes b = ValidFullCfg(); PutU16(b, 8, 0xFFFF); return b; }, full, PacketResult::BadPayloadLength},
        {"truncated payload", [] { Bytes b = ValidFullCfg(); b.pop_back(); return b; }, full, PacketResult::Truncated},
        {"header only", [] { Bytes b = ValidFullCfg(); b.resize(14); return b; }, full, PacketResult::Truncated},
        {"text length 124", [=] { return textWire(124, 124); }, text, PacketResult::BadPayloadLength},
        {"text length 126", [=] { return textWire(126, 124); }, text, PacketResult::BadPayloadLength},
        {"text field size 255", [=] { return textWire(3, 255); }, text, PacketResult::BadContent},
        {"text truncated", [=] { Bytes b = textWire(3, 124); b.resize(139); return b; }, text, PacketResult::Truncated},
        {"text length 123 ok", [=] { return textWire(123, 124); }, text, PacketResult::Ok},
        {"man-mode 1601 samples", [=] { return manWire(1601); }, man, PacketResult::BadContent},
        {"man-mode 1600 samples ok", [=] { return manWire(1600); }, man, PacketResult::Ok},
        {"man-mode length 0", [=] { Bytes b = manWire(10); PutU16(b, 8, 0); return b; }, man, PacketResult::BadPayloadLength},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = c.receiver();
        const Bytes before = WireOf(*receiver);
        const PacketResult result = receiver->Parse(c.bytes());
        EXPECT_EQ(result, c.expected) << PacketResultText(result);
        if (result != PacketResult::Ok) {
            EXPECT_EQ(WireOf(*receiver), before);  // unchanged on refusal
        }
        EXPECT_NE(std::string(PacketResultText(result)), "");
    }
}

TEST(PacketParseTest, HeaderCheckAloneForTheLinkReader) {
    PacketHdr hdr;
    const Bytes wire = ValidFullCfg();
    ASSERT_EQ(PacketHdr::Check(wire, hdr), PacketResult::Ok);
    EXPECT_EQ(hdr.GetType(), PACKET_FULL_CFG);
    EXPECT_EQ(hdr.GetPayloadLength(), 380);
    EXPECT_EQ(*PayloadBytesOnWire(hdr.GetType()), 380u);
}

TEST(PacketParseTest, LoadHeaderKeepsTheHeaderOnlyWhereItCarriesInformation) {
    TextPacket sample;
    sample.Fill(0, "hello");
    const Bytes hdr = WireOf(sample);
    StatusPacket status;
    status.LoadHeader(hdr.data());
    EXPECT_EQ(status.GetHeader().GetType(), PACKET_TEXT);
    auto man = std::make_unique<ManModeAcqPacket>(0);
    man->LoadHeader(hdr.data());
    EXPECT_EQ(man->GetHeader().GetPayloadLength(), 5);
    FullCFGPacket full;
    full.LoadHeader(hdr.data());
    EXPECT_EQ(full.GetHeader().GetType(), PACKET_FULL_CFG);
}

}  // namespace
