// The folder job checks and records one recording's outputs while the controller processes the
// next: with a stand-in controller that finishes each recording only when the test lets it, the
// outputs are recorded in the order processed, each by its own recording; a recording whose
// outputs were not written is said and not counted while the next is processed; a stop meanwhile
// leaves each recording either recorded and counted or neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "processing_app/ProcessingMainThread.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/StatusThread.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace jobtest;

namespace {

// The stand-in controller (FakeController, which writes a recording's outputs as it takes it),
// busy with each recording until the test releases it.
class SteppedController final : public JobController {
public:
    bool StartEngines() override { return true; }
    bool ProcessFile(const fs::path& recording, const ProcessingSettings& settings, uint32_t flags,
                     const std::string& outputSuffix, uint8_t jobKind, bool aggregate) override
    {
        // Whether the recording handed over before this one had its outputs recorded by then.
        if (!last_.empty()) {
            OutputMakers makers;
            std::lock_guard lock(lock_);
            lastRecordedAtHandOver_.push_back(
                makers.Maker(fs::path(TextField(settings.TargetFolder)) / (last_.stem().string() + "_u.las")).has_value());
        }
        last_ = recording;
        if (!fake.ProcessFile(recording, settings, flags, outputSuffix, jobKind, aggregate))
            return false;
        handed.fetch_add(1);
        return true;
    }
    std::vector<bool> LastRecordedAtHandOver() const
    {
        std::lock_guard lock(lock_);
        return lastRecordedAtHandOver_;
    }
    bool IsBusy() const override { return handed.load() > released.load(); }
    JobFileResult LastResult() const override { return fake.LastResult(); }
    uint64_t LastValidPoints() const override { return fake.LastValidPoints(); }
    std::vector<EngineEstimate> EngineEstimates() const override { return {}; }
    std::vector<fs::path> AggregationFolders() const override { return {}; }
    void ClearAggregationFolders() override {}
    void Stop() override {}
    void OutputsRecorded(const fs::path& recording) override
    {
        std::lock_guard lock(lock_);
        recorded_.push_back(recording);
    }
    std::vector<fs::path> Recorded() const
    {
        std::lock_guard lock(lock_);
        return recorded_;
    }
    void ReleaseAll() { released = 1 << 20; }

    FakeController fake;
    std::atomic<int> handed{0};
    std::atomic<int> released{0};

private:
    mutable std::mutex lock_;
    std::vector<fs::path> recorded_;
    fs::path last_;  // the job thread's alone
    std::vector<bool> lastRecordedAtHandOver_;
};

// The stand-in of a controller that writes a recording's outputs while it takes the next one:
// each recording's pass ends (passEnded) and it is finished, its outputs written and its result
// known (finished), only when the test lets it; free for a hand-over while idle or while it
// writes the outputs of the recording handed over last.
class WritingController final : public JobController {
public:
    bool StartEngines() override { return true; }
    bool ProcessFile(const fs::path& recording, const ProcessingSettings& settings, uint32_t flags,
                     const std::string& outputSuffix, uint8_t jobKind, bool aggregate) override
    {
        {
            std::lock_guard lock(lock_);
            finishedAtHandOver_.push_back(finished.load());
        }
        if (!fake.ProcessFile(recording, settings, flags, outputSuffix, jobKind, aggregate))
            return false;
        std::lock_guard lock(lock_);
        numbers_[recording.string()] = ++handed;
        return true;
    }
    bool IsBusy() const override { return handed.load() > finished.load(); }
    bool IsFree() const override { return handed.load() <= passEnded.load(); }
    bool WaitUntilFree(uint32_t timeoutMs) override
    {
        return WaitUntil([&] { return IsFree(); }, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(2));
    }
    bool WaitUntilFinished(const fs::path& recording, uint32_t timeoutMs) override
    {
        return WaitUntil([&] { return Finished(recording).has_value(); }, std::chrono::milliseconds(timeoutMs),
                         std::chrono::milliseconds(2));
    }
    std::optional<FinishedRecording> Finished(const fs::path& recording) const override
    {
        std::lock_guard lock(lock_);
        const auto found = numbers_.find(recording.string());
        if (found == numbers_.end() || finished.load() < found->second)
            return std::nullopt;
        return FinishedRecording{JobFileResult{false, true, {}, {}}, FakeController::kPointsPerRecording};
    }
    JobFileResult LastResult() const override { return fake.LastResult(); }
    uint64_t LastValidPoints() const override { return fake.LastValidPoints(); }
    std::vector<EngineEstimate> EngineEstimates() const override { return {}; }
    std::vector<fs::path> AggregationFolders() const override { return {}; }
    void ClearAggregationFolders() override {}
    void Stop() override {}
    void OutputsRecorded(const fs::path& recording) override
    {
        std::lock_guard lock(lock_);
        recorded_.push_back(recording);
    }
    std::vector<fs::path> Recorded() const
    {
        std::lock_guard lock(lock_);
        return recorded_;
    }
    // How many recordings were finished as each was handed over.
    std::vector<int> FinishedAtHandOver() const
    {
        std::lock_guard lock(lock_);
        return finishedAtHandOver_;
    }
    void ReleaseAll() { passEnded = finished = 1 << 20; }

