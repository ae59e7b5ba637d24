#pragma once
// The manual mode on the simulated sensor head, in process: the real data object, scanner,
// digitizer and processing object on SimulatedHardware, calibrated as the digitizer simulator's
// timing convention implies (T1 = its zero-range time, FF = 1), on a clock ten times fast. The
// link server is added on free loopback ports when asked for.
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "protocol/FullCFGPacket.h"
#include "sensor_controller/SimulatedHardware.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/links/CommServer.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/ManualModeControl.h"
#include "sensor_controller/scan/Scanner.h"
#include "sensor_controller/scan/SensorProcessing.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TopsideClient.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace manual_rig {

using namespace std::chrono_literals;

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTriggerDelayNs = 2.0;

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Water beam angles toward a point of the tank, and the range the scene gives along them.
struct Aim {
    float azimuth = 0.0f;
    float elevation = 0.0f;
};

struct RigOptions {
    uint16_t samples = 600;
    uint16_t waveforms = 4;
    uint8_t gain = 9;
    bool linkServer = false;
    double clockFactor = 10.0;
    double noiseVolts = -1.0;  // receiver noise of the digitizer simulator; negative: its default
};

inline SimulatedHardware::Options HardwareOptions(const RigOptions& rig)
{
    SimulatedHardware::Options options;
    if (rig.noiseVolts >= 0.0)
        options.digitizer.noiseVolts = rig.noiseVolts;
    return options;
}

class ManualModeRig {
public:
    explicit ManualModeRig(RigOptions options = {}) : options_(options), clockScope_(clock_) {}
    ~ManualModeRig()
    {
        manual.reset();
        client.Close();
        dataLink.reset();
        comm.reset();
    }

