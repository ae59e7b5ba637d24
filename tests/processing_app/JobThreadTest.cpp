// The job thread with a stand-in controller: folder jobs (all outputs, new files at the next
// rescan, nothing queued again, half-written recordings left alone), status texts and time
// estimates, script jobs with re-filter passes, aggregation into single- and multi-scan E57
// files that an independent reader opens, removal of the temporary files, and pauses instead
// of busy loops when a script or pattern cannot be read.
#include "processing_app/ProcessingMainThread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "e57export/E57FileManager.h"
#include "platform/Clock.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/JobHost.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/NodeTools.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace jobtest;

namespace {

// In milliseconds. The first value is the idle time, the one the pause test further down stretches
// to 5000; at 50 a test can wait for several rescans and still end quickly.
constexpr JobThreadTiming kFastJobs{50, 5, 5};

// Keeps what the job tells its host. The job calls in from its own thread while the test thread
// looks, so both lists are touched only under lock_, and a test gets a count or a copy instead of
// a reference into them.
class RecordingHost final : public JobHost {
public:
    void ApplyPattern(const ProcessingSettings& record) override
    {
        std::lock_guard lock(lock_);
        patterns.push_back(record);
    }
    void ShowError(const std::string& text) override
    {
        std::lock_guard lock(lock_);
        errors.push_back(text);
    }
    std::size_t Patterns()
    {
        std::lock_guard lock(lock_);
        return patterns.size();
    }
    // Returned by value: the copy is made while the lock is held, so the caller can compare it
    // while the job adds more.
    std::vector<std::string> Errors()
    {
        std::lock_guard lock(lock_);
        return errors;
    }

    std::mutex lock_;
    std::vector<ProcessingSettings> patterns;
    std::vector<std::string> errors;
};

// A folder job with every output on, which comes to five files for a recording: _u.las, _s.las,
// _u.KLR, _s.KLR and .e57. FileSuffix stays empty; tests that want fewer outputs or a suffix
// change the returned record before handing it over.
ProcessingSettings FolderJob(const fs::path& in, const fs::path& out)
{
    ProcessingSettings s;
    CopyTextField(s.SourceFolder, in.string());
    CopyTextField(s.TargetFolder, out.string());
    s.WriteLas = 1;
    s.WriteKlr = 1;
    s.WriteE57 = 1;
    return s;
}

// A running job thread with everything it refers to. The job holds references or pointers to the
// log, the manager and the host, so those have to outlive it. Each test builds its own rig and
// thereby starts with empty call lists and an empty log.
struct JobRig {
    explicit JobRig(JobThreadTiming timing = kFastJobs) : manager("7.1", &log)
    {
        // The plain pointer is taken before the controller moves into the job, which owns it from
        // then on. It stays valid only as long as the job exists.
        auto controller = std::make_unique<FakeController>(&manager);
        fake = controller.get();
        job = std::make_unique<ProcessingMainThread>(log, std::move(controller), &manager, &host, timing);
    }
    // Ends the job before any other member goes away, whatever order the members are declared in
    // later.
    ~JobRig() { job.reset(); }

    // Counts the hand-overs the controller took; refused ones appear only in Attempts(). Paths are
    // compared as written, so a.RAW and a.raw are counted apart.
    std::size_t CallsFor(const fs::path& recording) const
    {
        std::size_t n = 0;
        for (const Call& c : fake->Calls())
            n += c.path == recording;
        return n;
    }
    // Waits for `rounds` more rebuilds of the file list.
    bool Rescans(uint64_t rounds)
    {
        // Counted from the present value: with 7 rebuilds done, Rescans(3) waits for the tenth.
        // Tests call this before checking that nothing more happened, because a recording queued
        // again by mistake needs a rebuild of the list to show up.
        const uint64_t target = job->Rescans() + rounds;
        return WaitFor(reader, [&] { return job->Rescans() >= target; });
    }

    // Declared before reader, manager and job, which are all built on it; members are constructed
    // in this order.
    StatusThread log;
    LogReader reader{log};
    E57FileManager manager;
    RecordingHost host;
    // Not owned: it points into the controller that job holds.
    FakeController* fake = nullptr;
    std::unique_ptr<ProcessingMainThread> job;
};

// The job follows the controller's state, not a clock: with polls of a minute it still takes
// the end of a recording at once, and a watcher waiting for the job's changes is woken by each
// (the recording finished, then the look that finds nothing left).
TEST(JobThread, FolderJobWakesWhenTheControllerGoesIdle)
{
    // The memory is ready before the job is handed over, so the first look at the folder does not
    // depend on a wait of a minute.
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(in);
    ASSERT_TRUE(WriteRecording(in / "a.raw"));
    // Every interval is a minute while the waits below give up after 30 seconds, so a job that
    // only noticed the change at its next poll would fail here.
    JobRig rig(JobThreadTiming{60000, 60000, 60000});
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->MemoryReady(); }));
    rig.fake->hold = true;
    rig.job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.fake->Calls().size() == 1; }));
    // The recording is still being processed, so the job has not yet had a look that found nothing
    // to do.
    EXPECT_EQ(rig.job->IdleLooks(), 0u);

    // Read before the controller is released. A change that comes between the release and the call
    // of WaitForChange is then already newer than this value and is not missed.
    const uint64_t seen = rig.job->Changes();
    rig.fake->hold = false;
    EXPECT_TRUE(rig.job->WaitForChange(seen, 30000));
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->IdleLooks() > 0; }, 30000));
    EXPECT_EQ(rig.job->QueuedCount(), 0);
    EXPECT_TRUE(rig.reader.Has(" No files found for processing (1 recording found: 1 done already)."));
    // Called with the current count, so only a further change could end it early; false means the
    // 10 ms ran out.
    EXPECT_FALSE(rig.job->WaitForChange(rig.job->Changes(), 10)) << "nothing changes while the job waits";
}

