// The main job's road as the programs run it: the simulated sensor scans, tarnwick_scan (the
// operator program's link, scan form and file reception without the window) archives the
// streamed recording in its job folder, and Quillomat turns the archive folder into KLR, LAS
// and E57 files. Every program is started as a user starts it, with KVD_ROOT in a temporary
// folder. The point cloud is then measured against the simulated tank it shows.
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "processing/LasFile.h"
#include "processing/RawFormat.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> FilesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec))
        if (d->is_regular_file())
            files.push_back(d->path());
    std::sort(files.begin(), files.end());
    return files;
}

// How the points of a LAS file lie against the simulated tank.
struct SceneFit {
    size_t points = 0;
    size_t onSurface = 0;    // within 2 cm of a surface of the scene
    size_t outside = 0;      // more than 5 cm outside the tank
    std::string worst;       // the farthest points, for the failure message
};

// The processing lays the points out from the sensor's reference point (the calibration's
// offsets from the window) and turns them by the recording's tilt and then its pan; the tank's
// frame has its origin at the window and turns the same way. So a point less the turned
// offsets is the tank point.
SceneFit MeasureAgainstTank(const fs::path& las, const RawFileHeader& header)
{
    SceneFit fit;
    LasFile file;
    if (!file.OpenRead(las))
        return fit;
    const uint32_t count = file.CountRecords();
    std::vector<ProcessedPoint> points(count);
    for (uint32_t first = 0; first < count; first += kLasReadBlock)
        if (!file.ReadRecords(std::span(points).subspan(first), first, count - first))
            return fit;

    const CalibrationCFG& cal = header.Calibration;
    double ox = cal.X_OFFSET_M, oy = cal.Y_OFFSET_M - cal.FRONT_GLASS_TO_FRONT_SENSOR_M, oz = cal.Z_OFFSET_M;
    const double tilt = header.PanTiltPosition.Tilt * M_PI / 180.0, pan = -header.PanTiltPosition.Pan * M_PI / 180.0;
    const double y1 = oy * std::cos(tilt) - oz * std::sin(tilt);
    oz = oz * std::cos(tilt) + oy * std::sin(tilt);
    oy = y1;
    const double x2 = ox * std::cos(pan) - oy * std::sin(pan);
    oy = oy * std::cos(pan) + ox * std::sin(pan);
    ox = x2;

    devices::SimWorld world;
    world.LoadTestTank();
    std::vector<std::pair<double, std::string>> far;
    for (const ProcessedPoint& p : points) {
        const devices::Vec3 at{p.x - ox, p.y - oy, p.z - oz};
        const double off = world.SurfaceDistance(at);
        ++fit.points;
        fit.onSurface += off <= 0.02 ? 1 : 0;
        fit.outside += world.DistanceOutsideTank(at) > 0.05 ? 1 : 0;
        if (off > 0.02)
            far.emplace_back(off, "(" + std::to_string(at.x) + ", " + std::to_string(at.y) + ", " +
                                      std::to_string(at.z) + ") intensity " + std::to_string(p.intensity));
    }
    std::sort(far.begin(), far.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < std::min<size_t>(far.size(), 5); ++i)
        fit.worst += "\n  " + std::to_string(far[i].first) + " m off: " + far[i].second;
    return fit;
}

}  // namespace