    // Parameter files, pulse file, devices and components; false (with the reason in
    // failure) when a step fails.
    bool Start()
    {
        const auto cfg = root.Path() / "D" / "KVD" / "CFG";
        WriteGoodParameterFiles(root.Path());
        // Calibration that makes the processor's range the scene's range on this simulator.
        std::string factory;
        {
            std::ifstream in(cfg / "factory_ec.cfg");
            std::ostringstream text;
            text << in.rdbuf();
            factory = text.str();
        }
        std::ostringstream t1;
        t1.precision(9);
        t1 << hardware.SimCard().ZeroRangeTimeNs() - kTriggerDelayNs;  // before the delay is configured
        std::string rewritten;
        std::istringstream lines(factory);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("T1_WATER_", 0) == 0 || line.rfind("T1_AIR", 0) == 0)
                line = line.substr(0, line.find('=')) + "= " + t1.str();
            else if (line.rfind("FF_WATER_", 0) == 0 || line.rfind("FF_AIR", 0) == 0)
                line = line.substr(0, line.find('=')) + "= 1.0";
            rewritten += line + "\n";
        }
        WriteFile(cfg / "factory_ec.cfg", rewritten);
        if (!devices::WriteMatchedFilterPulse(cfg / "mf_pulse.bin"))
            return Fail("pulse file");

        if (options_.linkServer) {
            shutdown.Wait(0);
            CommServer::LinkSettings settings;
            settings.bindAddress = "127.0.0.1";
            settings.statusPort = settings.dataPort = settings.filePort = 0;
            comm = std::make_unique<CommServer>(shutdown, settings);
        }
        data.SetComponents(nullptr, comm.get(), &electronics, &scanner, &processing, manual.get(), nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr);
        if (!data.Init() || !data.ReadConfiguration())
            return Fail("data object");
        scanner.SetHub(&data);
        scanner.SetLogger(&sink);
        electronics.SetHub(&data);
        electronics.SetLogger(&sink);
        processing.SetDataObject(&data);
        if (!scanner.Initialize())
            return Fail("scanner");
        // Mirrors powered and the laser firing; the optics board is not part of this rig.
        scanner.EnableScanner(1);
        scanner.EnableLaser(1);
        scanner.EnableSensor1(1);
        if (!electronics.Init(false))
            return Fail("digitizer");
        if (!processing.Init())
            return Fail("processing");
        data.ApplyFullCFG(Config());

        if (comm) {
            comm->SetHub(&data);
            comm->SetStatusObject(&sink);
            if (!comm->Init())
                return Fail("link server");
            if (!ConnectLinks())
                return Fail("links");
        }
        manual->SetHub(&data);
        manual->SetLogger(&sink);
        if (!manual->Init())
            return Fail("manual mode");
        return true;
    }

    FullCFG Config()
    {
        FullCFG cfg{};
        cfg.Digitizer.NumSamples = options_.samples;
        cfg.Digitizer.NumWaveforms = options_.waveforms;
        cfg.Digitizer.Ch1FullScale = 1.0f;
        cfg.Digitizer.ExtFullScale = 5.0f;
        cfg.Digitizer.TriggerLevel = 500.0f;
        cfg.Digitizer.TriggerDelayNs = static_cast<float>(kTriggerDelayNs);
        cfg.Digitizer.ExtTrigger = 1;
        cfg.Digitizer.GainCode = options_.gain;
        cfg.Processing.RefractiveIndex = hardware.World().WaterIndex();
        cfg.Processing.InterpolationFactor = 4.0;
        cfg.Processing.ProcessingStart = 0.5;  // past the window's reflection
        cfg.Processing.ProcessingEnd = 12.0;
        cfg.Scanner.PointsPerLine = 200;
        cfg.Scanner.RecordMultiplier = 1;
        cfg.Scanner.Lines = 20;
        cfg.Scanner.AzStart = -10.0f;
        cfg.Scanner.AzStop = 10.0f;
        cfg.Scanner.ElStart = -5.0f;
        cfg.Scanner.ElStop = 5.0f;
        cfg.Scanner.AzConstVelocityPercent = 70;
        return cfg;
    }

    // Beam angles in the water toward a point of the tank.
    Aim AimAt(const devices::Vec3& point)
    {
        const double n = hardware.World().WaterIndex();
        double azMirror = 0.0, elMirror = 0.0;
        devices::SimWorld::AnglesToward(point, n, azMirror, elMirror);
        Aim aim;
        aim.azimuth = static_cast<float>(std::asin(std::sin(azMirror * kPi / 180.0) / n) * 180.0 / kPi);
        aim.elevation = static_cast<float>(std::asin(std::sin(elMirror * kPi / 180.0) / n) * 180.0 / kPi);
        return aim;
    }
    devices::Vec3 TargetCentre(int number)
    {
        for (const auto& target : hardware.World().Targets())
            if (target.number == number)
                return target.centre;
        return {};
    }
    // The scene's range along the mirrors as they stand now.
    devices::RayHit SceneNow()
    {
        const auto angles = hardware.SimDevice().CurrentAngles();
        return hardware.World().Cast(angles.azimuthDeg, angles.elevationDeg);
    }

    ManModeAcqPacket Packet()
    {
        ManModeAcqPacket packet;
        data.CopyManualData(packet);
        return packet;
    }

    // Waits for `count` more results than `since`.
    bool WaitForResults(uint32_t since, uint32_t count = 1, std::chrono::milliseconds timeout = 120s)
    {
        return WaitUntil([&] { return manual->ResultCount() >= since + count; }, timeout);
    }

    // The next manual-mode packet of the data link: header, then the payload its type carries.
    std::optional<std::vector<uint8_t>> ReadDataPacket(std::chrono::milliseconds timeout = 60s)
    {
        if (!dataLink)
            return std::nullopt;
        dataLink->SetReceiveTimeout(static_cast<uint32_t>(timeout.count()));
        std::vector<uint8_t> bytes(PacketHdr::kSize + ManModeAcqPacket::kPayloadSize);
        if (!dataLink->ReceiveExact(bytes))
            return std::nullopt;
        return bytes;
    }

    std::string failure;
    ScopedKvdRoot root;
    RigOptions options_;
    platform::ScaledClock clock_{options_.clockFactor};
    platform::ScopedTestClock clockScope_;
    SimulatedHardware hardware{HardwareOptions(options_)};
    RecordingSink sink;
    Semaphore shutdown;
    SensorData data;
    Scanner scanner{hardware.Daq()};
    Electronics electronics{hardware.Digitizer()};
    SensorProcessing processing;
    std::unique_ptr<CommServer> comm;
    TopsideClient client;
    std::unique_ptr<platform::Socket> dataLink;  // the GUI's end of the data link
    std::unique_ptr<ManualModeControl> manual = std::make_unique<ManualModeControl>();

private:
    bool Fail(const std::string& step)
    {
        failure = step;
        return false;
    }

    // The GUI's order: each port listens once the one before it is connected.
    bool ConnectLinks()
    {
        auto port = [this](auto member) {
            uint16_t value = 0;
            WaitUntil([&] { return (value = comm->BoundSettings().*member) != 0; }, 30s);
            return value;
        };
        if (!client.ConnectStatus("127.0.0.1", port(&CommServer::LinkSettings::statusPort), 5s))
            return false;
        const uint16_t dataPort = port(&CommServer::LinkSettings::dataPort);
        WaitUntil([&] { return (dataLink = platform::Socket::Connect("127.0.0.1", dataPort)) != nullptr; }, 30s);
        if (!dataLink)
            return false;
        return client.ConnectFile("127.0.0.1", port(&CommServer::LinkSettings::filePort), 5s) &&
               WaitUntil([this] { return comm->IsConnected(); }, 30s);
    }
};

}  // namespace manual_rig
