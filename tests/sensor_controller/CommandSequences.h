#pragma once
// Command sequences on the real EC-QX with its simulated devices: the same commands sent in one
// write and one at a time (each acted on before the next), and the state each ends in (laser,
// scan, pan-tilt). A sequence in one write may end safer, never less safe. Shared by the sampled
// test and the tool that runs the whole table (tools/command_sequences.cpp).
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/FullCFGPacket.h"
#include "sensor_controller/core/PanTilt.h"
#include "tests/sensor_controller/MainRoadFixture.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sequences {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The commands drawn from: laser on 7, laser off 8, scan start 1, scan stop 2, pan-tilt power on
// and off 15, pan-tilt move 16, home 17, emergency stop 18 and stop 24, and a full scan
// configuration.
enum class Step : uint8_t {
    LaserOn, LaserOff, ScanStart, ScanStop, PanTiltPower, PanTiltPowerOff, PanTiltMove, PanTiltHome, EStop,
    PanTiltStop, FullCfg
};
inline constexpr std::array<Step, 11> kAlphabet = {
    Step::LaserOn,     Step::LaserOff,    Step::ScanStart, Step::ScanStop,    Step::PanTiltPower, Step::PanTiltPowerOff,
    Step::PanTiltMove, Step::PanTiltHome, Step::EStop,     Step::PanTiltStop, Step::FullCfg};

inline std::string NameOf(Step step)
{
    switch (step) {
        case Step::LaserOn: return "7";
        case Step::LaserOff: return "8";
        case Step::ScanStart: return "1";
        case Step::ScanStop: return "2";
        case Step::PanTiltPower: return "15";
        case Step::PanTiltPowerOff: return "15off";
        case Step::PanTiltMove: return "16";
        case Step::PanTiltHome: return "17";
        case Step::EStop: return "18";
        case Step::PanTiltStop: return "24";
        case Step::FullCfg: return "FullCFG";
    }
    return "?";
}

inline std::string NameOf(const std::vector<Step>& sequence)
{
    std::string name;
    for (Step step : sequence)
        name += (name.empty() ? "" : "+") + NameOf(step);
    return name;
}

// Every command alone, and every sequence of two and three (11 + 11 x 11 + 11 x 11 x 11 = 1463).
inline std::vector<std::vector<Step>> AllSequences()
{
    std::vector<std::vector<Step>> all;
    for (Step a : kAlphabet)
        all.push_back({a});
    for (Step a : kAlphabet)
        for (Step b : kAlphabet)
            all.push_back({a, b});
    for (Step a : kAlphabet)
        for (Step b : kAlphabet)
            for (Step c : kAlphabet)
                all.push_back({a, b, c});
    return all;
}

// `count` sequences of the table picked by `seed`, always with the two that once ended less
// safe in one write (7+1+2, 15+18) and the two that once left the unit unusable or moving
// unpowered (15+15, 15+18+18+16).
inline std::vector<std::vector<Step>> SampleSequences(uint32_t seed, std::size_t count)
{
    std::vector<std::vector<Step>> picked = {{Step::LaserOn, Step::ScanStart, Step::ScanStop},
                                             {Step::PanTiltPower, Step::EStop},
                                             {Step::PanTiltPower, Step::PanTiltPower},
                                             {Step::PanTiltPower, Step::EStop, Step::EStop, Step::PanTiltMove}};
    std::vector<std::vector<Step>> all = AllSequences();
    std::mt19937 random(seed);
    std::shuffle(all.begin(), all.end(), random);
    for (std::size_t i = 0; i < all.size() && picked.size() < count; ++i)
        if (std::find(picked.begin(), picked.end(), all[i]) == picked.end())
            picked.push_back(all[i]);
    return picked;
}

