/*
 * Checks the byte layout of the CTD packet and of its file record, then drives the Ethernet
 * receiver over real loopback sockets. A test plays the vehicle: it connects, sends packet bytes,
 * and waits for the receiver's thread to count them, after which the values can be read from the
 * shared status block and the records from the archive folder. The packet counter serves as the
 * signal that a packet has been handled, while file contents get a wait of their own. Time is held
 * still for the receiver, so archive names are predictable, but the waits here run on real time.
 */
#include "devices/CtdPacket.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/sensors/CTDEthernet.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Measures its limit with the steady clock, because the fixture's manual clock stands still and a
// deadline based on it would never pass. The predicate is checked at least once, and false means
// the time ran out.
template <typename Predicate>
bool WaitForCtdEthernet(Predicate predicate, std::chrono::milliseconds timeout = 30000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<uint8_t> ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the bytes instead of casting the pointer, so the offset need not suit the alignment of a
// float.
float FloatAt(const uint8_t* status, std::size_t offset)
{
    float value = 0.0f;
    std::memcpy(&value, status + offset, sizeof value);
    return value;
}

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The CTD receiver on a free loopback port with its archive under a temporary KVD_ROOT and the
// local time fixed at 18 July 2016 14:30:05.
class CTDEthernetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteText(root.Path() / "D/KVD/CFG/params_ec.cfg", "RAW_ARCHIVE_PATH = \"D:\\DATA\"\nINU = \"NONE\"\nCTD = \"TARVO_TCP\"\n");
        fs::create_directories(root.Path() / "D/DATA");
    }

    void Start(const std::string& vehicle = "")
    {
        // The hub, logger, port and addresses are set before Initialize, which begins listening.
        // Port 0 asks the system for a free port, so parallel runs do not collide, and Connect
        // must take the real number from ListeningPort. With an empty vehicle address the loopback
        // client is accepted.
        ctd = std::make_unique<CTDEthernet>();
        ctd->SetHub(&data);
        ctd->SetLogger(&sink);
        ctd->SetPort(0);
        ctd->SetBindAddress("127.0.0.1");
        ctd->SetVehicleAddress(vehicle);
        ASSERT_TRUE(ctd->Initialize());
        ASSERT_NE(ctd->ListeningPort(), 0);
    }

    std::unique_ptr<platform::Socket> Connect()
    {
        auto socket = platform::Socket::Connect("127.0.0.1", ctd->ListeningPort());
        EXPECT_TRUE(socket);
        return socket;
    }

    static bool Send(platform::Socket& socket, std::span<const uint8_t> bytes) { return socket.SendAll(bytes); }

    std::vector<fs::path> CtdFiles() const
    {
        std::vector<fs::path> files;
        const fs::path folder = root.Path() / "D/DATA/CTD";
        if (fs::is_directory(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                files.push_back(entry.path());
        // Directory order is unspecified, so the list is sorted for the tests that index it. The
        // plain name comes before its numbered sibling because '.' sorts before '_':
        // CTD_07182016_143005.bin, then CTD_07182016_143005_1.bin.
        std::sort(files.begin(), files.end());
        return files;
    }

    std::array<uint8_t, 109> Status()
    {
        std::array<uint8_t, 109> status{};
        data.CopyStatus(status.data());
        return status;
    }

    ScopedKvdRoot root;
    platform::ManualClock clock{platform::LocalTime{2016, 7, 1, 18, 14, 30, 5, 0}};
    platform::ScopedTestClock useClock{clock};
    SensorData data;
    RecordingSink sink;
    // Declared last so that it is destroyed first: the receiver's thread must be gone before the
    // sink, data and clock are.
    std::unique_ptr<CTDEthernet> ctd;
};

}  // namespace

TEST(CtdPacketTest, GoldenBytes)
{
    const CtdPacket packet(12.5, 34.7, 100.25);
    // Values are stored low byte first, so the sync word 0x3D03 starts with 0x03, and 12.5, which
    // is 0x4029000000000000 as a double, ends in 0x29, 0x40. Three header bytes and three doubles
    // of 8 bytes make the 27 checked below.
    const std::vector<uint8_t> expected = {
        0x03, 0x3D, 0x01,                                // sync word 0x3D03, version 1
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x40,  // 12.5
        0x9A, 0x99, 0x99, 0x99, 0x99, 0x59, 0x41, 0x40,  // 34.7
        0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x59, 0x40,  // 100.25
    };
    ASSERT_EQ(CtdPacket::Length(), 27u);
    EXPECT_EQ(std::vector<uint8_t>(packet.Bytes().begin(), packet.Bytes().end()), expected);
    EXPECT_EQ(packet.GetTemperature(), 12.5);
    EXPECT_EQ(packet.GetSalinity(), 34.7);
    EXPECT_EQ(packet.GetPressure(), 100.25);
    // A default packet already carries a valid sync word and version; only its measurements are
    // zero.
    const CtdPacket fresh;
    EXPECT_EQ(fresh.GetSyncWord(), 0x3D03);
    EXPECT_EQ(fresh.GetVersion(), 1);
    EXPECT_EQ(fresh.GetTemperature(), 0.0);
}

