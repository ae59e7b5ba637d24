// ruve's single-return processor and its one-request workers: the workers give exactly what
// the processor gives when called directly (also driven several at once as the builder drives
// them), stay not done until their first request, leave found at 0 for a waveform without a
// return, answer requests in a row, refuse a request while one is unfinished, take the
// processing range from the settings record, wake from their blocked idle for every request,
// keep no core busy while idle and stop cleanly.
#include "ruve/ProcessScanThread.h"
#include "ruve/PlaybackFile.h"
#include "ruve/ScanProcessor.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

using namespace ruve;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWait = 60'000;  // ms: bounded waits on a loaded machine

// A small raster recording of the simulated tank and its pulse template, opened.
class WorkerFixture : public testing::Test {
protected:
    void SetUp() override
    {
        pulse_ = dir_.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse_));
        devices::SimWorld world;
        world.LoadTestTank();
        devices::SyntheticRecordingOptions o;
        o.points = 40;
        o.lines = 2;
        o.samples = 600;
        o.receiverGain = 2.0;
        o.fullScaleVolts = 2.0;
        devices::SyntheticRecording generator(world, o);
        const fs::path raw = dir_.Path() / "tank.raw";
        std::string error;
        ASSERT_TRUE(generator.Write(raw, &error)) << error;
        ASSERT_TRUE(file_.Open(raw)) << file_.Error();
        samples_.resize(40 * 600);
        offsets_.resize(40);
        values_.resize(40);
        float angle = 0.0f;
        ASSERT_TRUE(file_.ReadLine(1, samples_, offsets_, values_, angle));
        ASSERT_TRUE(file_.ReadTrailer(ta_, tb_));
        settings_.RangeStart = 0.5f;
        settings_.RangeEnd = 15.0f;
    }

    std::span<const int16_t> Waveform(uint32_t k) const
    {
        return std::span<const int16_t>(samples_).subspan(std::size_t{k} * 600, 600);
    }

    // `count` workers set up for the recording and started.
    void StartWorkers(std::vector<std::unique_ptr<ProcessScanThread>>& workers, int count)
    {
        for (int i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<ProcessScanThread>(nullptr, pulse_));
            ASSERT_TRUE(workers.back()->SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
            ASSERT_TRUE(workers.back()->Start());
        }
    }

    PulseResult Direct(uint32_t k)
    {
        ScanProcessor p(nullptr, pulse_);
        p.SetCFG(file_.Digitizer(), file_.Processing(), file_.Calibration());
        p.SetProcessingRange(settings_.RangeStart, settings_.RangeEnd);
        return p.ProcessPulseRangeAndPosition(Waveform(k), offsets_[k], ta_, tb_);
    }

    TempDir dir_;
    fs::path pulse_;
    ruve::PlaybackFile file_;
    std::vector<int16_t> samples_;
    std::vector<double> offsets_;
    std::vector<float> values_;
    float ta_ = 0.0f, tb_ = 0.0f;
    LaserScanCfg settings_;
};

struct Out {
    float range = -1.0f, position = -1.0f;
    uint16_t amplitude = 0xFFFF;
    uint8_t saturated = 0xFF, found = 0xFF;
};

}  // namespace

TEST_F(WorkerFixture, ProcessorFindsTheScenesReturns)
{
    int found = 0;
    for (uint32_t k = 0; k < 40; ++k) {
        const PulseResult r = Direct(k);
        if (!r.found) continue;
        ++found;
        EXPECT_TRUE(std::isfinite(r.range));
        EXPECT_GT(r.amplitude, 0);
    }
    EXPECT_GT(found, 20);
}

TEST_F(WorkerFixture, MissingPulseFileConstructsAndFindsNothing)
{
    ScanProcessor p(nullptr, dir_.Path() / "absent.bin");
    EXPECT_FALSE(p.TemplateLoaded());
    p.SetCFG(file_.Digitizer(), file_.Processing(), file_.Calibration());
    for (uint32_t k = 0; k < 40; k += 7) {
        const PulseResult r = p.ProcessPulseRangeAndPosition(Waveform(k), offsets_[k], ta_, tb_);
        EXPECT_EQ(r.found, 0);
        EXPECT_EQ(r.range, 0.0f);
    }
}

TEST_F(WorkerFixture, NotDoneBeforeTheFirstRequest)
{
    ProcessScanThread worker(nullptr, pulse_);
    EXPECT_FALSE(worker.IsDone());
    ASSERT_TRUE(worker.Start());
    EXPECT_FALSE(worker.Start());
    EXPECT_FALSE(worker.IsDone());
    EXPECT_FALSE(worker.WaitDone(20));
    EXPECT_EQ(worker.Processed(), 0u);
    EXPECT_EQ(worker.GetSNR(), 0.0);
}