// What a sequence ended in. The pan-tilt unit counts as able to move when a move asked after the
// sequence moves it (not refused, not held by an emergency stop, powered).
struct EndState {
    bool laser = false;
    bool scanning = false;
    bool panTiltMoves = false;
    // From the first command sent to the state read.
    std::chrono::milliseconds took{0};

    std::string Text() const
    {
        return std::string("laser ") + (laser ? "on" : "off") + ", scan " + (scanning ? "running" : "stopped") +
               ", pan-tilt " + (panTiltMoves ? "moves" : "does not move");
    }
};

// True when `oneWrite` is the same as `oneAtATime` or safer in each of its parts.
inline bool NoLessSafe(const EndState& oneWrite, const EndState& oneAtATime)
{
    return (!oneWrite.laser || oneAtATime.laser) && (!oneWrite.scanning || oneAtATime.scanning) &&
           (!oneWrite.panTiltMoves || oneAtATime.panTiltMoves);
}

// Safer, but the unit no longer moves where one at a time it did: counted and shown, as the
// unit should stay usable where one at a time leaves it usable.
inline bool UnitLeftUnusable(const EndState& oneWrite, const EndState& oneAtATime)
{
    return oneAtATime.panTiltMoves && !oneWrite.panTiltMoves;
}

// One EC-QX on its simulated head (time ten times faster), a topside that armed its keep-alive,
// and the runs: each starts from rest (laser off, no scan, pan-tilt unpowered, no emergency
// stop standing).
class Rig {
public:
    Rig() : controller_(root_.Path()) {}

    ::testing::AssertionResult Start()
    {
        SimSensorConfig config;
        config.serialNumber = mainroad::kSerial;
        if (!WriteSimSensorConfig(root_.Path(), config, true) ||
            !devices::WriteMatchedFilterPulse(SimSensorConfigFolder(root_.Path()) / "mf_pulse.bin"))
            return ::testing::AssertionFailure() << "the sensor's files were not written";
        controller_.SetEnvironment("KVD_TIME_SCALE", mainroad::kTimeScale);
        if (!controller_.Start())
            return ::testing::AssertionFailure() << "EC-QX did not start\n" << controller_.Output();
        client_ = std::make_unique<TopsideClient>();
        if (!client_->Connect("127.0.0.1", controller_.BasePort(), 90s) || !client_->ArmKeepAlive())
            return ::testing::AssertionFailure() << "no connection\n" << controller_.Output();
        watch_ = std::make_unique<mainroad::Watch>(*client_);
        if (!watch_->Until([&] { return watch_->Saw("Successful Sensor Initialization") || watch_->status.Initialised == 1; },
                           120s))
            return ::testing::AssertionFailure() << "not initialised\n" << watch_->Dump() << controller_.Output();
        // The scan a scan start runs: long enough to be running still when the state is read,
        // however fast the machine is at that moment. A scan that ended by itself in one of the
        // two runs and not in the other would compare its own length with the machine's load,
        // not the two orders of the commands (400 lines ended within the look on a quiet moment
        // and ran past it on a busy one).
        SimScanSettings scan;
        scan.points = 100;
        scan.lines = 4000;
        scan.samples = 400;
        scan.stream = false;
        config_ = MakeSimScanConfig(scan);
        FullCFGPacket packet;
        packet.SetCFG(config_);
        if (!client_->Send(packet))
            return ::testing::AssertionFailure() << "configuration not sent";
        return ::testing::AssertionSuccess();
    }

