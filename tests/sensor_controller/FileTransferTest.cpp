#include "sensor_controller/links/FileTransfer.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "sensor_controller/archive/RawArchive.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TopsideClient.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scan producer without hardware: the same lines in stream or disk mode.
struct Producer {
    ScannerCFG scanner{};
    DigitizerCFG digitizer{};
    EnvCFG env{};
    PitchRollBlock startPitchRoll{0.5, -0.5, 0.0};
    PitchRollBlock finalPitchRoll{1.75, -2.25, 0.0};

    Producer(uint16_t n, uint16_t w, uint16_t s, uint16_t lines)
    {
        scanner.PointsPerLine = n;
        scanner.Lines = lines;
        scanner.RecordMultiplier = 1;
        digitizer.NumWaveforms = w;
        digitizer.NumSamples = s;
        SetCfgText(env.JobName, "Job");
        SetCfgText(env.SubFolder, "Sub");
        SetCfgText(env.FileTag, "same");
    }
    bool Begin(RawArchive& archive, bool stream)
    {
        env.TransferFlag = stream ? 1 : 0;
        archive.SetScanFinished(false);
        return archive.OpenScan(digitizer, scanner, env) &&
               archive.WriteHeader(scanner, digitizer, ProcessingCFG{}, env, CalibrationCFG{}, PanTiltCFG{},
                                   startPitchRoll);
    }
    bool Line(RawArchive& archive, int i)
    {
        std::vector<float> perPoint(scanner.PointsPerLine, 0.25f * i);
        std::vector<double> positions(digitizer.NumWaveforms, 2.5 * i);
        std::vector<uint32_t> stamps(digitizer.NumWaveforms, 77u * i);
        std::vector<int16_t> samples(size_t(digitizer.NumWaveforms) * digitizer.NumSamples);
        for (size_t k = 0; k < samples.size(); ++k)
            samples[k] = static_cast<int16_t>((k * 13 + i * 5) % 2048 - 1024);
        TimeTag time;
        time.SetDate(2022, 3, 4);
        time.SetTime(5, 6, 7, static_cast<uint16_t>(i), 0);
        return archive.WriteLine(time, perPoint, 0.01f * i, digitizer.NumSamples, digitizer.NumWaveforms, positions,
                                 stamps, samples);
    }
    bool End(RawArchive& archive)
    {
        RawTrailer trailer;
        trailer.StartTemperature = 20.0f;
        trailer.EndTemperature = 21.0f;
        const bool ok = archive.UpdatePitchRoll(finalPitchRoll) && archive.WriteTrailer(trailer);
        archive.SetScanFinished(true);
        return ok;
    }
};

// Until the pull in progress has received `records` line records; bounded.
bool WaitForRecordsPulled(const TopsideClient& client, uint64_t records)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client.RecordsPulled() < records) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The file link on loopback: our FileTransfer on one end, the topside client on the other.
class FileLink : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    RecordingSink sink;
    RawArchive archive{1 << 20};
    std::unique_ptr<platform::Socket> listener;
    std::unique_ptr<platform::Socket> peer;
    TopsideClient client;

    void SetUp() override
    {
        archive.SetLogger(&sink);
        listener = platform::Socket::Listen("127.0.0.1", 0, 1);
        ASSERT_TRUE(listener);
        std::thread connect([&] { client.ConnectFile("127.0.0.1", listener->LocalPort(), 5s); });
        peer = listener->Accept();
        connect.join();
        ASSERT_TRUE(peer);
        peer->SetReceiveTimeout(200);
    }

    // Runs one transfer on its own thread, as the Write Data Thread would.
    std::thread Serve(std::atomic<int>& outcome)
    {
        return std::thread([&] {
            FileTransfer transfer(archive, &sink);
            outcome = static_cast<int>(transfer.Run(*peer, [] { return true; }));
        });
    }
};

TEST_F(FileLink, StreamedRecordingRebuildsByteIdenticalToTheDiskFile)
{
    // Both headers are stamped at the same clock time; the transfer itself runs on real time.
    platform::ManualClock clock(platform::LocalTime{2022, 3, 5, 4, 5, 6, 7, 0});
    Producer producer(4, 3, 64, 5);
    {
        platform::ScopedTestClock scoped(clock);
        ASSERT_TRUE(producer.Begin(archive, false));
    }
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(producer.Line(archive, i));
    ASSERT_TRUE(producer.End(archive));
    const auto disk = ReadFileBytes(platform::MapPath(archive.LastDiskPath()));

    clock.SetLocal(platform::LocalTime{2022, 3, 5, 4, 5, 6, 7, 0});
    {
        platform::ScopedTestClock scoped(clock);
        ASSERT_TRUE(producer.Begin(archive, true));
    }
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    std::thread scan([&] {
        for (int i = 0; i < 5; ++i)
            producer.Line(archive, i);
        producer.End(archive);
    });
    TopsideClient::Recording recording;
    const auto result = client.PullRecording(recording, 30s);
    scan.join();
    server.join();
    ASSERT_EQ(result, TopsideClient::PullResult::Complete);
    EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::Complete));
    EXPECT_EQ(recording.records, 5u);
    // The one byte that differs is the one that chose the mode: the environment block's transfer
    // flag, which the header carries as the GUI sent it.
    constexpr size_t kTransferFlag = offsetof(RawFileHeader, Env) + offsetof(EnvCFG, TransferFlag);
    ASSERT_EQ(recording.raw.size(), disk.size());
    EXPECT_EQ(recording.raw[kTransferFlag], 1);
    EXPECT_EQ(disk[kTransferFlag], 0);
    auto streamed = recording.raw;
    streamed[kTransferFlag] = 0;
    EXPECT_TRUE(streamed == disk);
    EXPECT_TRUE(sink.Contains("Ethernet Data File Comm Send Complete"));
}