TEST_F(WorkerFixture, SettingsRecordGivesTheProcessingRange)
{
    ProcessScanThread worker(nullptr, pulse_);
    settings_.RangeStart = 1.75f;
    settings_.RangeEnd = 9.5f;
    ASSERT_TRUE(worker.SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
    EXPECT_EQ(worker.Processor().ProcessingStart(), 1.75);
    EXPECT_EQ(worker.Processor().ProcessingEnd(), 9.5);
    EXPECT_EQ(+worker.Config().RangeEnd, 9.5f);
}

TEST_F(WorkerFixture, RequestsInARowAreAnsweredAsTheProcessorAnswers)
{
    ProcessScanThread worker(nullptr, pulse_);
    ASSERT_TRUE(worker.SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
    ASSERT_TRUE(worker.Start());
    for (uint32_t k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        Out o;
        ASSERT_TRUE(worker.Submit(Waveform(k), &o.range, &o.position, offsets_[k], ta_, tb_, &o.amplitude,
                                  &o.saturated, &o.found));
        ASSERT_TRUE(worker.WaitDone(kWait));
        const PulseResult want = Direct(k);
        EXPECT_EQ(o.found, want.found);
        EXPECT_EQ(o.range, want.range);
        EXPECT_EQ(o.position, want.position);
        EXPECT_EQ(o.amplitude, want.amplitude);
        EXPECT_EQ(o.saturated, want.saturated);
        if (want.found) {
            EXPECT_GT(worker.GetSNR(), 0.0);
        }
    }
    EXPECT_EQ(worker.Processed(), 40u);
}

// Workers driven as the builder drives them: every waveform taken once, as soon as its worker
// finished it, with the results and the signal-to-noise ratio the processor gives when called
// directly; a worker that refuses (not running) leaves its share to the others, and with no
// worker running nothing is taken.
TEST_F(WorkerFixture, DrivenWorkersAnswerEveryWaveformOnce)
{
    struct Case {
        const char* name;
        uint32_t workers;
        uint32_t running;  // the first `running` are started
        uint32_t count;
    };
    const Case cases[] = {
        {"four workers, a line", 4, 4, 40},  {"four workers, fewer waveforms", 4, 4, 3},
        {"one worker", 1, 1, 40},            {"one of four not running", 4, 3, 40},
        {"none running", 2, 0, 10},          {"no waveforms", 4, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ProcessScanThread>> owned;
        std::vector<ProcessScanThread*> workers;
        for (uint32_t t = 0; t < c.workers; ++t) {
            owned.push_back(std::make_unique<ProcessScanThread>(nullptr, pulse_));
            ASSERT_TRUE(owned.back()->SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
            if (t < c.running) {
                ASSERT_TRUE(owned.back()->Start());
            }
            workers.push_back(owned.back().get());
        }
        ScanProcessor direct(nullptr, pulse_);
        direct.SetCFG(file_.Digitizer(), file_.Processing(), file_.Calibration());
        direct.SetProcessingRange(settings_.RangeStart, settings_.RangeEnd);
        std::vector<Out> out(c.workers);
        std::vector<uint32_t> takenCount(c.count, 0);
        const auto give = [&](uint32_t k, std::size_t t) {
            out[t] = Out{};
            return workers[t]->Submit(Waveform(k), &out[t].range, &out[t].position, offsets_[k], ta_, tb_,
                                      &out[t].amplitude, &out[t].saturated, &out[t].found);
        };
        const auto take = [&](uint32_t k, std::size_t t) {
            ASSERT_LT(k, c.count);
            ++takenCount[k];
            const PulseResult want = direct.ProcessPulseRangeAndPosition(Waveform(k), offsets_[k], ta_, tb_);
            EXPECT_EQ(out[t].found, want.found) << k;
            EXPECT_EQ(out[t].range, want.range) << k;
            EXPECT_EQ(out[t].position, want.position) << k;
            EXPECT_EQ(out[t].amplitude, want.amplitude) << k;
            EXPECT_EQ(out[t].saturated, want.saturated) << k;
            if (want.found) {
                EXPECT_EQ(workers[t]->GetSNR(), direct.ComputeSNR()) << k;
            }
        };
        const uint32_t taken = ProcessOnWorkers(workers, c.count, give, take);
        EXPECT_EQ(taken, c.running == 0 ? 0u : c.count);
        for (uint32_t k = 0; k < c.count; ++k)
            EXPECT_EQ(takenCount[k], c.running == 0 ? 0u : 1u) << k;
        uint64_t processed = 0;
        for (const auto& w : owned)
            processed += w->Processed();
        EXPECT_EQ(processed, taken);
    }
}

TEST_F(WorkerFixture, WaveformWithoutAReturnLeavesFoundZero)
{
    ProcessScanThread worker(nullptr, pulse_);
    ASSERT_TRUE(worker.SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
    ASSERT_TRUE(worker.Start());
    const std::vector<int16_t> flat(600, 3);
    Out o;
    ASSERT_TRUE(worker.Submit(flat, &o.range, &o.position, 0.0, ta_, tb_, &o.amplitude, &o.saturated, &o.found));
    ASSERT_TRUE(worker.WaitDone(kWait));
    EXPECT_EQ(o.found, 0);
    EXPECT_EQ(o.range, 0.0f);
}

TEST_F(WorkerFixture, ARequestIsNeverReplacedUnseen)
{
    ProcessScanThread worker(nullptr, pulse_);
    ASSERT_TRUE(worker.SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
    // Not running: refused, not queued for a thread that does not exist.
    Out o1, o2;
    EXPECT_FALSE(worker.Submit(Waveform(3), &o1.range, nullptr, offsets_[3], ta_, tb_, nullptr, nullptr, &o1.found));
    ASSERT_TRUE(worker.Start());
    uint32_t refused = 0;
    for (uint32_t k = 0; k < 40; k += 2) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(worker.Submit(Waveform(k), &o1.range, nullptr, offsets_[k], ta_, tb_, nullptr, nullptr, &o1.found));
        // Straight behind it, while it is most likely unfinished: either refused, with the first
        // still answered as its own, or taken after the first was done.
        const bool second = worker.Submit(Waveform(k + 1), &o2.range, nullptr, offsets_[k + 1], ta_, tb_, nullptr,
                                          nullptr, &o2.found);
        if (!second) {
            ++refused;
            ASSERT_TRUE(worker.WaitDone(kWait));
            ASSERT_TRUE(worker.Submit(Waveform(k + 1), &o2.range, nullptr, offsets_[k + 1], ta_, tb_, nullptr,
                                      nullptr, &o2.found));
        }
        ASSERT_TRUE(worker.WaitDone(kWait));
        EXPECT_EQ(o1.range, Direct(k).range);
        EXPECT_EQ(o2.range, Direct(k + 1).range);
        // SetConfig waits its turn too: refused only while a waveform is in hand.
        EXPECT_TRUE(worker.SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
    }
    EXPECT_EQ(worker.Processed(), 40u);
    RecordProperty("refused", static_cast<int>(refused));
}

TEST_F(WorkerFixture, StoppedWorkersTakeNoMoreRequests)
{
    std::vector<std::unique_ptr<ProcessScanThread>> workers;
    ASSERT_NO_FATAL_FAILURE(StartWorkers(workers, 4));
    Out out[4];
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(workers[i]->Submit(Waveform(i), &out[i].range, nullptr, offsets_[i], ta_, tb_, nullptr, nullptr,
                                       &out[i].found));
    for (uint32_t i = 0; i < 4; ++i) {
        workers[i]->Stop();  // finishes the waveform in hand, then joins
        EXPECT_TRUE(workers[i]->IsDone());
        EXPECT_EQ(out[i].range, Direct(i).range);
        EXPECT_FALSE(workers[i]->Submit(Waveform(i), &out[i].range, nullptr, 0.0, ta_, tb_, nullptr, nullptr,
                                        &out[i].found));
        EXPECT_FALSE(workers[i]->Start());
    }
}

// Workers left idle long enough to stop spinning and block, and callers that outwait their own
// spin, still hand every request over and get every answer (the blocking side of the hand-over).
TEST_F(WorkerFixture, IdleWorkersWakeForEveryRequest)
{
    std::vector<std::unique_ptr<ProcessScanThread>> workers;
    ASSERT_NO_FATAL_FAILURE(StartWorkers(workers, 4));
    for (uint32_t round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Far longer than a worker spins before it blocks; the outcome does not depend on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Out out[4];
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t k = round * 4 + i;
            ASSERT_TRUE(workers[i]->Submit(Waveform(k), &out[i].range, &out[i].position, offsets_[k], ta_, tb_,
                                           &out[i].amplitude, &out[i].saturated, &out[i].found));
        }
        for (uint32_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(workers[i]->WaitDone(kWait));
            const PulseResult want = Direct(round * 4 + i);
            EXPECT_EQ(out[i].found, want.found);
            EXPECT_EQ(out[i].range, want.range);
            EXPECT_EQ(out[i].position, want.position);
        }
    }
    for (const auto& w : workers)
        EXPECT_EQ(w->Processed(), 8u);
}

namespace {

// The processor time the whole process has used so far.
std::chrono::nanoseconds ProcessCpuTime()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

// Workers spin only a bounded while for the next request: idle ones block, so four of them left
// idle use next to no processor time (spinning ones would use about a core each).
TEST_F(WorkerFixture, IdleWorkersKeepNoCoreBusy)
{
    std::vector<std::unique_ptr<ProcessScanThread>> workers;
    ASSERT_NO_FATAL_FAILURE(StartWorkers(workers, 4));
    // One request each first, so that each has been through a whole hand-over before idling.
    Out out[4];
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(workers[i]->Submit(Waveform(i), &out[i].range, nullptr, offsets_[i], ta_, tb_, nullptr, nullptr,
                                       &out[i].found));
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(workers[i]->WaitDone(kWait));
    // Well past the spin; then a window in which only the idle workers could use the processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = ProcessCpuTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto used = ProcessCpuTime() - before;
    EXPECT_LT(used, std::chrono::milliseconds(60)) << "idle workers used "
                                                   << std::chrono::duration<double, std::milli>(used).count()
                                                   << " ms of processor time in 400 ms";
    // And they still answer.
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(workers[i]->Submit(Waveform(i + 4), &out[i].range, nullptr, offsets_[i + 4], ta_, tb_, nullptr,
                                       nullptr, &out[i].found));
        ASSERT_TRUE(workers[i]->WaitDone(kWait));
        EXPECT_EQ(out[i].range, Direct(i + 4).range);
    }
}

// A caller that never asks whether a request is done still gets its results: the next request
// it hands over, or the stop, puts them in its variables first.
TEST_F(WorkerFixture, ResultsReachTheirVariablesWithoutALookAtDone)
{
    ProcessScanThread worker(nullptr, pulse_);
    ASSERT_TRUE(worker.SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
    ASSERT_TRUE(worker.Start());
    Out o1, o2, o3;
    ASSERT_TRUE(worker.Submit(Waveform(5), &o1.range, &o1.position, offsets_[5], ta_, tb_, &o1.amplitude,
                              &o1.saturated, &o1.found));
    // Refused while the first is unfinished; taken once it is finished (bounded).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (!worker.Submit(Waveform(6), &o2.range, &o2.position, offsets_[6], ta_, tb_, &o2.amplitude, &o2.saturated,
                          &o2.found))
        ASSERT_LT(std::chrono::steady_clock::now(), until);
    const PulseResult first = Direct(5);
    EXPECT_EQ(o1.found, first.found);
    EXPECT_EQ(o1.range, first.range);
    EXPECT_EQ(o1.position, first.position);
    EXPECT_EQ(o1.amplitude, first.amplitude);
    EXPECT_EQ(o1.saturated, first.saturated);
    ASSERT_TRUE(worker.WaitDone(kWait));
    EXPECT_EQ(o2.range, Direct(6).range);
    EXPECT_EQ(o2.found, Direct(6).found);
    ASSERT_TRUE(worker.Submit(Waveform(7), &o3.range, nullptr, offsets_[7], ta_, tb_, nullptr, nullptr, &o3.found));
    worker.Stop();  // finishes the waveform in hand and hands its results over
    EXPECT_EQ(o3.range, Direct(7).range);
    EXPECT_EQ(o3.found, Direct(7).found);
    EXPECT_EQ(worker.Processed(), 3u);
}

// A worker let go (destroyed) without a look at its last request writes nothing into that
// request's variables: the caller may have let them go first.
TEST_F(WorkerFixture, AWorkerLetGoHandsNothingOver)
{
    Out o;
    {
        ProcessScanThread worker(nullptr, pulse_);
        ASSERT_TRUE(worker.SetConfig(settings_, file_.Digitizer(), file_.Processing(), file_.Calibration()));
        ASSERT_TRUE(worker.Start());
        ASSERT_TRUE(worker.Submit(Waveform(5), &o.range, &o.position, offsets_[5], ta_, tb_, &o.amplitude,
                                  &o.saturated, &o.found));
    }
    EXPECT_EQ(o.range, -1.0f);
    EXPECT_EQ(o.position, -1.0f);
    EXPECT_EQ(o.amplitude, 0xFFFF);
    EXPECT_EQ(o.saturated, 0xFF);
    EXPECT_EQ(o.found, 0xFF);
}
