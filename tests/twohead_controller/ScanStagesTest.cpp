// The stages after the acquisition at a scan's stop, driven in the laser head's order (processing,
// then the data link, then the pool's reset), with the GUI's end of the data link on loopback.
// Wherever a line is when the stop comes, it reaches the GUI; a line the stop cannot finish is
// counted as dropped, so the lines sent and the lines dropped always make up the lines acquired.
#include "twohead_controller/ScanStages.h"

#include "platform/Clock.h"
#include "protocol/NXStatusBlock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/FreePorts.h"
#include "tests/support/LaserDataReader.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/processing/EngineWaveforms.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserDataLink.h"
#include "twohead_controller/LinkSettings.h"
#include "twohead_controller/RecordPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The platform clock's sleeps and timed waits pass 20 times fast. Its time does so until the stop;
// through the processing's stop it moves only on what the engines do (see Stop), so that the stop's
// limit (10 s without a waveform processed) is reached by a stuck processing alone, never by a
// loaded machine, while the lines' whole processing lasts well beyond 10 s: a stop that bounded
// its whole wait instead of the time without progress would give lines up here.
constexpr double kClockFactor = 20.0;
constexpr uint32_t kLinesOfSight = 500;
constexpr uint32_t kSamples = 2366;

HeadParameters Calibration()
{
    HeadParameters p = DefaultHeadParameters();
    for (int row = 0; row < 6; ++row)
        enginetest::SetWaterGain(p, row, 0.0f, 1.0f);
    p.mfStartProc = 300;
    p.mfT0Position = 200;
    p.t0MinHeightCnts = 150;
    return p;
}

GuiConfig ScanConfig()
{
    GuiConfig c;
    c.bytes[GuiConfig::kGain] = 5;
    c.Set<uint32_t>(GuiConfig::kSamples, kSamples);
    c.Set<uint32_t>(GuiConfig::kLinesOfSight, kLinesOfSight);
    c.Set<uint32_t>(GuiConfig::kPoints, 1);
    c.Set<float>(GuiConfig::kMinRange, 0.5f);
    c.Set<float>(GuiConfig::kMaxRange, 20.0f);
    c.SetMedium(GuiConfig::kMediumWater);
    return c;
}

// The platform clock at a rate the test sets (0: it moves only by Advance); its sleeps and timed
// waits keep kClockFactor. Its time runs on from where it is, never back.
class TestClock final : public platform::Clock {
public:
    platform::SteadyTime Now() override
    {
        std::lock_guard lock(lock_);
        return At(std::chrono::steady_clock::now());
    }
    platform::LocalTime LocalNow() override { return platform::SystemClock().LocalNow(); }
    void SleepMs(uint32_t milliseconds) override { std::this_thread::sleep_for(RealWaitFor(milliseconds)); }
    std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds) override
    {
        return std::chrono::nanoseconds(static_cast<int64_t>(milliseconds * 1e6 / kClockFactor));
    }
    void SetRate(double rate)
    {
        std::lock_guard lock(lock_);
        const auto real = std::chrono::steady_clock::now();
        base_ = At(real);
        realBase_ = real;
        rate_ = rate;
    }
    void Advance(std::chrono::milliseconds step)
    {
        std::lock_guard lock(lock_);
        base_ += step;
    }

private:
    platform::SteadyTime At(std::chrono::steady_clock::time_point real) const
    {
        return base_ + std::chrono::duration_cast<platform::SteadyTime::duration>((real - realBase_) * rate_);
    }

    std::mutex lock_;
    double rate_ = kClockFactor;
    std::chrono::steady_clock::time_point realBase_ = std::chrono::steady_clock::now();
    platform::SteadyTime base_ = realBase_;
};

// A head's pool, processing and data link without the acquisition: the test acquires the lines
// itself. With a GUI, a reader thread on its end counts the lines and acknowledges every packet.
class Stages {
public:
    Stages(int engines, uint32_t rawRecords, uint32_t rangeRecords, bool withGui)
        : pool_(&log_, records::PoolBudget{rawRecords * records::RawRecordSize(kLinesOfSight, kSamples),
                                          rangeRecords * records::RangeRecordSize(kLinesOfSight, 1)}),
          port_(FreeLoopbackPorts(1)),
          link_(&log_, port_, LinkSettings{}),
          processing_(&log_, status_, Calibration(), engines),
          sending_(link_, Calibration())
    {
        status_.Write(nxstatus::kRefractiveIndex, 1.34f);
        const records::PoolLayout layout{kLinesOfSight, kSamples, 1};
        EXPECT_TRUE(pool_.Build(layout));
        pool_.Rebuild(layout);
        const auto pulseFile = files_.Path() / "ni_pulse.bin";
        const auto pulse = enginetest::Pulse();
        std::ofstream(pulseFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(pulse.data()), sizeof(double) * pulse.size());
        started_ = processing_.Start(pool_, pulseFile);
        link_.Attach(&pool_, &status_);
        started_ = link_.Start() && started_;
        if (withGui)
            started_ = ConnectGui() && started_;
    }

