// Automatic scans on the simulated sensor head, in process: the real digitizer, scanner, optics
// board (on its pseudo-terminal), raw archive and data object, built and started as the
// controller's start-up does, on a clock running twenty times fast (the warm-up's 16 s, the laser
// start time, the optics board's waits).
#include "sensor_controller/scan/AutoMode.h"

#include "devices/LaserPulse.h"
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "platform/Clock.h"
#include "processing/RawFileReader.h"
#include "processing/WaveformProcessor.h"
#include "sensor_controller/SimulatedHardware.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "sensor_controller/scan/SensorProcessing.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

template <typename Predicate>
bool WaitForRig(Predicate predicate, std::chrono::milliseconds timeout = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

template <typename T>
bool SameBytes(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A scan that sees the floor, box A and target 102 of the test tank.
FullCFG MakeConfig(double waterIndex, uint8_t mode, uint8_t transfer)
{
    FullCFG cfg{};
    cfg.Digitizer.NumSamples = 480;
    cfg.Digitizer.NumWaveforms = 60;
    cfg.Digitizer.Ch1FullScale = 1.0f;
    cfg.Digitizer.ExtFullScale = 5.0f;
    cfg.Digitizer.TriggerLevel = 500.0f;
    cfg.Digitizer.TriggerDelayNs = 2.0f;
    cfg.Digitizer.ExtTrigger = 1;
    cfg.Digitizer.GainCode = 9;
    cfg.Processing.RefractiveIndex = waterIndex;
    cfg.Processing.InterpolationFactor = 4.0;
    cfg.Processing.CtdTemperature = 11.5;
    cfg.Processing.CtdSalinity = 34.25;
    cfg.Processing.CtdPressure = 20.5;
    cfg.Processing.ProcessingStart = 0.5;
    cfg.Processing.ProcessingEnd = 12.0;
    cfg.Scanner.PointsPerLine = 60;
    cfg.Scanner.RecordMultiplier = 1;
    cfg.Scanner.Lines = 9;
    cfg.Scanner.AzStart = -12.0f;
    cfg.Scanner.AzStop = 12.0f;
    cfg.Scanner.ElStart = -16.0f;
    cfg.Scanner.ElStop = -2.0f;
    cfg.Scanner.ScanMode = mode;
    cfg.Scanner.AzConstVelocityPercent = 35;
    SetCfgText(cfg.Env.SubFolder, "Sub1");
    SetCfgText(cfg.Env.JobName, "Job7");
    SetCfgText(cfg.Env.FileTag, "tank");
    SetCfgText(cfg.Env.ScanNote, "automatic scan test");
    SetCfgText(cfg.Env.SerialNumber, "QX1-007");
    cfg.Env.ScanNumber = 3;
    cfg.Env.TransferFlag = transfer;
    cfg.PanTilt = PanTiltCFG{12.5, -3.0};
    return cfg;
}

// Clears the COM variables a previous rig of this process exported, so each rig runs its own
// serial devices.
struct ComPortReset {
    ComPortReset()
    {
        for (const char* com : {"COM7:", "COM8:", "COM9:", "COM10:"})
            unsetenv(devices::SerialDeviceSimulator::ComPortVariable(com).c_str());
    }
};

class AutoModeRig : public ::testing::Test {
protected:
    static constexpr uint64_t kSmallRing = 3 * 58'582;  // three records of MakeConfig's scan

    void SetUp() override
    {
        WriteGoodParameterFiles(root.Path());
        const fs::path params = root.Path() / "D" / "KVD" / "CFG" / "params_ec.cfg";
        std::ofstream(params, std::ios::app) << "MOTION_SCANS_PER_FILE = " << ScansPerFile() << "\n";

        SimulatedHardware::Options options;
        options.serialDevices = true;
        hardware = std::make_unique<SimulatedHardware>(options);
        electronics = std::make_unique<Electronics>(hardware->Digitizer());
        scanner = std::make_unique<Scanner>(hardware->Daq());
        archive = std::make_unique<RawArchive>(RingBytes());
        microP = std::make_unique<MicroP>();
        autoMode = std::make_unique<AutoMode>();

        data.SetComponents(nullptr, nullptr, electronics.get(), scanner.get(), &processing, nullptr, autoMode.get(),
                           archive.get(), nullptr, nullptr, nullptr, microP.get());
        electronics->SetHub(&data);
        electronics->SetLogger(&sink);
        scanner->SetHub(&data);
        scanner->SetLogger(&sink);
        processing.SetHub(&data);
        archive->SetHub(&data);
        archive->SetLogger(&sink);
        microP->SetHub(&data);
        microP->SetLoggerForTesting(&sink);
        autoMode->SetHub(&data);
        autoMode->SetLogger(&sink);
        ASSERT_TRUE(data.Init());
        data.ReadConfiguration();

        // The start-up's order: the scanner and the supplies, the digitizer, the optics board,
        // then the scans and the archive.
        ASSERT_TRUE(scanner->Initialize());
        scanner->EnableScanner(1);
        scanner->EnableOCB(1);
        scanner->EnableLaser(1);
        ASSERT_TRUE(electronics->Init(false));
        ASSERT_TRUE(microP->Initialize()) << Dump();
        ASSERT_TRUE(autoMode->Init()) << Dump();
        ASSERT_TRUE(archive->Init()) << Dump();
    }

    void TearDown() override
    {
        autoMode.reset();
        microP.reset();
    }

    virtual int ScansPerFile() const { return 500; }
    virtual uint64_t RingBytes() const { return RawArchive::kScanBufferSize; }

    double WaterIndex() const { return hardware->World().WaterIndex(); }

    // Starts one scan of cfg and waits until it has ended.
    bool RunScan(const FullCFG& cfg, std::chrono::milliseconds timeout = 90s)
    {
        data.ApplyFullCFG(cfg);
        const uint32_t before = autoMode->ScansRun();
        autoMode->SetScanning(1);
        return WaitForRig([&] { return autoMode->ScansRun() > before && !autoMode->IsScanActive(); }, timeout);
    }
    bool WaitIdle(std::chrono::milliseconds timeout = 60s)
    {
        return WaitForRig([&] { return !autoMode->IsScanActive(); }, timeout);
    }

    StatusBlock Status()
    {
        StatusBlock block;
        data.CopyStatus(reinterpret_cast<uint8_t*>(&block));
        return block;
    }
    std::string Dump() const
    {
        std::ostringstream out;
        for (const auto& e : sink.Entries())
            out << e.level << ": " << e.text << "\n";
        return out.str();
    }
    fs::path ScanFolder(const FullCFG& cfg) const
    {
        return root.Path() / "D" / "DATA" / CfgText(cfg.Env.JobName) / CfgText(cfg.Env.SubFolder);
    }
    std::vector<fs::path> Recordings(const FullCFG& cfg) const
    {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(ScanFolder(cfg), error))
            if (entry.path().extension() == ".raw")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }
    // The laser-off the scan's end queued has reached the board.
    bool LaserOffReported()
    {
        return WaitForRig([&] { return microP->LaserOn() == 0 && microP->QueuedRequests() == 0; }, 30s);
    }

    ScopedKvdRoot root;
    // Ten times faster, as the main road runs: the serial exchanges with the simulated optics
    // board take real time, and at twenty times a loaded machine's slow exchanges made the
    // laser-on sequence overrun its 15 s of the scaled clock (about 1 run in 25).
    platform::ScaledClock fast{10.0};
    platform::ScopedTestClock clock{fast};
    ComPortReset comReset;
    RecordingSink sink;
    std::unique_ptr<SimulatedHardware> hardware;
    SensorData data;
    SensorProcessing processing;
    std::unique_ptr<Electronics> electronics;
    std::unique_ptr<Scanner> scanner;
    std::unique_ptr<RawArchive> archive;
    std::unique_ptr<MicroP> microP;
    std::unique_ptr<AutoMode> autoMode;
};

// The header blocks a recording of cfg must carry.
void ExpectHeaderOf(const RawFileHeader& header, const FullCFG& cfg, float digitizerTemperature)
{
    EXPECT_TRUE(SameBytes(header.Scanner, cfg.Scanner));
    DigitizerCFG digitizer = cfg.Digitizer;
    digitizer.Temperature = digitizerTemperature;  // stamped by the scan
    EXPECT_TRUE(SameBytes(header.Digitizer, digitizer));
    // The CTD values are the status block's (single precision) at the scan's start.
    ProcessingCFG processing = cfg.Processing;
    processing.CtdTemperature = static_cast<float>(cfg.Processing.CtdTemperature);
    processing.CtdSalinity = static_cast<float>(cfg.Processing.CtdSalinity);
    processing.CtdPressure = static_cast<float>(cfg.Processing.CtdPressure);
    EXPECT_TRUE(SameBytes(header.Processing, processing));
    EXPECT_TRUE(SameBytes(header.Env, cfg.Env));
    EXPECT_FLOAT_EQ(header.Calibration.T1, 4.0f);  // factory T1 of gain 9 (G1000) in water
    EXPECT_FLOAT_EQ(header.Calibration.FF, 0.98f);
}

// Ranges of recorded waveforms against the world, away from the edges of the scene's surfaces.
struct RangeCheck {
    int compared = 0;
    int found = 0;
    double worstError = 0.0;
    std::set<std::string> surfaces;
};

RangeCheck CheckRanges(const RawFileReader& reader, SimulatedHardware& hardware, const fs::path& pulse)
{
    RangeCheck check;
    WaveformProcessor processor;
    EXPECT_TRUE(devices::EnsureMatchedFilterPulse(pulse));
    EXPECT_TRUE(processor.LoadMFPulse(pulse.string()));
    const RawFileHeader& header = reader.Header();
    CalibrationCFG calibration{};
    calibration.T1 = static_cast<float>(hardware.SimCard().ZeroRangeTimeNs());
    calibration.FF = 1.0f;
    processor.SetCFG(header.Digitizer, header.Processing, calibration);

    const devices::SimWorld& world = hardware.World();
    const RawLineLayout layout = reader.Layout();
    const uint32_t samples = layout.Samples;
    // The mirrors' feedback reads optical angle / 4.0 degrees per volt on both axes.
    constexpr double kInputScale = 4.0;
    // Four RMS widths of the simulated feedback's noise, in degrees of optical angle.
    const double kAngleWindow = 4.0 * devices::SimDaqOptions{}.feedbackNoiseVolts * kInputScale;
    RawFileReader& r = const_cast<RawFileReader&>(reader);
    for (uint64_t line = 0; line < reader.RecordCount(); ++line) {
        RawLineRecord record;
        if (!r.ReadRecord(line, record))
            continue;
        const double elevation = record.LineAngle * kInputScale;
        for (uint32_t k = 2; k + 2 < layout.Waveforms; k += 3) {
            const double azimuth = record.PerPoint[k] * kInputScale;
            const devices::RayHit hit = world.Cast(azimuth, elevation);
            if (!hit.hit)
                continue;
            // Skip rays near an edge (another surface or another face close by), where the
            // feedback's noise could change what the shot saw. The floor is seen at a grazing
            // angle, so its range changes quickly with elevation: only jumps count.
            bool clear = true;
            for (double da : {-0.2, 0.2})
                for (double de : {-0.2, 0.2}) {
                    const devices::RayHit near = world.Cast(azimuth + da, elevation + de);
                    clear = clear && near.hit && near.surface == hit.surface && std::fabs(near.range - hit.range) < 0.3;
                }
            if (!clear)
                continue;
            const std::span<const int16_t> waveform(record.Samples.data() + static_cast<std::size_t>(k) * samples,
                                                    samples);
            double position = 0.0;
            uint16_t amplitude = 0;
            uint8_t saturated = 0, found = 0;
            ++check.compared;
            if (!processor.ProcessPulse(waveform, position, amplitude, saturated, found) || !found)
                continue;
            processor.AddTimeOffset(position, record.Positions[k]);
            float range = 0.0f;
            processor.PeakToRange(position, range);
            ++check.found;
            // The recorded feedback is the mirror's angle plus the feedback's noise, so the ray
            // cast from it is known only to within a few noise widths of the shot's own: the
            // range is compared with the span of ranges over that window, not with one cast. (On
            // the grazing floor, which the edge test above lets through at up to 1.5 m per
            // degree, 4 noise widths alone move the cast range by over 2 cm.)
            double nearest = hit.range, farthest = hit.range;
            for (double da : {-kAngleWindow, kAngleWindow})
                for (double de : {-kAngleWindow, kAngleWindow}) {
                    const devices::RayHit aside = world.Cast(azimuth + da, elevation + de);
                    if (aside.hit && aside.surface == hit.surface) {
                        nearest = std::min(nearest, aside.range);
                        farthest = std::max(farthest, aside.range);
                    }
                }
            const double error = range < nearest ? nearest - range : range > farthest ? range - farthest : 0.0;
            check.worstError = std::max(check.worstError, error);
            check.surfaces.insert(hit.surface);
        }
    }
    return check;
}

// ---- mode 0 ------------------------------------------------------------------------------------

TEST_F(AutoModeRig, StableScanOnDiskRecordsExactlyItsLinesWithTheSceneInThem)
{
    const FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_STABLE_RASTER, 0);  // 9 lines: odd
    ASSERT_TRUE(RunScan(cfg)) << Dump();
    EXPECT_TRUE(sink.Contains("Starting Stable Platform AzEl Scan ...")) << Dump();
    EXPECT_TRUE(sink.Contains("     Performing AzEl Scan Warmup..."));
    EXPECT_TRUE(sink.Contains("     Stable Platform AzEl Scan Complete")) << Dump();

    const auto files = Recordings(cfg);
    ASSERT_EQ(files.size(), 1u) << Dump();
    EXPECT_EQ(files[0].extension(), ".raw");
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(files[0])) << reader.Error();
    ExpectHeaderOf(reader.Header(), cfg, 38.0f);
    EXPECT_EQ(reader.RecordCount(), 9u);
    ASSERT_TRUE(reader.HasTrailer());
    EXPECT_EQ(reader.Trailer().EndMarker, 0x0F0F);
    EXPECT_FLOAT_EQ(reader.Trailer().StartTemperature, 38.0f);
    EXPECT_FLOAT_EQ(reader.Trailer().EndTemperature, 38.0f);
    EXPECT_EQ(fs::file_size(files[0]), RawFileLength(9, reader.Layout().RecordSize()));

    // Lines step up in elevation; every waveform holds the window's outgoing pulse at least.
    float previousAngle = -1e9f;
    for (uint64_t i = 0; i < reader.RecordCount(); ++i) {
        RawLineRecord record;
        ASSERT_TRUE(reader.ReadRecord(i, record));
        EXPECT_GT(record.LineAngle, previousAngle) << "line " << i;
        previousAngle = record.LineAngle;
        const bool forward = i % 2 == 0;
        EXPECT_EQ(record.PerPoint.front() < record.PerPoint.back(), forward) << "line " << i;
        EXPECT_TRUE(std::any_of(record.Samples.begin(), record.Samples.end(), [](int16_t s) { return s != 0; }));
    }

    const RangeCheck ranges = CheckRanges(reader, *hardware, root.Path() / "mf_pulse.bin");
    EXPECT_GT(ranges.compared, 40);
    EXPECT_GE(ranges.found, ranges.compared * 9 / 10);
    EXPECT_LT(ranges.worstError, 0.02);
    std::string seen;
    for (const auto& s : ranges.surfaces)
        seen += s + ";";
    EXPECT_TRUE(ranges.surfaces.count("floor") && (ranges.surfaces.count("target 100") || ranges.surfaces.count("target 102"))) << seen << " compared " << ranges.compared << " found " << ranges.found << " worst " << ranges.worstError << "\n" << Dump();

    const StatusBlock status = Status();
    EXPECT_EQ(status.ScanState, 0);
    EXPECT_EQ(status.ScanProgress, 0);
    EXPECT_FALSE(data.IsScanning());
    EXPECT_EQ(autoMode->IsScanRequested(), 0);
    EXPECT_TRUE(LaserOffReported());
}