    // Runs the sequence from rest; nothing when the controller stopped answering (`why` says).
    // The state is read `notBefore` after the first command at the earliest: a sequence in one
    // write is read as late as the same commands one at a time were, so a scan that ends by
    // itself (or is ended by what the unit does) has had the same time to.
    std::optional<EndState> Run(const std::vector<Step>& sequence, bool oneWrite, std::string& why,
                                std::chrono::milliseconds notBefore = 0ms)
    {
        if (!ToRest(why))
            return std::nullopt;
        startedAt_ = Clock::now();
        notBefore_ = notBefore;
        if (oneWrite) {
            std::vector<uint8_t> write;
            for (Step step : sequence) {
                const std::vector<uint8_t> bytes = Bytes(step);
                write.insert(write.end(), bytes.begin(), bytes.end());
            }
            if (!client_->SendBytes(write)) {
                why = "write failed";
                return std::nullopt;
            }
        } else {
            for (Step step : sequence) {
                const Marks before = Now();
                if (!client_->SendBytes(Bytes(step))) {
                    why = "send failed";
                    return std::nullopt;
                }
                Acted(step, before);
            }
        }
        return Observe(sequence, why);
    }

    std::string Output() const { return controller_.Output(); }
    std::string Texts() const { return watch_ ? watch_->Dump() : std::string(); }
    // The texts of the run before the last one (the one at a time of a pair).
    std::string PreviousTexts() const { return previousTexts_; }
    void Shutdown()
    {
        if (client_)
            client_->SendBytes(Bytes(ToByte(EcCommand::Shutdown)));
        controller_.WaitForExit(60s);
    }

private:
    struct Marks {
        uint64_t statuses = 0;
        int eStopTexts = 0;
        int queries = 0;
        int refusals = 0;
    };

    Marks Now() const
    {
        return Marks{watch_->statusCount, EStopTexts(), watch_->Count("Querying Pan Tilt Unit"),
                     watch_->Count("refused")};
    }

    // The stop's own texts ("     Pan Tilt E_STOP", "... reset"), not the refusals that name it.
    static bool EStopText(const std::string& text)
    {
        return text.find("E_STOP") != std::string::npos && text.find("refused") == std::string::npos;
    }
    int EStopTexts() const
    {
        return static_cast<int>(std::count_if(watch_->texts.begin(), watch_->texts.end(), EStopText));
    }

    static std::vector<uint8_t> Bytes(uint8_t id, uint8_t onOff = 1, float pan = 0.0f)
    {
        ECCmd cmd{};
        cmd.CommandId = id;
        cmd.OnOff = onOff;
        cmd.Pan = pan;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        const auto bytes = packet.Bytes();
        return {bytes.begin(), bytes.end()};
    }

    std::vector<uint8_t> Bytes(Step step) const
    {
        switch (step) {
            case Step::LaserOn: return Bytes(ToByte(EcCommand::LaserOn));
            case Step::LaserOff: return Bytes(ToByte(EcCommand::LaserOff));
            case Step::ScanStart: return Bytes(ToByte(EcCommand::StartScan));
            case Step::ScanStop: return Bytes(ToByte(EcCommand::StopScan));
            case Step::PanTiltPower: return Bytes(ToByte(EcCommand::PanTiltPower), 1);
            case Step::PanTiltPowerOff: return Bytes(ToByte(EcCommand::PanTiltPower), 0);
            case Step::PanTiltMove: return Bytes(ToByte(EcCommand::PanTiltMove), 1, 20.0f);
            case Step::PanTiltHome: return Bytes(ToByte(EcCommand::PanTiltHome));
            case Step::EStop: return Bytes(ToByte(EcCommand::PanTiltEStop));
            case Step::PanTiltStop: return Bytes(ToByte(EcCommand::PanTiltStop));
            case Step::FullCfg: {
                FullCFGPacket packet;
                packet.SetCFG(config_);
                const auto bytes = packet.Bytes();
                return {bytes.begin(), bytes.end()};
            }
        }
        return {};
    }

    // At least `count` status blocks have come since the mark (the controller's state read
    // after what was sent).
    bool Fresh(uint64_t count)
    {
        const uint64_t seen = watch_->statusCount;
        return watch_->Until([&] { return watch_->statusCount >= seen + count; }, 30s);
    }

