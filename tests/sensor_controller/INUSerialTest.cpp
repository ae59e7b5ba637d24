#include "devices/serial/InertialUnit.h"
#include "devices/serial/PseudoTerminal.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "platform/Clock.h"
#include "sensor_controller/sensors/INUSerial.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devices::InertialUnit;

namespace {

template <typename Predicate>
bool WaitForInu(Predicate predicate, std::chrono::milliseconds timeout = 30000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<uint8_t> ReadInuFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteInuText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The receiver on a pseudo-terminal the test writes the unit's bytes into, with a clock that
// moves only when told (the rate reports wait 5 s and 30 s).
class INUSerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteInuText(root.Path() / "D/KVD/CFG/params_ec.cfg",
                     "RAW_ARCHIVE_PATH = \"D:\\DATA\"\nINU = \"SERIAL_KEARFOTT\"\nINU_COMM_PORT = \"COM91:\"\n");
        fs::create_directories(root.Path() / "D/DATA");
        ASSERT_TRUE(unit.Open()) << unit.LastError();
        setenv("KVD_COM91", unit.SlavePath().c_str(), 1);
    }

    void Start()
    {
        inu = std::make_unique<INUSerial>();
        inu->SetLogger(&sink);
        ASSERT_TRUE(inu->Initialize());
    }

    void Send(const std::vector<uint8_t>& bytes)
    {
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            const long n = unit.WriteSome(std::span<const uint8_t>(bytes).subspan(sent));
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(sent, bytes.size());
    }

    void SendNavigation(int count, uint32_t first = 0)
    {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < count; ++i) {
            const auto message = InertialUnit::BuildNavigationMessage(first + static_cast<uint32_t>(i));
            bytes.insert(bytes.end(), message.begin(), message.end());
        }
        Send(bytes);
    }

    std::vector<fs::path> InuFiles() const
    {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(root.Path() / "D/DATA/INU"))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    ScopedKvdRoot root;
    platform::ManualClock clock{platform::LocalTime{2020, 3, 2, 17, 9, 8, 7, 0}};
    platform::ScopedTestClock useClock{clock};
    devices::PseudoTerminal unit;
    RecordingSink sink;
    std::unique_ptr<INUSerial> inu;
};

}  // namespace

TEST(InuRecordTest, GoldenBytes)
{
    TimeTag arrival;
    arrival.SetDate(2020, 3, 17);
    arrival.SetTime(9, 8, 7, 0, 500);
    arrival.ComputeDayOfYear();
    const auto message = InertialUnit::BuildNavigationMessage(3);
    ASSERT_EQ(message.size(), 56u);
    const InuFileRecord record = INUSerial::MakeRecord(arrival, 85.4861f, std::span<const uint8_t, 56>(message.data(), 56));
    std::array<uint8_t, 76> bytes{};
    std::memcpy(bytes.data(), &record, bytes.size());
    const std::vector<uint8_t> head = {
        0x2F, 0xE3,              // marker 0xE32F
        0xE4, 0x07, 0x03, 0x11,  // 2020, March, 17th
        0x4D, 0x00,              // day of year 77
        0x09, 0x00, 0x08, 0x07,  // 09:08:07
        0x20, 0xA1, 0x07, 0x00,  // 500,000 ns
        0xE2, 0xF8, 0xAA, 0x42,  // 85.4861f
    };
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20), head);
    EXPECT_TRUE(std::equal(bytes.begin() + 20, bytes.end(), message.begin()));
    EXPECT_EQ(message[0], 0xAA);
    EXPECT_EQ(message[1], 1);
    EXPECT_EQ(message[2], 52);
    EXPECT_EQ(INUSerial::CheckByte(std::span<const uint8_t, 56>(message.data(), 56)), message[55]);
}

TEST_F(INUSerialTest, RateReportedAfterFiveSecondsThenEveryThirty)
{
    Start();
    SendNavigation(250);
    ASSERT_TRUE(WaitForInu([&] { return inu->GoodMessages() == 250; }));
    clock.Advance(5001ms);
    SendNavigation(1, 250);  // its arrival makes the report
    ASSERT_TRUE(WaitForInu([&] { return sink.Contains("INU Serial Packet Receive Rate: 50.0, 0 errors"); }));

    SendNavigation(1499, 251);
    ASSERT_TRUE(WaitForInu([&] { return inu->GoodMessages() == 1750; }));
    clock.Advance(5001ms);  // not yet: later reports come every 30 s
    SendNavigation(1, 1750);
    ASSERT_TRUE(WaitForInu([&] { return inu->GoodMessages() == 1751; }));
    const auto texts = sink.Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("Receive Rate") != std::string::npos; }),
              1);
    clock.Advance(25000ms);
    SendNavigation(1, 1751);
    ASSERT_TRUE(WaitForInu([&] {
        const auto texts = sink.Texts();
        return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                   return t == "INU Serial Packet Receive Rate: 50.0, 0 errors";
               }) == 2;
    }));
}