TEST(JobThread, FolderJobProcessesNewRecordingsOnceEach)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(in);
    for (const char* name : {"a.raw", "b.raw", "c.raw"})
        ASSERT_TRUE(WriteRecording(in / name));
    JobRig rig;
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->MemoryReady(); }));
    // The suffix is handed over on purpose although a folder job has no use for it: the calls
    // below have to arrive with an empty one.
    rig.job->HandOver(FolderJob(in, out), "_range2.5-30.0_peaks1", ProcessingMainThread::kFolderJob);

    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.fake->Calls().size() == 3; }));
    for (const Call& c : rig.fake->Calls()) {
        // 3 is what a first pass over a recording carries; the re-filter passes of a script carry
        // 128 instead.
        EXPECT_EQ(c.flags, 3u);
        EXPECT_EQ(c.suffix, "") << "only aggregating script lines pass the output suffix on";
        EXPECT_EQ(c.kind, 0);
    }
    for (const char* name : {"a", "b", "c"})
        for (const char* ending : {"_u.las", "_s.las", "_u.KLR", "_s.KLR", ".e57"})
            EXPECT_TRUE(fs::exists(out / (std::string(name) + ending))) << name << ending;

    // Outputs found (the KLR files despite their capitals): nothing is queued again.
    ASSERT_TRUE(rig.Rescans(2));
    // Still the three calls from before: after two more rebuilds a recording whose outputs were
    // overlooked would have been handed over a second time.
    EXPECT_EQ(rig.fake->Calls().size(), 3u);
    EXPECT_EQ(rig.job->QueuedCount(), 0);
    // The text contains the counts, so this has to be checked before the fourth recording arrives
    // and changes them.
    EXPECT_EQ(rig.reader.Count(" No files found for processing (3 recordings found: 3 done already)."), 1)
        << "said once while the folder stays as it is";

    // A fourth recording copied in while the job idles: processed at the next rescan.
    ASSERT_TRUE(WriteRecording(dir.Path() / "d.raw", 4));
    // Written elsewhere first and then copied in, the way a new recording reaches a watched
    // folder. A rebuild that meets the copy half done leaves it for a later one.
    fs::copy_file(dir.Path() / "d.raw", in / "d.raw");
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.CallsFor(in / "d.raw") == 1; }));

    // Starting the job again queues nothing.
    rig.job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(rig.Rescans(3));
    // Three recordings at first and d.raw later. The second hand-over adds none, because the job
    // goes by the outputs on disk and not by what it remembers of the job before.
    EXPECT_EQ(rig.fake->Calls().size(), 4u);
    EXPECT_EQ(rig.job->FoundCount(), 4);
    EXPECT_EQ(rig.job->QueuedCount(), 0);
}

// A recording the controller refuses, or one that ends without its outputs, sorts before the
// others: the recordings after it are processed first, it is taken again after them up to three
// times in all, then given up with its last error until the job is started again.
TEST(JobThread, ARecordingThatKeepsFailingDoesNotHoldUpTheOthersAndIsGivenUp)
{
    // The start of the final message only, so that one text serves both kinds of failure and the
    // count of it tells how often the recording was given up.
    const std::string givenUp = "a.raw was not processed after 3 attempts (last error: ";
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "no outputs written");
        TempDir dir;
        const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
        fs::create_directories(in);
        for (const char* name : {"a.raw", "b.raw", "c.raw"})
            ASSERT_TRUE(WriteRecording(in / name));
        // A new rig for each kind of failure; the counts of messages and attempts start at zero
        // again.
        JobRig rig;
        (refused ? rig.fake->refuseOnly : rig.fake->noOutputsFor) = in / "a.raw";
        ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->MemoryReady(); }));
        rig.job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);

        ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.reader.Count(givenUp) == 1; }));
        // The first pass takes a, b and c. Then only a is left without outputs, so its second and
        // third attempts follow directly: 3 + 1 + 1 = 5 hand-overs.
        const std::vector<fs::path> expected = {in / "a.raw", in / "b.raw", in / "c.raw", in / "a.raw", in / "a.raw"};
        EXPECT_EQ(rig.fake->Attempts(), expected);
        EXPECT_TRUE(rig.reader.Has(refused ? "(last error: the processing controller refused it)"
                                           : "(last error: its outputs were not written: a_u.las is missing)"));
        // The opening bracket matters: it matches the message of the first failure but not the
        // final one, which goes on with "after 3 attempts".
        EXPECT_EQ(rig.reader.Count("a.raw was not processed ("), 1) << "said at the first failure, not at each";
        ASSERT_TRUE(rig.Rescans(3));
        EXPECT_EQ(rig.fake->Attempts().size(), 5u) << "given up: not taken again in this job";
        EXPECT_EQ(rig.job->QueuedCount(), 0);

        // Starting the job again starts the count of attempts again, so a gets three more.
        rig.job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);
        ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.reader.Count(givenUp) == 2; }));
        EXPECT_EQ(rig.CallsFor(in / "b.raw"), 1u);
        // Five from the first job and three for a in the second. The outputs of b and c are there,
        // so neither is handed over again.
        EXPECT_EQ(rig.fake->Attempts().size(), 8u);
    }
}

// A recording that cannot be read for a while (refused twice, then readable again) is
// processed at its third attempt, after the recordings listed behind it, and counts as queued
// until then.
TEST(JobThread, ARecordingThatFailsTwiceIsProcessedInTheThirdPass)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(in);
    for (const char* name : {"a.raw", "b.raw", "c.raw"})
        ASSERT_TRUE(WriteRecording(in / name));
    JobRig rig;
    rig.fake->refuseOnly = in / "a.raw";
    // The first and second attempts are refused and the third is taken, the last one the job
    // allows. With 3 here the recording would be given up.
    rig.fake->refuseTimes = 2;
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->MemoryReady(); }));
    rig.job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);

    // Refused attempts are not among the calls, so a count of one means that the third attempt was
    // accepted.
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.CallsFor(in / "a.raw") == 1; }));
    const std::vector<fs::path> expected = {in / "a.raw", in / "b.raw", in / "c.raw", in / "a.raw", in / "a.raw"};
    EXPECT_EQ(rig.fake->Attempts(), expected);
    EXPECT_EQ(rig.fake->Calls().back().path, in / "a.raw");
    for (const char* ending : {"_u.las", "_s.KLR", ".e57"})
        EXPECT_TRUE(fs::exists(out / (std::string("a") + ending))) << ending;
    ASSERT_TRUE(rig.Rescans(3));
    EXPECT_EQ(rig.fake->Attempts().size(), 5u);
    EXPECT_EQ(rig.job->QueuedCount(), 0);
    // Two failures but one message: the second failure of the same recording is not announced
    // again.
    EXPECT_EQ(rig.reader.Count("a.raw was not processed (the processing controller refused it); it is taken again "
                               "after the other recordings, 3 times in all"),
              1);
    // This fragment belongs to the message for a recording given up; success at the last attempt
    // must not produce it.
    EXPECT_EQ(rig.reader.Count("attempts (last error"), 0);
}

