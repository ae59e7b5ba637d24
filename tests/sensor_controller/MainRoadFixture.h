#pragma once
// The main road end to end: the real EC-QX on the simulated head (time running 10 times faster,
// so the optics start-up and the scan warm-up take seconds), its own KVD_ROOT and free loopback
// ports, and the scripted topside peer. Shared by the MainRoad*Test files.
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "processing/RawFileReader.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/TextPacket.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingRanges.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/TopsideClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mainroad {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kSerial = "QX1-042";
inline constexpr const char* kTimeScale = "10";

// Status-link reader that keeps the texts and the last status block.
struct Watch {
    explicit Watch(TopsideClient& peer) : client(peer) {}

    TopsideClient& client;
    std::vector<std::string> texts;
    StatusBlock status{};
    uint64_t statusCount = 0;

    bool Poll(std::chrono::milliseconds slice)
    {
        auto packet = client.ReadPacket(slice);
        if (!packet)
            return false;
        if (packet->header.GetType() == PACKET_TEXT) {
            TextPacket text;
            if (text.Parse(packet->bytes) == PacketResult::Ok)
                texts.push_back(text.GetText());
        } else if (packet->header.GetType() == PACKET_STATUS) {
            StatusPacket packetStatus;
            if (packetStatus.Parse(packet->bytes) == PacketResult::Ok) {
                status = packetStatus.GetStatus();
                ++statusCount;
            }
        }
        return true;
    }
    bool Saw(const std::string& fragment) const
    {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
    }
    int Count(const std::string& fragment) const
    {
        return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                               [&](const std::string& t) { return t.find(fragment) != std::string::npos; }));
    }
    // Reads until the text arrives (or the condition holds); bounded.
    template <typename Done>
    bool Until(Done done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            Poll(100ms);
        }
        return true;
    }
    bool WaitText(const std::string& fragment, std::chrono::milliseconds timeout)
    {
        return Until([&] { return Saw(fragment); }, timeout);
    }
    std::string Dump() const
    {
        std::string all;
        for (const std::string& t : texts)
            all += "  | " + t + "\n";
        return all;
    }
};

class MainRoad : public ::testing::Test {
protected:
    void StartSensor(SimSensorConfig config = {})
    {
        ASSERT_NO_FATAL_FAILURE(LaunchController(std::move(config)));
        ASSERT_TRUE(ConnectAndWaitReady());
    }