TEST_F(AutoModeRig, StartSentTwiceRunsOneScanAndAStopWhileIdleChangesNothing)
{
    FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_STABLE_RASTER, 0);
    cfg.Scanner.Lines = 2;
    autoMode->SetScanning(0);  // idle: nothing to stop
    EXPECT_EQ(autoMode->IsScanRequested(), 0);
    data.ApplyFullCFG(cfg);
    // Several command sources at once: one scan.
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([this] { autoMode->SetScanning(1); });
    for (auto& t : senders)
        t.join();
    autoMode->SetScanning(1);
    ASSERT_TRUE(WaitForRig([&] { return Status().ScanState == 1 || autoMode->ScansRun() > 0; }, 20s));
    autoMode->SetScanning(1);  // while it runs
    ASSERT_TRUE(WaitIdle()) << Dump();
    EXPECT_EQ(autoMode->ScansRun(), 1u);
    EXPECT_EQ(Recordings(cfg).size(), 1u);

    // The start is remembered, not a gate held open for a moment: a start right after the end
    // of a scan is taken up too.
    ASSERT_TRUE(RunScan(cfg)) << Dump();
    EXPECT_EQ(autoMode->ScansRun(), 2u);
}

TEST_F(AutoModeRig, StopDuringTheLinesCancelsPromptlyAndLeavesTheSensorIdle)
{
    FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_STABLE_RASTER, 0);
    cfg.Scanner.Lines = 400;
    data.ApplyFullCFG(cfg);
    autoMode->SetScanning(1);
    ASSERT_TRUE(WaitForRig([&] { return Status().ScanProgress >= 2; }, 60s)) << Dump();
    const auto stopped = std::chrono::steady_clock::now();
    autoMode->SetScanning(0);  // what command 2 and a lost link call
    ASSERT_TRUE(WaitIdle(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    EXPECT_TRUE(sink.Contains("     Stable Platform AzEl Scan Cancelled")) << Dump();
    EXPECT_FALSE(sink.Contains("     Stable Platform AzEl Scan Complete"));
    const StatusBlock status = Status();
    EXPECT_EQ(status.ScanState, 0);
    EXPECT_EQ(status.ScanProgress, 0);
    EXPECT_EQ(autoMode->IsScanRequested(), 0);
    EXPECT_FALSE(data.IsScanning());
    EXPECT_TRUE(LaserOffReported());

    // Neither the averaged attitude nor a trailer: the recording shows it was cut short.
    const auto files = Recordings(cfg);
    ASSERT_EQ(files.size(), 1u);
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(files[0])) << reader.Error();
    EXPECT_GT(reader.RecordCount(), 0u);
    EXPECT_LT(reader.RecordCount(), 400u);
    EXPECT_FALSE(reader.HasTrailer());
    EXPECT_EQ(reader.Header().Scanner.Lines, 400);

    // The sensor is usable again.
    cfg.Scanner.Lines = 2;
    ASSERT_TRUE(RunScan(cfg)) << Dump();
    EXPECT_TRUE(sink.Contains("     Stable Platform AzEl Scan Complete"));
}