// "a.RAW" and "a.raw" would write the same outputs: the first by name is processed, the second
// refused with one message, and neither blocks the recordings after them.
TEST(JobThread, TwoRecordingsWithOneOutputNameTakeOnlyTheFirst)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(in);
    // Needs a file system that tells upper from lower case, as otherwise the second name would
    // write over the first. Capitals sort before small letters, so a.RAW is the first by name.
    for (const char* name : {"a.RAW", "a.raw", "b.raw"})
        ASSERT_TRUE(WriteRecording(in / name));
    JobRig rig;
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->MemoryReady(); }));
    rig.job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);
    // b.raw sorts behind both, so once it is taken the job has already decided about the other
    // two.
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.CallsFor(in / "b.raw") == 1; }));
    ASSERT_TRUE(rig.Rescans(3));
    EXPECT_EQ(rig.CallsFor(in / "a.RAW"), 1u);
    EXPECT_EQ(rig.CallsFor(in / "a.raw"), 0u);
    // Both full paths are in the message, the refused one first. It stays at one although the
    // folder is listed again several times.
    EXPECT_EQ(rig.reader.Count((in / "a.raw").string() + " is not processed: its outputs would overwrite those of " +
                               (in / "a.RAW").string()),
              1);
    EXPECT_EQ(rig.job->QueuedCount(), 0);
}

TEST(JobThread, OnlyCompleteRecordingsAreTaken)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(in);
    const fs::path whole = dir.Path() / "e.raw";
    ASSERT_TRUE(WriteRecording(whole));
    // The bytes are kept in memory so that the same recording can be put into the folder in two
    // halves.
    std::ifstream src(whole, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(src), std::istreambuf_iterator<char>()};
    // Guards the test itself: the half written below should hold real content and not be next to
    // nothing.
    ASSERT_GT(bytes.size(), 1000u);
    {
        // The block closes the stream, which puts the half on disk before the job starts looking.
        std::ofstream half(in / "e.raw", std::ios::binary);
        half.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    // Three whole recordings that differ only in name: one with a further ending, one with the
    // name of the transfer file, and one whose ending is in capitals, which is the only one to be
    // taken.
    fs::copy_file(whole, in / "a.raw.bak");
    fs::copy_file(whole, in / "DEFAULT_XFER.raw");
    fs::copy_file(whole, in / "upper.RAW");

    JobRig rig;
    // Handed over without waiting for the memory first, so a job given this early has to be kept
    // until the engines are ready.
    rig.job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.CallsFor(in / "upper.RAW") == 1; }));
    ASSERT_TRUE(rig.Rescans(3));
    // Checked after upper.RAW went through and the folder was listed again, so the half file has
    // been seen and passed over, not merely missed so far.
    EXPECT_EQ(rig.CallsFor(in / "e.raw"), 0u) << "half written: not taken";
    EXPECT_EQ(rig.fake->Calls().size(), 1u) << "neither a.raw.bak nor the transfer file";

    {
        std::ofstream rest(in / "e.raw", std::ios::binary | std::ios::app);
        // The rest is the size less the first half, not half again: 1001 bytes are split into 500
        // and 501. With the last byte in place the recording counts as complete at the next look.
        rest.write(bytes.data() + bytes.size() / 2, static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
    }
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.CallsFor(in / "e.raw") == 1; }));
}

TEST(JobThread, StatusTextsAndTimeEstimates)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(in);
    for (const char* name : {"a.raw", "b.raw", "c.raw"})
        ASSERT_TRUE(WriteRecording(in / name));
    JobRig rig;
    std::string overall = "unchanged", file = "unchanged";
    // Without a job the answer is false and the caller's texts are left as they were.
    EXPECT_FALSE(rig.job->GetStatusTexts(overall, file));
    EXPECT_EQ(overall, "unchanged");

    // Keeps the first recording in progress, so the counts, texts and estimates below cannot move
    // while they are compared.
    rig.fake->hold = true;
    rig.job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.fake->Calls().size() == 1; }));
    ASSERT_TRUE(rig.job->IsJobActive());
    ASSERT_TRUE(rig.job->GetStatusTexts(overall, file));
    // The recording being processed still counts as queued, hence 3 and not 2.
    EXPECT_EQ(overall, "3 raw files found, 3 queued for processing");
    EXPECT_EQ(file, "Processing: " + (in / "a.raw").string() + " ...");

    double fraction = 0, fileMinutes = 0, all = 0;
    ASSERT_TRUE(rig.job->GetTimeEstimates(fraction, fileMinutes, all));
    EXPECT_EQ(fraction, 0.5) << "the slowest engine";
    EXPECT_EQ(fileMinutes, 0.5) << "the longest estimate";
    const double queuedBytes = static_cast<double>(fs::file_size(in / "b.raw") + fs::file_size(in / "c.raw"));
    // Half of the current file's half minute is left, 0.25, and the two waiting recordings add
    // 2e-6 minutes for each byte. With 100000 bytes each that would be 0.25 + 0.4 = 0.65 minutes.
    // The first recording's size must not enter the second term, as it is covered by the first.
    EXPECT_DOUBLE_EQ(all, 0.5 * 0.5 + queuedBytes * 2e-6);

    rig.fake->hold = false;
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.fake->Calls().size() == 3; }));
    // The estimates are asked for again and again while the job runs out, so the call is also made
    // with the queue empty and around the moment the job ends. Its answer does not matter here.
    ASSERT_TRUE(WaitFor(rig.reader, [&] {
        rig.job->GetTimeEstimates(fraction, fileMinutes, all);
        return !rig.job->IsJobActive();
    }));
    // With nothing left to do it answers as it did before the first job.
    EXPECT_FALSE(rig.job->GetStatusTexts(overall, file));
}

TEST(JobThread, TheFileListHoldsAThousandAndSaysSo)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in";
    fs::create_directories(in);
    ASSERT_TRUE(WriteRecording(dir.Path() / "one.raw"));
    // One recording more than the list holds. The numbers are padded to four digits, so the order
    // by name is the order by number and r1000.raw is the last.
    for (int i = 0; i < 1001; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "r%04d.raw", i);
        fs::copy_file(dir.Path() / "one.raw", in / name);
    }
    JobRig rig;
    // With the first recording held, none is finished, and both counts stay at the full thousand.
    rig.fake->hold = true;
    ProcessingSettings job = FolderJob(in, dir.Path() / "out");
    // LAS output alone is enough to get the recordings queued; this test is about the length of
    // the list and not about the outputs.
    job.WriteKlr = job.WriteE57 = 0;
    rig.job->HandOver(job, "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.fake->Calls().size() == 1; }));
    EXPECT_EQ(rig.job->FoundCount(), 1000);
    EXPECT_EQ(rig.job->QueuedCount(), 1000);
    EXPECT_TRUE(rig.reader.Has("Warning: 1000 raw files listed in " + in.string() + ", the others wait for a later rebuild"));
    // The rig is taken down without waiting for the rest, so the job has to be able to end with
    // recordings still queued.
    rig.fake->hold = false;
}