TEST(CtdPacketTest, FileRecordGoldenBytes)
{
    TimeTag arrival;
    arrival.SetDate(2016, 7, 18);
    arrival.SetTime(14, 30, 5, 250, 0);
    // Has to follow SetDate, since the day is worked out from the date. 2016 is a leap year, so
    // the months before July hold 182 days and the 18th is day 200, or 0xC8.
    arrival.ComputeDayOfYear();
    const CtdFileRecord record = CTDEthernet::MakeRecord(arrival, CtdPacket(12.5, 34.7, 100.25));
    std::array<uint8_t, 40> bytes{};
    // Copies the raw memory of the record, so the check also covers field order and padding. A
    // header of 16 bytes and 24 bytes of measurements give 40, the size the file tests count in.
    std::memcpy(bytes.data(), &record, bytes.size());
    const std::vector<uint8_t> expected = {
        0x0F, 0x3D,              // marker 0x3D0F
        0xE0, 0x07,              // 2016, full year
        0x07, 0x12,              // July (1-12), 18th
        0xC8, 0x00,              // day of year 200
        0x0E, 0x00, 0x1E, 0x05,  // 14:30:05
        0x80, 0xB2, 0xE6, 0x0E,  // 250,000,000 ns
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x40,  // packet bytes 3..26 unchanged
        0x9A, 0x99, 0x99, 0x99, 0x99, 0x59, 0x41, 0x40,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x59, 0x40,
    };
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}

TEST_F(CTDEthernetTest, ValidPacketReachesStatusBlockAndLogFile)
{
    Start();
    auto vehicle = Connect();
    const CtdPacket packet(12.5, 34.7, 100.25);
    ASSERT_TRUE(Send(*vehicle, packet.Bytes()));
    ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->PacketsAccepted() == 1; }));

    const auto status = Status();
    EXPECT_EQ(FloatAt(status.data(), 88), 12.5f);
    EXPECT_EQ(FloatAt(status.data(), 92), 34.7f);
    EXPECT_EQ(FloatAt(status.data(), 96), 100.25f);

    const fs::path file = root.Path() / "D/DATA/CTD/CTD_07182016_143005.bin";
    // The packet may be counted before its record is on disk, so the file is waited for
    // separately, until it holds one whole record of 40 bytes.
    ASSERT_TRUE(WaitForCtdEthernet([&] { return fs::exists(file) && fs::file_size(file) == 40; }));
    const auto bytes = ReadAll(file);
    EXPECT_EQ(bytes[0], 0x0F);
    EXPECT_EQ(bytes[1], 0x3D);
    EXPECT_EQ(bytes[2] | (bytes[3] << 8), 2016);
    EXPECT_EQ(bytes[4], 7);
    EXPECT_EQ(bytes[5], 18);
    // Skips the 16-byte record header on one side and the 3-byte packet header on the other; the
    // 24 bytes left must be identical.
    EXPECT_TRUE(std::equal(bytes.begin() + 16, bytes.end(), packet.Bytes().begin() + 3));
    EXPECT_TRUE(sink.Contains("CTD Ethernet connection established with Tarnwick"));
    EXPECT_TRUE(sink.Contains("Saving CTD data to File:"));
}

