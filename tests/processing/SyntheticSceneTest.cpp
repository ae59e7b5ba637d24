// End to end on the processing side: a recording of the simulated tank made by the simulated
// digitizer (the generator on the simulated world) reads back line by line with the header it
// was written with, and its processed returns put the floor and the survey targets where the
// scene has them.
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/PlaybackFile.h"
#include "processing/ScanProcessor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A return counts as a point from this correlation strength on (noise alone stays below 60
// here); the pipeline's low-intensity filter plays this part.
constexpr float kPointStrength = 100.0f;

struct Truth {
    devices::SyntheticShot shot;
    std::string surface;
};

struct Tally {
    int hits = 0;
    int points = 0;
    int within2cm = 0;
    double worst = 0.0;
};

TEST(SyntheticSceneTest, ProcessedReturnsReproduceTheScene) {
    TempDir dir;
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.points = 90;
    options.lines = 24;
    options.samples = 600;
    options.seed = 7;
    // Gain 2 into a 2 V range: the grazing floor far off stands clear of the noise and the
    // bright target quadrants stay below the converter's limit.
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    devices::SyntheticRecording generator(world, options);
    std::vector<std::vector<Truth>> truth;
    const auto path = dir.Path() / "tank.raw";
    std::string error;
    ASSERT_TRUE(generator.Write(path, &error, [&](uint32_t line, std::span<const devices::SyntheticShot> shots) {
        EXPECT_EQ(line, truth.size());
        std::vector<Truth> t;
        for (const auto& s : shots) t.push_back({s, world.Cast(s.angles.azimuthDeg, s.angles.elevationDeg).surface});
        truth.push_back(std::move(t));
        return true;
    })) << error;

    // The header as written, then every line as written.
    PlaybackFile file;
    ASSERT_TRUE(file.Open(path)) << file.Error();
    const RawFileHeader& written = generator.WrittenHeader();
    const PlaybackHeader& read = file.Header();
    EXPECT_EQ(std::memcmp(&read.Scanner, &written.Scanner, sizeof read.Scanner), 0);
    EXPECT_EQ(std::memcmp(&read.Digitizer, &written.Digitizer, sizeof read.Digitizer), 0);
    EXPECT_EQ(std::memcmp(&read.Processing, &written.Processing, sizeof read.Processing), 0);
    EXPECT_EQ(std::memcmp(&read.Env, &written.Env, sizeof read.Env), 0);
    EXPECT_EQ(std::memcmp(&read.Calibration, &written.Calibration, sizeof read.Calibration), 0);
    EXPECT_EQ(std::memcmp(&read.StartTime, &written.Time, sizeof read.StartTime), 0);
    ASSERT_EQ(file.LineCount(), options.lines);
    ASSERT_EQ(file.LinesInFile(), options.lines);
    RawTrailer trailer;
    ASSERT_TRUE(file.ReadTrailer(trailer));
    const float startTemperature = trailer.StartTemperature;
    EXPECT_EQ(startTemperature, options.startTemperature);

    const TempDir pulseDir;
    const auto pulse = pulseDir.Path() / "mf_pulse.bin";
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
    ScanProcessor processor(nullptr, pulse);
    ASSERT_TRUE(processor.CheckTemplate());
    processor.SetCFG(file.Digitizer(), file.Processing(), file.Calibration());

    const uint32_t w = options.points;
    std::vector<int16_t> samples(static_cast<std::size_t>(w) * options.samples);
    std::vector<double> offsets(w);
    std::vector<float> values(w), angles(w);
    float lineAngle = 0.0f;
    TimeTag time;
    std::map<std::string, Tally> tally;
    for (uint32_t line = 0; line < options.lines; ++line) {
        ASSERT_TRUE(file.ReadLine(static_cast<int32_t>(line), samples, offsets, values, angles, lineAngle, time));
        const auto& shots = truth[line];
        EXPECT_FLOAT_EQ(lineAngle, static_cast<float>(shots[0].shot.angles.elevationDeg / options.voltsToDegrees));
        for (uint32_t k = 0; k < w; ++k) {
            const Truth& t = shots[k];
            EXPECT_FLOAT_EQ(angles[k], static_cast<float>(t.shot.angles.azimuthDeg / options.voltsToDegrees));
            if (!t.shot.hit || t.shot.range > options.processingEnd) continue;
            Tally& s = tally[t.surface.rfind("target", 0) == 0 ? "target" : t.surface];
            ++s.hits;
            ScanProcessor::Returns returns{};
            uint8_t found = 0;
            const auto waveform =
                std::span<const int16_t>(samples).subspan(static_cast<std::size_t>(k) * options.samples, options.samples);
            processor.ProcessPulseReturns(waveform, returns, offsets[k], trailer.StartTemperature,
                                          trailer.EndTemperature, found, kMaxReturns);
            // The strongest kept return past the processing start: the window's own reflection
            // (range 0) is a return too, and the pipeline's range gate removes it.
            for (int r = kMaxReturns - 1; r >= 0 && found; --r) {
                const float range = returns[r].range;
                const float strength = returns[r].strength;
                if (returns[r].valid != 1 || range < options.processingStart) continue;
                if (strength >= kPointStrength) {
                    ++s.points;
                    const double miss = std::fabs(static_cast<double>(range) - t.shot.range);
                    s.worst = std::max(s.worst, miss);
                    if (miss <= 0.02) ++s.within2cm;
                }
                break;
            }
        }
    }
    for (const char* kind : {"floor", "target"}) {
        const Tally s = tally[kind];
        SCOPED_TRACE(testing::Message() << kind << ": " << s.hits << " hits, " << s.points << " points, "
                                        << s.within2cm << " within 2 cm, worst " << s.worst << " m");
        ASSERT_GT(s.hits, 50);
        EXPECT_EQ(s.within2cm, s.points);
        // Every shot gives a point: a return whose valley lies far before its rise is measured
        // from its own rise, not dropped as too wide.
        EXPECT_EQ(s.points, s.hits);
    }
}

}  // namespace