TEST(JobThread, NoOutputSwitchedOnQueuesNothing)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in";
    fs::create_directories(in);
    ASSERT_TRUE(WriteRecording(in / "a.raw"));
    JobRig rig;
    ProcessingSettings job = FolderJob(in, dir.Path() / "out");
    // A recording is queued when an output it should have is not there. With no output asked for
    // nothing can be lacking, which the table test below checks directly with q.raw.
    job.WriteLas = job.WriteKlr = job.WriteE57 = 0;
    rig.job->HandOver(job, "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(rig.Rescans(3));
    EXPECT_TRUE(rig.fake->Calls().empty());
    // The recording is listed all the same; it is only not queued.
    EXPECT_EQ(rig.job->FoundCount(), 1);
}

TEST(JobThread, FailedMemoryInitialisationIsShownAndLogged)
{
    // Set up by hand because JobRig starts its job in the constructor, and startResult has to be
    // false before the job gets the controller.
    StatusThread log;
    LogReader reader(log);
    RecordingHost host;
    auto controller = std::make_unique<FakeController>();
    controller->startResult = false;
    // No E57 manager is passed: the job fails before there is anything to aggregate.
    ProcessingMainThread job(log, std::move(controller), nullptr, &host, kFastJobs);
    ASSERT_TRUE(WaitFor(reader, [&] { return reader.Has("ERROR: Initializing processing Engines!"); }));
    // Looked at once, directly after the log line was seen, so the host has to be told before that
    // line is logged. The comparison with a list of one also rules out a second message.
    EXPECT_EQ(host.Errors(), std::vector<std::string>{"ERROR, allocating memory for point array!"});
    EXPECT_FALSE(job.MemoryReady());
}

// Goes through the rule for "done already" case by case. A new CaseFreeFiles is used whenever a
// file name was added since the last check; where only the content of a file changed, the same one
// is used on.
TEST(RecordingFiles, OutputsExistTable)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(out / "sub");
    ProcessingSettings job = FolderJob(in, out);
    job.WriteKlr = 0;
    job.WriteE57 = 0;
    // The suffix comes between the recording's name and the kind of points: a.raw with "fast"
    // gives a_fast_u.las and a_fast_s.las.
    CopyTextField(job.FileSuffix, "fast");
    WriteWholeOutput(out / "a_fast_u.las");
    CaseFreeFiles files;
    EXPECT_FALSE(OutputsExist(in / "a.raw", job, std::nullopt, files)) << "a_fast_s.las missing";
    WriteWholeOutput(out / "A_FAST_S.LAS");
    CaseFreeFiles later;
    EXPECT_TRUE(OutputsExist(in / "a.raw", job, std::nullopt, later)) << "found whatever their case";
    // The same file name outside the source folder: the outputs of in/a.raw must not make this one
    // count as done.
    EXPECT_FALSE(OutputsExist(dir.Path() / "elsewhere" / "a.raw", job, std::nullopt, later));

    job.WriteE57 = 1;
    // From here on the recording needs x_u.las, x_s.las and x.e57, without a suffix; KLR is still
    // switched off.
    CopyTextField(job.FileSuffix, "");
    CaseFreeFiles third;
    EXPECT_FALSE(OutputsExist(in / "sub" / "x.raw", job, std::nullopt, third));
    WriteWholeOutput(out / "sub" / "x_u.las");
    WriteWholeOutput(out / "sub" / "x_s.las");
    // Streams the digit 1, so the file is one byte long. It is there by name, but that is not
    // enough to count as an output.
    std::ofstream(out / "sub" / "x.e57") << 1;
    CaseFreeFiles fourth;
    EXPECT_FALSE(OutputsExist(in / "sub" / "x.raw", job, std::nullopt, fourth)) << "an E57 file of one byte";
    WriteWholeOutput(out / "sub" / "x.e57");
    EXPECT_TRUE(OutputsExist(in / "sub" / "x.raw", job, std::nullopt, fourth)) << "at the recording's relative place";

    // An aggregated recording is done when its aggregated file exists (one name rule).
    const fs::path aggregated = AggregatedFilePath(out, "p1", RecordingStem(in / "0315.1200.raw"));
    // Only the last ending is taken off: 0315.1200.raw becomes 0315.1200, and .e57 is added to it.
    // Replacing the ending a second time would give 0315.e57, the same file for every recording
    // whose name starts with 0315.
    EXPECT_EQ(aggregated, out / "p1" / "0315.1200.e57");
    fs::create_directories(aggregated.parent_path());
    std::ofstream(aggregated) << 1;
    CaseFreeFiles fifth;
    OutputFileChecks checks;
    // LAS is still switched on and there are no LAS files for this recording. When an aggregated
    // path is given, that one file decides, as the check after the rewrite shows.
    const OutputsCheck damaged = CheckOutputs(in / "0315.1200.raw", job, aggregated, fifth, checks);
    EXPECT_FALSE(damaged.complete);
    // The damaged file is reported by path besides the readable reason, and it is the only one in
    // the list.
    EXPECT_EQ(damaged.damaged, std::vector<fs::path>{aggregated});
    EXPECT_EQ(damaged.reason, "0315.1200.e57 is damaged: cut short: 1 byte, less than one page");
    WriteWholeOutput(aggregated);
    // Whole now, though empty of points: what counts is that the file is intact, not that it holds
    // anything.
    EXPECT_TRUE(OutputsExist(in / "0315.1200.raw", job, aggregated, fifth));

    job.WriteLas = job.WriteKlr = job.WriteE57 = 0;
    EXPECT_TRUE(OutputsExist(in / "q.raw", job, std::nullopt, fifth)) << "no output asked for";
}