// The rig's clock, which also adds up how long the Auto Mode Thread sleeps on it while watched:
// every wait of the scan (the card's wait for triggers, the mirrors' read-back) sleeps on it.
class AutoThreadSleepClock final : public platform::Clock {
public:
    explicit AutoThreadSleepClock(platform::Clock& inner) : inner_(inner) {}
    platform::SteadyTime Now() override { return inner_.Now(); }
    platform::LocalTime LocalNow() override { return inner_.LocalNow(); }
    std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds) override { return inner_.RealWaitFor(milliseconds); }
    void SleepMs(uint32_t milliseconds) override
    {
        char name[16] = {};
        if (watching && pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
            std::string_view(name).starts_with("Auto Mode"))
            sleptMs += milliseconds;
        inner_.SleepMs(milliseconds);
    }

    std::atomic<bool> watching{false};
    std::atomic<uint64_t> sleptMs{0};

private:
    platform::Clock& inner_;
};

// A lost link switches the laser off and stops the scan; here both land just as a line's
// acquisition begins. The scan leaves that line at once: it neither waits out the card's time-out
// for triggers that no longer come nor reads back a sweep that no shot clocked (seconds a line,
// which kept a stop waiting for the current pair of lines), and a sweep ended on purpose is no
// digitizer failure.
TEST_F(AutoModeRig, LaserOffAndStopAsALineBeginsEndTheScanAtOnceWithoutADeviceFault)
{
    AutoThreadSleepClock watched(fast);
    devices::OpticsBoardUnit* board = hardware->OpticsBoard();
    ASSERT_TRUE(board);
    std::atomic<bool> armed{false};
    std::atomic<bool> cut{false};
    struct Restore {
        SimulatedHardware& hardware;
        platform::Clock& clock;
        devices::OpticsBoardUnit* board;
        ~Restore()
        {
            hardware.SetLaserFiring([b = board] { return b->LaserEmitting(); });
            platform::SetClockForTesting(&clock);
        }
    } restore{*hardware, fast, board};
    platform::SetClockForTesting(&watched);
    // The card asks whether the laser fires as it waits for a line's triggers: the first time it
    // asks once armed, the restart's laser-off and scan stop come, and the laser fires no more.
    hardware->SetLaserFiring([&, board] {
        if (armed.exchange(false)) {
            microP->RequestLaserState(0);
            autoMode->SetScanning(0);
            watched.watching = true;
            cut = true;
        }
        return !cut && board->LaserEmitting();
    });

    FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_STABLE_RASTER, 0);
    cfg.Scanner.Lines = 400;
    data.ApplyFullCFG(cfg);
    autoMode->SetScanning(1);
    ASSERT_TRUE(WaitForRig([&] { return Status().ScanProgress >= 2; }, 60s)) << Dump();
    armed = true;
    ASSERT_TRUE(WaitForRig([&] { return cut.load(); }, 60s)) << Dump();
    ASSERT_TRUE(WaitIdle(60s)) << Dump();
    watched.watching = false;
    std::printf("[ figure   ] the stopped scan slept %llu ms of its clock before it ended\n",
                static_cast<unsigned long long>(watched.sleptMs.load()));
    EXPECT_LT(watched.sleptMs.load(), static_cast<uint64_t>(Electronics::kWaitTimeoutMs))
        << "the stopped scan waited for a sweep its stop had ended";
    EXPECT_TRUE(sink.Contains("     Stable Platform AzEl Scan Cancelled")) << Dump();
    for (const char* fault : {"SCAN CANCELLED", "Acquisition ERROR", "DAQmx Error", "printAcqError"})
        EXPECT_FALSE(sink.Contains(fault)) << fault << "\n" << Dump();
    EXPECT_TRUE(LaserOffReported());
}