    ~Stages()
    {
        ReleaseEngines();
        reading_ = false;
        if (gui_)
            gui_->Shutdown();
        if (reader_.joinable())
            reader_.join();
        link_.Stop();
    }

    bool Started() const { return started_; }

    // The laser head's prepare and go; without `sendingOn` the link packs nothing before the stop.
    bool Prepare()
    {
        pool_.Rebuild({kLinesOfSight, kSamples, 1});
        return processing_.PrepareScan(ScanConfig()) && sending_.PrepareScan(ScanConfig());
    }
    void Go(bool sendingOn)
    {
        processing_.Go();
        if (sendingOn)
            sending_.Go();
    }

    // Lines as the acquisition hands them on: samples, angles, time tag, then acquired.
    uint32_t Acquire(uint32_t lines)
    {
        const auto w = enginetest::Waveform(kSamples, {{enginetest::kT0Raw, 3000}, {enginetest::kT0Raw + 150, 2500}});
        uint32_t acquired = 0;
        for (; acquired < lines; ++acquired) {
            records::RawRecord raw = pool_.TakeFreeRaw();
            if (!raw)
                break;
            raw.SetGain(5);
            TimeTag tag;
            tag.SetNanoseconds(acquired);
            raw.SetTime(tag);
            for (uint32_t i = 0; i < kLinesOfSight; ++i) {
                raw.SetAngle(i, float(acquired));
                std::copy(w.begin(), w.end(), raw.Samples16().begin() + size_t{i} * kSamples);
            }
            if (!pool_.MarkAcquired(raw.Index()))
                break;
        }
        return acquired;
    }

