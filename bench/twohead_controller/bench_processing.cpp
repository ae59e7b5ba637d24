// What the head's processing and data link cost, side by side with their references in one run:
// - one processing engine's waveforms per second at S = 527 and 2366, next to the single-sensor
//   WaveformProcessor::ProcessPulseMulti on the same waveforms (same template, same kernels);
// - engines on 1 to all cores, one per thread (waveforms per second; efficiency = rate(n) /
//   (n x rate(1)));
// - laser data through LaserDataLink on loopback (N = 500, P = 1: 53 lines a packet, each
//   acknowledged), next to a plain socket sending the same packets and reading the same
//   acknowledgements, both from a range ring of 4 MB (lines still in the caches) and of 32 MB
//   (lines from memory); "dry" counts the times the link found no line to pack;
// - engines per core also give their CPU time per scan line of 500 waveforms;
// - both heads' processing (a manager with its 20 engines on a record pool each) with the whole
//   process held to 2 cores, S = 527, N = 500, P = 1: paced, raw lines arrive at twice the
//   simulated shot rate (SimHeadSettings, KVD_NX_SHOT_RATE as the heads take it) and the raw
//   pools' lowest free fraction must stay above 50 %; flat out, how many times the simulated
//   shot rate of both heads the two cores process.
#include "platform/Socket.h"
#include "processing/WaveformProcessor.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/FreePorts.h"
#include "tests/support/LaserDataReader.h"
#include "tests/twohead_controller/processing/EngineWaveforms.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserDataLink.h"
#include "twohead_controller/ProcessingEngine.h"
#include "twohead_controller/ProcessingManager.h"
#include "twohead_controller/RecordPool.h"
#include "twohead_controller/SimulatedTwoHead.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sched.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr size_t kWaveforms = 64;