TEST_F(CTDEthernetTest, SixHundredRecordsPerFileAndNoFileIsReplaced)
{
    Start();
    auto vehicle = Connect();
    std::vector<uint8_t> stream;
    // One packet more than a file holds, so exactly one record spills over into a second file.
    // Temperatures run from 10 to 610, which lets the last record be recognised by its value. All
    // 16227 bytes go out in one send, so packet borders are not kept by the socket.
    for (int i = 0; i < 601; ++i) {
        const CtdPacket packet(10.0 + i, 30.0, 500.0);
        stream.insert(stream.end(), packet.Bytes().begin(), packet.Bytes().end());
    }
    ASSERT_TRUE(Send(*vehicle, stream));
    ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->PacketsAccepted() == 601; }));
    // Both files are opened within the same (fixed) second: the second gets its own name.
    std::vector<fs::path> files;
    ASSERT_TRUE(WaitForCtdEthernet([&] {
        files = CtdFiles();
        // The size test comes first so that files[1] is touched only when it exists. The list is
        // kept outside the lambda because the checks after the wait use it.
        return files.size() == 2 && fs::file_size(files[1]) == 40;
    }));
    EXPECT_EQ(files[0].filename(), "CTD_07182016_143005.bin");
    EXPECT_EQ(files[1].filename(), "CTD_07182016_143005_1.bin");
    EXPECT_EQ(fs::file_size(files[0]), 600u * 40u);
    const auto second = ReadAll(files[1]);
    double temperature = 0.0;
    std::memcpy(&temperature, second.data() + 16, sizeof temperature);
    EXPECT_EQ(temperature, 610.0);  // the 601st packet
}

TEST_F(CTDEthernetTest, OtherVersionWithGoodSyncIsAccepted)
{
    Start();
    auto vehicle = Connect();
    CtdPacket packet(5.0, 33.0, 20.0);
    // Byte 2 is the version, right behind the two sync bytes. The packet is otherwise unchanged.
    packet.MutableBytes()[2] = 2;
    ASSERT_TRUE(Send(*vehicle, packet.Bytes()));
    ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->PacketsAccepted() == 1; }));
    EXPECT_EQ(FloatAt(Status().data(), 88), 5.0f);
}

// Whatever comes before them, the packets that follow are found again on the same connection.
struct Disturbance {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t acceptedAfter;  // of the three good packets that follow
};

void PrintTo(const Disturbance& disturbance, std::ostream* out)
{
    *out << disturbance.name;
}

class CTDResyncTest : public CTDEthernetTest, public ::testing::WithParamInterface<Disturbance> {};

TEST_P(CTDResyncTest, StreamResynchronisesOnTheNextSyncWord)
{
    Start();
    auto vehicle = Connect();
    std::vector<uint8_t> stream = GetParam().bytes;
    // Temperatures 1, 2 and 3 number the good packets, so a 3 in the status block means that the
    // last one was the latest to be published.
    for (int i = 1; i <= 3; ++i) {
        const CtdPacket packet(i, 35.0, 100.0);
        stream.insert(stream.end(), packet.Bytes().begin(), packet.Bytes().end());
    }
    ASSERT_TRUE(Send(*vehicle, stream));
    ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->PacketsAccepted() == GetParam().acceptedAfter; }));
    // Reaching the count is not enough: a packet wrongly built from mixed bytes could still be
    // added afterwards. The pause gives it time to show before the count is checked again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ctd->PacketsAccepted(), GetParam().acceptedAfter);
    EXPECT_EQ(FloatAt(Status().data(), 88), 3.0f);  // the last good packet
    EXPECT_GE(ctd->SyncErrors(), 1u);
    EXPECT_TRUE(ctd->IsConnected());
    EXPECT_TRUE(sink.Contains("Comm CTD: read error - invalid hdr"));
    EXPECT_FALSE(sink.Contains("Restarting CTD Ethernet connection"));
    // No packet of a mixed frame reached the status block or the file.
    const auto files = CtdFiles();
    ASSERT_EQ(files.size(), 1u);
    // The file size is a second count: three accepted packets must give 120 bytes, no more and no
    // less.
    EXPECT_TRUE(WaitForCtdEthernet([&] { return fs::file_size(files[0]) == 40u * GetParam().acceptedAfter; }));
}

namespace {
// Only the low sync byte is wrong. If the packet were accepted all the same, it would raise the
// count to four and add a fourth record to the file.
std::vector<uint8_t> WrongSync()
{
    CtdPacket packet(99.0, 99.0, 99.0);
    packet.MutableBytes()[0] = 0x02;  // 0x3D02
    return {packet.Bytes().begin(), packet.Bytes().end()};
}
// The first bytes of a good packet, with a header that looks right as long as length covers it.
// The length must not exceed 27, the size of the packet.
std::vector<uint8_t> ShortPacket(std::size_t length)
{
    const CtdPacket packet(77.0, 77.0, 77.0);
    return {packet.Bytes().begin(), packet.Bytes().begin() + static_cast<long>(length)};
}
}  // namespace

