// The command-line tools as a user meets them when something is wrong: a bad option ends with
// status 2 in every tool and names the option; no sensor, or no parameter files, is said with
// the address and port tried, why it failed and how to mend it.
#include "platform/Socket.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A loopback port nobody listens on (and the two after it), as far as one can tell.
uint16_t UnusedBasePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto first = platform::Socket::Listen("127.0.0.1", 0, 1);
        if (!first || first->LocalPort() > 65000)
            continue;
        const uint16_t base = first->LocalPort();
        auto second = platform::Socket::Listen("127.0.0.1", base + 1, 1);
        auto third = platform::Socket::Listen("127.0.0.1", base + 2, 1);
        if (second && third)
            return base;
    }
    return 0;
}

// Tarnwick's parameter file naming the sensor on this machine (never another address: the
// tests stay on loopback).
void WriteLoopbackParams(const fs::path& root)
{
    fs::create_directories(root / "C/KVD/CFG");
    std::ofstream(root / "C/KVD/CFG/params_tarnwick.cfg") << "KVDSENSOR_TCPIP_ADDRESS = \"127.0.0.1\"\n";
}

#if defined(TARNWICK_SCAN_PATH) && defined(KVD_SCAN_CLIENT_PATH)
TEST(ToolMessages, BadOptionsMissingSensorAndMissingFiles)
{
    const uint16_t free = UnusedBasePort();
    ASSERT_NE(free, 0);
    const std::string port = std::to_string(free);
    struct Case {
        const char* name;
        const char* program;
        std::string arguments;
        bool loopbackParams;      // Tarnwick's parameter file written first
        int exitCode;
        std::vector<std::string> says;  // what the output must name
    };
    std::vector<Case> cases = {
        {"tarnwick_scan unknown option", TARNWICK_SCAN_PATH, "--bogus", false, 2, {"--bogus"}},
        {"tarnwick_scan scans out of range", TARNWICK_SCAN_PATH, "--scans 0", false, 2, {"--scans"}},
        {"tarnwick_scan port out of range", TARNWICK_SCAN_PATH, "--base-port 70000", false, 2, {"--base-port"}},
        {"tarnwick_scan help", TARNWICK_SCAN_PATH, "--help", false, 0, {"Without options", "600 s", "--write-default-config"}},
        {"kvd_scan_client unknown option", KVD_SCAN_CLIENT_PATH, "--bogus", false, 2, {"--bogus"}},
        {"kvd_scan_client odd lines", KVD_SCAN_CLIENT_PATH, "--lines 3", false, 2, {"even"}},
        {"kvd_scan_client help", KVD_SCAN_CLIENT_PATH, "--help", false, 0, {"Without options", "127.0.0.1"}},
        // No sensor: where it was tried, that nothing listens, and the fix.
        {"tarnwick_scan no sensor", TARNWICK_SCAN_PATH, "--base-port " + port + " --timeout 7", true, 3,
         {"127.0.0.1 port " + port, "connection refused", "default.cfg",
          "kvd_scan_client --write-default-config"}},
        {"kvd_scan_client no sensor", KVD_SCAN_CLIENT_PATH, "--base-port " + port + " --timeout 3", false, 3,
         {"127.0.0.1:" + port, "scripts/sim-sensor"}},
    };
#if defined(QUILLOMAT_PATH) && defined(POINT_SUMMARY_PATH)
    // The processing side's tools follow the same rule.
    cases.push_back({"Quillomat unknown option", QUILLOMAT_PATH, "--folder . --bogus", false, 2, {"--bogus"}});
    cases.push_back({"Quillomat help", QUILLOMAT_PATH, "--help", false, 0, {"Without options Quillomat opens its window"}});
    cases.push_back({"kvd_point_summary no files", POINT_SUMMARY_PATH, "", false, 2, {"files is required"}});
    cases.push_back({"kvd_point_summary unknown option", POINT_SUMMARY_PATH, "--bogus", false, 2, {"--bogus"}});
    cases.push_back({"kvd_point_summary missing file", POINT_SUMMARY_PATH, "no-such.las", false, 2, {"no-such.las"}});
    cases.push_back({"kvd_point_summary help", POINT_SUMMARY_PATH, "--help", false, 0, {"Without arguments"}});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        if (c.loopbackParams)
            WriteLoopbackParams(root.Path());
        const ProgramRun run = RunWithKvdRoot(c.program, c.arguments, root.Path(), "tool.log");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        for (const std::string& text : c.says)
            EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    }
}
#endif

}  // namespace
