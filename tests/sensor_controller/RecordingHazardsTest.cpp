// Streamed recordings under unlucky timing: a scan that ends late, a scan cancelled after its
// last line, a GUI that reads slowly while the next scan starts, a writer waiting for a slot;
// and the shared devices: mode-3 reads within one digitizer read, one driver lock, the manual
// mode and the automatic scans refusing each other.
#include "devices/SimDigitizer.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "processing/RawFormat.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/links/FileTransfer.h"
#include "sensor_controller/scan/AutoMode.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/ManualModeControl.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TopsideClient.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool WaitForHazard(Pred pred, std::chrono::milliseconds timeout = 60s)
{
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One streamed recording made by hand: n per-point values, W waveforms of S samples, every
// sample of line i holding `fill + i`.
struct Lines {
    ScannerCFG scanner{};
    DigitizerCFG digitizer{};
    EnvCFG env{};

    Lines(uint16_t n, uint16_t w, uint16_t s, uint16_t lines)
    {
        scanner.PointsPerLine = n;
        scanner.Lines = lines;
        scanner.RecordMultiplier = 1;
        digitizer.NumWaveforms = w;
        digitizer.NumSamples = s;
        env.TransferFlag = 1;
    }
    bool Begin(RawArchive& archive)
    {
        archive.SetScanFinished(false);
        return archive.OpenScan(digitizer, scanner, env) &&
               archive.WriteHeader(scanner, digitizer, ProcessingCFG{}, env, CalibrationCFG{}, PanTiltCFG{},
                                   PitchRollBlock{});
    }
    bool Line(RawArchive& archive, int i, int16_t fill)
    {
        std::vector<float> perPoint(scanner.PointsPerLine, 0.5f);
        std::vector<double> positions(digitizer.NumWaveforms, 0.0);
        std::vector<uint32_t> stamps(digitizer.NumWaveforms, 1u);
        std::vector<int16_t> samples(std::size_t(digitizer.NumWaveforms) * digitizer.NumSamples,
                                     static_cast<int16_t>(fill + i));
        TimeTag time;
        time.SetDate(2022, 3, 4);
        return archive.WriteLine(time, perPoint, 0.0f, digitizer.NumSamples, digitizer.NumWaveforms, positions,
                                 stamps, samples);
    }
    static bool End(RawArchive& archive, float temperature)
    {
        RawTrailer trailer;
        trailer.StartTemperature = temperature;
        trailer.EndTemperature = temperature;
        const bool ok = archive.UpdatePitchRoll(PitchRollBlock{}) && archive.WriteTrailer(trailer);
        archive.SetScanFinished(true);
        return ok;
    }
};

// The file link on loopback: our FileTransfer on one end (as the Write Data Thread runs it),
// the topside client on the other.
class StreamedRecordings : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    RecordingSink sink;
    std::unique_ptr<RawArchive> archive;
    std::unique_ptr<platform::Socket> listener;
    std::unique_ptr<platform::Socket> peer;
    TopsideClient client;

    void Connect(uint64_t bufferBytes = 1 << 20)
    {
        archive = std::make_unique<RawArchive>(bufferBytes);
        archive->SetLogger(&sink);
        listener = platform::Socket::Listen("127.0.0.1", 0, 1);
        ASSERT_TRUE(listener);
        std::thread connect([&] { client.ConnectFile("127.0.0.1", listener->LocalPort(), 5s); });
        peer = listener->Accept();
        connect.join();
        ASSERT_TRUE(peer);
        peer->SetReceiveTimeout(200);
    }

    std::thread Serve(std::atomic<int>& outcome)
    {
        return std::thread([&] {
            FileTransfer transfer(*archive, &sink);
            outcome = static_cast<int>(transfer.Run(*peer, [] { return true; }));
        });
    }
};