TEST(RecordingFiles, CompleteRecordingsByNameAndTrailer)
{
    TempDir dir;
    ASSERT_TRUE(WriteRecording(dir.Path() / "a.raw"));
    EXPECT_TRUE(IsCompleteRecording(dir.Path() / "a.raw"));
    // Both copies have a complete content, so it is their name alone that rules them out. The
    // transfer file's name is in small letters here and in capitals in the folder test; neither is
    // taken.
    fs::copy_file(dir.Path() / "a.raw", dir.Path() / "a.raw.bak");
    fs::copy_file(dir.Path() / "a.raw", dir.Path() / "default_xfer.RAW");
    EXPECT_FALSE(IsCompleteRecording(dir.Path() / "a.raw.bak"));
    EXPECT_FALSE(IsCompleteRecording(dir.Path() / "default_xfer.RAW"));
    // One byte less is enough: the end of the file no longer reads as a trailer, although the
    // waveforms before it are untouched.
    fs::resize_file(dir.Path() / "a.raw", fs::file_size(dir.Path() / "a.raw") - 1);
    EXPECT_FALSE(IsCompleteRecording(dir.Path() / "a.raw")) << "no trailer behind whole records";
    // A file that is not there gives false and no exception.
    EXPECT_FALSE(IsCompleteRecording(dir.Path() / "none.raw"));
}

// --- script jobs ---

struct ScanCounts {
    // The reader's whole output when it printed no list of scans; shown by the tests as the reason
    // for a failure.
    std::string error;
    // The number of points in each scan, in the order the reader lists them.
    std::vector<long> scans;
};

// Opens an E57 file with the independent reader (web-e57 under Node.js); empty when absent.
std::optional<ScanCounts> OpenWithWebE57(const fs::path& file)
{
    // No value means that the reader cannot be run here, and the caller skips. A file the reader
    // ran on but could not open is a different case: that gives a value with the error set and no
    // scans.
    if (!nodetools::NodeAvailable())
        return std::nullopt;
    const fs::path module = nodetools::FindNodeModule("web-e57", "e57_bg.wasm");
    const fs::path script = testpaths::SourceDir() / "tests/e57export/inspect_with_web_e57.mjs";
    if (module.empty() || !fs::exists(script))
        return std::nullopt;
    // The error stream is joined to the output, so that what Node.js or the script complains about
    // ends up in the error text.
    const std::string out = nodetools::RunCommand("node " + nodetools::Quote(script.string()) + " " +
                                                  nodetools::Quote(module.string()) + " " +
                                                  nodetools::Quote(file.string()) + " 2>&1");
    ScanCounts counts;
    std::smatch m;
    // Takes what stands between the brackets: "scans":[12,7,30] gives 12, 7 and 30. An empty list
    // also matches and gives no scans and no error.
    if (std::regex_search(out, m, std::regex("\"scans\":\\[([0-9,]*)\\]"))) {
        // Kept in a variable of its own because the iterators below point into it; the regex has
        // one for the same reason.
        const std::string list = m[1];
        const std::regex number("[0-9]+");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), number); it != std::sregex_iterator(); ++it)
            counts.scans.push_back(std::stol(it->str()));
    } else {
        counts.error = out;
    }
    return counts;
}

// Makes the folders on the way, so a test can place a file anywhere below its root. The stream is
// a temporary and closes at the end of the statement, so the text is on disk before a job is
// handed over.
void WriteTextFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

const char* kThreeLinePattern =
    "# las,klr,e57,suffix,min,max,clutter,mm,low,level,peaks\n"
    "ON,OFF,ON,a,2.5,30,OFF,50,OFF,25,1\n"
    "ON,OFF,ON,b,1.5,20,ON,40,OFF,25,2\n"
    "ON,OFF,ON,c,0.5,10,OFF,50,ON,65,3\n";

TEST(ScriptJob, ThreePatternLinesAggregateIntoMultiScanAndSingleScanFiles)
{
    ScopedKvdRoot root;
    WriteTextFile(ScriptFiles::PatternPath("p1"), kThreeLinePattern);
    const fs::path in = root.Path() / "in";
    fs::create_directories(in);
    // Different seeds, so that the two recordings do not hold the same waveforms.
    ASSERT_TRUE(WriteRecording(in / "0315_1200.raw", 1));
    ASSERT_TRUE(WriteRecording(in / "0315_1300.raw", 2));
    const fs::path script = root.Path() / "multi.csv";
    const fs::path out = root.Path() / "out", agg = root.Path() / "agg";
    // The columns are pattern, source folder, target folder, aggregation folder, deletion and
    // multi-scan. The ones at the end may be left out, which the second part of this test and
    // other scripts below do.
    WriteTextFile(script, "p1," + in.string() + "," + out.string() + "," + agg.string() + ",DELETE,MULTISCAN\n");

    JobRig rig;
    // The record handed over is empty: folders, outputs and filters all come from the script and
    // its pattern.
    rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    const fs::path multi1 = out / "p1" / "0315_1200.e57", multi2 = out / "p1" / "0315_1300.e57";
    // The second recording's file alone would be too early a sign, as the temporary folders are
    // removed after it is written.
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return fs::exists(multi2) && !fs::exists(agg); }))
        << "aggregated files and the removal of the temporary folders";
    EXPECT_TRUE(fs::exists(multi1));

    // One first pass and two re-filter passes per recording, done with the third.
    const std::vector<Call> calls = rig.fake->Calls();
    ASSERT_EQ(calls.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(calls[i].path, in / (i < 3 ? "0315_1200.raw" : "0315_1300.raw"));
        // Calls 0 and 3 are the first pass of a recording, the others filter again what that pass
        // has worked out. That only works if the three lines of one recording follow each other,
        // which the check of the paths above makes sure of.
        EXPECT_EQ(calls[i].flags, i % 3 == 0 ? 3u : 128u) << i;
        EXPECT_TRUE(calls[i].aggregate);
        EXPECT_EQ(calls[i].kind, 1);
        // While aggregating, the controller writes into the pattern's folder below the aggregation
        // folder; the target folder named in the script gets only the finished file.
        EXPECT_EQ(TextField(calls[i].settings.TargetFolder), (agg / "p1").string());
    }
    EXPECT_EQ(calls[0].suffix, "_range2.5-30.0_peaks1");
    EXPECT_EQ(calls[1].suffix, "_range1.5-20.0_peaks2_clutter40");
    EXPECT_EQ(calls[2].suffix, "_range0.5-10.0_peaks3_snr65");
    EXPECT_EQ(TextField(calls[1].settings.FileSuffix), "b");
    // Two recordings with three pattern lines each.
    EXPECT_EQ(rig.host.Patterns(), 6u) << "every pattern line that runs is shown in the dialog, no other";
    EXPECT_TRUE(rig.reader.Has("Running script pattern...  p1.csv, line 3."));
    EXPECT_TRUE(rig.reader.Has("to multi-scan file...  " + multi1.string()));
    EXPECT_TRUE(rig.reader.Has("Deleting temp aggregation folder...  " + agg.string()));

    // Done recordings are not run again.
    ASSERT_TRUE(rig.Rescans(3));
    EXPECT_EQ(rig.fake->Calls().size(), 6u);

    // The same recordings as single-scan files, temporary files kept (no deletion).
    const fs::path out2 = root.Path() / "out2", agg2 = root.Path() / "agg2";
    // The same script path with new content: the job has to read the file again when it is handed
    // over. With the last two columns left out nothing is deleted and the scans are joined into
    // one.
    WriteTextFile(script, "p1," + in.string() + "," + out2.string() + "," + agg2.string() + "\n");
    rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    const fs::path single1 = out2 / "p1" / "0315_1200.e57";
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return fs::exists(out2 / "p1" / "0315_1300.e57"); }));
    EXPECT_TRUE(rig.reader.Has("to single-scan file...  " + single1.string()));
    EXPECT_TRUE(fs::exists(agg2 / "p1" / "0315_1200")) << "no deletion asked for";

    const auto multiSeen = OpenWithWebE57(multi1);
    const auto singleSeen = OpenWithWebE57(single1);
    // Skips only what follows; everything above was checked without the reader.
    if (!multiSeen || !singleSeen)
        GTEST_SKIP() << "node or web-e57 missing (scripts/install-deps): independent reader check skipped";
    ASSERT_EQ(multiSeen->scans.size(), 3u) << multiSeen->error;
    ASSERT_EQ(singleSeen->scans.size(), 1u) << singleSeen->error;
    EXPECT_GT(multiSeen->scans[0], 0);
    // Joining the scans neither loses nor doubles points: scans of 4, 3 and 5 points would have to
    // come out as one of 12.
    EXPECT_EQ(singleSeen->scans[0], multiSeen->scans[0] + multiSeen->scans[1] + multiSeen->scans[2]);
}