    // The controller started on its files, not yet connected to.
    void LaunchController(SimSensorConfig config = {})
    {
        config.serialNumber = kSerial;
        ASSERT_TRUE(WriteSimSensorConfig(root.Path(), config, true));
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(root.Path()) / "mf_pulse.bin"));
        controller.SetEnvironment("KVD_TIME_SCALE", timeScale);
        ASSERT_TRUE(controller.Start());
    }

    ::testing::AssertionResult ConnectAndWaitReady()
    {
        // After a lost link the controller keeps its listeners, so a connection made while it
        // restarts its links waits in their backlog and is served. Like the GUI, still try again
        // when no status arrives (a connection refused or given up on a loaded machine).
        for (int attempt = 0; attempt < 10; ++attempt) {
            client = std::make_unique<TopsideClient>();
            // Generous: after a drop the controller first lets the stopped scan wind down, and a
            // loaded machine can stretch that well past its simulated seconds.
            if (!client->Connect("127.0.0.1", controller.BasePort(), 90s)) {
                // Refused or closed while the listeners were being reopened: try again.
                client->Close();
                std::this_thread::sleep_for(200ms);
                continue;
            }
            // As our topsides do: the sensor takes laser-on and scans only once it is armed.
            if (armKeepAlive && !client->ArmKeepAlive()) {
                client->Close();
                std::this_thread::sleep_for(200ms);
                continue;
            }
            watch = std::make_unique<Watch>(*client);
            if (!watch->Until([&] { return watch->statusCount > 0 || !watch->texts.empty(); }, 5s)) {
                client->Close();
                std::this_thread::sleep_for(200ms);
                continue;
            }
            if (!watch->Until(
                    [&] { return watch->Saw("Successful Sensor Initialization") || watch->status.Initialised == 1; },
                    120s))
                return ::testing::AssertionFailure() << "not initialised\n" << watch->Dump() << controller.Output();
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the controller never answered\n" << controller.Output();
    }

    // Every helper below that asserts is called under ASSERT_NO_FATAL_FAILURE, so a failed
    // start-up ends its own test; each also refuses to run without a connected sensor.
    void Reconnect()
    {
        ASSERT_TRUE(client && watch) << "no sensor connected";
        client->Close();
        watch.reset();
        ASSERT_TRUE(ConnectAndWaitReady());
    }

    // Sends the configuration and the start command.
    void StartScan(const FullCFG& cfg)
    {
        // The previous scan's last texts are queued before its end shows in the status block:
        // once a fresh status block says idle, the texts waited for from here on are this scan's.
        ASSERT_TRUE(client && watch) << "no sensor connected";
        const uint64_t seen = watch->statusCount;
        ASSERT_TRUE(watch->Until([&] { return watch->statusCount > seen + 1 && watch->status.ScanState == 0; }, 60s))
            << watch->Dump();
        watch->texts.clear();
        FullCFGPacket packet;
        packet.SetCFG(cfg);
        ASSERT_TRUE(client->Send(packet));
        ASSERT_TRUE(client->Send(ECCmdPacket(1)));
    }

    void Command(uint8_t id)
    {
        ASSERT_TRUE(client) << "no sensor connected";
        ASSERT_TRUE(client->Send(ECCmdPacket(id)));
    }

    // Pulls the streamed recording while the status link is read on this thread.
    TopsideClient::PullResult Pull(TopsideClient::Recording& recording, std::chrono::milliseconds timeout,
                                   const std::function<void()>& whileRunning = {})
    {
        TopsideClient::PullResult result = TopsideClient::PullResult::Failed;
        if (!client || !watch) {
            ADD_FAILURE() << "no sensor connected";
            return result;
        }
        std::atomic<bool> done{false};
        std::thread puller([&] {
            result = client->PullRecording(recording, timeout);
            done = true;
        });
        while (!done) {
            watch->Poll(50ms);
            if (whileRunning)
                whileRunning();
        }
        puller.join();
        return result;
    }

    fs::path SaveRecording(const TopsideClient::Recording& recording, const std::string& name)
    {
        const fs::path path = root.Path() / "topside" / name;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(TopsideClient::SaveRaw(path, recording));
        return path;
    }

    fs::path PulsePath() const { return SimSensorConfigFolder(root.Path()) / "mf_pulse.bin"; }
    fs::path ScanFolder(const SimScanSettings& s) const { return root.Path() / "D" / "DATA" / s.job / s.subFolder; }

    std::string Tree() const
    {
        std::string all;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root.Path(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            all += "  " + it->path().string() + "\n";
        return all;
    }

    std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& prefix) const
    {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.path().filename().string().starts_with(prefix) && entry.path().extension() == ".raw")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    // Shutdown by the GUI's command: the guarded power-off is asked for exactly once.
    void ShutdownByCommand()
    {
        ASSERT_NO_FATAL_FAILURE(Command(12));
        const auto code = controller.WaitForExit(60s);
        ASSERT_TRUE(code.has_value()) << controller.Output();
        EXPECT_EQ(*code, 0);
        const std::string out = controller.Output();
        EXPECT_NE(out.find("Shut Down Complete!"), std::string::npos) << out;
        std::size_t count = 0;
        for (std::size_t at = out.find("POWER OFF"); at != std::string::npos; at = out.find("POWER OFF", at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << out;
        EXPECT_EQ(out.find("ERROR INITIALIZING"), std::string::npos);
    }

    // False: the client acts as an older topside that never sends the keep-alive.
    bool armKeepAlive = true;
    // The simulated head's speed-up for StartSensor; "1" where device exchanges must take their
    // real time.
    std::string timeScale = kTimeScale;
    TempDir root;
    ControllerProcess controller{root.Path()};
    std::unique_ptr<TopsideClient> client;
    std::unique_ptr<Watch> watch;
};

// The same road on an optics board in the test's hands, its laser on or off 200 ms after it is
// asked: what the board did is read from the board itself.
class MainRoadOnOwnBoard : public MainRoad {
protected:
    void StartOnOwnBoard()
    {
        board = std::make_shared<devices::OpticsBoardUnit>();
        board->SetLaserTiming(200ms, 200ms);
        boardDevice = std::make_unique<devices::SerialDeviceSimulator>(board, "optics board");
        ASSERT_TRUE(boardDevice->Start()) << boardDevice->LastError();
        controller.SetEnvironment("KVD_COM7", boardDevice->SlavePath());
        ASSERT_NO_FATAL_FAILURE(StartSensor());
    }

    std::shared_ptr<devices::OpticsBoardUnit> board;
    std::unique_ptr<devices::SerialDeviceSimulator> boardDevice;
};

// The header blocks of a recording are the configuration sent, except what the controller
// fills in: the digitizer temperature and the CTD values.
inline void ExpectHeaderMatches(const RawFileHeader& header, const FullCFG& sent)
{
    EXPECT_EQ(header.MajorVersion, 3);
    EXPECT_EQ(header.MinorVersion, 0);
    EXPECT_EQ(std::memcmp(&header.Scanner, &sent.Scanner, sizeof(ScannerCFG)), 0);
    DigitizerCFG digitizer = header.Digitizer;
    EXPECT_FLOAT_EQ(digitizer.Temperature, 38.0f);  // the simulated card's temperature
    digitizer.Temperature = sent.Digitizer.Temperature;
    EXPECT_EQ(std::memcmp(&digitizer, &sent.Digitizer, sizeof(DigitizerCFG)), 0);
    ProcessingCFG processing = header.Processing;
    processing.CtdTemperature = sent.Processing.CtdTemperature;
    processing.CtdSalinity = sent.Processing.CtdSalinity;
    processing.CtdPressure = sent.Processing.CtdPressure;
    EXPECT_EQ(std::memcmp(&processing, &sent.Processing, sizeof(ProcessingCFG)), 0);
    // A full configuration's job block is kept as sent (only the job packet gets the serial).
    EXPECT_EQ(std::memcmp(&header.Env, &sent.Env, sizeof(EnvCFG)), 0);
}

// Every waveform's processed range against the simulated tank along the mirror angles the
// record holds (feedback volts x 4 degrees per volt): the scene is where it should be.
struct SceneCheck {
    std::map<std::string, std::vector<double>> errorsBySurface;
    std::size_t compared = 0;
    std::size_t within2cm = 0;
};

inline SceneCheck CompareWithTank(const RecordingRanges& ranges)
{
    devices::SimWorld world(devices::SimWorldOptions{kSimTankWaterIndex});
    world.LoadTestTank();
    constexpr double kDegreesPerVolt = 4.0;
    SceneCheck check;
    for (const WaveformRange& w : ranges.waveforms) {
        const devices::RayHit hit = world.Cast(w.pointValue * kDegreesPerVolt, w.lineAngle * kDegreesPerVolt);
        if (!hit.hit || !w.found)
            continue;
        const double error = std::abs(w.range - hit.range);
        std::string surface = hit.surface;
        if (surface.find("wall") != std::string::npos)
            surface = "wall";
        check.errorsBySurface[surface].push_back(error);
        ++check.compared;
        if (error < 0.02)
            ++check.within2cm;
    }
    return check;
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 1e9;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace mainroad
