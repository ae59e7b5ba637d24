// The point-cloud builder and its thread, without windows: raw recordings of the simulated tank
// built into layers (the points against the scene's hits, the axis case, pan and tilt below the
// threshold, the layer's window after a build, a full layer, a bowtie recording, a recording
// beyond the builder's arrays), .KLR and LAS loads and their rebuild flags, the refresh of the
// flagged layers only, the settings file written at each start, opens while a build runs, a
// build without its pulse template, and the layer dialog and layer file beside a running build.
#include "ruve/RangerRuve.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "tests/ruve/MessageList.h"
#include "tests/ruve/SurveyTargetLayer.h"
#include "processing/KlrReader.h"
#include "processing/KlrWriter.h"
#include "ruve/LayerDialogModel.h"
#include "ruve/LayerPicking.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

using namespace ruve;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 180s;  // bounded waits on a loaded machine (sanitizers make builds slow)

// What the builder told the windows; filled on the builder's thread, read on the test's.
class Kept final : public BuilderReports {
public:
    void Progress(unsigned percent) override { Hold([&] { progress_.push_back(percent); }); }
    void LayersChanged() override { Hold([&] { ++changes_; }); }
    void Message(const std::string& text) override { Hold([&] { messages_.push_back(text); }); }
    void StatusText(const std::string& text) override { Hold([&] { status_ = text; }); }
    std::vector<std::string> Messages() const { return Copy(messages_); }
    std::vector<unsigned> ProgressSeen() const { return Copy(progress_); }
    int Changes() const { return Copy(changes_); }
    std::string Status() const { return Copy(status_); }
    void Clear()
    {
        Hold([&] {
            progress_.clear();
            messages_.clear();
            status_.clear();
            changes_ = 0;
        });
    }
    bool Said(const std::string& fragment) const
    {
        for (const std::string& m : Messages())
            if (m.find(fragment) != std::string::npos)
                return true;
        return false;
    }

private:
    template <class F>
    void Hold(F f)
    {
        std::lock_guard hold(mutex_);
        f();
    }
    template <class T>
    T Copy(const T& v) const
    {
        std::lock_guard hold(mutex_);
        return v;
    }
    mutable std::mutex mutex_;
    std::vector<unsigned> progress_;
    std::vector<std::string> messages_;
    std::string status_;
    int changes_ = 0;
};

class BuilderTest : public testing::Test {
protected:
    void SetUp() override
    {
        pulse_ = dir_.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse_));
        settingsFile_ = dir_.Path() / "laserscan.cfg";
        world_.LoadTestTank();
    }

    RangerRuve& Make(uint32_t capacity = 200'000)
    {
        store_ = std::make_unique<LayerStore>(capacity);
        for (unsigned layer = 0; layer < kLayerCount; ++layer) {
            ::LayerSettings& s = store_->GetSettings(layer).stored;
            s.RangeMin = 0.5f;
            s.RangeMax = 15.0f;
            s.SnrLimit = 0.0f;
            s.ClutterOn = 0;
            s.ColourMode = 1;
            s.PointSize = 1;
        }
        ranger_ = std::make_unique<RangerRuve>(*store_, &reports_, settingsFile_, pulse_);
        return *ranger_;
    }

    fs::path Recording(const char* name, devices::SyntheticRecordingOptions o,
                       std::vector<devices::SyntheticShot>* shots = nullptr)
    {
        o.receiverGain = 2.0;
        o.fullScaleVolts = 2.0;
        devices::SyntheticRecording generator(world_, o);
        const fs::path raw = dir_.Path() / name;
        std::string error;
        const bool ok = generator.Write(raw, &error, [&](uint32_t, std::span<const devices::SyntheticShot> line) {
            if (shots)
                shots->insert(shots->end(), line.begin(), line.end());
            return true;
        });
        EXPECT_TRUE(ok) << error;
        return raw;
    }

    // Opens the file into the layer as the open command does and waits for the command.
    bool Load(unsigned layer, const fs::path& path)
    {
        const uint64_t before = ranger_->Finished();
        std::string message;
        if (OpenFileIntoLayer(*store_, *ranger_, layer, path, &message) != OpenResult::Started)
            return false;
        return WaitIdle(before);
    }
    bool WaitIdle(uint64_t before)
    {
        return WaitUntil([&] { return ranger_->Finished() > before && ranger_->IsIdle(); }, kWait);
    }

    std::vector<DisplayPoint> Points(unsigned layer)
    {
        std::lock_guard hold(store_->Lock());
        const auto span = store_->Points(layer).Points();
        return {span.begin(), span.end()};
    }

    fs::path WriteLas(const char* name, const std::vector<std::array<double, 3>>& xyz)
    {
        const fs::path path = dir_.Path() / name;
        LasExtent e;
        for (const auto& p : xyz) {
            e.minX = std::min(e.minX, float(p[0])), e.maxX = std::max(e.maxX, float(p[0]));
            e.minY = std::min(e.minY, float(p[1])), e.maxY = std::max(e.maxY, float(p[1]));
            e.minZ = std::min(e.minZ, float(p[2])), e.maxZ = std::max(e.maxZ, float(p[2]));
            ++e.count;
        }
        LasFile las;
        EXPECT_TRUE(las.OpenWrite(path, e));
        for (const auto& p : xyz)
            EXPECT_TRUE(las.WritePoint(p[0], p[1], p[2], 100.0f, false, 1.0, 1.0));
        EXPECT_TRUE(las.Close()) << las.Error();
        return path;
    }

    // A .KLR file of `lines` lines of `perLine` points 1 m apart in range (isolated points).
    fs::path WriteKlr(const char* name, uint16_t lines, int perLine, RawFileHeader header = {})
    {
        const fs::path path = dir_.Path() / name;
        header.Processing.RefractiveIndex = 1.34;
        header.Scanner.Lines = lines;
        KlrWriter klr;
        EXPECT_TRUE(klr.Open(path, header));
        for (uint16_t line = 0; line < lines; ++line) {
            EXPECT_TRUE(klr.BeginLine(line, -5.0f + line * 0.5f));
            std::vector<KlrWritePoint> points;
            for (int k = 0; k < perLine; ++k)
                points.push_back({2.0f + k * 1.0f, -10.0f + k * 2.0f, 300, false});
            EXPECT_TRUE(klr.Write(points));
        }
        EXPECT_TRUE(klr.Commit()) << klr.Error();
        return path;
    }

    TempDir dir_;
    fs::path pulse_, settingsFile_;
    devices::SimWorld world_;
    Kept reports_;
    std::unique_ptr<LayerStore> store_;
    std::unique_ptr<RangerRuve> ranger_;  // last: its thread ends before the store goes
};