// A configuration arriving while a scan runs changes neither the scan's blocks nor its buffers.
TEST_F(AutoModeRig, FullConfigurationDuringAScanDoesNotReachTheRunningScan)
{
    FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_STABLE_RASTER, 0);
    cfg.Scanner.Lines = 400;
    data.ApplyFullCFG(cfg);
    autoMode->SetScanning(1);
    // Into the lines (the warm-up shows progress 1).
    ASSERT_TRUE(WaitForRig([&] { return Status().ScanProgress >= 2; }, 60s)) << Dump();
    FullCFG bigger = cfg;
    bigger.Digitizer.NumSamples = 1200;
    bigger.Digitizer.NumWaveforms = 200;
    bigger.Scanner.PointsPerLine = 200;
    data.ApplyFullCFG(bigger);
    ASSERT_TRUE(WaitIdle(30s));
    EXPECT_TRUE(sink.Contains("Scan configuration changed during the scan, SCAN CANCELLED")) << Dump();

    const auto files = Recordings(cfg);
    ASSERT_EQ(files.size(), 1u);
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(files[0])) << reader.Error();
    EXPECT_TRUE(SameBytes(reader.Header().Scanner, cfg.Scanner));
    EXPECT_EQ(reader.Layout().RecordSize(), RawLineLayout::FromBlocks(cfg.Scanner, cfg.Digitizer).RecordSize());
    for (uint64_t i = 0; i < reader.RecordCount(); ++i) {
        RawLineRecord record;
        EXPECT_TRUE(reader.ReadRecord(i, record)) << i;
    }
    EXPECT_EQ(Status().ScanState, 0);
}