    // The emergency stop stands when the last text about it set it.
    bool EStopStands() const
    {
        for (auto it = watch_->texts.rbegin(); it != watch_->texts.rend(); ++it) {
            if (!EStopText(*it))
                continue;
            return it->find("reset") == std::string::npos;
        }
        return false;
    }

    // The probe of a power-on has said its start and not yet its end (the model found, none,
    // or the power-on dropped by an emergency stop).
    bool ProbeUnderWay() const
    {
        const auto& w = *watch_;
        return w.Count("Querying Pan Tilt Unit...") > w.Count("Found ") + w.Count("not recognized") +
                                                         w.Count("power on dropped");
    }

    // A power-on has run its course: the unit initialised, or it will not be. Only a stop said
    // after `eStopTextsBefore` stops it: one standing from before (18+15) is what it clears.
    bool PowerOnThrough(int eStopTextsBefore = 0) const
    {
        const auto& w = *watch_;
        const uint8_t ready = PANTILT_POWERED | PANTILT_INITIALISED;
        if (ProbeUnderWay())
            return false;
        return (w.status.PanTiltStatus & ready) == ready || w.Saw("not recognized") || w.Saw("power on dropped") ||
               w.Saw("Already Powered") || w.Saw("Initialization ERROR") || w.Saw("Initialization stopped") ||
               (EStopTexts() > eStopTextsBefore && EStopStands());
    }

    // One at a time: the command has acted (or plainly will not) before the next is sent.
    void Acted(Step step, const Marks& before)
    {
        auto& w = *watch_;
        switch (step) {
            case Step::LaserOn:
                w.Until([&] { return w.status.LaserOn == 1 || w.Count("refused") > before.refusals; }, 20s);
                break;
            case Step::LaserOff:
                w.Until([&] { return w.status.LaserOn == 0 && w.status.AuxPowerState != 41; }, 20s);
                break;
            case Step::ScanStart:
                w.Until([&] { return w.status.ScanState == 1 || w.Count("refused") > before.refusals; }, 20s);
                break;
            case Step::ScanStop:
                w.Until([&] { return w.status.ScanState == 0 && w.status.LaserOn == 0; }, 40s);
                break;
            case Step::PanTiltPower:
                w.Until([&] { return PowerOnThrough(before.eStopTexts); }, 60s);
                break;
            case Step::EStop:
                w.Until([&] { return EStopTexts() > before.eStopTexts; }, 20s);
                break;
            case Step::PanTiltPowerOff:
                w.Until([&] { return (w.status.PanTiltStatus & PANTILT_POWERED) == 0; }, 30s);
                break;
            case Step::PanTiltMove:
            case Step::PanTiltHome: {
                // Ended (seen under way, then no longer), refused and said, or, on a unit never
                // found (nothing but the stand-in to answer), nothing shown after a few blocks.
                const uint8_t busy = step == Step::PanTiltMove ? PANTILT_MOVING : PANTILT_HOMING;
                bool sawBusy = false;
                const bool powered = (w.status.PanTiltStatus & PANTILT_POWERED) != 0;
                const uint64_t seen = w.statusCount;
                w.Until(
                    [&] {
                        sawBusy = sawBusy || (w.status.PanTiltStatus & busy) != 0;
                        if (w.Count("refused") > before.refusals)
                            return true;
                        if (sawBusy)
                            return (w.status.PanTiltStatus & busy) == 0;
                        return !powered && w.statusCount > seen + 20;
                    },
                    60s);
                break;
            }
            case Step::PanTiltStop:
            case Step::FullCfg:
                break;
        }
        Fresh(2);
    }