std::array<uint8_t, 32> FileBytes(const fs::path& path)
{
    std::array<uint8_t, 32> bytes{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), 32);
    EXPECT_EQ(in.gcount(), 32);
    EXPECT_EQ(fs::file_size(path), 32u);
    return bytes;
}

float FloatAt(const std::array<uint8_t, 32>& bytes, std::size_t offset)
{
    float v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

}  // namespace

TEST_F(BuilderTest, StartWithoutAFileOnlySaysSo)
{
    RangerRuve& r = Make();
    r.StartBuild(0);
    EXPECT_TRUE(reports_.Said("ERROR: no file open for processing!"));
    EXPECT_FALSE(fs::exists(settingsFile_));
    // The thread was not woken: the next request is the first command it runs.
    EXPECT_TRUE(r.IsIdle());
    EXPECT_EQ(r.Finished(), 0u);
    r.RequestRebuild();
    ASSERT_TRUE(WaitIdle(0));
    EXPECT_EQ(r.Finished(), 1u);
}

TEST_F(BuilderTest, FirstStartWritesTheDefaultSettingsRecord)
{
    RangerRuve& r = Make();
    ASSERT_TRUE(Load(0, WriteLas("a.las", {{1, 2, 2}})));
    const std::array<uint8_t, 32> expected = {
        0x02, 0x00, 0x00, 0x00,  // reserved, 2
        0xF4, 0x01, 0x00, 0x00,  // waveform count 500 (no raw file opened)
        0x64, 0x00, 0x00, 0x00,  // line count 100
        0xCD, 0xCC, 0xCC, 0x3D,  // 0.1f
        0x01,                    // range exclusion on
        0x01,                    // sliding-average count 0, written as 1
        0x00, 0x00, 0x00, 0x00,  // start 0.0
        0x00, 0x00, 0x00, 0x00,  // end 0.0
        0x00, 0x00, 0x00, 0x00,  // SNR minimum 0
        0x00, 0x00,
    };
    EXPECT_EQ(FileBytes(settingsFile_), expected);
    EXPECT_EQ(reports_.Status(), (dir_.Path() / "a.las").string());
    (void)r;
}

TEST_F(BuilderTest, WithoutRangeExclusionEveryStartWritesZeroToHundred)
{
    LaserScanCfg cfg;
    cfg.RangeExclusion = 0;
    cfg.AverageCount = 0;
    cfg.RangeStart = 3.0f;
    cfg.RangeEnd = 7.0f;
    ASSERT_TRUE(WriteLaserScanCfg(cfg, settingsFile_));
    Make();
    const fs::path las = WriteLas("a.las", {{1, 2, 2}});
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(Load(0, las));
        const auto bytes = FileBytes(settingsFile_);
        EXPECT_EQ(bytes[16], 0);
        EXPECT_EQ(bytes[17], 1);
        EXPECT_EQ(FloatAt(bytes, 18), 0.0f);
        EXPECT_EQ(FloatAt(bytes, 22), 100.0f);
    }
}

TEST_F(BuilderTest, LasLoadTakesTheDistanceAsRangeAndLeavesNoRebuildFlag)
{
    Make();
    ASSERT_TRUE(Load(1, WriteLas("a.las", {{3, 4, 0}, {0, 2, 0}, {1, 2, 2}})));
    const std::vector<DisplayPoint> points = Points(1);
    ASSERT_EQ(points.size(), 3u);
    const float ranges[] = {5.0f, 2.0f, 3.0f};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(points[i].range, ranges[i], 1e-4);
        EXPECT_EQ(points[i].valid, 1);
    }
    std::lock_guard hold(store_->Lock());
    const ruve::LayerSettings& l = store_->GetSettings(1);
    EXPECT_EQ(l.rebuild, 0);
    EXPECT_NEAR(float{l.stored.RangeMin}, 2.0f, 1e-4);
    EXPECT_NEAR(float{l.stored.RangeMax}, 5.0f, 1e-4);
}

TEST_F(BuilderTest, KlrLoadTracesTheStoredAnglesAndLeavesTheRebuildFlagSet)
{
    Make();
    const fs::path klr = WriteKlr("a.KLR", 3, 5);
    ASSERT_TRUE(Load(0, klr));
    const std::vector<DisplayPoint> points = Points(0);
    ASSERT_EQ(points.size(), 15u);
    // The same points as the processing core's reader makes of the file.
    KlrReader reader;
    ASSERT_TRUE(reader.Open(klr));
    std::vector<KlrRecord> records(15);
    ASSERT_EQ(reader.Read(records), 15u);
    for (std::size_t i = 0; i < 15; ++i) {
        const ProcessedPoint p = reader.ToPoint(records[i]);
        EXPECT_NEAR(points[i].x, p.x, 1e-5);
        EXPECT_NEAR(points[i].y, p.y, 1e-5);
        EXPECT_NEAR(points[i].z, p.z, 1e-5);
        EXPECT_EQ(points[i].scanLine, records[i].line);
        EXPECT_EQ(points[i].runningIndex, i);
    }
    std::lock_guard hold(store_->Lock());
    EXPECT_EQ(store_->GetSettings(0).rebuild, 1);
}

