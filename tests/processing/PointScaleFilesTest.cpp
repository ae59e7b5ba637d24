// One recording processed twice, once with the processing program's parameters (full scale 780,
// its waveform variant) and once with the viewers' (full scale 875, the older variant), through
// the controller's LAS and KLR outputs: each parameter set reaches the points in the files (the
// intensities scaled to its full scale, the saturated points split off and stored at the top of
// the range), and the engines made the same points both times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "processing/KlrReader.h"
#include "processing/LasReader.h"
#include "processing/PointScale.h"
#include "tests/processing/ProcessingPipelineFixture.h"
#include "tests/support/TempDir.h"

using namespace pipeline_test;
namespace fs = std::filesystem;

namespace {

// The tank with eight times the usual gain: the bright targets reach the converter's limit, so
// the recording has saturated returns beside the unsaturated ones.
const fs::path& BrightRecording()
{
    static TempDir dir;
    static const fs::path raw = [] {
        const fs::path folder = dir.Path() / "in";
        fs::create_directories(folder);
        devices::SyntheticRecordingOptions options = TankOptions();
        options.receiverGain = 8.0;
        const fs::path path = folder / "0316_0900.raw";
        return WriteRecording(path, options) ? path : fs::path{};
    }();
    return raw;
}

struct ParameterSet {
    const char* name;
    PointScale scale;
    WaveformProcessorVariant variant;
};

struct Files {
    std::vector<ProcessedPoint> unsaturated;  // the main array's valid points, in order
    std::vector<ProcessedPoint> saturated;
    std::vector<LasPoint> lasU, lasS;
    std::vector<KlrRecord> klrU, klrS;
    double klrScaleU = 0.0, klrScaleS = 0.0;
};

// The one file below `root` whose name ends in `ending`.
fs::path FileEndingIn(const fs::path& root, const std::string& ending)
{
    fs::path found;
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            found = entry.path();
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << ending;
    return found;
}

std::vector<LasPoint> ReadLas(const fs::path& path)
{
    LasReader reader;
    std::vector<LasPoint> all;
    EXPECT_TRUE(reader.Open(path)) << reader.Error();
    std::vector<LasPoint> block(500);
    while (const std::size_t n = reader.Read(block))
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(reader.Finished()) << reader.Error();
    return all;
}

std::vector<KlrRecord> ReadKlr(const fs::path& path, double& intensityScale)
{
    KlrReader reader;
    std::vector<KlrRecord> all;
    EXPECT_TRUE(reader.Open(path)) << reader.Error();
    intensityScale = reader.IntensityScale();
    std::vector<KlrRecord> block(500);
    while (const std::size_t n = reader.Read(block))
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(reader.Finished()) << reader.Error();
    return all;
}

Files ProcessAndRead(const ParameterSet& set, const TempDir& out)
{
    Files files;
    Pipeline p(nullptr, 0, set.scale);
    if (!p.Start(2))
        return files;
    ProcessingParams params = Params(BrightRecording().parent_path(), out.Path());
    params.engine.variant = set.variant;
    params.outputs.WriteE57 = 0;
    params.outputs.OutputVariants = 1;  // "_u" and "_s"
    const ProcessResult result = p.Run(BrightRecording(), params);
    EXPECT_TRUE(result.complete);
    for (const ProcessedPoint& point : p.main.Points())
        if (point.valid)
            (point.saturated ? files.saturated : files.unsaturated).push_back(point);
    files.lasU = ReadLas(FileEndingIn(out.Path(), "_u.las"));
    files.lasS = ReadLas(FileEndingIn(out.Path(), "_s.las"));
    files.klrU = ReadKlr(FileEndingIn(out.Path(), "_u.KLR"), files.klrScaleU);
    files.klrS = ReadKlr(FileEndingIn(out.Path(), "_s.KLR"), files.klrScaleS);
    return files;
}

// The stored 16-bit intensity of `counts` below the full scale: counts x 65535 / full scale,
// truncated.
uint16_t LasIntensity(float counts, float fullScale)
{
    if (counts >= fullScale)
        return 65535;
    if (!(counts > 0.0f))
        return 0;
    return static_cast<uint16_t>(std::floor(static_cast<double>(counts) * 65535.0 / static_cast<double>(fullScale)));
}

uint8_t KlrIntensity(uint16_t amplitude, float fullScale)
{
    const auto counts = static_cast<int16_t>(amplitude);
    if (counts < 0)
        return 0;
    if (counts >= fullScale)
        return 255;
    return static_cast<uint8_t>(std::floor(static_cast<double>(counts) * 255.0 / static_cast<double>(fullScale)));
}

}  // namespace