// ---- mode 0 streamed -----------------------------------------------------------------------------

class AutoModeStreamRig : public AutoModeRig {
protected:
    uint64_t RingBytes() const override { return kSmallRing; }
};

TEST_F(AutoModeStreamRig, StreamedScanFillsTheRingThatTheLinkDrains)
{
    const FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_STABLE_RASTER, 1);
    const uint32_t before = archive->StreamNumber();
    data.ApplyFullCFG(cfg);
    autoMode->SetScanning(1);
    ASSERT_TRUE(WaitForRig([&] { return archive->StreamNumber() != before; }, 60s)) << Dump();
    const uint32_t stream = archive->StreamNumber();
    EXPECT_EQ(archive->SlotCount(), 3u);  // the scan must wait for the link
    const uint64_t element = RawLineLayout::FromBlocks(cfg.Scanner, cfg.Digitizer).RecordSize();
    EXPECT_EQ(archive->GetElementSize(), element);
    EXPECT_EQ(archive->GetTransferLength(), RawFileLength(9, element));

    // The Write Data Thread's side: one record per request, slowly.
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 9; ++i) {
        const auto slot = archive->AcquireReadSlot(stream);
        ASSERT_EQ(slot.size(), element) << "record " << i << "\n" << Dump();
        records.emplace_back(slot.begin(), slot.end());
        ASSERT_TRUE(archive->ReleaseReadSlot(stream));
        std::this_thread::sleep_for(10ms);
    }
    // The file link's own wait gives up after 20 looks; the scan's end (trailer, pitch and roll)
    // can take longer than that on a loaded machine, so the test waits on the state itself.
    ASSERT_TRUE(WaitForRig([&] { return archive->WaitScanFinished(); }, 60s)) << Dump();
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(archive->AcquireReadSlot(stream, 1).empty());  // exactly L records
    EXPECT_FALSE(archive->IsCancelled());

    RawFileHeader header;
    const auto headerBytes = archive->GetHeader();
    ASSERT_EQ(headerBytes.size(), sizeof header);
    std::memcpy(&header, headerBytes.data(), sizeof header);
    ExpectHeaderOf(header, cfg, 38.0f);
    EXPECT_EQ(archive->GetTrailer().EndMarker, 0x0F0F);
    EXPECT_FLOAT_EQ(archive->GetTrailer().StartTemperature, 38.0f);

    // The rebuilt recording reads back like a disk one.
    const fs::path rebuilt = root.Path() / "rebuilt.raw";
    {
        std::ofstream out(rebuilt, std::ios::binary);
        header.PitchRoll = archive->GetPitchRoll();
        out.write(reinterpret_cast<const char*>(&header), sizeof header);
        for (const auto& r : records)
            out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
        const RawTrailer trailer = archive->GetTrailer();
        out.write(reinterpret_cast<const char*>(&trailer), sizeof trailer);
    }
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(rebuilt)) << reader.Error();
    EXPECT_EQ(reader.RecordCount(), 9u);
    EXPECT_TRUE(reader.HasTrailer());
    const RangeCheck ranges = CheckRanges(reader, *hardware, root.Path() / "mf_pulse.bin");
    EXPECT_GT(ranges.compared, 40);
    EXPECT_LT(ranges.worstError, 0.02);
}