TEST_F(BuilderTest, RebuildRefreshesAndFiltersOnlyTheFlaggedLayers)
{
    RangerRuve& r = Make();
    const fs::path klr = WriteKlr("a.KLR", 4, 8);  // points 1 m apart: all isolated
    ASSERT_TRUE(Load(0, klr));
    ASSERT_TRUE(Load(1, klr));
    {
        std::lock_guard hold(store_->Lock());
        for (unsigned layer : {0u, 1u}) {
            store_->GetSettings(layer).stored.ClutterOn = 1;
            store_->GetSettings(layer).stored.ClutterMinDistance = 0.05;
        }
        store_->GetSettings(1).rebuild = 0;  // as a dialog that was cancelled for layer 2
    }
    const uint64_t before = r.Finished();
    r.RequestRebuild();
    ASSERT_TRUE(WaitIdle(before));
    const auto valid = [](const std::vector<DisplayPoint>& points) {
        uint32_t n = 0;
        for (const DisplayPoint& p : points)
            n += p.valid;
        return n;
    };
    EXPECT_LT(valid(Points(0)), 32u / 2);  // filtered: only the points no rule tests are left
    EXPECT_EQ(valid(Points(1)), 32u);      // not flagged: untouched
    std::lock_guard hold(store_->Lock());
    EXPECT_EQ(store_->GetSettings(0).rebuild, 0);
}

TEST_F(BuilderTest, ReturnWindowAndSnrMinimumKeepTheirLimits)
{
    Make();
    ScanPointBuilder& b = ranger_->Builder();
    ReturnWindow w;
    w.rangeExclusion = true;
    w.start = 2.0f;
    w.end = 5.0f;
    w.snrMinimum = 7.5f;
    b.SetReturnWindow(w);
    const struct {
        const char* name;
        bool exclusion;
        bool found;
        float range;
        double snr;
        double amplitude;
        bool kept;
    } cases[] = {
        {"inside", true, true, 3.0f, 9.0, 100.0, true},
        {"at the start", true, true, 2.0f, 9.0, 100.0, true},
        {"at the end", true, true, 5.0f, 9.0, 100.0, true},
        {"before the start", true, true, 1.999f, 9.0, 100.0, false},
        {"beyond the end", true, true, 5.001f, 9.0, 100.0, false},
        {"beyond the end without exclusion", false, true, 9.0f, 9.0, 100.0, true},
        {"no return", true, false, 3.0f, 9.0, 100.0, false},
        {"SNR equal to the minimum", true, true, 3.0f, 7.5, 100.0, true},
        {"SNR below the minimum", true, true, 3.0f, 7.4999, 100.0, false},
        {"negative amplitude", true, true, 3.0f, 9.0, -1.0, false},
    };
    b.Results().Clear(16);
    uint32_t k = 0;
    for (const auto& c : cases) {
        w.rangeExclusion = c.exclusion;
        b.SetReturnWindow(w);
        b.StoreReturn(k++, c.found, c.range, 10.0f, c.snr, 0, c.amplitude);
    }
    b.ApplySnrFilter(16);
    k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b.Results().valid[k++], c.kept ? 1 : 0);
    }
}

TEST_F(BuilderTest, PointsOnTheSurveyTargetsLieOnTheScenesHits)
{
    RangerRuve& r = Make();
    // Aimed at the survey targets: the mirror angles of the whole set of them.
    double azMin = 90, azMax = -90, elMin = 90, elMax = -90;
    for (const devices::SurveyTarget& t : world_.Targets()) {
        double az = 0, el = 0;
        devices::SimWorld::AnglesToward(t.centre, world_.WaterIndex(), az, el);
        azMin = std::min(azMin, az - 2), azMax = std::max(azMax, az + 2);
        elMin = std::min(elMin, el - 2), elMax = std::max(elMax, el + 2);
    }
    devices::SyntheticRecordingOptions o;
    o.points = 120;
    o.lines = 40;
    o.azStartDeg = azMin;
    o.azStopDeg = azMax;
    o.elStartDeg = elMin;
    o.elStopDeg = elMax;
    std::vector<devices::SyntheticShot> shots;
    const fs::path raw = Recording("tank.raw", o, &shots);
    ASSERT_TRUE(Load(0, raw));
    EXPECT_EQ(r.Builder().Lines(), 40u);
    const std::vector<DisplayPoint> points = Points(0);
    ASSERT_GT(points.size(), 40u * 60);
    // Each point belongs to the shot of its line whose scanner angle it carries.
    std::map<std::pair<uint32_t, long>, const devices::SyntheticShot*> byAngle;
    for (const devices::SyntheticShot& s : shots)
        byAngle[{s.line, std::lround(-s.angles.azimuthDeg * 1000)}] = &s;
    int onTargets = 0;
    std::map<std::string, int> perTarget;
    for (const DisplayPoint& p : points) {
        const auto it = byAngle.find({p.scanLine, std::lround(p.elevation * 1000)});
        ASSERT_NE(it, byAngle.end()) << "line " << p.scanLine << " elevation " << p.elevation;
        const devices::SyntheticShot& s = *it->second;
        const devices::RayHit hit = world_.Cast(s.angles.azimuthDeg, s.angles.elevationDeg);
        if (!hit.hit || hit.surface.rfind("target", 0) != 0)
            continue;
        ++onTargets;
        ++perTarget[hit.surface];
        const double miss = std::hypot(p.x - hit.point.x, p.y - hit.point.y, p.z - hit.point.z);
        EXPECT_LT(miss, 0.02) << hit.surface << " line " << s.line << " waveform " << s.waveform;
    }
    EXPECT_EQ(perTarget.size(), world_.Targets().size());
    EXPECT_GT(onTargets, 100);
    // The layer's window is the measured extent; progress ran to 100 and back to 0.
    std::lock_guard hold(store_->Lock());
    const ruve::LayerSettings& l = store_->GetSettings(0);
    EXPECT_EQ(float{l.stored.RangeMin}, l.rangeMeasuredMin);
    EXPECT_EQ(float{l.stored.RangeMax}, l.rangeMeasuredMax);
    EXPECT_LT(l.rangeMeasuredMin, l.rangeMeasuredMax);
    const std::vector<unsigned> progress = reports_.ProgressSeen();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 0u);
    EXPECT_NE(std::find(progress.begin(), progress.end(), 100u), progress.end());
}