// Each case attacks the search for the sync word differently. LongGarbage repeats the low sync
// byte, so the stream reads 03 03 3D where the first good packet starts, and a search that skipped
// two bytes at a time could step over it. ShortPacket has a valid header but only 10 bytes, so a
// 27-byte frame would take 17 bytes from the next packet. That good packet must still be counted,
// hence 3 in every case.
INSTANTIATE_TEST_SUITE_P(Disturbances, CTDResyncTest,
                         ::testing::Values(Disturbance{"WrongSyncWord", WrongSync(), 3},
                                           Disturbance{"Garbage", {0x11, 0x22, 0x33, 0x44, 0x55}, 3},
                                           Disturbance{"LongGarbage", std::vector<uint8_t>(100, 0x03), 3},
                                           Disturbance{"ShortPacket", ShortPacket(10), 3},
                                           Disturbance{"SyncOnly", ShortPacket(2), 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CTDEthernetTest, DisconnectsAreSurvivedAndTheVehicleMayReconnect)
{
    Start();
    {
        auto vehicle = Connect();
        ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->IsConnected(); }));
        // A half packet, then the vehicle goes away.
        ASSERT_TRUE(Send(*vehicle, ShortPacket(12)));
    }
    ASSERT_TRUE(WaitForCtdEthernet([&] { return sink.Contains("Restarting CTD Ethernet connection ..."); }));
    EXPECT_TRUE(sink.Contains("Comm CTD: read socket error: 51, restarting ..."));
    for (int round = 0; round < 3; ++round) {
        auto vehicle = Connect();
        ASSERT_TRUE(Send(*vehicle, CtdPacket(1.0 + round, 2.0, 3.0).Bytes()));
        // The count runs on across reconnects and starts from 0 here, which also shows that the
        // half packet was not counted. Waiting in each round makes sure the packet is taken in
        // before the socket closes.
        ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->PacketsAccepted() == static_cast<uint64_t>(round + 1); }));
    }
    EXPECT_EQ(FloatAt(Status().data(), 88), 3.0f);
    // No file was replaced: every record written is still on disk.
    uintmax_t total = 0;
    // Adds up all files, so the check does not depend on how the records are split between them. A
    // replaced file would leave the sum below 120 bytes.
    ASSERT_TRUE(WaitForCtdEthernet([&] {
        total = 0;
        for (const auto& file : CtdFiles())
            total += fs::file_size(file);
        return total == 3 * 40;
    }));
}

TEST_F(CTDEthernetTest, OnlyTheConfiguredVehicleFeedsValues)
{
    Start("127.0.0.2");
    {
        auto stranger = Connect();
        // The result of the send is ignored because the receiver may already have closed the
        // connection.
        Send(*stranger, CtdPacket(50.0, 50.0, 50.0).Bytes());
        ASSERT_TRUE(WaitForCtdEthernet([&] { return sink.Contains("CTD: refused connection from 127.0.0.1"); }));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ctd->PacketsAccepted(), 0u);
    EXPECT_EQ(FloatAt(Status().data(), 88), 0.0f);
}

TEST_F(CTDEthernetTest, TheConfiguredVehicleIsAccepted)
{
    Start("127.0.0.1");
    auto vehicle = Connect();
    ASSERT_TRUE(Send(*vehicle, CtdPacket(8.0, 9.0, 10.0).Bytes()));
    ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->PacketsAccepted() == 1; }));
    EXPECT_EQ(FloatAt(Status().data(), 96), 10.0f);
}

TEST_F(CTDEthernetTest, StopsPromptlyWhileWaitingOrReading)
{
    Start();
    auto vehicle = Connect();
    // Makes sure the connection has been taken over, so that the stop below is tested during a
    // read and not during the wait for a vehicle.
    ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->IsConnected(); }));
    const auto start = std::chrono::steady_clock::now();
    ctd.reset();  // the thread is blocked in the socket read
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // Builds a new receiver, to which the old vehicle socket does not belong, so this one has no
    // client when it is stopped.
    Start();  // and again while it waits for a vehicle
    const auto again = std::chrono::steady_clock::now();
    ctd.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
}

TEST_F(CTDEthernetTest, UnreadableParametersUseTheDefaultArchive)
{
    // SetUp has already written the file, so it is removed before Start. The default archive is
    // the same folder that the file names, which is why the expected path matches the other tests.
    fs::remove(root.Path() / "D/KVD/CFG/params_ec.cfg");
    Start();
    auto vehicle = Connect();
    ASSERT_TRUE(Send(*vehicle, CtdPacket(1.0, 2.0, 3.0).Bytes()));
    ASSERT_TRUE(WaitForCtdEthernet([&] { return ctd->PacketsAccepted() == 1; }));
    EXPECT_TRUE(fs::exists(root.Path() / "D/DATA/CTD/CTD_07182016_143005.bin"));
}