TEST(ScriptJob, ANewJobReplacesTheScriptAfterTheCurrentFile)
{
    ScopedKvdRoot root;
    WriteTextFile(ScriptFiles::PatternPath("p1"), kThreeLinePattern);
    const fs::path in = root.Path() / "in", in2 = root.Path() / "in2", out = root.Path() / "out";
    fs::create_directories(in);
    fs::create_directories(in2);
    ASSERT_TRUE(WriteRecording(in / "a.raw"));
    ASSERT_TRUE(WriteRecording(in2 / "f.raw"));
    const fs::path script = root.Path() / "s.csv";
    // Three columns only, so nothing is aggregated in this script.
    WriteTextFile(script, "p1," + in.string() + "," + out.string() + "\n");

    JobRig rig;
    // Stops the script in the middle of its first pattern line, so that the new job arrives while
    // two more lines are still to come for this recording.
    rig.fake->hold = true;
    rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.fake->Calls().size() == 1; }));
    // Handed over before the hold is lifted. The other way round the script could go on to its
    // next line first.
    rig.job->HandOver(FolderJob(in2, out), "", ProcessingMainThread::kFolderJob);
    rig.fake->hold = false;
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.fake->Calls().size() >= 2; }));
    const Call second = rig.fake->Calls()[1];
    EXPECT_EQ(second.path, in2 / "f.raw") << "no further pattern line of the script runs with the new record";
    EXPECT_EQ(second.kind, 0);
    // A first pass and not a re-filter pass: f.raw is a new recording, and nothing worked out for
    // a.raw may be used for it.
    EXPECT_EQ(second.flags, 3u);
    EXPECT_EQ(TextField(second.settings.SourceFolder), in2.string());
}

TEST(ScriptJob, DeletionTakesOnlyWhatWasAggregated)
{
    ScopedKvdRoot root;
    WriteTextFile(ScriptFiles::PatternPath("p1"), kThreeLinePattern);
    const fs::path in = root.Path() / "in", out = root.Path() / "out", agg = root.Path() / "agg";
    fs::create_directories(in);
    ASSERT_TRUE(WriteRecording(in / "0315_1200.raw"));
    // A file the aggregation does not take (its ending is not exactly ".e57").
    const fs::path odd = agg / "p1" / "0315_1200" / "odd.E57";
    WriteTextFile(odd, "not a scan");
    // Beside them, a file of each point format: those the table calls temporary there go with
    // the aggregated files, the others stay.
    std::vector<std::pair<fs::path, bool>> points;
    // Taken from the table of outputs, so a format added there is covered here without a change to
    // the test.
    for (const RecordingOutput& format : kRecordingOutputs)
        if (format.kind != OutputKind::E57)
            points.emplace_back(agg / "p1" / "0315_1200" / (std::string("extra_u") + format.written),
                                format.aggregationTemporary);
    for (const auto& [file, temporary] : points)
        WriteTextFile(file, "points");
    const fs::path script = root.Path() / "s.csv";
    // ON in the deletion column asks for the same as DELETE does in the other scripts.
    WriteTextFile(script, "p1," + in.string() + "," + out.string() + "," + agg.string() + ",ON\n");

    JobRig rig;
    rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    // The second deletion message is the pattern folder's, after the recording's folder.
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.reader.Count("Deleting temp aggregation files from...") >= 2; }));
    EXPECT_TRUE(fs::exists(out / "p1" / "0315_1200.e57"));
    EXPECT_TRUE(fs::exists(odd)) << "not aggregated: kept, and its folder with it";
    int e57Left = 0;
    // The comparison minds the case, so odd.E57 is not counted; only files the aggregation would
    // have taken are.
    for (const auto& e : fs::directory_iterator(odd.parent_path()))
        e57Left += e.path().extension() == ".e57";
    EXPECT_EQ(e57Left, 0) << "the aggregated files are gone";
    // Read it as "either temporary or still there": a temporary file has to be gone, any other has
    // to be left.
    for (const auto& [file, temporary] : points)
        EXPECT_NE(fs::exists(file), temporary) << file;
    EXPECT_TRUE(fs::exists(agg)) << "a folder that is not empty stays";
}