namespace {

template <class T>
void Patch(const fs::path& path, std::size_t offset, T value)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

TEST_F(BuilderTest, AlongTheAxisThePointSitsAtTheOffsetsUnrotated)
{
    Make();
    devices::SyntheticRecordingOptions o;
    o.points = 8;
    o.lines = 2;
    o.azStartDeg = o.azStopDeg = 0.0;
    o.elStartDeg = o.elStopDeg = 0.0;
    const fs::path raw = Recording("axis.raw", o);
    const std::size_t cal = offsetof(RawFileHeader, Calibration);
    Patch(raw, cal + offsetof(CalibrationCFG, X_OFFSET_M), 0.011f);
    Patch(raw, cal + offsetof(CalibrationCFG, Y_OFFSET_M), 0.052f);
    Patch(raw, cal + offsetof(CalibrationCFG, Z_OFFSET_M), -0.023f);
    Patch(raw, cal + offsetof(CalibrationCFG, FRONT_GLASS_TO_FRONT_SENSOR_M), 0.0125f);
    const struct {
        const char* name;
        double pan, tilt;
    } poses[] = {{"no pan or tilt", 0.0, 0.0}, {"pan and tilt below 0.0001 rad", 0.0057, -0.0057}};
    for (const auto& pose : poses) {
        SCOPED_TRACE(pose.name);
        Patch(raw, offsetof(RawFileHeader, PanTiltPosition), PanTiltCFG{pose.pan, pose.tilt});
        ASSERT_TRUE(Load(0, raw));
        const std::vector<DisplayPoint> points = Points(0);
        ASSERT_GT(points.size(), 8u);
        for (const DisplayPoint& p : points) {
            EXPECT_FLOAT_EQ(p.x, 0.011f);
            EXPECT_NEAR(p.y, p.range + (0.052f - 0.0125f), 2e-6);
            EXPECT_FLOAT_EQ(p.z, -0.023f);
            EXPECT_EQ(p.elevation, 0.0f);
        }
    }
}

TEST_F(BuilderTest, AFullLayerStopsTheBuildAndSaysSo)
{
    RangerRuve& r = Make(100);
    devices::SyntheticRecordingOptions o;
    o.points = 60;
    o.lines = 6;
    const fs::path raw = Recording("big.raw", o);
    ASSERT_TRUE(Load(0, raw));
    EXPECT_TRUE(reports_.Said("layer full"));
    EXPECT_EQ(Points(0).size(), 99u);
    // The build stopped at the line that filled it, with the progress cleared.
    const std::vector<unsigned> progress = reports_.ProgressSeen();
    EXPECT_EQ(std::find(progress.begin(), progress.end(), 100u), progress.end());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 0u);
    (void)r;
}

TEST_F(BuilderTest, ABowtieRecordingGivesAnEmptyLayerAndAMessage)
{
    RangerRuve& r = Make();
    devices::SyntheticRecordingOptions o;
    o.points = 10;
    o.lines = 3;
    o.scanMode = SCAN_MODE_BOW_TIE;
    ASSERT_TRUE(Load(2, Recording("bowtie.raw", o)));
    EXPECT_TRUE(Points(2).empty());
    EXPECT_TRUE(reports_.Said("bowtie"));
    EXPECT_FALSE(r.IsBusy());
}

TEST_F(BuilderTest, ARecordingBeyondTheBuildersArraysIsRefused)
{
    RangerRuve& r = Make();
    const struct {
        const char* name;
        uint16_t points, samples;
        const char* said;
    } cases[] = {
        {"2100 waveforms a line", 2100, 64, "2048"},
        {"3,150,000 samples a line", 1500, 2100, "3072000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices::SyntheticRecordingOptions o;
        o.points = c.points;
        o.lines = 1;
        o.samples = c.samples;
        const fs::path raw = Recording("wide.raw", o);
        std::string message;
        EXPECT_EQ(OpenFileIntoLayer(*store_, r, 0, raw, &message), OpenResult::OpenFailed);
        EXPECT_TRUE(reports_.Said(c.said));
        EXPECT_EQ(r.Finished(), 0u);
        fs::remove(raw);
    }
}

TEST_F(BuilderTest, OpeningWhileABuildRunsStopsItFirst)
{
    RangerRuve& r = Make();
    devices::SyntheticRecordingOptions o;
    o.points = 100;
    o.lines = 60;
    const fs::path raw = Recording("long.raw", o);
    const fs::path las = WriteLas("a.las", {{1, 2, 2}, {2, 2, 2}});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string message;
        ASSERT_EQ(OpenFileIntoLayer(*store_, r, 0, raw, &message), OpenResult::Started);
        ASSERT_TRUE(WaitUntil([&] { return !Points(0).empty() || r.IsIdle(); }, kWait));
        // The open returns only once the builder is idle: nothing adds to layer 0 after it.
        ASSERT_EQ(OpenFileIntoLayer(*store_, r, 1, las, &message), OpenResult::Started);
        const std::size_t held = Points(0).size();
        ASSERT_TRUE(WaitUntil([&] { return r.IsIdle(); }, kWait));
        EXPECT_EQ(Points(0).size(), held);
        EXPECT_EQ(Points(1).size(), 2u);
    }
    // Left running: the destructor stops it.
    std::string message;
    ASSERT_EQ(OpenFileIntoLayer(*store_, r, 0, raw, &message), OpenResult::Started);
}