TEST_F(AutoModeStreamRig, StopWhileTheScanWaitsForTheLinkCancelsTheTransfer)
{
    FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_STABLE_RASTER, 1);
    cfg.Scanner.Lines = 40;
    const uint32_t before = archive->StreamNumber();
    data.ApplyFullCFG(cfg);
    autoMode->SetScanning(1);
    ASSERT_TRUE(WaitForRig([&] { return archive->StreamNumber() != before; }, 60s)) << Dump();
    const uint32_t stream = archive->StreamNumber();
    // Nobody drains: the ring fills and the scan waits for a free slot.
    const auto slot = archive->AcquireReadSlot(stream);
    ASSERT_FALSE(slot.empty());
    ASSERT_TRUE(archive->ReleaseReadSlot(stream));
    std::this_thread::sleep_for(300ms);
    const auto stopped = std::chrono::steady_clock::now();
    autoMode->SetScanning(0);
    ASSERT_TRUE(WaitIdle(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    EXPECT_TRUE(archive->IsCancelled());
    // The link's pending request ends instead of waiting for a record that never comes.
    EXPECT_TRUE(archive->AcquireReadSlot(stream, 5).empty() || archive->IsCancelled());
    EXPECT_EQ(Status().ScanState, 0);
    EXPECT_TRUE(LaserOffReported());
}

// ---- mode 2 --------------------------------------------------------------------------------------

class AutoModeContinuousRig : public AutoModeRig {
protected:
    int ScansPerFile() const override { return 40; }
};

TEST_F(AutoModeContinuousRig, ContinuousScanWritesSplitFilesUntilStopped)
{
    FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_MOVING_1D, 0);
    cfg.Scanner.ElStart = -8.0f;
    data.ApplyFullCFG(cfg);
    autoMode->SetScanning(1);
    ASSERT_TRUE(WaitForRig([&] { return Recordings(cfg).size() >= 3; }, 90s)) << Dump();
    autoMode->SetScanning(0);
    ASSERT_TRUE(WaitIdle(30s));
    EXPECT_TRUE(sink.Contains("Starting Moving Platform AZ Continuous Scan ...")) << Dump();
    EXPECT_TRUE(sink.Contains("     Moving Platform AZ Continuous Complete"));
    EXPECT_EQ(Status().ScanState, 0);
    EXPECT_TRUE(LaserOffReported());

    const auto files = Recordings(cfg);
    ASSERT_GE(files.size(), 3u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        const std::string name = files[i].filename().string();
        EXPECT_EQ(name.substr(0, 3), "CT_");
        // Files of the same second take a counter after the tag rather than replace each other.
        EXPECT_TRUE(std::regex_search(name, std::regex("_tank(_[0-9]+)?\\.raw$")));
        RawFileReader reader;
        ASSERT_TRUE(reader.Open(files[i])) << reader.Error();
        EXPECT_TRUE(reader.HasTrailer());
        EXPECT_EQ(reader.Header().Scanner.ScanMode, SCAN_MODE_MOVING_1D);
        // Each file's lines field says how many sweeps it holds; all but the last are full.
        EXPECT_EQ(reader.Header().Scanner.Lines, reader.RecordCount());
        if (i + 1 < files.size()) {
            EXPECT_EQ(reader.RecordCount(), 40u);
        }
        EXPECT_FLOAT_EQ(reader.Header().Digitizer.Temperature, 38.0f);
        RawLineRecord record;
        ASSERT_TRUE(reader.ReadRecord(0, record));
        EXPECT_NEAR(record.LineAngle * 4.0, std::asin(WaterIndex() * std::sin(-8.0 * M_PI / 180)) * 180 / M_PI, 0.1);
    }
}