    FakeController fake;
    std::atomic<int> handed{0};
    std::atomic<int> passEnded{0};
    std::atomic<int> finished{0};

private:
    mutable std::mutex lock_;
    std::map<std::string, int> numbers_;
    std::vector<fs::path> recorded_;
    std::vector<int> finishedAtHandOver_;
};

template <class Controller>
struct RigOf {
    TempDir dir;
    fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    StatusThread log;
    LogReader reader{log};
    Controller* controller = nullptr;
    std::unique_ptr<ProcessingMainThread> job;

    explicit RigOf(const std::vector<std::string>& names)
    {
        fs::create_directories(in);
        fs::create_directories(out);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(WriteRecording(in / names[i], i + 1));
        auto c = std::make_unique<Controller>();
        controller = c.get();
        job = std::make_unique<ProcessingMainThread>(log, std::move(c), nullptr, nullptr, JobThreadTiming{50, 5, 5});
    }
    ~RigOf()
    {
        controller->ReleaseAll();
        job.reset();
    }
    void Start()
    {
        ProcessingSettings s{};
        CopyTextField(s.SourceFolder, in.string());
        CopyTextField(s.TargetFolder, out.string());
        s.WriteLas = s.WriteKlr = 1;
        s.WriteE57 = 0;
        job->HandOver(s, std::string(), ProcessingMainThread::kFolderJob);
    }
    bool WaitHanded(int n)
    {
        return WaitFor(reader, [&] { return controller->handed.load() >= n; });
    }
    bool WaitRecorded(std::size_t n)
    {
        return WaitFor(reader, [&] { return controller->Recorded().size() >= n; });
    }
    // The recording recorded as the maker of `recording`'s outputs (empty: none).
    fs::path Maker(const std::string& recording) const
    {
        OutputMakers makers;
        const std::optional<OutputMaker> maker = makers.Maker(out / (fs::path(recording).stem().string() + "_u.las"));
        return maker ? maker->recording : fs::path();
    }
    bool InProgress(const std::string& recording) const
    {
        for (const JobFileEntry& e : job->Entries())
            if (e.path == (in / recording).string())
                return e.inProgress;
        return false;
    }
};
using Rig = RigOf<SteppedController>;

}  // namespace

TEST(JobOverlap, OutputsAreRecordedInTheirOrderWhileTheNextRecordingIsProcessed)
{
    Rig rig({"a.raw", "b.raw", "c.raw"});
    rig.controller->fake.noOutputsFor = rig.in / "b.raw";
    rig.Start();

    ASSERT_TRUE(rig.WaitHanded(1));
    rig.controller->released = 1;  // a done: b is handed over, a's outputs checked and recorded meanwhile
    ASSERT_TRUE(rig.WaitHanded(2));
    ASSERT_TRUE(rig.WaitRecorded(1));
    EXPECT_EQ(rig.controller->LastRecordedAtHandOver(), std::vector<bool>{false})
        << "b was handed over only once a's outputs were recorded: the engines waited for the record";
    EXPECT_TRUE(rig.controller->IsBusy()) << "b still being processed";
    EXPECT_EQ(rig.Maker("a.raw"), fs::absolute(rig.in / "a.raw"));
    EXPECT_FALSE(rig.InProgress("a.raw")) << "finished once recorded";
    EXPECT_TRUE(rig.InProgress("b.raw"));
    EXPECT_EQ(rig.job->Summary().processed, 1);

    // b ends without its outputs: said, and not counted, while c is processed.
    rig.controller->released = 2;
    ASSERT_TRUE(rig.WaitHanded(3));
    ASSERT_TRUE(rig.WaitRecorded(2));
    EXPECT_TRUE(rig.controller->IsBusy()) << "c still being processed";
    EXPECT_TRUE(WaitFor(rig.reader, [&] {
        return rig.reader.Has("Warning: " + (rig.in / "b.raw").string() +
                              " was not processed (its outputs were not written: b_u.las is missing)");
    }));
    EXPECT_EQ(rig.job->Summary().processed, 1);
    EXPECT_EQ(rig.Maker("b.raw"), fs::path()) << "recorded without its outputs";

    // Everything let go: b is tried again after c, and given up after its attempts.
    rig.controller->released = 1 << 20;
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->IdleLooks() > 0 && rig.job->Summary().failures == 1; }));
    const std::vector<fs::path> order{rig.in / "a.raw", rig.in / "b.raw", rig.in / "c.raw", rig.in / "b.raw",
                                      rig.in / "b.raw"};
    EXPECT_EQ(rig.controller->Recorded(), order);
    EXPECT_EQ(rig.controller->fake.Attempts(), order);
    EXPECT_EQ(rig.Maker("c.raw"), fs::absolute(rig.in / "c.raw"));
    EXPECT_EQ(rig.job->Summary().processed, 2);
}