TEST(ScriptJob, ARecordingWithoutPointsGetsAPlaceholderAndIsDone)
{
    ScopedKvdRoot root;
    WriteTextFile(ScriptFiles::PatternPath("p1"), kThreeLinePattern);
    const fs::path in = root.Path() / "in", out = root.Path() / "out", agg = root.Path() / "agg";
    fs::create_directories(in);
    ASSERT_TRUE(WriteRecording(in / "0315_1200.raw"));
    const fs::path script = root.Path() / "s.csv";
    WriteTextFile(script, "p1," + in.string() + "," + out.string() + "," + agg.string() + ",DELETE,MULTISCAN\n");

    JobRig rig;
    // Set before the hand-over, so that it holds for all three pattern lines.
    rig.fake->keepNoPoint = true;
    rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    // The aggregated file is written even though no line kept a point. Without it the recording
    // would never look done and would be queued at each rebuild.
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return fs::exists(out / "p1" / "0315_1200.e57") && !fs::exists(agg); }));
    ASSERT_TRUE(rig.Rescans(4));
    // One call for each pattern line, and none more after four further rebuilds.
    EXPECT_EQ(rig.fake->Calls().size(), 3u) << "not processed again at every pass";
}

TEST(ScriptJob, UnreadableScriptOrPatternPausesWithAnError)
{
    ScopedKvdRoot root;
    // The job's pauses run on this clock, so waits of seconds cost the test hardly any real time.
    // It is put in place before a rig is built. WaitFor goes by the steady clock and keeps its
    // real limit.
    platform::ManualClock clock;
    platform::ScopedTestClock useClock(clock);
    const fs::path in = root.Path() / "in";
    fs::create_directories(in);
    ASSERT_TRUE(WriteRecording(in / "a.raw"));
    const fs::path script = root.Path() / "s.csv";
    // The script itself can be read, but there is no pattern file of that name.
    WriteTextFile(script, "nopattern," + in.string() + "," + (root.Path() / "out").string() + "\n");
    constexpr JobThreadTiming kTiming{5000, 500, 1000};

    // First the pattern is missing, then the script itself.
    for (const bool scriptMissing : {false, true}) {
        JobRig rig(kTiming);
        const std::string error = scriptMissing ? "ERROR: Couldn't open script file" : "ERROR: Couldn't open pattern file";
        const auto start = clock.Now();
        rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob,
                          scriptMissing ? root.Path() / "none.csv" : script);
        ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.reader.Count(error) >= 3; })) << error;
        const int errors = rig.reader.Count(error);
        EXPECT_TRUE(rig.fake->Calls().empty());
        // The job is ended before the clock is read, so the time no longer moves. The messages
        // were counted before that.
        rig.job.reset();
        // Each error was followed by a pause of the idle time on the program's clock.
        EXPECT_GE(clock.Now() - start, std::chrono::milliseconds(5000) * (errors - 1)) << error;
    }
}

namespace {

// The stand-in controller, with the outputs of one recording removed again each time the job
// has found them written (as another program, or a script's deletion, might).
class VanishingOutputs final : public JobController {
public:
    // The manager goes to the inner controller, which does the writing. The folder and the name
    // without ending say whose files are to vanish.
    VanishingOutputs(E57FileManager* manager, fs::path out, std::string stem)
        : inner(new FakeController(manager)), out_(std::move(out)), stem_(std::move(stem))
    {
    }
    bool StartEngines() override { return inner->StartEngines(); }
    bool ProcessFile(const fs::path& recording, const ProcessingSettings& settings, uint32_t flags,
                     const std::string& outputSuffix, uint8_t jobKind, bool aggregate) override
    {
        return inner->ProcessFile(recording, settings, flags, outputSuffix, jobKind, aggregate);
    }
    bool IsBusy() const override { return inner->IsBusy(); }
    // Asked once the job has found the recording's outputs complete.
    uint64_t LastValidPoints() const override
    {
        // With an error code a missing folder gives an empty walk, and a failed removal is passed
        // over; an exception here would surface inside the job.
        std::error_code ec;
        // For the name "a" the first condition finds a_u.las or a_s.KLR and the second a.e57. The
        // underscore keeps recordings whose names merely begin with an a out of it.
        for (const auto& e : fs::directory_iterator(out_, ec))
            if (e.path().filename().string().rfind(stem_ + "_", 0) == 0 || e.path().stem() == stem_)
                fs::remove(e.path(), ec);
        // The number of points is passed on unchanged, so to the job this looks like an ordinary
        // success.
        return inner->LastValidPoints();
    }
    std::vector<EngineEstimate> EngineEstimates() const override { return inner->EngineEstimates(); }
    std::vector<fs::path> AggregationFolders() const override { return inner->AggregationFolders(); }
    void ClearAggregationFolders() override { inner->ClearAggregationFolders(); }
    void Stop() override { inner->Stop(); }

    // Open to the test, which reads the attempts from it. LastResult is not passed on to it, so
    // for that question the answer of the base class stands.
    std::unique_ptr<FakeController> inner;

private:
    fs::path out_;
    std::string stem_;
};

}  // namespace

// Whatever becomes of a recording's outputs after they were written, the job processes it at
// most three times; the recordings after it are processed all the same, and it is said once.
TEST(JobThread, ARecordingWhoseOutputsKeepVanishingIsProcessedAtMostThreeTimes)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(in);
    for (const char* name : {"a.raw", "b.raw"})
        ASSERT_TRUE(WriteRecording(in / name));
    StatusThread log;
    LogReader reader{log};
    E57FileManager manager("7.1", &log);
    auto controller = std::make_unique<VanishingOutputs>(&manager, out, "a");
    // Taken before the controller moves into the job; usable until the job is reset.
    FakeController* fake = controller->inner.get();
    // Runs without a host, which the job accepts.
    auto job = std::make_unique<ProcessingMainThread>(log, std::move(controller), &manager, nullptr, kFastJobs);
    job->HandOver(FolderJob(in, out), "", ProcessingMainThread::kFolderJob);
    const std::string said = "a.raw is not processed again: it was processed 3 times in this job";
    ASSERT_TRUE(WaitFor(reader, [&] { return reader.Count(said) == 1; })) << "a: " << fake->Attempts().size();
    // Three more looks that find nothing to do: by then a fourth attempt at a.raw would have been
    // made.
    const uint64_t target = job->IdleLooks() + 3;
    ASSERT_TRUE(WaitFor(reader, [&] { return job->IdleLooks() >= target; }));
    std::size_t a = 0, b = 0;
    for (const fs::path& p : fake->Attempts())
        (p == in / "a.raw" ? a : b) += 1;
    // Each attempt ended well and was undone afterwards. It is therefore the number of passes that
    // is limited here, not the number of failures.
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(reader.Count(said), 1);
    EXPECT_NE(reader.Count("1 given up"), 0);
    job.reset();
}