// ---- mode 3 --------------------------------------------------------------------------------------

TEST_F(AutoModeRig, FrameScanWritesOneFileAFrameAfterTheFirst)
{
    FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_MOVING_RASTER, 0);
    cfg.Scanner.PointsPerLine = 40;
    cfg.Scanner.Lines = 6;
    cfg.Digitizer.NumWaveforms = 40;
    data.ApplyFullCFG(cfg);
    autoMode->SetScanning(1);
    ASSERT_TRUE(WaitForRig([&] { return autoMode->FramesArchived() >= 3; }, 90s)) << Dump();
    autoMode->SetScanning(0);
    ASSERT_TRUE(WaitIdle(30s));
    EXPECT_TRUE(sink.Contains("Starting Moving Platform AzEl Scan ...")) << Dump();
    EXPECT_TRUE(sink.Contains("      Moving Platform AzEl Scan Complete"));
    EXPECT_EQ(Status().ScanState, 0);
    EXPECT_TRUE(LaserOffReported());

    const auto files = Recordings(cfg);
    EXPECT_EQ(files.size(), autoMode->FramesArchived()) << Dump();
    ASSERT_FALSE(files.empty());
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(files.front())) << reader.Error();
    EXPECT_EQ(files.front().filename().string().substr(0, 3), "WF_");
    EXPECT_EQ(reader.Header().Scanner.ScanMode, SCAN_MODE_MOVING_RASTER);
    EXPECT_EQ(reader.RecordCount(), 6u);
    EXPECT_TRUE(reader.HasTrailer());
    EXPECT_FLOAT_EQ(reader.Trailer().StartTemperature, 38.0f);
    EXPECT_EQ(reader.Layout().Waveforms, 40u);
    // Lines of a frame step through the elevations from the start towards the stop.
    float previous = -1e9f;
    for (uint64_t i = 0; i < reader.RecordCount(); ++i) {
        RawLineRecord record;
        ASSERT_TRUE(reader.ReadRecord(i, record));
        EXPECT_GT(record.LineAngle, previous);
        previous = record.LineAngle;
        EXPECT_TRUE(std::any_of(record.Samples.begin(), record.Samples.end(), [](int16_t s) { return s != 0; }));
    }
    // A frame keeps one elevation per line (the mean of its read-back), while the raster's
    // elevation mirror is still settling at the start of each line: returns only, no ranges.
    const RangeCheck ranges = CheckRanges(reader, *hardware, root.Path() / "mf_pulse.bin");
    EXPECT_GT(ranges.compared, 10);
    EXPECT_GE(ranges.found, ranges.compared * 9 / 10);
}

// ---- refused scans ---------------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::function<void(FullCFG&)> change;
    const char* message;
};