TEST_F(BuilderTest, WithoutTheWholePulseTemplateTheLayerStaysEmptyAndTheUserHearsWhy)
{
    devices::SyntheticRecordingOptions o;
    o.points = 40;
    o.lines = 4;
    const fs::path raw = Recording("tank.raw", o);
    const struct {
        const char* name;
        std::size_t bytes;  // of the good template kept; none: no file
        bool file;
        double fill;        // NaN: the good values kept, else every value set to it
    } cases[] = {{"missing", 0, false, NAN},
                 {"empty", 0, true, NAN},
                 {"short by one value", 792, true, NAN},
                 {"full size of zeros", 800, true, 0.0},
                 {"full size of infinities", 800, true, INFINITY},
                 {"full size upside down", 800, true, -0.5},
                 {"full size of random bytes", 800, true, 1.0e300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ranger_.reset();
        reports_.Clear();
        const fs::path good = pulse_;
        pulse_ = dir_.Path() / (std::string("pulse ") + c.name) / "mf_pulse.bin";
        if (c.file) {
            fs::create_directories(pulse_.parent_path());
            fs::copy_file(good, pulse_);
            fs::resize_file(pulse_, c.bytes);
            if (c.fill == 1.0e300) {
                // Bytes of a fixed pseudo-random sequence: a file of the right size holding noise.
                std::vector<uint8_t> bytes(800);
                uint32_t state = 12345;
                for (uint8_t& b : bytes) {
                    state = state * 1664525u + 1013904223u;
                    b = static_cast<uint8_t>(state >> 24);
                }
                std::ofstream(pulse_, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(bytes.data()), 800);
            } else if (!std::isnan(c.fill)) {
                const std::vector<double> values(100, c.fill);
                std::ofstream(pulse_, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(values.data()), 800);
            }
        }
        Make();
        pulse_ = good;
        ASSERT_TRUE(Load(1, raw));
        EXPECT_TRUE(Points(1).empty());
        // One message, naming the file; no other.
        const std::vector<std::string> said = reports_.Messages();
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find((dir_.Path() / (std::string("pulse ") + c.name) / "mf_pulse.bin").string()),
                  std::string::npos) << said[0];
        EXPECT_NE(said[0].find("layer 2 stays empty"), std::string::npos) << said[0];
        // The layer as a build leaves it: selected, enabled, its file name kept, not busy.
        {
            std::lock_guard hold(store_->Lock());
            EXPECT_EQ(store_->SelectedLayer(), 1u);
            EXPECT_EQ(+store_->GetSettings(1).stored.Enabled, 1);
            EXPECT_EQ(store_->GetSettings(1).fileName, raw.string());
        }
        EXPECT_FALSE(ranger_->IsBusy());
        ASSERT_FALSE(reports_.ProgressSeen().empty());
        EXPECT_EQ(reports_.ProgressSeen().back(), 0u);
    }
    // The whole template builds points and says nothing.
    ranger_.reset();
    reports_.Clear();
    Make();
    ASSERT_TRUE(Load(1, raw));
    EXPECT_FALSE(Points(1).empty());
    EXPECT_TRUE(reports_.Messages().empty());
}

// The window thread's side of the layers while builds run: the layer dialog opens, changes,
// performs its updates or is cancelled, and the layer file is written, over and over, while the
// builder moves the layer's range window to its measured ranges (scripts/tsan: no report).
TEST_F(BuilderTest, TheLayerDialogAndLayerFileShareTheSettingsWithARunningBuild)
{
    ScopedKvdRoot root;
    fs::create_directories(config_records::RecordPath("layers", "lcfg").parent_path());
    RangerRuve& r = Make();
    devices::SyntheticRecordingOptions o;
    o.points = 60;
    o.lines = 12;
    const fs::path raw = Recording("tank.raw", o);
    LayerDialogModel dialog(*store_);
    for (int build = 0; build < 3; ++build) {
        SCOPED_TRACE(build);
        const uint64_t before = r.Finished();
        std::string message;
        ASSERT_EQ(OpenFileIntoLayer(*store_, r, 0, raw, &message), OpenResult::Started);
        for (int round = 0; round < 20 || !r.IsIdle(); ++round) {
            dialog.Open();
            dialog.SetValue(2, LayerControl::SnrLimit, round % 5);
            dialog.Check(3, LayerControl::ClutterOn, round % 2 == 0);
            if (round % 3 == 0)
                dialog.Cancel();
            else
                dialog.PerformUpdates();
            ASSERT_TRUE(store_->WriteLayerFile());
        }
        ASSERT_TRUE(WaitIdle(before));
    }
    EXPECT_FALSE(Points(0).empty());
    // What the file holds is what the layers hold (layer 0's window as the last build left it).
    ASSERT_TRUE(store_->WriteLayerFile());
    LayerStore back(4);
    ASSERT_TRUE(back.ReadLayerFile());
    std::lock_guard hold(store_->Lock());
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        ::LayerSettings want = store_->GetSettings(layer).stored;
        want.Enabled = 0;
        const ::LayerSettings got = back.GetSettings(layer).stored;
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << "layer " << layer;
    }
}