// The recording ends with its own trailer even when its scan finishes long after the last line
// went out (the attitude average takes up to 4 s): never with the previous recording's.
TEST_F(StreamedRecordings, TrailerIsTheRecordingsOwnWhenItsScanEndsLate)
{
    Connect();
    Lines lines(4, 2, 16, 2);
    // A first recording, whole, with trailer temperature 11.
    ASSERT_TRUE(lines.Begin(*archive));
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    ASSERT_TRUE(lines.Line(*archive, 0, 100) && lines.Line(*archive, 1, 100));
    ASSERT_TRUE(Lines::End(*archive, 11.0f));
    TopsideClient::Recording first;
    ASSERT_EQ(client.PullRecording(first, 30s), TopsideClient::PullResult::Complete);
    server.join();

    // The second one: its scan hands over trailer 22 well after the last line was pulled.
    ASSERT_TRUE(lines.Begin(*archive));
    server = Serve(outcome);
    std::thread scan([&] {
        lines.Line(*archive, 0, 200);
        lines.Line(*archive, 1, 200);
        WaitForHazard([&] { return client.RecordsPulled() >= 2; });
        // Longer than the 20 looks of 100 ms a transfer used to give the scan.
        std::this_thread::sleep_for(2500ms);
        Lines::End(*archive, 22.0f);
    });
    TopsideClient::Recording second;
    const auto result = client.PullRecording(second, 30s);
    scan.join();
    server.join();
    ASSERT_EQ(result, TopsideClient::PullResult::Complete);
    RawTrailer trailer;
    std::memcpy(&trailer, second.raw.data() + second.raw.size() - sizeof trailer, sizeof trailer);
    EXPECT_FLOAT_EQ(trailer.StartTemperature, 22.0f);
    EXPECT_FLOAT_EQ(trailer.EndTemperature, 22.0f);
}

// A recording whose scan is cancelled after its last line (before its trailer) is not closed
// with a trailer at all: the GUI gets "RESET".
TEST_F(StreamedRecordings, RecordingCancelledAfterItsLastLineEndsWithReset)
{
    Connect();
    Lines lines(4, 2, 16, 2);
    ASSERT_TRUE(lines.Begin(*archive));
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    ASSERT_TRUE(lines.Line(*archive, 0, 1) && lines.Line(*archive, 1, 1));
    std::thread pull([&] {
        TopsideClient::Recording recording;
        client.PullRecording(recording, 3s);
    });
    ASSERT_TRUE(WaitForHazard([&] { return client.RecordsPulled() >= 2; }));
    archive->CancelTransfer();
    server.join();
    pull.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::Cancelled));
    EXPECT_TRUE(sink.Contains("Ethernet Data File XFer Cancelled"));
    EXPECT_FALSE(sink.Contains("Ethernet Data File Comm Send Complete"));
}