TEST(PointScaleFiles, EachParameterSetReachesThePointsInTheFiles)
{
    ASSERT_FALSE(TankRecording().raw.empty());  // the shared pulse
    ASSERT_FALSE(BrightRecording().empty());
    const ParameterSet sets[] = {
        {"processing program", kProcessingPointScale, WaveformProcessorVariant::ProcessingProgram()},
        {"viewers", kViewerPointScale, WaveformProcessorVariant::Older()},
    };
    std::vector<Files> runs;
    for (const ParameterSet& set : sets) {
        SCOPED_TRACE(set.name);
        TempDir out;
        Files f = ProcessAndRead(set, out);
        const float full = set.scale.fullScale;
        ASSERT_GT(f.unsaturated.size(), 100u);
        ASSERT_GT(f.saturated.size(), 0u);

        // LAS: the unsaturated points at the set's scale, the saturated ones at the top.
        ASSERT_EQ(f.lasU.size(), f.unsaturated.size());
        for (std::size_t i = 0; i < f.lasU.size(); ++i) {
            ASSERT_EQ(f.lasU[i].intensity, LasIntensity(f.unsaturated[i].intensity, full)) << "point " << i;
            EXPECT_NEAR(f.lasU[i].x, f.unsaturated[i].x, 1e-4);
            EXPECT_NEAR(f.lasU[i].z, f.unsaturated[i].z, 1e-4);
        }
        ASSERT_EQ(f.lasS.size(), f.saturated.size());
        for (const LasPoint& p : f.lasS)
            EXPECT_EQ(p.intensity, 65535);

        // KLR: the header carries the set's factor; the points' bytes follow it.
        EXPECT_NEAR(f.klrScaleU, 255.0 / full, 1e-6);
        EXPECT_NEAR(f.klrScaleS, 255.0 / full, 1e-6);
        ASSERT_EQ(f.klrU.size(), f.unsaturated.size());
        for (std::size_t i = 0; i < f.klrU.size(); ++i) {
            ASSERT_EQ(f.klrU[i].intensity, KlrIntensity(f.unsaturated[i].amplitude, full)) << "point " << i;
            EXPECT_EQ(f.klrU[i].line, f.unsaturated[i].lineNum);
        }
        ASSERT_EQ(f.klrS.size(), f.saturated.size());
        for (const KlrRecord& r : f.klrS)
            EXPECT_EQ(r.intensity, 255);
        runs.push_back(std::move(f));
    }
    ASSERT_EQ(runs.size(), 2u);

    // The multi-return search is the same in both variants: the same points, split alike. Their
    // stored intensities differ by the ratio of the full scales wherever the value shows it.
    const Files& a = runs[0];
    const Files& b = runs[1];
    ASSERT_EQ(a.unsaturated.size(), b.unsaturated.size());
    ASSERT_EQ(a.saturated.size(), b.saturated.size());
    std::size_t lower = 0;
    for (std::size_t i = 0; i < a.unsaturated.size(); ++i) {
        ASSERT_FLOAT_EQ(a.unsaturated[i].range, b.unsaturated[i].range);
        ASSERT_FLOAT_EQ(a.unsaturated[i].intensity, b.unsaturated[i].intensity);
        EXPECT_LE(b.lasU[i].intensity, a.lasU[i].intensity);
        EXPECT_LE(b.klrU[i].intensity, a.klrU[i].intensity);
        if (a.lasU[i].intensity > 1000) {
            EXPECT_NEAR(static_cast<double>(b.lasU[i].intensity) / a.lasU[i].intensity, 780.0 / 875.0, 1e-3);
            ++lower;
        }
    }
    EXPECT_GT(lower, 100u);
}
