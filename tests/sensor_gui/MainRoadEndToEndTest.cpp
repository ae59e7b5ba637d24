// The main job's road as the programs run it: the simulated sensor scans, tarnwick_scan (the
// operator program's link, scan form and file reception without the window) archives the
// streamed recording in its job folder, and Quillomat turns the archive folder into KLR, LAS
// and E57 files. Every program is started as a user starts it, with KVD_ROOT in a temporary
// folder.
#include "devices/LaserPulse.h"
#include "processing/RawFormat.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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
}
#endif