TEST(JobOverlap, AStopWhileTheNextRecordingIsProcessedLeavesEachRecordedAndCountedOrNeither)
{
    Rig rig({"a.raw", "b.raw"});
    rig.Start();
    ASSERT_TRUE(rig.WaitHanded(1));
    rig.controller->released = 1;
    ASSERT_TRUE(rig.WaitHanded(2));
    rig.job->StopJob();  // a is being checked and recorded, or is so already; b is being processed
    ASSERT_TRUE(rig.WaitRecorded(1));
    rig.controller->released = 2;
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return !rig.InProgress("a.raw") && !rig.InProgress("b.raw"); }));
    EXPECT_EQ(rig.Maker("a.raw"), fs::absolute(rig.in / "a.raw"));
    EXPECT_EQ(rig.job->Summary().processed, 1) << "a counted, b left to the next job";
    EXPECT_EQ(rig.Maker("b.raw"), fs::path()) << "b neither recorded nor counted";
    EXPECT_EQ(rig.controller->fake.Attempts().size(), 2u) << "nothing handed over after the stop";
}

// A controller that writes one recording's outputs while it takes the next gets the next at once:
// the last one's outputs are checked and recorded only once they are written, while the next is
// processed, and in their order.
TEST(JobOverlap, TheNextRecordingIsHandedOverWhileTheLastOnesOutputsAreWritten)
{
    RigOf<WritingController> rig({"a.raw", "b.raw"});
    rig.Start();
    ASSERT_TRUE(rig.WaitHanded(1));
    rig.controller->passEnded = 1;  // a's outputs are being written
    ASSERT_TRUE(rig.WaitHanded(2)) << "b goes to the engines while a's outputs are written";
    EXPECT_EQ(rig.controller->FinishedAtHandOver(), (std::vector<int>{0, 0}));
    EXPECT_TRUE(rig.InProgress("a.raw")) << "a is not finished before its outputs are written";
    EXPECT_EQ(rig.Maker("a.raw"), fs::path());
    EXPECT_EQ(rig.job->Summary().processed, 0);

    rig.controller->finished = 1;
    ASSERT_TRUE(rig.WaitRecorded(1));
    EXPECT_EQ(rig.Maker("a.raw"), fs::absolute(rig.in / "a.raw"));
    EXPECT_TRUE(WaitFor(rig.reader, [&] { return !rig.InProgress("a.raw"); }));
    EXPECT_TRUE(rig.InProgress("b.raw"));
    EXPECT_EQ(rig.job->Summary().processed, 1);

    rig.controller->passEnded = 2;
    rig.controller->finished = 2;
    ASSERT_TRUE(rig.WaitRecorded(2));
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return !rig.InProgress("b.raw") && rig.job->IdleLooks() > 0; }));
    EXPECT_EQ(rig.controller->Recorded(), (std::vector<fs::path>{rig.in / "a.raw", rig.in / "b.raw"}));
    EXPECT_EQ(rig.Maker("b.raw"), fs::absolute(rig.in / "b.raw"));
    EXPECT_EQ(rig.job->Summary().processed, 2);
}

// The next recording is taken from the list made while the last was processed, without a look at
// the folder in between; one removed since is not handed over (nor refused for being gone): the
// folder is looked at again first.
TEST(JobOverlap, ARecordingRemovedSinceTheListWasMadeIsNotHandedOver)
{
    RigOf<WritingController> rig({"a.raw", "b.raw", "c.raw"});
    rig.Start();
    ASSERT_TRUE(rig.WaitHanded(1));
    ASSERT_TRUE(fs::remove(rig.in / "b.raw"));
    rig.controller->passEnded = 1;
    ASSERT_TRUE(rig.WaitHanded(2));
    rig.controller->ReleaseAll();
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->IdleLooks() > 0 && rig.controller->Recorded().size() >= 2; }));
    EXPECT_EQ(rig.controller->fake.Attempts(), (std::vector<fs::path>{rig.in / "a.raw", rig.in / "c.raw"}));
    EXPECT_EQ(rig.controller->Recorded(), (std::vector<fs::path>{rig.in / "a.raw", rig.in / "c.raw"}));
    EXPECT_EQ(rig.job->Summary().processed, 2);
    EXPECT_EQ(rig.job->Summary().refused + rig.job->Summary().failures, 0);
}