    // The laser head's stop after the acquisition's. Through the processing's stop the clock
    // moves a second each time the engines are seen to have processed more waveforms, and freely
    // while they cannot take a line (every range record holds a processed line nobody sends):
    // only then can a second pass without a waveform processed. The data link's drain (15 s
    // without a line packed or acknowledged) then runs on the real clock: its progress waits on
    // the test's GUI, whose answer a loaded machine may delay by a second or more.
    void Stop()
    {
        clock_.SetRate(0.0);
        std::atomic<bool> stopped{false};
        std::thread pacer([&] {
            uint64_t seen = processing_.Manager()->WaveformsDone();
            while (!stopped.load()) {
                const uint64_t done = processing_.Manager()->WaveformsDone();
                const records::PoolCounters c = pool_.Counters();
                if (done != seen || c.rangeProcessed == c.rangeCount) {
                    seen = done;
                    clock_.Advance(std::chrono::seconds(1));
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        processing_.StopScan();
        stopped = true;
        pacer.join();
        clock_.SetRate(1.0);
        sending_.StopScan();
        pool_.Reset();
    }

    // Every engine reads the status block as it begins a line: while the block's lock is held
    // here, an engine that took a line waits at its start, so the lines stay where they are
    // (in the engines, or acquired behind them) until ReleaseEngines.
    void HoldEngines()
    {
        holder_ = std::thread([this] {
            status_.Update([this](HeadStatus::Block&) {
                std::unique_lock lock(holdLock_);
                holding_ = true;
                holdChanged_.notify_all();
                holdChanged_.wait(lock, [&] { return !holding_; });
            });
        });
        std::unique_lock lock(holdLock_);
        holdChanged_.wait(lock, [&] { return holding_; });
    }
    void ReleaseEngines()
    {
        {
            std::lock_guard lock(holdLock_);
            holding_ = false;
        }
        holdChanged_.notify_all();
        if (holder_.joinable())
            holder_.join();
    }

    RecordingSink& Log() { return log_; }
    RecordPool& Pool() { return pool_; }
    LaserDataLink& Link() { return link_; }
    uint64_t Received() const { return received_.load(); }

private:
    bool ConnectGui()
    {
        if (port_ == 0)
            return false;
        link_.Data().RequestAccept();
        WaitUntil([&] { return (gui_ = platform::Socket::ConnectWithin("127.0.0.1", port_, 1000)) != nullptr; }, 20s,
                  50ms);
        if (!gui_ || !WaitUntil([&] { return link_.IsConnected(); }, 20s))
            return false;
        reader_ = std::thread([this] {
            LaserDataPacket packet;
            while (reading_.load()) {
                if (!ReadLaserData(*gui_, 60s, packet))
                    return;
                received_ += packet.header.lines;
                SendLaserDataAck(*gui_);
            }
        });
        return true;
    }

    TestClock clock_;
    platform::ScopedTestClock scoped_{clock_};
    RecordingSink log_;
    HeadStatus status_;
    TempDir files_;
    RecordPool pool_;
    uint16_t port_;
    LaserDataLink link_;
    ProcessingStage processing_;
    DataLinkStage sending_;
    std::unique_ptr<platform::Socket> gui_;
    std::thread reader_;
    std::atomic<bool> reading_{true};
    std::atomic<uint64_t> received_{0};
    bool started_ = false;
    std::thread holder_;
    std::mutex holdLock_;
    std::condition_variable holdChanged_;
    bool holding_ = false;
};

}  // namespace

TEST(ScanStagesAtTheStop, EveryLineAcquiredIsSentWhereverItIs)
{
    struct Case {
        const char* where;
        int engines;
        uint32_t lines;
        bool sendingOn;
        uint32_t flushMs;  // the link's time limit for a partly filled packet (platform ms)
        // The engines held at the start of the lines they took until the stop (a state that a
        // loaded machine would otherwise run through between two looks).
        bool holdEngines;
        // The state the stop comes in.
        std::function<bool(const records::PoolCounters&, const LaserDataLink&)> ready;
    };
    const Case cases[] = {
        {"acquired, behind the busy engine", 1, 3, true, LaserDataLink::kFlushMs, true,
         [](const records::PoolCounters& c, const LaserDataLink&) { return c.rawProcessing == 1 && c.rawAcquired == 2; }},
        {"in the engines", 2, 2, true, LaserDataLink::kFlushMs, true,
         [](const records::PoolCounters& c, const LaserDataLink&) { return c.rawProcessing == 2; }},
        {"processed, not yet packed", 2, 3, false, LaserDataLink::kFlushMs, false,
         [](const records::PoolCounters& c, const LaserDataLink&) { return c.rangeProcessed == 3; }},
        {"packed, not yet sent", 2, 3, true, 3'600'000, false,
         [](const records::PoolCounters& c, const LaserDataLink& link) {
             return c.rawAcquired == 0 && c.rawProcessing == 0 && c.rangeProcessed == 0 && link.LinesSent() == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Stages stages(c.engines, 4, 4, true);
        ASSERT_TRUE(stages.Started());
        stages.Link().SetFlushLimitMs(c.flushMs);
        ASSERT_TRUE(stages.Prepare());
        ASSERT_EQ(stages.Acquire(c.lines), c.lines);
        if (c.holdEngines)
            stages.HoldEngines();
        stages.Go(c.sendingOn);
        ASSERT_TRUE(WaitUntil([&] { return c.ready(stages.Pool().Counters(), stages.Link()); }, 60s));
        // Let go as the stop comes: each engine is a whole line (of 500 waveforms) from done.
        stages.ReleaseEngines();
        stages.Stop();

        EXPECT_EQ(stages.Link().LinesSent(), c.lines);
        EXPECT_TRUE(WaitUntil([&] { return stages.Received() >= c.lines; }, 30s));
        EXPECT_EQ(stages.Received(), c.lines);
        EXPECT_EQ(stages.Pool().Counters().linesDropped, 0u);
        EXPECT_FALSE(stages.Log().Contains("dropped"));
    }
}

// No GUI takes the lines: the range ring fills, the processing stalls and the stop gives up what
// it cannot finish. Every line acquired is then counted as dropped, none is silently lost.
TEST(ScanStagesAtTheStop, LinesTheStopCannotFinishAreCountedAsDropped)
{
    Stages stages(2, 6, 2, false);
    ASSERT_TRUE(stages.Started());
    ASSERT_TRUE(stages.Prepare());
    ASSERT_EQ(stages.Acquire(5), 5u);
    stages.Go(true);
    ASSERT_TRUE(WaitUntil([&] {
        const records::PoolCounters c = stages.Pool().Counters();
        return c.rangeProcessed == 2 && c.rawProcessing == 0;
    }, 60s));
    stages.Stop();

    EXPECT_EQ(stages.Link().LinesSent(), 0u);
    EXPECT_EQ(stages.Pool().Counters().linesDropped, 5u);
    EXPECT_TRUE(stages.Log().Contains("ERROR Processing made no progress for 10 s at the stop, 3 scan lines dropped"));
}