// A script whose deletion would remove its own aggregated files (its aggregation folder is its
// target folder) is not run for that line - said once - and the other lines run.
TEST(ScriptJob, ALineWhoseDeletionWouldRemoveItsResultsIsNotRun)
{
    ScopedKvdRoot root;
    WriteTextFile(ScriptFiles::PatternPath("p1"), kThreeLinePattern);
    const fs::path in = root.Path() / "in", out = root.Path() / "out", in2 = root.Path() / "in2",
                   out2 = root.Path() / "out2";
    fs::create_directories(in);
    fs::create_directories(in2);
    ASSERT_TRUE(WriteRecording(in / "0315_1200.raw"));
    ASSERT_TRUE(WriteRecording(in2 / "0315_1300.raw", 2));
    const fs::path script = root.Path() / "s.csv";
    // The first line names its target folder as the aggregation folder and asks for deletion. The
    // second has neither, and its own source and target.
    WriteTextFile(script, "p1," + in.string() + "," + out.string() + "," + out.string() + ",DELETE\n" + "p1," +
                              in2.string() + "," + out2.string() + "\n");
    JobRig rig;
    rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    // Three calls mean that all pattern lines of the second script line went through, so the job
    // did not stop at the first one.
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.CallsFor(in2 / "0315_1300.raw") == 3; }));
    ASSERT_TRUE(rig.Rescans(4));
    EXPECT_EQ(rig.CallsFor(in / "0315_1200.raw"), 0u);
    // Said once although the script is gone through again at every rebuild.
    EXPECT_EQ(rig.reader.Count("ERROR: Script line 1 is not run: Temp file deletion would delete the aggregated files"),
              1);
    EXPECT_EQ(rig.reader.Count("Deleting temp aggregation"), 0);
}

// A pattern named with a folder ("sub/p1") is carried out under that one name: the temporary
// files go into agg/sub/p1/<recording>, the aggregated file is <target>/sub/p1/<recording>.e57,
// the job finds it there (so the recording is processed once), and the deletion clears the
// folders it wrote. A pattern name that steps out of the aggregation folder is refused when the
// script is chosen and by the job.
TEST(ScriptJob, APatternNamedWithAFolderIsWrittenFoundAndDeletedUnderOneName)
{
    ScopedKvdRoot root;
    WriteTextFile(ScriptFiles::PatternPath("sub/p1"), kThreeLinePattern);
    const fs::path in = root.Path() / "in", out = root.Path() / "out", agg = root.Path() / "agg";
    fs::create_directories(in);
    ASSERT_TRUE(WriteRecording(in / "0315_1200.raw"));
    // An earlier file where the last level of the pattern name alone would lead.
    const fs::path bystander = agg / "p1" / "0315_1200" / "0315_1200_a_u.las";
    WriteTextFile(bystander, "kept");
    const fs::path script = root.Path() / "s.csv";
    WriteTextFile(script, "sub/p1," + in.string() + "," + out.string() + "," + agg.string() + ",DELETE\n");
    // The check made when a script is chosen, done here without a job; at first it has to accept
    // the name with a folder in it.
    ScriptFiles check;
    check.SetScriptPath(script);
    std::vector<std::string> errors;
    EXPECT_TRUE(check.ValidateScript(errors)) << errors.size();

    JobRig rig;
    rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    const fs::path aggregated = out / "sub" / "p1" / "0315_1200.e57";
    // A recording counts as processed only when its aggregated file is found where the job expects
    // it. If it were written under one name and looked for under another, this would not come
    // true.
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.job->Summary().processed == 1; })) << "never counted processed";
    ASSERT_TRUE(rig.Rescans(4));
    EXPECT_TRUE(fs::exists(aggregated));
    EXPECT_EQ(rig.CallsFor(in / "0315_1200.raw"), 3u) << "one pass of the three pattern lines, not three passes";
    EXPECT_EQ(rig.job->Summary().failures, 0);
    // Both levels of the pattern name are removed, not only the last. The aggregation folder
    // itself stays, since the earlier file is still in it.
    EXPECT_FALSE(fs::exists(agg / "sub")) << "the temporary folders, emptied, are gone";
    EXPECT_TRUE(fs::exists(bystander)) << "a folder the deletion check never compared was cleared";
    EXPECT_TRUE(rig.reader.Has("Deleting temp aggregation files from...  " + (agg / "sub" / "p1" / "0315_1200").string()));

    // Out of the aggregation folder: refused at the choice and at run time.
    for (const std::string name : {"../p1", "sub/../../p1", "/tmp/p1"}) {
        // Three ways out: a step up, a step up hidden behind a folder that starts inside, and an
        // absolute path, which replaces the aggregation folder altogether when it is joined to it.
        // The second ends at the same place as the first.
        SCOPED_TRACE(name);
        WriteTextFile(script, name + "," + in.string() + "," + out.string() + "," + agg.string() + ",DELETE\n");
        // Emptied for each name, so that a message left from the one before cannot pass for this
        // one's.
        errors.clear();
        check.SetScriptPath(script);
        EXPECT_FALSE(check.ValidateScript(errors));
        bool said = false;
        // Looked for among all errors, as the same line may be faulted for other things too.
        for (const std::string& e : errors)
            said = said || e.find("would put the temp aggregation files outside the aggregation folder") != std::string::npos;
        EXPECT_TRUE(said);
    }
    // The script file still holds the last of the names, the absolute one, and the job is given it
    // without the check at the choice.
    const std::size_t calls = rig.fake->Calls().size();
    rig.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    ASSERT_TRUE(WaitFor(rig.reader, [&] { return rig.reader.Has("ERROR: Script line 1 is not run: Pattern name"); }));
    // The line is refused before any recording reaches the controller.
    EXPECT_EQ(rig.fake->Calls().size(), calls);
}

TEST(Quillomat, NoChildProcessIsStarted)
{
    // The program removes files with the filesystem API; nothing in it starts a shell or
    // another program (the help button opens its document through the desktop service).
    const std::regex forbidden(R"(\b(system|popen|fork|vfork|execv|execvp|execl|posix_spawn|QProcess)\s*[(:<])");
    // Covers the program's own folder with all its subfolders, whatever the ending of the files.
    for (const auto& entry : fs::recursive_directory_iterator(testpaths::SourceDir() / "processing_app")) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        // The raw text is searched, comments and strings included, so one of these calls written
        // out in a comment fails the test as well.
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_FALSE(std::regex_search(text, forbidden)) << entry.path();
    }
}

}  // namespace