TEST_F(FileLink, ThreeRecordsOfAThousandBytes)
{
    Producer producer(1, 1, 481, 3);  // 22 + 4 + 12 + 962 = 1000 bytes a record
    ASSERT_TRUE(producer.Begin(archive, true));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(producer.Line(archive, i));
    ASSERT_TRUE(producer.End(archive));
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    TopsideClient::Recording recording;
    ASSERT_EQ(client.PullRecording(recording, 30s), TopsideClient::PullResult::Complete);
    server.join();
    EXPECT_EQ(recording.transferLength, 3552u);
    EXPECT_EQ(recording.elementSize, 1000u);
    EXPECT_EQ(recording.records, 3u);
    PitchRollBlock final;
    std::memcpy(&final, recording.raw.data() + 518, sizeof final);
    // Packed members are copied out: a reference to one may be misaligned.
    const double pitch = final.Pitch;
    const double expectedPitch = producer.finalPitchRoll.Pitch;
    EXPECT_EQ(pitch, expectedPitch);
}

TEST_F(FileLink, ScanStoppedWhileTheGuiWaitsEndsWithResetAndTheNextScanStreamsCleanly)
{
    Producer producer(2, 2, 32, 6);
    ASSERT_TRUE(producer.Begin(archive, true));
    ASSERT_TRUE(producer.Line(archive, 0));
    ASSERT_TRUE(producer.Line(archive, 1));
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    std::thread stopper([&] {
        // The GUI has the two records and asks for the third, which never comes: the scan is
        // stopped while it waits. A stop before the two arrived would answer an earlier request.
        WaitForRecordsPulled(client, 2);
        std::this_thread::sleep_for(300ms);
        archive.CancelTransfer();
    });
    TopsideClient::Recording recording;
    EXPECT_EQ(client.PullRecording(recording, 30s), TopsideClient::PullResult::Reset);
    stopper.join();
    server.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::Cancelled));
    EXPECT_EQ(recording.records, 2u);
    EXPECT_TRUE(sink.Contains("Ethernet Data File XFer Cancelled"));

    Producer next(2, 2, 32, 3);
    ASSERT_TRUE(next.Begin(archive, true));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(next.Line(archive, i));
    ASSERT_TRUE(next.End(archive));
    server = Serve(outcome);
    ASSERT_EQ(client.PullRecording(recording, 30s), TopsideClient::PullResult::Complete);
    server.join();
    EXPECT_EQ(recording.records, 3u);
}

TEST_F(FileLink, RequestSplitAcrossSegmentsIsStillOneRequest)
{
    Producer producer(1, 1, 8, 1);
    ASSERT_TRUE(producer.Begin(archive, true));
    ASSERT_TRUE(producer.Line(archive, 0));
    ASSERT_TRUE(producer.End(archive));
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    platform::Socket& socket = *client.FileSocket();
    std::vector<uint8_t> opening(17 + 11 + 7 + 542);
    size_t have = 0;
    while (have < opening.size()) {
        const long n = socket.ReceiveSome(std::span<uint8_t>(opening).subspan(have));
        ASSERT_NE(n, 0);
        if (n > 0)
            have += size_t(n);
    }
    const uint8_t r[1] = {'R'}, d[2] = {'D', ':'};
    ASSERT_TRUE(socket.SendAll(r));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(socket.SendAll(d));
    server.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::Complete));
}

TEST_F(FileLink, WrongRequestEndsTheTransferAsALinkFailure)
{
    Producer producer(1, 1, 8, 2);
    ASSERT_TRUE(producer.Begin(archive, true));
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    std::vector<uint8_t> opening(17 + 11 + 7 + 542);
    size_t have = 0;
    while (have < opening.size()) {
        const long n = client.FileSocket()->ReceiveSome(std::span<uint8_t>(opening).subspan(have));
        ASSERT_NE(n, 0);
        if (n > 0)
            have += size_t(n);
    }
    const uint8_t wrong[3] = {'X', 'Y', 'Z'};
    ASSERT_TRUE(client.FileSocket()->SendAll(wrong));
    server.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::LinkFailed));
}