// A GUI that reads the file link slowly while the next scan starts: the slot still being sent is
// not handed to the new recording, so the element the GUI receives is the old one, whole.
TEST_F(StreamedRecordings, SlotStillBeingSentIsNotHandedToTheNextRecording)
{
    // One record far larger than the socket buffers, so its send is still running.
    Lines lines(4, 300, 40'000, 1);
    const uint64_t element = 22 + 4 * 4 + 12 * 300 + 2ull * 300 * 40'000;
    Connect(2 * element);
    ASSERT_TRUE(lines.Begin(*archive));
    std::atomic<int> outcome{-1};
    std::thread server = Serve(outcome);
    ASSERT_TRUE(lines.Line(*archive, 0, 0x11));

    // Ask for the element and let the first bytes arrive, then stop reading.
    platform::Socket& file = *client.FileSocket();
    std::vector<uint8_t> opening(17 + 11 + 7 + sizeof(RawFileHeader));
    ASSERT_TRUE(file.ReceiveExact(opening));
    const uint8_t request[] = {'R', 'D', ':'};
    ASSERT_TRUE(file.SendAll(request));
    pollfd readable{file.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 30'000), 1);

    // The next scan starts while that send runs.
    std::atomic<bool> nextStarted{false};
    std::thread next([&] {
        Lines again(4, 300, 40'000, 1);
        if (again.Begin(*archive) && again.Line(*archive, 0, 0x55))
            nextStarted = true;
    });
    // Give it every chance to fill its slot (it must not, while the send is running).
    WaitForHazard([&] { return nextStarted.load(); }, 2s);

    std::vector<uint8_t> received(element);
    uint16_t error = 0;
    file.SetReceiveTimeout(30'000);
    ASSERT_TRUE(file.ReceiveExact(received, &error)) << error;
    next.join();
    server.join();
    EXPECT_TRUE(nextStarted.load());
    const std::size_t samplesAt = element - 2ull * 300 * 40'000;
    std::size_t foreign = 0;
    for (std::size_t k = samplesAt; k + 1 < received.size(); k += 2) {
        int16_t value = 0;
        std::memcpy(&value, &received[k], 2);
        foreign += value != 0x11;
    }
    EXPECT_EQ(foreign, 0u) << "samples of the next recording were sent in the old element";
}

// A transfer starts only on a recording whose header is built: sizes, number and header of one
// recording are taken together.
TEST_F(StreamedRecordings, TransferNeverStartsOnAnotherRecordingsHeader)
{
    Connect();
    Lines small(4, 2, 16, 2);
    ASSERT_TRUE(small.Begin(*archive));
    RawArchive::StreamInfo first;
    ASSERT_TRUE(archive->TakeStream(first));
    // The next recording is set up; its header is not built yet.
    Lines large(8, 4, 32, 3);
    ASSERT_TRUE(archive->OpenScan(large.digitizer, large.scanner, large.env));
    RawArchive::StreamInfo between;
    EXPECT_FALSE(archive->TakeStream(between));
    std::atomic<int> outcome{-1};
    Serve(outcome).join();
    EXPECT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::NotReady));
    ASSERT_TRUE(archive->WriteHeader(large.scanner, large.digitizer, ProcessingCFG{}, large.env, CalibrationCFG{},
                                     PanTiltCFG{}, PitchRollBlock{}));
    RawArchive::StreamInfo second;
    ASSERT_TRUE(archive->TakeStream(second));
    EXPECT_NE(second.stream, first.stream);
    EXPECT_EQ(second.elementSize, 22u + 4 * 8 + 12 * 4 + 2 * 4 * 32);
    EXPECT_EQ(second.transferLength, sizeof(RawFileHeader) + 3ull * second.elementSize + sizeof(RawTrailer));
    RawFileHeader header;
    std::memcpy(&header, second.header.data(), sizeof header);
    EXPECT_EQ(header.Scanner.PointsPerLine, 8);
}

// The scan waiting for a free slot is woken by the reader's release, not by its next look: on a
// clock whose 100 ms take 100 s, only the wake-up can let it go on in time.
TEST(RawArchiveWriter, WaitingForAFreeSlotEndsWhenTheReaderFreesOne)
{
    ScopedKvdRoot root;
    RecordingSink sink;
    Lines lines(4, 2, 16, 4);
    const uint64_t element = 22 + 4 * 4 + 12 * 2 + 2 * 2 * 16;
    RawArchive archive(2 * element);  // a ring of two slots
    archive.SetLogger(&sink);
    ASSERT_TRUE(lines.Begin(archive));
    ASSERT_TRUE(lines.Line(archive, 0, 1));
    ASSERT_TRUE(lines.Line(archive, 1, 1));  // the ring is full

    platform::ScaledClock slow(0.001);
    platform::ScopedTestClock useSlow(slow);
    std::atomic<bool> written{false};
    std::thread scan([&] { written = lines.Line(archive, 2, 1); });
    const uint32_t stream = archive.StreamNumber();
    ASSERT_FALSE(archive.AcquireReadSlot(stream, 1).empty());
    archive.ReleaseReadSlot(stream);
    const bool woke = WaitForHazard([&] { return written.load(); }, 30s);
    if (!woke)
        archive.CancelTransfer();  // let the scan go so the test ends
    scan.join();
    EXPECT_TRUE(woke) << "the writer only noticed the free slot on its next look";
}

// Mode-3 frames are read in runs that fit one digitizer read, whatever the sample count.
TEST(FrameReads, EveryRunFitsOneDigitizerRead)
{
    for (const uint32_t samples : {1u, 600u, 4'166u, 4'167u, 5'000u, 20'000u, 50'000u, 65'535u}) {
        const uint32_t run = Electronics::MaxSegmentsPerRead(samples);
        ASSERT_GE(run, 1u) << samples;
        EXPECT_TRUE(Electronics::ReadFits(samples, run)) << samples;
        EXPECT_FALSE(Electronics::ReadFits(samples, run + 1)) << samples;
    }
    EXPECT_EQ(Electronics::MaxSegmentsPerRead(600), 12'000u);
    EXPECT_EQ(Electronics::MaxSegmentsPerRead(5'000), 10'000u);
}

// Every call of the driver passes here, counting how many run at once.
class OverlapProbe final : public devices::DigitizerDriver {
public:
    std::atomic<int> inFlight{0};
    std::atomic<int> mostAtOnce{0};
    devices::SimDigitizer card;

    struct Enter {
        OverlapProbe& p;
        explicit Enter(OverlapProbe& probe) : p(probe)
        {
            const int now = ++p.inFlight;
            int most = p.mostAtOnce.load();
            while (now > most && !p.mostAtOnce.compare_exchange_weak(most, now)) {
            }
            std::this_thread::yield();
        }
        ~Enter() { --p.inFlight; }
    };

    int32_t CountInstruments(int32_t* c) override { Enter e(*this); return card.CountInstruments(c); }
    int32_t InitWithOptions(std::string_view r, bool q, bool reset, std::string_view o, uint32_t* i) override
    {
        Enter e(*this);
        return card.InitWithOptions(r, q, reset, o, i);
    }
    int32_t CountChannels(uint32_t i, int32_t* c) override { Enter e(*this); return card.CountChannels(i, c); }
    int32_t ConfigureChannelCombination(uint32_t i, int32_t a, int32_t b) override
    {
        Enter e(*this);
        return card.ConfigureChannelCombination(i, a, b);
    }
    int32_t ConfigureControlIo(uint32_t i, int32_t a, int32_t b, int32_t c, double d) override
    {
        Enter e(*this);
        return card.ConfigureControlIo(i, a, b, c, d);
    }
    int32_t ConfigureHorizontal(uint32_t i, double a, double b) override
    {
        Enter e(*this);
        return card.ConfigureHorizontal(i, a, b);
    }
    int32_t ConfigureVertical(uint32_t i, int32_t ch, double fs, double off, int32_t c, int32_t bw) override
    {
        Enter e(*this);
        return card.ConfigureVertical(i, ch, fs, off, c, bw);
    }
    int32_t GetVertical(uint32_t i, int32_t ch, double* fs, double* off, int32_t* c, int32_t* bw) override
    {
        Enter e(*this);
        return card.GetVertical(i, ch, fs, off, c, bw);
    }
    int32_t ConfigureTriggerClass(uint32_t i, int32_t t, uint32_t s, uint32_t v, int32_t h, double a, double b) override
    {
        Enter e(*this);
        return card.ConfigureTriggerClass(i, t, s, v, h, a, b);
    }
    int32_t ConfigureTriggerSource(uint32_t i, int32_t ch, int32_t c, int32_t s, double a, double b) override
    {
        Enter e(*this);
        return card.ConfigureTriggerSource(i, ch, c, s, a, b);
    }
    int32_t GetTriggerSource(uint32_t i, int32_t ch, int32_t* c, int32_t* s, double* a, double* b) override
    {
        Enter e(*this);
        return card.GetTriggerSource(i, ch, c, s, a, b);
    }
    int32_t ConfigureMemory(uint32_t i, int32_t s, int32_t n) override
    {
        Enter e(*this);
        return card.ConfigureMemory(i, s, n);
    }
    int32_t GetMemory(uint32_t i, int32_t* s, int32_t* n) override { Enter e(*this); return card.GetMemory(i, s, n); }
    int32_t GetMemoryEx(uint32_t i, uint64_t* s, int32_t* n, int32_t* b, int32_t* f) override
    {
        Enter e(*this);
        return card.GetMemoryEx(i, s, n, b, f);
    }
    int32_t GetInstrumentInfo(uint32_t i, std::string_view n, int32_t* v) override
    {
        Enter e(*this);
        return card.GetInstrumentInfo(i, n, v);
    }
    int32_t GetAttributeLong(uint32_t i, int32_t ch, std::string_view n, int32_t* v) override
    {
        Enter e(*this);
        return card.GetAttributeLong(i, ch, n, v);
    }
    int32_t Calibrate(uint32_t i, int32_t t, int32_t m, int32_t f) override
    {
        Enter e(*this);
        return card.Calibrate(i, t, m, f);
    }
    int32_t Acquire(uint32_t i) override { Enter e(*this); return card.Acquire(i); }
    int32_t AcquireEx(uint32_t i, int32_t m, int32_t f, int32_t p, int32_t r) override
    {
        Enter e(*this);
        return card.AcquireEx(i, m, f, p, r);
    }
    int32_t StopAcquisition(uint32_t i) override { Enter e(*this); return card.StopAcquisition(i); }
    int32_t WaitForEndOfAcquisition(uint32_t i, int32_t t) override
    {
        Enter e(*this);
        return card.WaitForEndOfAcquisition(i, t);
    }
    int32_t ReportAcquiredSegments(uint32_t i, int32_t* s) override
    {
        Enter e(*this);
        return card.ReportAcquiredSegments(i, s);
    }
    int32_t ReadData(uint32_t i, int32_t ch, const devices::ReadParameters& p, std::span<int16_t> s,
                     devices::ReadResult* r, std::span<devices::SegmentDescriptor> d) override
    {
        Enter e(*this);
        return card.ReadData(i, ch, p, s, r, d);
    }
    std::string ErrorMessage(uint32_t i, int32_t s) override { Enter e(*this); return card.ErrorMessage(i, s); }
    int32_t Close(uint32_t i) override { Enter e(*this); return card.Close(i); }
};

// The Status Thread's temperature reads and the acquiring thread's calls never meet in the
// driver.
TEST(DigitizerDriverLock, TemperatureReadsAndAcquisitionsNeverOverlap)
{
    RecordingSink sink;
    OverlapProbe probe;
    Electronics electronics(probe);
    electronics.SetLogger(&sink);
    ASSERT_TRUE(electronics.Init(true));
    DigitizerCFG cfg{};
    cfg.NumSamples = 400;
    cfg.NumWaveforms = 20;
    cfg.Ch1FullScale = 1.0f;
    cfg.ExtFullScale = 5.0f;
    cfg.TriggerLevel = 500.0f;
    cfg.ExtTrigger = 1;
    electronics.SetCFG(cfg);
    ASSERT_TRUE(electronics.Configure());

    std::atomic<bool> stop{false};
    std::thread status([&] {
        while (!stop)
            electronics.ReadTemperature();
    });
    for (int i = 0; i < 200; ++i)
        electronics.AcquireAndRead();
    stop = true;
    status.join();
    EXPECT_EQ(probe.mostAtOnce.load(), 1);
}

// Continuous manual acquisition and an automatic scan drive the same digitizer buffers and
// mirrors: whichever comes second is refused, with a message.
TEST(SharedDevices, ManualAcquisitionAndAutomaticScanRefuseEachOther)
{
    RecordingSink sink;
    SensorData data;
    AutoMode autoMode;  // not started: a start stays pending, as a running scan would
    ManualModeControl manual;
    data.SetComponents(nullptr, nullptr, nullptr, nullptr, nullptr, &manual, &autoMode, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
    autoMode.SetHub(&data);
    autoMode.SetLogger(&sink);
    manual.SetDataObject(&data);
    manual.SetLogger(&sink);

    manual.SetContinuous(1);
    ASSERT_TRUE(manual.IsAcquiringContinuously());
    autoMode.SetScanning(1);
    EXPECT_FALSE(autoMode.IsScanActive());
    EXPECT_TRUE(sink.Contains("Scan refused: continuous manual acquisition is running, switch it off first"));

    manual.SetContinuous(0);
    autoMode.SetScanning(1);
    EXPECT_TRUE(autoMode.IsScanActive());
    manual.SetContinuous(1);
    EXPECT_FALSE(manual.IsAcquiringContinuously());
    EXPECT_TRUE(sink.Contains("Manual Mode: continuous acquisition refused while an automatic scan runs"));
}

}  // namespace