// A recording cut short (an interrupted scan keeps its whole header) or whose header announces
// more lines than it holds: the build takes the whole lines the file holds and says so in one
// message; a header announcing fewer lines than the file holds builds the header's lines and
// says nothing.
TEST_F(BuilderTest, ACutRecordingBuildsTheLinesItHoldsAndSaysSoOnce)
{
    devices::SyntheticRecordingOptions o;
    o.points = 40;
    o.lines = 10;
    const fs::path whole = Recording("whole.raw", o);
    RangerRuve& r = Make();
    ASSERT_TRUE(Load(0, whole));
    ASSERT_TRUE(reports_.Messages().empty());
    std::map<uint16_t, std::size_t> wholeLines;
    for (const DisplayPoint& p : Points(0))
        ++wholeLines[p.scanLine];
    ASSERT_EQ(wholeLines.size(), 10u);
    const uint64_t header = sizeof(RawFileHeader);
    const uint64_t record = (fs::file_size(whole) - header - sizeof(RawTrailer)) / 10;

    const struct {
        const char* name;
        double linesKept;   // of the ten written
        uint16_t announced;  // the header's line count; 0: as written
        uint32_t built;     // whole lines built
        bool said;
    } cases[] = {
        {"cut in the middle of line 5", 4.5, 0, 4, true},
        {"cut after line 3", 3.0, 0, 3, true},
        {"cut inside the header", 0.0, 0, 0, false},
        {"header of 65,535 lines over 3", 3.0, 65535, 3, true},
        {"header of 65,535 lines over all ten and the trailer", 10.0 + 1.0, 65535, 10, true},
        {"header of 2 lines over ten", 10.0 + 1.0, 2, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports_.Clear();
        const fs::path cut = dir_.Path() / (std::string(c.name) + ".partial.raw");
        fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
        const uint64_t bytes = c.linesKept > 10.0 ? fs::file_size(whole)
                               : c.linesKept == 0.0 ? header / 2
                                                    : header + static_cast<uint64_t>(c.linesKept * record);
        fs::resize_file(cut, bytes);
        if (c.announced != 0) {
            std::fstream f(cut, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(offsetof(RawFileHeader, Scanner) + offsetof(ScannerCFG, Lines));
            f.write(reinterpret_cast<const char*>(&c.announced), 2);
        }
        const uint64_t before = r.Finished();
        std::string message;
        const OpenResult opened = OpenFileIntoLayer(*store_, r, 0, cut, &message);
        if (bytes < header) {
            // Not a recording at all: refused at the open, with the reader's one message.
            EXPECT_NE(opened, OpenResult::Started);
            EXPECT_EQ(reports_.Messages().size(), 1u);
            continue;
        }
        ASSERT_EQ(opened, OpenResult::Started);
        ASSERT_TRUE(WaitIdle(before));
        std::map<uint16_t, std::size_t> lines;
        for (const DisplayPoint& p : Points(0))
            ++lines[p.scanLine];
        EXPECT_EQ(lines.size(), c.built);
        for (const auto& [line, n] : lines)
            EXPECT_EQ(n, wholeLines[line]) << "line " << line;
        const std::vector<std::string> said = reports_.Messages();
        if (!c.said) {
            EXPECT_TRUE(said.empty()) << ruvetest::Listed(said);
            continue;
        }
        // A wrong count fails this case only: the rest of the table still runs.
        EXPECT_EQ(said.size(), 1u) << ruvetest::Listed(said);
        const uint16_t announced = c.announced ? c.announced : 10;
        if (said.size() == 1) {
            EXPECT_EQ(said[0], CutRecordingMessage(cut, c.built, announced, 0));
            EXPECT_NE(said[0].find(std::to_string(c.built) + " whole scan lines of the " + std::to_string(announced)),
                      std::string::npos);
        }
        EXPECT_FALSE(r.IsBusy());
        const std::vector<unsigned> progress = reports_.ProgressSeen();
        EXPECT_FALSE(progress.empty());
        if (!progress.empty()) {
            EXPECT_EQ(progress.back(), 0u);
        }
    }
}

// The target pick's search on the survey targets of the simulated tank as the builder makes them
// (0.1 degree apart both ways; the layer hides its saturated points): from every tenth point on
// a plate,
// wherever on the plate, the centre is found within a centimetre.
TEST_F(BuilderTest, TheTargetSearchFindsEachSurveyTargetsCentreFromAnyPointOnIt)
{
    Make();
    for (const devices::SurveyTarget& t : world_.Targets()) {
        SCOPED_TRACE("target " + std::to_string(t.number));
        const devices::SyntheticRecordingOptions o = ruvetest::AimedAt(t, world_.WaterIndex());
        const fs::path raw = Recording(("target " + std::to_string(t.number) + ".raw").c_str(), o);
        {
            // The last build moved the layer's window to its own ranges.
            std::lock_guard hold(store_->Lock());
            store_->GetSettings(0).stored.RangeMin = 0.5f;
            store_->GetSettings(0).stored.RangeMax = 15.0f;
        }
        ASSERT_TRUE(Load(0, raw));
        ASSERT_TRUE(reports_.Messages().empty()) << reports_.Messages().front();

        // The plate's frame: n towards the scanner's side, h to the right, v up.
        const double cl = std::hypot(t.centre.x, t.centre.y, t.centre.z);
        const double nx = t.centre.x / cl, ny = t.centre.y / cl, nz = t.centre.z / cl;
        const double hl = std::hypot(ny, nx);
        const double hx = ny / hl, hy = -nx / hl;
        const double vx = hy * nz, vy = -hx * nz, vz = hx * ny - hy * nx;
        std::lock_guard hold(store_->Lock());
        const std::vector<DisplayPoint*> table = BuildPointTable(*store_);
        const std::vector<DisplayPoint*> hidden = HiddenSaturatedPoints(*store_);
        int picks = 0, found = 0;
        double worst = 0.0;
        for (uint32_t i = 0; i < table.size(); ++i) {
            const DisplayPoint& p = *table[i];
            const double dx = p.x - t.centre.x, dy = p.y - t.centre.y, dz = p.z - t.centre.z;
            const double s = dx * hx + dy * hy, up = dx * vx + dy * vy + dz * vz, depth = dx * nx + dy * ny + dz * nz;
            // On the plate, a point spacing inside its border.
            if (std::fabs(s) > t.halfSize - 0.01 || std::fabs(up) > t.halfSize - 0.01 || std::fabs(depth) > 0.05)
                continue;
            if (picks++ % 10 != 0)
                continue;
            const std::optional<TargetCentre> centre = FindTargetCentre(table, i, hidden);
            if (!centre)
                continue;
            ++found;
            const double miss = std::hypot(centre->x - t.centre.x, centre->y - t.centre.y, centre->z - t.centre.z);
            worst = std::max(worst, miss);
            EXPECT_LT(miss, 0.01) << "pick " << s << ", " << up << " m from the centre";
        }
        ASSERT_GT(picks, 150);
        EXPECT_EQ(found, (picks + 9) / 10);
        RecordProperty("worst miss of target " + std::to_string(t.number) + " (mm)", std::to_string(worst * 1000));
    }
}

namespace {

// Patches of a whole raster recording, in place: header values and the values of every line.
struct RawPatch {
    fs::path path;
    RawFileHeader header{};
    RawLineLayout layout;

    explicit RawPatch(const fs::path& p) : path(p)
    {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(&header), sizeof header);
        layout = RawLineLayout::FromHeader(header);
    }
    template <class T>
    void At(uint64_t offset, T value) const
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    template <class T>
    void Header(std::size_t offset, T value) const { At(offset, value); }
    uint64_t Line(uint32_t line) const { return sizeof(RawFileHeader) + line * layout.RecordSize(); }
    // Every line's angle, or every waveform's time offset.
    void EachLineAngle(float value) const
    {
        for (uint32_t i = 0; i < header.Scanner.Lines; ++i)
            At(Line(i) + 18, value);
    }
    void EachTimeOffset(double value) const
    {
        for (uint32_t i = 0; i < header.Scanner.Lines; ++i)
            for (uint32_t k = 0; k < layout.Waveforms; ++k)
                At(Line(i) + 22 + 4ull * layout.Points + 8ull * k, value);
    }
};

}  // namespace

// Recordings whose every return is lost on its way to a point, each for its own reason: the
// layer stays empty, one message names that reason (never the pulse template, never a cut
// file), the view's hint says it too, and no value that is not a number reaches the layer's
// centroid.
TEST_F(BuilderTest, AnEmptyLayerIsBlamedOnWhatEmptiedIt)
{
    devices::SyntheticRecordingOptions o;
    o.points = 40;
    o.lines = 4;
    constexpr std::size_t kProcessing = offsetof(RawFileHeader, Processing);
    constexpr std::size_t kCalibration = offsetof(RawFileHeader, Calibration);
    constexpr std::size_t kScanner = offsetof(RawFileHeader, Scanner);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::function<void(const RawPatch&)> patch;
        const char* said;  // in the one message and in the hint
    } cases[] = {
        {"every time offset not a number", [](const RawPatch& p) { p.EachTimeOffset(NAN); },
         "time offsets of its waveforms are not numbers"},
        {"refractive index not a number",
         [&](const RawPatch& p) { p.Header(kProcessing + offsetof(ProcessingCFG, RefractiveIndex), double{NAN}); },
         "refractive index = nan"},
        {"FF not a number", [&](const RawPatch& p) { p.Header(kCalibration + offsetof(CalibrationCFG, FF), nan); },
         "FF = nan"},
        {"scanner scales not numbers",
         [&](const RawPatch& p) {
             p.Header(kCalibration + offsetof(CalibrationCFG, AZ_AI_NEG_V_TO_DEG), nan);
             p.Header(kCalibration + offsetof(CalibrationCFG, AZ_AI_POS_V_TO_DEG), nan);
         },
         "AZ_AI_NEG_V_TO_DEG = nan, AZ_AI_POS_V_TO_DEG = nan"},
        {"every line angle not a number", [](const RawPatch& p) { p.EachLineAngle(NAN); },
         "its line angles are not numbers"},
        {"a raster recording relabelled as a bowtie",
         [&](const RawPatch& p) { p.Header(kScanner + offsetof(ScannerCFG, ScanMode), uint8_t{SCAN_MODE_BOW_TIE}); },
         "its header's scan mode is wrong"},
        {"no scanner angle a line",
         [&](const RawPatch& p) { p.Header(kScanner + offsetof(ScannerCFG, PointsPerLine), uint16_t{0}); },
         "its header gives 0 points a line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        const fs::path raw = Recording((std::string(c.name) + ".raw").c_str(), o);
        c.patch(RawPatch(raw));
        ASSERT_TRUE(Load(0, raw));
        EXPECT_TRUE(Points(0).empty());
        const std::vector<std::string> said = reports_.Messages();
        // A wrong count fails this case only: the rest of the table still runs.
        EXPECT_EQ(said.size(), 1u) << ruvetest::Listed(said);
        if (said.size() == 1) {
            EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
            EXPECT_EQ(said[0].find("pulse template"), std::string::npos) << said[0];
            EXPECT_EQ(said[0].find("cut short"), std::string::npos) << said[0];
        }
        std::string hint;
        {
            std::lock_guard hold(store_->Lock());
            hint = ViewHint(*store_);
        }
        EXPECT_NE(hint.find("Layer 1 holds no points"), std::string::npos) << hint;
        EXPECT_NE(hint.find(c.said), std::string::npos) << hint;
        ranger_.reset();
        reports_.Clear();
    }
}

// Points of a file whose position is not a number never enter the layer: a recording with half
// its line angles not numbers keeps the other half's points, says once how many were left out,
// and its centroid is a number.
TEST_F(BuilderTest, ReturnsWithoutAFinitePositionAreLeftOutAndCounted)
{
    Make();
    devices::SyntheticRecordingOptions o;
    o.points = 40;
    o.lines = 4;
    const fs::path raw = Recording("half.raw", o);
    const RawPatch patch(raw);
    patch.At(patch.Line(1) + 18, std::numeric_limits<float>::quiet_NaN());
    patch.At(patch.Line(3) + 18, std::numeric_limits<float>::infinity());
    ASSERT_TRUE(Load(0, raw));
    const std::vector<DisplayPoint> points = Points(0);
    ASSERT_FALSE(points.empty());
    for (const DisplayPoint& p : points)
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.range));
    const std::vector<std::string> said = reports_.Messages();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("were left out of layer 1"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("with a position that is not a number"), std::string::npos) << said[0];
    float x = NAN, y = NAN, z = NAN;
    std::lock_guard hold(store_->Lock());
    ASSERT_TRUE(store_->GetCentroid(0, x, y, z));
    EXPECT_TRUE(std::isfinite(x) && std::isfinite(y) && std::isfinite(z));
}