// Nothing more is queued at the sensor: no request beyond the recording's records was sent.
void ExpectNoRequestPending(platform::Socket& peer)
{
    std::array<uint8_t, 3> extra{};
    uint16_t error = 0;
    EXPECT_EQ(peer.ReceiveSome(extra, &error), -1);
    EXPECT_EQ(error, platform::kSocketTimedOut);
}

// The line angle each Producer line carries (0.01 * i), read from record `index` of a recording.
float LineAngle(const TopsideClient::Recording& recording, uint64_t index)
{
    constexpr size_t kAngle = 4 + sizeof(TimeTag);  // after the marker words and the time tag
    float angle = 0.0f;
    std::memcpy(&angle, recording.raw.data() + sizeof(RawFileHeader) + index * recording.elementSize + kAngle,
                sizeof angle);
    return angle;
}

TEST_F(FileLink, PipelinedPullsRebuildTheSameRecordingForEveryWindow)
{
    // Every header is stamped at the same clock time; the transfers run on real time.
    const platform::LocalTime stamp{2022, 3, 5, 4, 5, 6, 7, 0};
    platform::ManualClock clock(stamp);
    Producer producer(4, 3, 64, 7);
    {
        platform::ScopedTestClock scoped(clock);
        ASSERT_TRUE(producer.Begin(archive, false));
    }
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(producer.Line(archive, i));
    ASSERT_TRUE(producer.End(archive));
    auto disk = ReadFileBytes(platform::MapPath(archive.LastDiskPath()));
    constexpr size_t kTransferFlag = offsetof(RawFileHeader, Env) + offsetof(EnvCFG, TransferFlag);
    ASSERT_GT(disk.size(), kTransferFlag);
    disk[kTransferFlag] = 1;  // the one byte that chose stream mode

    // 1: lockstep; 2 and 4: requests in flight; 64: more than the recording holds (the client
    // must stop at its 7 records).
    for (uint32_t window : {1u, 2u, 4u, 64u}) {
        SCOPED_TRACE(window);
        clock.SetLocal(stamp);
        {
            platform::ScopedTestClock scoped(clock);
            ASSERT_TRUE(producer.Begin(archive, true));
        }
        std::atomic<int> outcome{-1};
        std::thread server = Serve(outcome);
        std::thread scan([&] {
            for (int i = 0; i < 7; ++i)
                producer.Line(archive, i);
            producer.End(archive);
        });
        TopsideClient::Recording recording;
        const auto result = client.PullRecording(recording, 30s, window);
        scan.join();
        server.join();
        ASSERT_EQ(result, TopsideClient::PullResult::Complete);
        EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::Complete));
        EXPECT_EQ(recording.records, 7u);
        EXPECT_TRUE(recording.raw == disk);
        EXPECT_EQ(client.RequestsAhead(), 0u);
        ExpectNoRequestPending(*peer);
    }
}

TEST_F(FileLink, CancelWithRequestsInFlightEndsCleanlyAndTheLeftoverRequestsServeTheNextRecordings)
{
    Producer producer(2, 2, 32, 6);
    ASSERT_TRUE(producer.Begin(archive, true));
    ASSERT_TRUE(producer.Line(archive, 0));
    ASSERT_TRUE(producer.Line(archive, 1));
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    std::thread stopper([&] {
        // Two records arrived, the third is asked for and never comes; the client already has
        // the fourth to sixth in flight too.
        WaitForRecordsPulled(client, 2);
        std::this_thread::sleep_for(300ms);
        archive.CancelTransfer();
    });
    TopsideClient::Recording recording;
    EXPECT_EQ(client.PullRecording(recording, 30s, 4), TopsideClient::PullResult::Reset);
    stopper.join();
    server.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::Cancelled));
    EXPECT_EQ(recording.records, 2u);
    EXPECT_TRUE(sink.Contains("Ethernet Data File XFer Cancelled"));
    // "RESET" answered the third request; the fourth to sixth wait at the sensor.
    EXPECT_EQ(client.RequestsAhead(), 3u);

    // A shorter recording next: two of the three leftover requests fetch it, one stays over.
    // Then a longer one: the last leftover and two new requests. Every record arrives once, in
    // order, and nothing is asked beyond the records.
    for (uint16_t lines : {uint16_t{2}, uint16_t{3}}) {
        SCOPED_TRACE(lines);
        Producer next(2, 2, 32, lines);
        ASSERT_TRUE(next.Begin(archive, true));
        for (int i = 0; i < lines; ++i)
            ASSERT_TRUE(next.Line(archive, i));
        ASSERT_TRUE(next.End(archive));
        server = Serve(outcome);
        ASSERT_EQ(client.PullRecording(recording, 30s, 4), TopsideClient::PullResult::Complete);
        server.join();
        EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::Complete));
        ASSERT_EQ(recording.records, lines);
        for (int i = 0; i < lines; ++i)
            EXPECT_EQ(LineAngle(recording, static_cast<uint64_t>(i)), 0.01f * i);
        EXPECT_EQ(client.RequestsAhead(), lines == 2 ? 1u : 0u);
    }
    ExpectNoRequestPending(*peer);
}

}  // namespace