TEST_F(INUSerialTest, GarbageBadChecksAndOtherIdsAreCountedAndRecordedAsTheUnitSays)
{
    Start();
    std::vector<uint8_t> bytes(10, 0x21);  // garbage before the first message
    const auto good = InertialUnit::BuildNavigationMessage(1);
    auto bad = InertialUnit::BuildNavigationMessage(2);
    bad[55] ^= 0x5A;
    const auto status = InertialUnit::BuildMessage(2, {1, 2, 3, 4});
    for (const std::vector<uint8_t>* message : {&good, static_cast<const std::vector<uint8_t>*>(&bad), &status})
        bytes.insert(bytes.end(), message->begin(), message->end());
    Send(bytes);
    ASSERT_TRUE(WaitForInu([&] { return inu->GoodMessages() == 2; }));
    clock.Advance(5001ms);
    SendNavigation(1, 3);
    // Lost step once, one failed check; the id-2 message is neither good nor an error.
    ASSERT_TRUE(WaitForInu([&] { return sink.Contains("INU Serial Packet Receive Rate: 0.4, 2 errors"); }));
    ASSERT_TRUE(WaitForInu([&] { return inu->RecordsWritten() == 3; }));
    inu.reset();

    const auto files = InuFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "INU_03172020_090807.bin");
    const auto data = ReadInuFile(files[0]);
    ASSERT_EQ(data.size(), 3u * 76u);
    EXPECT_EQ(data[0], 0x2F);
    EXPECT_EQ(data[1], 0xE3);
    EXPECT_TRUE(std::equal(good.begin(), good.end(), data.begin() + 20));
    EXPECT_TRUE(std::equal(bad.begin(), bad.end(), data.begin() + 76 + 20));  // recorded all the same
    float value = 0.0f;
    std::memcpy(&value, data.data() + 16, sizeof value);
    EXPECT_EQ(value, 85.4861f);
}

// Line noise of every byte value and data bytes that repeat the sync byte: the receiver takes
// false starts and finds its step again. A false start reads at most 3 + 256 bytes, fewer than
// six messages of 56; the stream loses at most a dozen messages to each burst of noise, and
// every message after it is recorded intact.
TEST_F(INUSerialTest, RecoversFromNoiseAndFalseStartsWithABoundedLoss)
{
    constexpr int kBursts = 4;
    constexpr int kMessagesPerBurst = 100;
    constexpr int kLossPerBurst = 12;
    InertialUnit model;
    model.SetStatusMessages(false);
    model.Unsolicited();  // starts the model's own clock
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> sent;
    bool syncInData = false;
    for (int burst = 0; burst < kBursts; ++burst) {
        model.InjectGarbage(300);
        while (model.NavigationMessagesSent() < static_cast<uint32_t>((burst + 1) * kMessagesPerBurst)) {
            const uint32_t first = model.NavigationMessagesSent();
            clock.Advance(20ms);
            const std::string out = model.Unsolicited();
            stream.insert(stream.end(), out.begin(), out.end());
            for (uint32_t sequence = first; sequence < model.NavigationMessagesSent(); ++sequence) {
                sent.push_back(InertialUnit::BuildNavigationMessage(sequence));
                syncInData = syncInData || std::find(sent.back().begin() + 1, sent.back().end(), 0xAA) != sent.back().end();
            }
        }
    }
    ASSERT_TRUE(syncInData);
    ASSERT_GT(std::count(stream.begin(), stream.end(), 0xAA), static_cast<long>(sent.size() + kBursts));

    // Clean messages behind the stream, unlike any the stream holds (its data pattern broken
    // and the check byte made good again). An empty input queue does not prove the stream was
    // read: the pseudo-terminal may still hold bytes on their way to it. Once the receiver has
    // recorded more messages than the stream could give, it has read past the stream's end.
    constexpr int kTrailer = 200;
    std::vector<uint8_t> trailer = InertialUnit::BuildNavigationMessage(0);
    trailer[4] = static_cast<uint8_t>(trailer[3] + 14);
    trailer[55] = 0;
    for (std::size_t i = 1; i < 55; ++i)
        trailer[55] ^= trailer[i];
    for (int i = 0; i < kTrailer; ++i)
        stream.insert(stream.end(), trailer.begin(), trailer.end());

    Start();
    Send(stream);
    const std::size_t least = sent.size() - kBursts * kLossPerBurst;
    EXPECT_TRUE(WaitForInu([&] { return inu->RecordsWritten() >= sent.size() + kTrailer / 2; }))
        << inu->RecordsWritten() << " records of " << sent.size() << " + " << kTrailer;
    inu.reset();

    const auto files = InuFiles();
    ASSERT_EQ(files.size(), 1u);
    const auto data = ReadInuFile(files[0]);
    ASSERT_EQ(data.size() % 76u, 0u);
    std::size_t next = 0, intact = 0;
    std::vector<int> lostPerBurst(kBursts, 0);
    std::size_t trailers = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += 76) {
        const auto record = data.begin() + static_cast<long>(offset + 20);
        if (std::equal(trailer.begin(), trailer.end(), record)) {
            ++trailers;
            continue;
        }
        for (std::size_t k = next; k < sent.size(); ++k) {
            if (std::equal(sent[k].begin(), sent[k].end(), record)) {
                for (std::size_t lost = next; lost < k; ++lost)
                    ++lostPerBurst[lost / kMessagesPerBurst];
                next = k + 1;
                ++intact;
                break;
            }
        }
    }
    for (std::size_t lost = next; lost < sent.size(); ++lost)
        ++lostPerBurst[lost / kMessagesPerBurst];
    for (int burst = 0; burst < kBursts; ++burst)
        EXPECT_LE(lostPerBurst[burst], kLossPerBurst) << "burst " << burst;
    EXPECT_GE(intact, least);
    EXPECT_GT(trailers, 0u);
    // The last messages of the stream came after the receiver found its step again.
    EXPECT_EQ(next, sent.size());
}