// The warning of returns left out for values that are not numbers reads as a sentence for any
// count: each return has one time offset, range and position; one return "was" left out.
TEST(BuilderWarnings, ReturnsLeftOutAreCountedInWholeSentences)
{
    const struct {
        uint64_t timeOffsets, ranges, positions, points;
        unsigned layer;
        const char* said;
    } cases[] = {
        {8950, 0, 0, 10, 0,
         "WARNING: 8950 returns of /d/scan.raw were left out of layer 1: 8950 with a time offset that is not a "
         "number. The layer shows its 10 other points."},
        {0, 1, 0, 1, 1,
         "WARNING: 1 return of /d/scan.raw was left out of layer 2: 1 with a range that is not a number. The layer "
         "shows its 1 other point."},
        {2, 0, 3, 7, 4,
         "WARNING: 5 returns of /d/scan.raw were left out of layer 5: 2 with a time offset that is not a number, 3 "
         "with a position that is not a number. The layer shows its 7 other points."},
        {4, 0, 0, 0, 0, ""},  // no point left: the empty layer is said otherwise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        BuildTally t;
        t.nanTimeOffset = c.timeOffsets;
        t.nanRange = c.ranges;
        t.nonFinitePosition = c.positions;
        t.points = c.points;
        EXPECT_EQ(NonFiniteMessage("/d/scan.raw", t, c.layer), c.said);
    }
}

