// The CTD receiver against a sender that feeds values that are not numbers, and one that
// connects and drops again and again.
#include "devices/CtdPacket.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/sensors/CTDEthernet.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls every 2 ms until the predicate holds or the timeout has passed. The predicate is tried
// before the deadline is looked at, so a condition that already holds succeeds whatever the
// timeout. A timeout only returns false: the caller must assert on the result.
template <typename Predicate>
bool WaitForHostileSender(Predicate predicate, std::chrono::milliseconds timeout = 30000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class CTDHostileSender : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Written before Initialize, so the configuration and the data folder it names are there
        // when the receiver starts. D:\DATA stands for D/DATA under the temporary root, which is
        // where CtdFiles looks.
        const fs::path cfg = root.Path() / "D/KVD/CFG/params_ec.cfg";
        fs::create_directories(cfg.parent_path());
        std::ofstream(cfg) << "RAW_ARCHIVE_PATH = \"D:\\DATA\"\n";
        fs::create_directories(root.Path() / "D/DATA");
        ctd = std::make_unique<CTDEthernet>();
        ctd->SetHub(&data);
        ctd->SetLogger(&sink);
        // Port 0 lets the system pick a free port; the tests read the real one back through
        // ListeningPort().
        ctd->SetPort(0);
        ctd->SetBindAddress("127.0.0.1");
        ASSERT_TRUE(ctd->Initialize());
    }

    // Gives an empty list while the CTD folder does not exist, since iterating a missing directory
    // would throw. The order of entries is unspecified, so callers check that there is exactly one
    // before they use files[0].
    std::vector<fs::path> CtdFiles() const
    {
        std::vector<fs::path> files;
        const fs::path folder = root.Path() / "D/DATA/CTD";
        if (fs::is_directory(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                files.push_back(entry.path());
        return files;
    }

    ScopedKvdRoot root;
    // The clock's second never changes: every file name would collide, so each new file shows.
    platform::ManualClock clock{platform::LocalTime{2016, 7, 1, 18, 14, 30, 5, 0}};
    platform::ScopedTestClock useClock{clock};
    SensorData data;
    RecordingSink sink;
    // Declared last, so destroyed first: the hub, the logger, the clock and the folder tree
    // outlive the receiver that was given pointers to them.
    std::unique_ptr<CTDEthernet> ctd;
};

TEST_F(CTDHostileSender, ValuesThatAreNotFiniteNeverReachTheStatusBlock)
{
    auto socket = platform::Socket::Connect("127.0.0.1", ctd->ListeningPort());
    ASSERT_TRUE(socket);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One bad value per packet, each in another field (temperature, salinity, pressure), so a
    // check missing for one field would let its packet through.
    const CtdPacket bad[] = {CtdPacket(nan, 34.0, 10.0), CtdPacket(12.0, inf, 10.0), CtdPacket(12.0, 34.0, -inf)};
    for (const CtdPacket& packet : bad)
        ASSERT_TRUE(socket->SendAll(packet.Bytes()));
    const CtdPacket good(12.5, 34.7, 100.25);
    ASSERT_TRUE(socket->SendAll(good.Bytes()));
    // The four packets share one connection and arrive in order, so once the good one is counted
    // the three before it have been judged and ValueErrors can be read without a wait.
    ASSERT_TRUE(WaitForHostileSender([&] { return ctd->PacketsAccepted() == 1; }));
    EXPECT_EQ(ctd->ValueErrors(), 3u);
    double temperature = 0, pressure = 0, salinity = 0;
    // The order here is temperature, pressure, salinity, while the packet's constructor takes
    // salinity before pressure.
    data.GetCTD(temperature, pressure, salinity);
    EXPECT_FLOAT_EQ(static_cast<float>(temperature), 12.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(salinity), 34.7f);
    EXPECT_FLOAT_EQ(static_cast<float>(pressure), 100.25f);
    // Reported once for the run of refusals, not per packet.
    int reports = 0;
    for (const std::string& text : sink.Texts())
        reports += text == "Comm CTD: packet refused, its values are not finite numbers";
    EXPECT_EQ(reports, 1);
    // Only the good packet was recorded (the record may reach the file a moment after the
    // packet was counted).
    ASSERT_TRUE(WaitForHostileSender([&] {
        const auto files = CtdFiles();
        return files.size() == 1 && fs::file_size(files[0]) >= sizeof(CtdFileRecord);
    }));
    const auto files = CtdFiles();
    ASSERT_EQ(files.size(), 1u);
    // The wait above accepts a larger file; this exact size is what fails if a refused packet was
    // recorded too.
    EXPECT_EQ(fs::file_size(files[0]), sizeof(CtdFileRecord));
}

TEST_F(CTDHostileSender, ConnectionsComingAndGoingShareOneFile)
{
    for (int i = 0; i < 20; ++i) {
        auto socket = platform::Socket::Connect("127.0.0.1", ctd->ListeningPort());
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->SendAll(CtdPacket(10.0 + i, 30.0, 5.0).Bytes()));
        // The count runs on over all connections: the first must bring it to 1, the last to 20.
        ASSERT_TRUE(WaitForHostileSender([&] { return ctd->PacketsAccepted() == static_cast<uint64_t>(i + 1); }));
        socket->Shutdown();
        // Waiting for the drop keeps the connections from overlapping, so each pass is a full
        // connect, send and disconnect.
        ASSERT_TRUE(WaitForHostileSender([&] { return !ctd->IsConnected(); }));
    }
    const auto files = CtdFiles();
    ASSERT_EQ(files.size(), 1u) << "a new CTD file for every connection";
    // One packet per connection makes 20 records; a file emptied on each reconnect would hold only
    // the last.
    EXPECT_EQ(fs::file_size(files[0]), 20 * sizeof(CtdFileRecord));
}

}  // namespace