TEST_F(INUSerialTest, ThreeThousandRecordsPerFile)
{
    Start();
    SendNavigation(3001);
    ASSERT_TRUE(WaitForInu([&] { return inu->RecordsWritten() == 3001; }, 30000ms));
    inu.reset();
    const auto files = InuFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::file_size(files[0]), 3000u * 76u);
    EXPECT_EQ(files[1].filename(), "INU_03172020_090807_1.bin");  // same second, own name
    EXPECT_EQ(fs::file_size(files[1]), 76u);
}

TEST_F(INUSerialTest, PortKeyDefaultsSoTheUnitStarts)
{
    WriteInuText(root.Path() / "D/KVD/CFG/params_ec.cfg",
                 "RAW_ARCHIVE_PATH = \"D:\\DATA\"\nINU = \"SERIAL_KEARFOTT\"\n");
    setenv("KVD_COM9", unit.SlavePath().c_str(), 1);
    Start();
    EXPECT_TRUE(sink.Contains("INU_COMM_PORT not set in params_ec.cfg, using COM9:"));
    EXPECT_TRUE(sink.Contains("Initializing INU Receive Object: COM9: ..."));
    SendNavigation(2);
    EXPECT_TRUE(WaitForInu([&] { return inu->GoodMessages() == 2; }));
}

TEST_F(INUSerialTest, MissingPortFailsInitialisation)
{
    setenv("KVD_COM91", (root.Path() / "no-such-device").c_str(), 1);
    INUSerial receiver;
    receiver.SetLogger(&sink);
    EXPECT_FALSE(receiver.Initialize());
    EXPECT_TRUE(sink.Contains("     ERROR: opening COM91:"));
    EXPECT_TRUE(sink.Contains("     INU Initialization FAILED"));
}

TEST_F(INUSerialTest, SurvivesTheUnitGoingAwayAndStopsPromptly)
{
    // A dead line makes the receiver reopen its port by name. The name is a link that goes with
    // the unit, as a device node goes with an unplugged adapter: the pseudo-terminal number,
    // once free, may be another test's, running in parallel.
    const fs::path line = root.Path() / "inu-line";
    fs::create_symlink(unit.SlavePath(), line);
    setenv("KVD_COM91", line.c_str(), 1);
    Start();
    SendNavigation(3);
    ASSERT_TRUE(WaitForInu([&] { return inu->GoodMessages() == 3; }));
    fs::remove(line);
    unit.Close();  // the cable is pulled: the line goes dead
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(inu->GoodMessages(), 3u);
    // The receiver finds the dead line on its own thread, whenever its next read fails.
    EXPECT_TRUE(WaitForInu([&] { return sink.Contains("INU Serial read error"); }))
        << "a dead line is a failing port, not a silent unit";
    const auto start = std::chrono::steady_clock::now();
    inu.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(INUSerialTest, SilentUnitStopsPromptly)
{
    Start();
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    inu.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The simulated unit through its serial-device simulator, in real time.
TEST(INUSerialSimulatorTest, SimulatedUnitStreamIsFramedAndLogged)
{
    ScopedKvdRoot root;
    WriteInuText(root.Path() / "D/KVD/CFG/params_ec.cfg",
                 "RAW_ARCHIVE_PATH = \"D:\\DATA\"\nINU = \"SERIAL_KEARFOTT\"\nINU_COMM_PORT = \"COM92:\"\n");
    fs::create_directories(root.Path() / "D/DATA");
    auto model = std::make_shared<InertialUnit>();
    devices::SerialDeviceSimulator simulator(model, "INU");
    ASSERT_TRUE(simulator.Start()) << simulator.LastError();
    ASSERT_TRUE(simulator.ExportAsComPort("COM92:"));
    RecordingSink sink;
    {
        INUSerial inu;
        inu.SetLogger(&sink);
        ASSERT_TRUE(inu.Initialize());
        ASSERT_TRUE(WaitForInu([&] { return inu.RecordsWritten() >= 40; }));
        model->InjectGarbage(37);
        const uint32_t before = inu.GoodMessages();
        ASSERT_TRUE(WaitForInu([&] { return inu.GoodMessages() >= before + 20; }));
    }
    simulator.Stop();
    EXPECT_TRUE(sink.Contains("Saving INU data to File:"));
}