// The view's hint at every step of a first start: no layer file (black to black, window 0 to 0),
// a build under that window, the window set afterwards, the file loaded again: each step's hint
// says what keeps the view black, until the points can be seen.
TEST_F(BuilderTest, TheHintLeadsFromAFirstStartToAVisibleLayer)
{
    Make();
    for (unsigned layer = 0; layer < kLayerCount; ++layer)
        store_->GetSettings(layer).stored = ::LayerSettings{};  // as a missing layer file leaves them
    devices::SyntheticRecordingOptions o;
    o.points = 40;
    o.lines = 4;
    const fs::path raw = Recording("tank.raw", o);
    const auto hint = [&] {
        std::lock_guard hold(store_->Lock());
        return ViewHint(*store_);
    };
    ASSERT_TRUE(Load(0, raw));
    EXPECT_TRUE(Points(0).empty());
    EXPECT_NE(hint().find("its range window is 0.00 to 0.00 m"), std::string::npos) << hint();
    EXPECT_NE(hint().find("Start Color and End Color are both black"), std::string::npos) << hint();
    // Nothing to refresh: the hint asks for a new load, never for Perform Updates alone.
    EXPECT_NE(hint().find("load the file again with its layer's Load File button"), std::string::npos) << hint();
    EXPECT_EQ(hint().find("or press Perform Updates"), std::string::npos) << hint();
    // Perform Updates with the window set: the layer has nothing to refresh.
    {
        std::lock_guard hold(store_->Lock());
        store_->GetSettings(0).stored.RangeMin = 0.5f;
        store_->GetSettings(0).stored.RangeMax = 15.0f;
        store_->GetSettings(0).rebuild = 1;
    }
    uint64_t before = ranger_->Finished();
    ranger_->RequestRebuild();
    ASSERT_TRUE(WaitIdle(before));
    EXPECT_NE(hint().find("Layer 1 holds no points: it was built under the range window 0.00 to 0.00 m"),
              std::string::npos) << hint();
    EXPECT_NE(hint().find("Load the file again"), std::string::npos) << hint();
    // Loaded again: points, drawn in black.
    ASSERT_TRUE(Load(0, raw));
    EXPECT_FALSE(Points(0).empty());
    EXPECT_NE(hint().find("drawn in black on the black view: its Start Color and End Color are both black"),
              std::string::npos) << hint();
    // Colours chosen and Perform Updates: nothing left to say.
    {
        std::lock_guard hold(store_->Lock());
        store_->GetSettings(0).stored.StartColour = 0x0000FFFFu;
        store_->GetSettings(0).stored.EndColour = 0x00FFFFFFu;
    }
    before = ranger_->Finished();
    ranger_->RequestRebuild();
    ASSERT_TRUE(WaitIdle(before));
    EXPECT_EQ(hint(), "");
    EXPECT_TRUE(reports_.Messages().empty()) << reports_.Messages().front();
}
