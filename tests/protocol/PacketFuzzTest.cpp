// Random bytes and mutations of valid packets against every parser: a refusal is fine, a read
// out of bounds (caught by the sanitizers) or an accepted unsafe packet is not.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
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
using Factory = std::function<std::unique_ptr<Packet>()>;

std::vector<Factory> Factories() {
    return {
        [] { return std::make_unique<TextPacket>(); },         [] { return std::make_unique<DigitizerCFGPacket>(); },
        [] { return std::make_unique<ScannerCFGPacket>(); },   [] { return std::make_unique<StatusPacket>(); },
        [] { return std::make_unique<StatusPacketV01>(); },    [] { return std::make_unique<FullCFGPacket>(); },
        [] { return std::make_unique<ECCmdPacket>(); },        [] { return std::make_unique<ManModeAcqPacket>(28943); },
        [] { return std::make_unique<TimePacket>(); },         [] { return std::make_unique<TimePacketHiPrec>(); },
        [] { return std::make_unique<EnvPacket>(); },          [] { return std::make_unique<ScanLogPacket>(); },
        [] { return std::make_unique<EmergencyShutdownPacket>(); },
    };
}

TEST(PacketFuzzTest, RandomAndMutatedInputsNeverBreakAParser) {
    std::mt19937 rng(20240611u);
    const auto factories = Factories();
    std::vector<std::unique_ptr<Packet>> receivers;
    std::vector<Bytes> valid;
    for (const Factory& f : factories) {
        receivers.push_back(f());
        auto p = f();
        valid.emplace_back(p->Bytes().begin(), p->Bytes().end());
    }
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes input;
        const std::size_t k = rng() % factories.size();
        if (i % 4 == 0) {
            input.resize(rng() % 200);
            for (auto& b : input) b = static_cast<uint8_t>(rng());
            if (input.size() >= 2 && rng() % 2) { input[0] = 0xF0; input[1] = 0x3D; }
        } else {
            input = valid[rng() % valid.size()];
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips && !input.empty(); ++f) {
                // Most mutations hit the header and the few content bytes that matter.
                const std::size_t at = (rng() % 3 == 0) ? rng() % input.size() : rng() % std::min<std::size_t>(input.size(), 20);
                input[at] = static_cast<uint8_t>(rng());
            }
            if (rng() % 5 == 0) input.resize(rng() % (input.size() + 1));
        }
        Packet& receiver = *receivers[k];
        if (receiver.Parse(input) == PacketResult::Ok) {
            ++accepted;
            // What was taken must be safe to send again.
            ASSERT_LE(receiver.GetTotalLength(), valid[k].size());
            ASSERT_LE(receiver.GetHeader().GetPayloadLength(), 28943);
            ASSERT_LE(receiver.GetTotalLength(), input.size());
        }
        if (auto* man = dynamic_cast<ManModeAcqPacket*>(&receiver)) {
            for (uint32_t j = 0; j < 6400; j += 997) (void)man->GetCorrelation(j);
        }
        if (auto* text = dynamic_cast<TextPacket*>(&receiver)) {
            ASSERT_LE(text->GetText().size(), 123u);
        }
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
