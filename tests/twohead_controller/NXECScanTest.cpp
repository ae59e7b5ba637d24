// A scan of NX_EC on its simulated head, driven from the NX peer as the GUI: the head starts up,
// a START fills raw records (the pool's counters and the scan rate move in the status block), a
// STOP turns the laser off and empties the pool again.
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/NXPeer.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "twohead_controller/HeadStatus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <set>
#include <string>

using namespace std::chrono_literals;

namespace {

// The keys the simulated head must agree with: 2.2 degrees a volt on the drive, feedback in
// degrees through the identity polynomial, the T0 reference at 75 samples.
std::string SimulatorMatchedFile()
{
    std::set<std::string> omit = {"AZ_AO_DEG_TO_VOLT", "DIG_REF_POS_T0_CNTS", "SCANNER_SHIFT_CTS",
                                  "PRF_TUNE_WAIT_MS"};
    std::string extra = "AZ_AO_DEG_TO_VOLT = 2.2\nDIG_REF_POS_T0_CNTS = 75\nSCANNER_SHIFT_CTS = 0\n"
                        "PRF_TUNE_WAIT_MS = 0\n";
    for (int i = 0; i < 5; ++i) {
        for (const char* side : {"NEG", "POS"}) {
            const std::string key = std::string("SCANNER_") + side + "_POLYNOM_" + std::to_string(i);
            omit.insert(key);
            extra += key + (i == 0 ? " = 1.0\n" : " = 0.0\n");
        }
    }
    return HeadFileText(1, omit, extra);
}

template <typename T>
T Field(const std::array<uint8_t, nxstatus::kBlockSize>& block, size_t offset)
{
    T value{};
    std::memcpy(&value, block.data() + offset, sizeof(T));
    return value;
}

TEST(NXECScan, StartFillsRawRecordsAndStopTurnsTheLaserOff)
{
    TempDir root;
    const uint16_t base = FreeLoopbackPorts(3);
    ASSERT_NE(base, 0);
    const NXPeer::Ports ports{base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
    WriteHeadFile(root.Path(), SimulatorMatchedFile());
    ChildProcess head(NX_EC_PATH);
    head.DropEnvironment("KVD_");
    head.SetEnvironment("KVD_ROOT", root.Path().string());
    head.SetEnvironment("KVD_TIME_SCALE", "10");
    head.SetEnvironment("KVD_NX_RAW_POOL_MB", "20");
    head.SetEnvironment("KVD_NX_RANGE_POOL_MB", "5");
    head.SetEnvironment("KVD_NX_DATA_PORT", std::to_string(ports.data));
    head.SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(ports.control));
    head.SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(ports.text));
    ASSERT_TRUE(head.Start());

    NXPeer peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", ports, 30s));
    peer.PollStatus();  // as Ysolde does: the head stops a scan for a GUI that goes quiet
    ASSERT_TRUE(WaitUntil(
        [&] {
            return peer.WaitForText("Initialization Complete", 0s) || peer.WaitForText("FAILED TO INITIALIZE", 0s);
        },
        90s, 100ms))
        << head.Output();
    ASSERT_TRUE(peer.WaitForText("Farsweep Sensor Head 1 Initialization Complete", 0s)) << head.Output();
    EXPECT_TRUE(std::filesystem::exists(root.Path() / "D" / "KVD" / "CFG" / "ni_pulse.bin"));

    NXGuiConfig config = SimScanStart();
    ASSERT_TRUE(peer.SendGuiConfig(config, 10s));

    // 20 MB hold 37 raw records of N = 500, S = 527; nothing processes them yet, so they fill.
    std::array<uint8_t, nxstatus::kBlockSize> block{};
    const bool moved = WaitUntil(
        [&] {
            auto status = peer.RequestStatus(5s);
            if (!status)
                return false;
            block = *status;
            return Field<float>(block, nxstatus::kScanRate) > 0.0f &&
                   Field<uint32_t>(block, nxstatus::kRawAcquired) > 0;
        },
        120s, 200ms);
    ASSERT_TRUE(moved) << head.Output();
    const uint32_t count = Field<uint32_t>(block, nxstatus::kRawFree) + Field<uint32_t>(block, nxstatus::kRawFilling) +
                           Field<uint32_t>(block, nxstatus::kRawProcessing) +
                           Field<uint32_t>(block, nxstatus::kRawAcquired);
    EXPECT_EQ(count, 37u);
    EXPECT_LT(Field<float>(block, nxstatus::kRawFreePercent), 100.0f);
    EXPECT_EQ(block[nxstatus::kLaserState], 1);

    config.start = 0;
    ASSERT_TRUE(peer.SendGuiConfig(config, 10s));
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto status = peer.RequestStatus(5s);
            if (!status)
                return false;
            block = *status;
            return block[nxstatus::kLaserState] == 0 && Field<float>(block, nxstatus::kScanRate) == 0.0f &&
                   Field<float>(block, nxstatus::kRawFreePercent) == 100.0f;
        },
        60s, 200ms))
        << head.Output();
    EXPECT_EQ(Field<uint32_t>(block, nxstatus::kRawFree), 37u);
    EXPECT_TRUE(peer.WaitForText("      Stop finished, may now recover.", 30s));

    // A START the mirror's sweep cannot be built for is refused: the GUI is told, the laser
    // stays off.
    config.start = 1;
    config.linesOfSight = 102;
    ASSERT_TRUE(peer.SendGuiConfig(config, 10s));
    ASSERT_TRUE(peer.WaitForText("Scan refused: lines of sight 102 outside 103 to 2500; the laser stays off", 30s))
        << head.Output();
    auto status = peer.RequestStatus(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)[nxstatus::kLaserState], 0);

    head.Signal(SIGINT);
    const auto code = head.WaitForExit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

}  // namespace