std::vector<RefusedCase> RefusedCases()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    return {
        {"one line", [](FullCFG& c) { c.Scanner.Lines = 1; }, "1 lines"},
        {"no lines", [](FullCFG& c) { c.Scanner.Lines = 0; }, "0 lines"},
        {"no points", [](FullCFG& c) { c.Scanner.PointsPerLine = 0; }, "0 points per line"},
        {"one point", [](FullCFG& c) { c.Scanner.PointsPerLine = 1; }, "1 points per line"},
        {"no samples", [](FullCFG& c) { c.Digitizer.NumSamples = 0; }, "0 samples"},
        {"no waveforms", [](FullCFG& c) { c.Digitizer.NumWaveforms = 0; }, "0 waveforms"},
        {"too many waveforms", [](FullCFG& c) { c.Digitizer.NumWaveforms = 12'001; }, "12001 waveforms"},
        {"line too large", [](FullCFG& c) { c.Digitizer.NumSamples = 65'535; c.Digitizer.NumWaveforms = 12'000; },
         "do not fit"},
        {"AZ start NaN", [nan](FullCFG& c) { c.Scanner.AzStart = nan; }, "AZ start angle nan"},
        {"EL stop infinite", [inf](FullCFG& c) { c.Scanner.ElStop = inf; }, "EL stop angle inf"},
        {"AZ stop beyond 90", [](FullCFG& c) { c.Scanner.AzStop = 200.0f; }, "AZ stop angle 200"},
        {"EL start beyond refraction", [](FullCFG& c) { c.Scanner.ElStart = 60.0f; }, "EL start angle 60"},
        {"frame too many waveforms",
         [](FullCFG& c) { c.Scanner.ScanMode = 3; c.Scanner.PointsPerLine = 1000; c.Scanner.Lines = 200; },
         "frame of 1000 x 200"},
        {"frame too many samples",
         [](FullCFG& c) {
             c.Scanner.ScanMode = 3;
             c.Scanner.PointsPerLine = 1000;
             c.Scanner.Lines = 100;
             c.Digitizer.NumSamples = 1200;
             c.Digitizer.NumWaveforms = 50;
         },
         "frame of 120000000 samples"},
        {"frame of no lines", [](FullCFG& c) { c.Scanner.ScanMode = 3; c.Scanner.Lines = 0; }, "frame of 60 x 0"},
    };
}

TEST(AutoModeSettings, NetworkValuesThatWouldSizeBuffersOrDriveTheMirrorsAreRefused)
{
    const double water = 1.34;
    const FullCFG good = MakeConfig(water, SCAN_MODE_STABLE_RASTER, 0);
    EXPECT_EQ(AutoMode::CheckScanSettings(good.Scanner, good.Digitizer, water), "");
    for (uint8_t mode : {SCAN_MODE_MOVING_1D, SCAN_MODE_MOVING_RASTER}) {
        FullCFG cfg = good;
        cfg.Scanner.ScanMode = mode;
        EXPECT_EQ(AutoMode::CheckScanSettings(cfg.Scanner, cfg.Digitizer, water), "") << int(mode);
    }
    // A continuous scan has no elevation step: one line is fine there.
    FullCFG continuous = good;
    continuous.Scanner.ScanMode = SCAN_MODE_MOVING_1D;
    continuous.Scanner.Lines = 1;
    EXPECT_EQ(AutoMode::CheckScanSettings(continuous.Scanner, continuous.Digitizer, water), "");

    for (const auto& c : RefusedCases()) {
        SCOPED_TRACE(c.name);
        FullCFG cfg = good;
        c.change(cfg);
        const std::string reason = AutoMode::CheckScanSettings(cfg.Scanner, cfg.Digitizer, water);
        EXPECT_NE(reason.find(c.message), std::string::npos) << reason;
    }
    EXPECT_NE(AutoMode::CheckScanSettings(good.Scanner, good.Digitizer, std::nan("")), "");
}

TEST_F(AutoModeRig, RefusedScansLeaveTheSensorIdleAndSayWhy)
{
    struct Case {
        const char* name;
        std::function<void(FullCFG&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"one line", [](FullCFG& c) { c.Scanner.Lines = 1; }, "Scan refused: 1 lines"},
        {"NaN angle", [](FullCFG& c) { c.Scanner.AzStart = std::numeric_limits<float>::quiet_NaN(); },
         "Scan refused: AZ start angle nan"},
        {"huge frame", [](FullCFG& c) { c.Scanner.ScanMode = 3; c.Scanner.PointsPerLine = 2000; c.Scanner.Lines = 100; },
         "Scan refused: frame of 2000 x 100"},
        {"no ramp",
         [](FullCFG& c) {
             c.Scanner.PointsPerLine = 200;
             c.Digitizer.NumWaveforms = 200;
             c.Scanner.AzConstVelocityPercent = 100;
         },
         "Scan refused: the scanner cannot sweep this line"},
        {"fewer waveforms than points", [](FullCFG& c) { c.Scanner.PointsPerLine = 200; },
         "Scan refused: 200 points per line need at least 200 waveforms per line (60 set)"},
        {"mode 1", [](FullCFG& c) { c.Scanner.ScanMode = 1; }, "Invalid Mode 1"},
        {"mode 4", [](FullCFG& c) { c.Scanner.ScanMode = 4; }, "Invalid Mode 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullCFG cfg = MakeConfig(WaterIndex(), SCAN_MODE_STABLE_RASTER, 0);
        c.change(cfg);
        sink.Clear();
        ASSERT_TRUE(RunScan(cfg, 20s));
        EXPECT_TRUE(sink.Contains(c.message)) << Dump();
        const StatusBlock status = Status();
        EXPECT_EQ(status.ScanState, 0);
        EXPECT_EQ(status.ScanProgress, 0);
        EXPECT_EQ(autoMode->IsScanRequested(), 0);
        EXPECT_FALSE(data.IsScanning());
        EXPECT_EQ(microP->LaserOn(), 0);
        EXPECT_TRUE(Recordings(cfg).empty());
    }
}

}  // namespace