// T0 and one to three returns at spread positions, with the noise of the tests.
std::vector<std::vector<int16_t>> Waveforms(uint32_t samples)
{
    std::vector<std::vector<int16_t>> set;
    const double span = double(samples) - enginetest::kT0Raw - 20.0;
    for (size_t n = 0; n < kWaveforms; ++n) {
        std::vector<enginetest::Echo> echoes = {{enginetest::kT0Raw, 3000}};
        const size_t returns = 1 + n % 3;
        for (size_t k = 0; k < returns; ++k)
            echoes.push_back({enginetest::kT0Raw + 20.0 + span * double((n * 37 + k * 101) % 97) / 97.0,
                              500.0 + double((n * 53 + k * 17) % 40) * 100.0});
        set.push_back(enginetest::Waveform(samples, echoes));
    }
    return set;
}

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_EngineWaveform(benchmark::State& state)
{
    const auto samples = static_cast<uint32_t>(state.range(0));
    const auto waveforms = Waveforms(samples);
    ProcessingEngine engine(0, nullptr, nullptr, nullptr);
    if (!engine.Allocate(enginetest::Pulse()) || !engine.Configure(enginetest::Settings(samples, 5))) {
        state.SkipWithError("engine not configured");
        return;
    }
    std::vector<ReturnSlot> slots(5);
    size_t i = 0;
    for (auto _ : state) {
        engine.ProcessWaveform(waveforms[i], slots);
        benchmark::DoNotOptimize(slots.data());
        i = (i + 1) % kWaveforms;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProcessPulseMulti(benchmark::State& state)
{
    const auto samples = static_cast<uint32_t>(state.range(0));
    const auto waveforms = Waveforms(samples);
    WaveformProcessor processor;
    const auto pulse = enginetest::Pulse();
    char path[] = "/tmp/bench_ni_pulseXXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        std::FILE* f = fdopen(fd, "wb");
        std::fwrite(pulse.data(), sizeof(double), pulse.size(), f);
        std::fclose(f);
        processor.LoadMFPulse(path);
        std::remove(path);
    }
    DigitizerCFG digitizer{};
    digitizer.NumSamples = static_cast<uint16_t>(samples);
    ProcessingCFG processing{};
    processing.RefractiveIndex = 1.34;
    processing.InterpolationFactor = 4;
    processing.ProcessingStart = 0.0;
    processing.ProcessingEnd = 1000.0;
    CalibrationCFG calibration{};
    calibration.FF = 1.0f;
    processor.SetCFG(digitizer, processing, calibration);
    std::array<PeakRecord, kMaxReturns> records{};
    uint8_t found = 0;
    size_t i = 0;
    for (auto _ : state) {
        processor.ProcessPulseMulti(waveforms[i], records, found);
        benchmark::DoNotOptimize(records.data());
        i = (i + 1) % kWaveforms;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(dsp::KernelName(processor.CorrelationKernelInUse()));
}

// One engine per thread, all on the same waveforms.
void BM_EnginesPerCore(benchmark::State& state)
{
    const auto waveforms = Waveforms(527);
    ProcessingEngine engine(0, nullptr, nullptr, nullptr);
    if (!engine.Allocate(enginetest::Pulse()) || !engine.Configure(enginetest::Settings(527, 5))) {
        state.SkipWithError("engine not configured");
        return;
    }
    std::vector<ReturnSlot> slots(5);
    size_t i = static_cast<size_t>(state.thread_index());
    const double cpuBefore = ThreadCpuSeconds();
    for (auto _ : state) {
        engine.ProcessWaveform(waveforms[i], slots);
        benchmark::DoNotOptimize(slots.data());
        i = (i + 1) % kWaveforms;
    }
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    state.SetItemsProcessed(state.iterations());
    // The work itself, whatever else the machine runs: the CPU time of one scan line of
    // N = 500 waveforms, summed over the threads and divided by all their waveforms. Flat over
    // the thread counts, the engines share nothing; the wall-clock efficiency then only tells
    // how many cores were free.
    state.counters["cpu_us/line"] = benchmark::Counter(cpu * 1e6 * 500.0, benchmark::Counter::kAvgIterations);
}

constexpr uint32_t kLos = 500;
constexpr uint32_t kPoints = 1;

GuiConfig LinkConfig()
{
    GuiConfig c;
    c.Set<uint32_t>(GuiConfig::kSamples, 100);
    c.Set<uint32_t>(GuiConfig::kLinesOfSight, kLos);
    c.Set<uint32_t>(GuiConfig::kPoints, kPoints);
    return c;
}

// range(0): the range ring in megabytes. 4: the lines were just written by an engine and are
// still in the caches; 32: the ring is cycled through whole and every line comes from memory.
size_t RingBytes(const benchmark::State& state)
{
    return static_cast<size_t>(state.range(0)) * 1'000'000;
}

void BM_LaserDataLink(benchmark::State& state)
{
    const uint16_t port = FreeLoopbackPorts(1);
    HeadStatus status;
    // The plain copy reads a ring of the same size.
    RecordPool pool(nullptr, records::PoolBudget{1'000'000, RingBytes(state)});
    const records::PoolLayout layout{kLos, 100, kPoints};
    if (port == 0 || !pool.Build(layout)) {
        state.SkipWithError("no port or pool");
        return;
    }
    pool.Rebuild(layout);
    LaserDataLink link(nullptr, port, LinkSettings{});
    link.Attach(&pool, &status);
    link.Start();
    link.Data().RequestAccept();
    std::unique_ptr<platform::Socket> gui;
    WaitUntil([&] { return (gui = platform::Socket::ConnectWithin("127.0.0.1", port, 1000)) != nullptr; }, 20s, 50ms);
    if (!gui || !WaitUntil([&] { return link.IsConnected(); }, 20s)) {
        state.SkipWithError("the link did not accept");
        return;
    }
    link.Prepare(LinkConfig(), DefaultHeadParameters());
    link.SetSending(true);

    // The processing's side: every free range record becomes processed again (its contents
    // stay: the plain copy below reads the same ring). The GUI's thread does it after each
    // acknowledgement, a packet's worth of lines at a time, while the link sends the next
    // packet: the ring then never runs dry however late a thread of its own would be woken on a
    // busy machine, and the refill is charged to the GUI's side of the measured loop.
    uint64_t dry = 0;
    const uint32_t ring = pool.Counters().rangeCount;
    auto refill = [&] {
        uint32_t refilled = 0;
        while (records::RangeRecord r = pool.TakeFreeRange()) {
            pool.SetRangeState(r.Index(), records::kRangeProcessed);
            ++refilled;
        }
        if (refilled == ring)
            ++dry;
    };
    refill();
    dry = 0;  // the first fill found the ring free, as it should
    uint64_t bytes = 0;
    uint64_t lines = 0;
    LaserDataPacket packet;
    for (auto _ : state) {
        if (!ReadLaserData(*gui, 20s, packet) || !SendLaserDataAck(*gui)) {
            state.SkipWithError("no packet");
            break;
        }
        refill();
        bytes += packet.TotalSize();
        lines += packet.header.lines;
    }
    // The scan's stop as the head makes it: the link sends what is left, each packet answered,
    // then closes the link itself; the GUI reads until the link is closed. Neither end goes away
    // while the other is in the middle of a packet or an acknowledgement.
    std::thread stopper([&] {
        link.StopSending();
        link.Data().RequestDisconnect();
    });
    while (ReadLaserData(*gui, 20s, packet) && SendLaserDataAck(*gui)) {
    }
    stopper.join();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
    // Times the link found no line at all to pack (the whole ring free): each may have cost it
    // a 5 ms rest, so a run with many measures the stand-in for the engines, not the link.
    state.counters["dry"] = double(dry);
    gui.reset();
}

// The same bytes without the link: 53 lines a packet copied from a ring of range records of
// the same size into a send buffer, sent whole, each packet answered by 10 bytes.
void BM_PlainSocketCopy(benchmark::State& state)
{
    const uint16_t port = FreeLoopbackPorts(1);
    auto listener = platform::Socket::Listen("127.0.0.1", port, 1);
    RecordPool pool(nullptr, records::PoolBudget{1'000'000, RingBytes(state)});
    const records::PoolLayout layout{kLos, 100, kPoints};
    if (!listener || !pool.Build(layout)) {
        state.SkipWithError("no listening socket or pool");
        return;
    }
    pool.Rebuild(layout);
    const uint32_t ring = pool.Counters().rangeCount;
    const uint32_t lineSize = ScanLineLayout::PackedSize(kLos, kPoints);
    const uint32_t packetBytes = LaserDataLink::kHeaderBytes + 53 * lineSize;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        auto peer = listener->Accept();
        if (!peer)
            return;
        std::vector<uint8_t> packet(packetBytes, 0x5A);
        std::array<uint8_t, 10> ack{};
        uint32_t next = 0;
        while (!stop.load()) {
            for (uint32_t line = 0; line < 53; ++line) {
                const records::RangeRecord r = pool.Range(static_cast<uint16_t>(next));
                std::memcpy(packet.data() + LaserDataLink::kHeaderBytes + size_t{line} * lineSize,
                            r.Bytes() + records::kRangeHeaderSize, lineSize);
                next = (next + 1) % ring;
            }
            if (!peer->SendAll(packet) || !peer->ReceiveExact(ack))
                return;
        }
    });
    auto gui = platform::Socket::ConnectWithin("127.0.0.1", port, 5000);
    if (!gui) {
        stop = true;
        listener->Shutdown();
        sender.join();
        state.SkipWithError("no connection");
        return;
    }
    std::vector<uint8_t> packet(packetBytes);
    std::array<uint8_t, 10> ack{};
    uint64_t bytes = 0;
    for (auto _ : state) {
        if (!gui->ReceiveExact(packet) || !gui->SendAll(ack)) {
            state.SkipWithError("copy failed");
            break;
        }
        bytes += packet.size();
    }
    stop = true;
    gui.reset();
    sender.join();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---------------------------------------------------------------------------------------------
// Both heads' processing on two cores

constexpr uint32_t kTwoHeadSamples = 527;
constexpr uint32_t kTwoHeadLos = 500;
constexpr size_t kTwoHeadRawRecords = 24;

HeadParameters TwoHeadCalibration()
{
    HeadParameters p = DefaultHeadParameters();
    p.ffAir = 1.0f;
    for (int row = 0; row < 6; ++row)
        enginetest::SetWaterGain(p, row, 0.0f, 1.0f);
    p.mfStartProc = 300;
    p.mfT0Position = 200;
    p.t0MinHeightCnts = 150;
    return p;
}

GuiConfig TwoHeadScan()
{
    GuiConfig c;
    c.bytes[GuiConfig::kGain] = 5;
    c.Set<uint32_t>(GuiConfig::kSamples, kTwoHeadSamples);
    c.Set<uint32_t>(GuiConfig::kLinesOfSight, kTwoHeadLos);
    c.Set<uint32_t>(GuiConfig::kPoints, 1);
    c.Set<float>(GuiConfig::kMinRange, 1.5f);
    c.Set<float>(GuiConfig::kMaxRange, 10.0f);
    c.SetMedium(GuiConfig::kMediumWater);
    return c;
}

// One head's processing: its pool, its manager with every engine, a feeder that acquires raw
// lines (paced, or as fast as records come free) and a sender that frees the processed lines.
struct HeadProcessing {
    HeadStatus status;
    RecordPool pool{nullptr, records::PoolBudget{kTwoHeadRawRecords * records::RawRecordSize(kTwoHeadLos, kTwoHeadSamples),
                                                 64 * records::RangeRecordSize(kTwoHeadLos, 1)}};
    std::unique_ptr<ProcessingManager> manager;
    std::vector<std::vector<int16_t>> waveforms;
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> late{0};        // a paced line found no free raw record
    std::atomic<uint32_t> minFree{100};   // lowest raw free fraction seen, percent

    bool Start(const std::filesystem::path& pulse)
    {
        status.Write<float>(nxstatus::kRefractiveIndex, 1.34f);
        const records::PoolLayout layout{kTwoHeadLos, kTwoHeadSamples, 1};
        if (!pool.Build(layout))
            return false;
        pool.Rebuild(layout);
        for (size_t n = 0; n < 16; ++n)
            waveforms.push_back(enginetest::Waveform(
                kTwoHeadSamples, {{enginetest::kT0Raw, 3000}, {enginetest::kT0Raw + 60.0 + 7.0 * double(n), 2000}}));
        manager = std::make_unique<ProcessingManager>(nullptr, pool, status, TwoHeadCalibration());
        if (!manager->Start(pulse) || !manager->Configure(TwoHeadScan()))
            return false;
        manager->SetGo();
        return true;
    }
    bool AcquireOne()
    {
        records::RawRecord raw = pool.TakeFreeRaw();
        if (!raw)
            return false;
        raw.SetGain(5);
        for (uint32_t i = 0; i < kTwoHeadLos; ++i)
            std::memcpy(raw.Samples16().data() + size_t{i} * kTwoHeadSamples, waveforms[i % waveforms.size()].data(),
                        kTwoHeadSamples * sizeof(int16_t));
        pool.MarkAcquired(raw.Index());
        return true;
    }
    void NoteFree()
    {
        const records::PoolCounters c = pool.Counters();
        const auto percent = static_cast<uint32_t>(100.0 * c.rawFree / std::max<uint32_t>(c.rawCount, 1));
        uint32_t seen = minFree.load();
        while (percent < seen && !minFree.compare_exchange_weak(seen, percent)) {
        }
    }
    void SendProcessed()
    {
        const uint32_t count = pool.Counters().rangeCount;
        for (uint32_t r = 0; r < count; ++r) {
            if (pool.RangeState(static_cast<uint16_t>(r)) == records::kRangeProcessed &&
                pool.SetRangeState(static_cast<uint16_t>(r), records::kRangeFree))
                processed.fetch_add(1);
        }
    }
};

// The process held to two of the CPUs it may use, given back at the end.
class TwoCores {
public:
    TwoCores()
    {
        if (sched_getaffinity(0, sizeof before_, &before_) != 0)
            return;
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        held_ = taken == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~TwoCores()
    {
        if (held_)
            sched_setaffinity(0, sizeof before_, &before_);
    }
    bool Held() const { return held_; }

private:
    cpu_set_t before_{};
    bool held_ = false;
};

// range(0): 1 paced at twice the simulated shot rate, 0 flat out. Every thread made here
// (managers, engines, feeders, senders) inherits the two-core affinity.
void BM_TwoHeadsOnTwoCores(benchmark::State& state)
{
    const bool paced = state.range(0) == 1;
    SimHeadSettings sim;
    std::string error;
    if (!SimHeadSettings::FromEnvironment(sim, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    TwoCores cores;
    if (!cores.Held()) {
        state.SkipWithError("cannot hold the process to two cores");
        return;
    }
    TempDir dir;
    const auto pulse = dir.Path() / "ni_pulse.bin";
    {
        const auto values = enginetest::Pulse();
        std::ofstream out(pulse, std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(sizeof(double) * values.size()));
    }
    HeadProcessing heads[2];
    for (HeadProcessing& head : heads) {
        if (!head.Start(pulse)) {
            state.SkipWithError("processing did not start");
            return;
        }
    }
    const double linesPerSecond = 2.0 * sim.shotRate / kTwoHeadLos;  // each head, paced
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (HeadProcessing& head : heads) {
        threads.emplace_back([&, paced, linesPerSecond] {
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / linesPerSecond));
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                if (paced) {
                    std::this_thread::sleep_until(next);
                    next += period;
                    if (!head.AcquireOne())
                        head.late.fetch_add(1);
                    head.NoteFree();
                } else if (!head.AcquireOne()) {
                    std::this_thread::sleep_for(200us);
                }
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                head.SendProcessed();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Settle, then count from a clean start.
    std::this_thread::sleep_for(500ms);
    for (HeadProcessing& head : heads) {
        head.processed = 0;
        head.late = 0;
        head.minFree = 100;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        std::this_thread::sleep_for(1s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (std::thread& t : threads)
        t.join();
    const uint64_t lines = heads[0].processed.load() + heads[1].processed.load();
    for (HeadProcessing& head : heads)
        head.manager->StopAndWait();
    const double waveformsPerSecond = double(lines) * kTwoHeadLos / seconds;
    state.counters["shot_rate"] = sim.shotRate;
    state.counters["lines/s"] = double(lines) / seconds;
    state.counters["x_shot_rate"] = waveformsPerSecond / (2.0 * sim.shotRate);
    if (paced) {
        state.counters["min_free_%"] = std::min(heads[0].minFree.load(), heads[1].minFree.load());
        state.counters["late"] = double(heads[0].late.load() + heads[1].late.load());
    }
}

}  // namespace

BENCHMARK(BM_EngineWaveform)->Arg(527)->Arg(2366);
BENCHMARK(BM_ProcessPulseMulti)->Arg(527)->Arg(2366);
BENCHMARK(BM_EnginesPerCore)->DenseThreadRange(1, static_cast<int>(std::thread::hardware_concurrency()))->UseRealTime();
BENCHMARK(BM_LaserDataLink)->ArgName("ring_mb")->Arg(4)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainSocketCopy)->ArgName("ring_mb")->Arg(4)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TwoHeadsOnTwoCores)->ArgName("paced")->Arg(1)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kSecond);