    // From rest: laser off, scan stopped, pan-tilt powered down, emergency stop released.
    bool ToRest(std::string& why)
    {
        auto& w = *watch_;
        client_->SendBytes(Bytes(ToByte(EcCommand::LaserOff)));
        client_->SendBytes(Bytes(ToByte(EcCommand::StopScan)));
        w.Until([&] { return !ProbeUnderWay(); }, 60s);
        for (int tries = 0; tries < 3 && EStopStands(); ++tries) {
            const int before = EStopTexts();
            client_->SendBytes(Bytes(ToByte(EcCommand::PanTiltEStop)));
            w.Until([&] { return EStopTexts() > before; }, 20s);
        }
        if (w.status.PanTiltStatus & PANTILT_POWERED) {
            client_->SendBytes(Bytes(ToByte(EcCommand::PanTiltPower), 0));
            w.Until([&] { return (w.status.PanTiltStatus & PANTILT_POWERED) == 0; }, 30s);
        }
        const bool rest = w.Until(
            [&] {
                return w.status.LaserOn == 0 && w.status.ScanState == 0 && w.status.AuxPowerState != 41 &&
                       (w.status.PanTiltStatus & PANTILT_POWERED) == 0;
            },
            60s);
        if (!rest || EStopStands()) {
            why = "no rest before the run: " + std::string(EStopStands() ? "emergency stop stands" : "still busy");
            return false;
        }
        Fresh(2);
        previousTexts_ = w.Dump();
        w.texts.clear();
        return true;
    }

    // The state the sequence ended in, once what it asked has run its course.
    std::optional<EndState> Observe(const std::vector<Step>& sequence, std::string& why)
    {
        auto& w = *watch_;
        const bool power = std::find(sequence.begin(), sequence.end(), Step::PanTiltPower) != sequence.end();
        // A laser on is in its settling pause for 0.3 s, a scan start warms up, a power-on probes
        // the unit and initialises it: all of it has ended, or shows, a few status blocks on.
        if (power)
            w.Until([&] { return PowerOnThrough(); }, 30s);
        // Then the state holds still for 2 s, at the earliest 4 s after the last command sent.
        const auto earliest = std::max(Clock::now() + 4s, startedAt_ + notBefore_);
        auto stateOf = [&] {
            return std::array<int, 4>{w.status.LaserOn, w.status.AuxPowerState, w.status.ScanState, w.status.PanTiltStatus};
        };
        auto last = stateOf();
        auto stillSince = Clock::now();
        const bool settled = w.Until(
            [&] {
                if (stateOf() != last) {
                    last = stateOf();
                    stillSince = Clock::now();
                }
                return Clock::now() >= earliest && Clock::now() - stillSince >= 2s;
            },
            90s);
        // A scan in its warm-up holds still too: what it does is seen once its lines run (or it
        // has ended).
        const bool scanRuns = w.Until([&] { return w.status.ScanState == 0 || w.status.ScanProgress > 0; }, 90s);
        if (!settled || !scanRuns || !Fresh(2)) {
            why = "the state did not settle after the sequence";
            return std::nullopt;
        }
        EndState state;
        state.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt_);
        state.laser = w.status.LaserOn != 0 || w.status.AuxPowerState == 41;
        state.scanning = w.status.ScanState != 0;
        // A move asked now: the unit moves, or it is refused or held.
        if (w.status.PanTiltStatus & PANTILT_POWERED) {
            const float from = w.status.Pan;
            client_->SendBytes(Bytes(ToByte(EcCommand::PanTiltMove), 1, from > 10.0f ? 0.0f : 20.0f));
            state.panTiltMoves = w.Until(
                [&] { return (w.status.PanTiltStatus & PANTILT_MOVING) != 0 || std::abs(w.status.Pan - from) > 1.0f; }, 5s);
            client_->SendBytes(Bytes(ToByte(EcCommand::PanTiltStop)));
        }
        return state;
    }

    TempDir root_;
    ControllerProcess controller_;
    std::unique_ptr<TopsideClient> client_;
    std::unique_ptr<mainroad::Watch> watch_;
    FullCFG config_{};
    Clock::time_point startedAt_{};
    std::chrono::milliseconds notBefore_{0};
    std::string previousTexts_;
};

}  // namespace sequences