#if defined(TARNWICK_SCAN_PATH) && defined(QUILLOMAT_PATH) && defined(POINT_SUMMARY_PATH)
TEST(MainRoadEndToEnd, ScanArchiveAndProcessTheArchiveFolder)
{
    TempDir root;
    const ProgramRun config = RunWithKvdRoot(KVD_SCAN_CLIENT_PATH, "--write-default-config", root.Path(), "config.log");
    ASSERT_EQ(config.exitCode, 0) << config.output;
    ASSERT_TRUE(fs::exists(root.Path() / "C/KVD/CFG/params_tarnwick.cfg")) << config.output;
    ASSERT_TRUE(fs::exists(root.Path() / "C/KVD/CFG/default.cfg")) << config.output;
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(root.Path() / "D/KVD/CFG/mf_pulse.bin"));
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(root.Path() / "C/KVD/CAL/mf_pulse.bin"));

    ControllerProcess controller(root.Path());
    controller.SetEnvironment("KVD_TIME_SCALE", "10");
    ASSERT_TRUE(controller.Start());

    const ProgramRun scan = RunWithKvdRoot(TARNWICK_SCAN_PATH,
                                "--base-port " + std::to_string(controller.BasePort()) + " --timeout 240 --shutdown",
                                root.Path(), "scan.log");
    ASSERT_EQ(scan.exitCode, 0) << scan.output << "\n--- controller ---\n" << controller.Output();
    // The shutdown command ends the controller by itself.
    EXPECT_TRUE(controller.WaitForExit(60s).has_value()) << controller.Output();

    // Archived under the scan configuration's job and sub folder, never left as the transfer file.
    const fs::path archive = root.Path() / "C/DATA/SIMTANK/RUN1";
    const std::vector<fs::path> recordings = FilesIn(archive);
    ASSERT_EQ(recordings.size(), 1u) << scan.output;
    EXPECT_EQ(recordings[0].extension(), ".raw");
    EXPECT_NE(scan.output.find("tarnwick_scan: archived " + recordings[0].string()), std::string::npos) << scan.output;
    EXPECT_TRUE(fs::exists(root.Path() / "C/KVD/LOG/SIMTANK.csv")) << "the scan log names the archived recording";
    // Scanned in water: the scan form turned the CTD entries into the water's refractive index.
    RawFileHeader header;
    {
        std::ifstream in(recordings[0], std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(&header), sizeof header));
    }
    const double index = header.Processing.RefractiveIndex;
    EXPECT_GT(index, 1.3) << scan.output;
    EXPECT_LT(index, 1.4);
    EXPECT_EQ(scan.output.find("AIR MEASUREMENTS"), std::string::npos) << scan.output;

    const fs::path processed = root.Path() / "processed";
    const ProgramRun process = RunWithKvdRoot(QUILLOMAT_PATH,
                                   "--folder '" + archive.string() + "' --target '" + processed.string() + "' -j 2",
                                   root.Path(), "process.log");
    ASSERT_EQ(process.exitCode, 0) << process.output;
    const std::string stem = recordings[0].stem().string();
    for (const char* ending : {"_u.las", "_s.las", "_u.KLR", "_s.KLR", ".e57"})
        EXPECT_TRUE(fs::exists(processed / (stem + ending))) << ending << "\n" << process.output;
    // The tank's returns are there: far more points than lines.
    EXPECT_GT(fs::file_size(processed / (stem + "_u.las")), 297u + 1000u * 20u) << process.output;  // 20-byte records
    EXPECT_EQ(process.output.find("ERROR"), std::string::npos) << process.output;

    // The demo's closing report tells the same count from the LAS file and from the E57 file.
    const std::uintmax_t points = (fs::file_size(processed / (stem + "_u.las")) - 297u) / 20u;
    const ProgramRun summary =
        RunWithKvdRoot(POINT_SUMMARY_PATH,
                       "'" + (processed / (stem + "_u.las")).string() + "' '" + (processed / (stem + ".e57")).string() + "'",
                       root.Path(), "summary.log");
    ASSERT_EQ(summary.exitCode, 0) << summary.output;
    EXPECT_NE(summary.output.find(stem + "_u.las: " + std::to_string(points) + " points"), std::string::npos)
        << points << "\n" << summary.output;
    EXPECT_NE(summary.output.find("\"u_" + stem + "\": " + std::to_string(points) + " points"), std::string::npos)
        << points << "\n" << summary.output;
    EXPECT_NE(summary.output.find("range "), std::string::npos) << summary.output;

    // The unsaturated points show the tank: on its surfaces, hardly any beyond its walls.
    const SceneFit fit = MeasureAgainstTank(processed / (stem + "_u.las"), header);
    ASSERT_EQ(fit.points, points);
    const double onSurface = static_cast<double>(fit.onSurface) / static_cast<double>(fit.points);
    const double outside = static_cast<double>(fit.outside) / static_cast<double>(fit.points);
    std::cout << "main road against the simulated tank: " << fit.points << " unsaturated points, "
              << 100.0 * onSurface << " % within 2 cm of a surface, " << 100.0 * outside
              << " % more than 5 cm outside the tank" << std::endl;
    EXPECT_GE(onSurface, 0.95) << fit.worst;
    EXPECT_LE(outside, 0.01) << fit.worst;
}
#endif
