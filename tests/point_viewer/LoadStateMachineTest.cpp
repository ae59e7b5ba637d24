// The viewer's load poll on a ManualClock: the command-line file, the preview and matched-filter
// passes of a raw recording with their 2 s refreshes, LAS loads and re-filters finished by the
// 1 s check, progress, and the file kinds (by extension and first bytes).
#include "point_viewer/layers/LoadStateMachine.h"

#include "point_viewer/files/LasFile.h"

#include "platform/Clock.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace pollenar;
using namespace std::chrono_literals;

namespace {

// Runs a LoadStateMachine against a manual clock, a scripted job and a display that writes down
// what it is told. A test hands the machine a file or a layer, then moves time in 500 ms ticks.
// Between ticks it plays the worker's part itself, adding points to the store and clearing the
// job's busy flags. The job keeps the requests it accepted and the display keeps an ordered list
// of event strings, and expectations are made on both. Because the stopwatches run on that clock,
// the number of ticks before an expectation is part of what is tested.
class FakeJob final : public ViewerJob {
public:
    std::vector<JobRequest> requests;
    // Borrowed from the machine and null until SetOutputArray is called, so CollectPoints must not
    // run before that.
    PtArray* output = nullptr;
    // ProcessFile sets processing but nothing in this class clears it: a test ends a job by
    // resetting the flags itself.
    bool processing = false, lasBusy = false, refilterBusy = false, refuse = false;
    bool reportsRefusals = false;  // the job tells its refusals itself
    int collects = 0;
    JobProgress progress;
    std::string progressText;
    // A negative value means there is no change to report; 0 would count as a change.
    double progressPercent = -1.0;
    std::vector<ProcessedPoint> found;  // what CollectPoints hands over
    bool finished = false;              // a job ended: TakeFinished says so once
    std::vector<std::string> queued;    // the workers' messages

    void SetOutputArray(PtArray* points) override { output = points; }
    bool ProcessFile(const JobRequest& request) override
    {
        // A refusal returns before the request is stored, so requests holds accepted jobs only and
        // processing keeps its value.
        if (refuse)
            return false;
        requests.push_back(request);
        processing = true;
        return true;
    }
    bool ReportsRefusals() const override { return reportsRefusals; }
    bool IsProcessing() const override { return processing; }
    bool IsLasBusy() const override { return lasBusy; }
    void SetLasBusy(bool busy) override { lasBusy = busy; }
    bool IsRefilterBusy() const override { return refilterBusy; }
    void SetRefilterBusy(bool busy) override { refilterBusy = busy; }
    void CollectPoints() override
    {
        // Replaces the array's content instead of adding to it, so repeated refreshes do not pile
        // up points. With found empty the layer ends up empty, which would wipe points a test had
        // put there.
        ++collects;
        output->SetCount(0);
        output->Append(found);
    }
    JobProgress GetProgress() override { return progress; }
    bool TakeFinished() override { return std::exchange(finished, false); }
    bool TakeMessage(std::string& text) override
    {
        if (queued.empty())
            return false;
        text = queued.front();
        queued.erase(queued.begin());
        return true;
    }
    bool ProgressChanged(std::string& text, double& percent) override
    {
        if (progressPercent < 0)
            return false;
        text = progressText;
        percent = progressPercent;
        // Resetting to the negative value makes one change reach the machine once; the next poll
        // gets false.
        progressPercent = -1.0;
        return true;
    }
};

class RecordingDisplay final : public LoadDisplay {
public:
    std::vector<std::string> events;

    void LookAt(float x, float y, float z) override
    {
        // The casts drop fractions, so tests use coordinates whose midpoints are whole numbers to
        // keep the event text exact.
        events.push_back("look " + std::to_string(static_cast<int>(x)) + " " + std::to_string(static_cast<int>(y)) +
                         " " + std::to_string(static_cast<int>(z)));
    }
    void Recolour(int layer) override { events.push_back("recolour " + std::to_string(layer)); }
    void Redraw() override { events.push_back("redraw"); }
    void ClearBuilt(int layer) override { events.push_back("unbuilt " + std::to_string(layer)); }
    void SetStatusText(const std::string& text) override { events.push_back("status '" + text + "'"); }
    void PostProgress(int percent, int seconds) override
    {
        events.push_back("progress " + std::to_string(percent) + " " + std::to_string(seconds));
    }
    void LoadStarted(const std::string& path) override { events.push_back("started " + path); }
    void ShowMessage(const std::string& text) override
    {
        events.push_back("message " + text);
        // The callback runs inside the call, between the "message" and "closed" entries, so nested
        // boxes would show up as interleaved events. It stays set and runs again for the next box.
        if (whileShown) {  // as a modal box would: events arrive before it is closed
            whileShown();
            events.push_back("closed " + text);
        }
    }
    std::function<void()> whileShown;

    std::vector<std::string> Take()
    {
        // A moved-from vector has no guaranteed content, so the clear is what makes the next Take
        // start from an empty list.
        auto out = std::move(events);
        events.clear();
        return out;
    }
};

ProcessedPoint ValidPoint(float x, float y, float z)
{
    ProcessedPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.valid = 1;
    return p;
}

class LoadPoll : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes the framework skip the test body, so no test runs on a store
        // without point arrays.
        ASSERT_TRUE(store.AllocatePoints());
        ::LayerSettings& first = store.GetLayer(0)->stored;
        first.RangeMin = 1.5f;
        first.RangeMax = 10.0f;
        first.SnrLimit = 2.0f;
        // Started after the settings are in place, at manual time zero; the tick counts in the
        // tests are measured from here.
        machine.Start();
    }

    std::string File(const char* name, const std::string& bytes)
    {
        const std::string path = (dir.Path() / name).string();
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the path is handed to the machine. Binary mode keeps them unchanged on Windows.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A LAS file of two points, as the viewer writes one.
    std::string LasFileOfTwoPoints(const char* name)
    {
        const std::filesystem::path path = dir.Path() / name;
        const ProcessedPoint points[] = {ValidPoint(2, 4, 6), ValidPoint(4, 8, 10)};
        LasFile las;
        // The bounds are computed from all the points before the first one is written, since they
        // are passed in when the file is opened.
        EXPECT_TRUE(las.OpenWrite(path, LasFile::ComputeBounds<ProcessedPoint>(points)));
        for (const ProcessedPoint& p : points)
            EXPECT_TRUE(las.WritePoint(p.x, p.y, p.z, 400.0f, false, 0.0, 0.0, false));
        EXPECT_TRUE(las.Close());
        return path.string();
    }

    // One 500 ms tick of the poll.
    bool Tick()
    {
        // The clock moves first, so the poll sees the new time: the fourth call after Start runs
        // at 2.0 s, not 1.5 s.
        clock.Advance(500ms);
        return machine.Tick();
    }

    // Declaration order matters: the clock must exist before useClock installs it, and both must
    // come before the machine so that its stopwatches never read real time. Destruction runs in
    // reverse, so the machine goes before the store, job and display it refers to.
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    TempDir dir;
    LayerStore store{64};
    FakeJob job;
    RecordingDisplay display;
    LoadStateMachine machine{store, job, display};
};

// The explicit length is needed because a plain literal would stop at the first zero byte and
// leave a one-byte string.
const std::string kRawBytes{"\x03\x00\x00\x00", 4};

}  // namespace

TEST(PointFileKind, ComesFromTheExtensionInAnyCaseAndTheFirstBytes)
{
    TempDir dir;
    auto write = [&](const char* name, const std::string& bytes) {
        const std::string path = (dir.Path() / name).string();
        // Needed for the case whose name contains a folder; for the others the directory already
        // exists and the call changes nothing.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    struct Case {
        const char* name;
        std::string bytes;
        PointFileKind kind;
    };
    const Case cases[] = {
        {"scan.raw", kRawBytes, PointFileKind::Raw},
        {"SCAN.RAW", kRawBytes, PointFileKind::Raw},
        {"points.las", "LASF....", PointFileKind::Las},
        {"points.LaS", "LASF....", PointFileKind::Las},
        // ".raw" in a folder's name or before the extension does not make a raw recording.
        {"x.raw.d/y.las", "LASF....", PointFileKind::Las},
        {"notes.raw.txt", kRawBytes, PointFileKind::Unsupported},
        {"points.las", "RIFF....", PointFileKind::Unreadable},
        {"scan.raw", "LASF", PointFileKind::Unreadable},
        {"scan.raw", "", PointFileKind::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.bytes);
        EXPECT_EQ(PointFileKindOf(write(c.name, c.bytes)), c.kind);
    }
    // The extension is a known one, so a missing file counts as unreadable and not as unsupported.
    EXPECT_EQ(PointFileKindOf((dir.Path() / "missing.las").string()), PointFileKind::Unreadable);
}

TEST_F(LoadPoll, CommandLineLasFileLoadsIntoLayerOneAndFinishesOnTheOneSecondCheck)
{
    const std::string path = LasFileOfTwoPoints("tank.las");
    machine.SetCommandLineFile(path);
    EXPECT_TRUE(Tick());  // the tick is used up by the open
    // The qualifier is required: a global LayerSettings exists too, and with the using directive
    // the bare name would be ambiguous. This one wraps the global type in its stored member.
    const pollenar::LayerSettings& first = *store.GetLayer(0);
    // Unary plus yields a promoted temporary, so the macro compares and prints a number without
    // binding a reference to the stored field.
    EXPECT_EQ(+first.stored.Enabled, 1);
    EXPECT_TRUE(first.loaded);
    EXPECT_EQ(first.fileName, path);
    ASSERT_EQ(job.requests.size(), 1u);
    EXPECT_EQ(job.requests[0].command, kCommandLoadLas);
    EXPECT_EQ(job.requests[0].path, path);
    EXPECT_EQ(job.requests[0].filters.rangeMin, 1.5f);
    EXPECT_TRUE(job.requests[0].lowIntensityFilter);
    EXPECT_EQ(job.requests[0].lowIntensityLevel, 2);
    // Compares addresses: the job is given the store's own array, so what it writes is in the
    // layer without a copy.
    EXPECT_EQ(job.output, store.Points(0));
    EXPECT_TRUE(job.lasBusy);
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"started " + path}));

    // The manager loads the points and clears its busy flag; the check runs once 1.0 s of the
    // flag stopwatch has passed.
    const ProcessedPoint points[] = {ValidPoint(2, 4, 6), ValidPoint(4, 8, 10)};
    store.Points(0)->Append(points, 2);
    job.lasBusy = false;
    job.processing = false;
    EXPECT_FALSE(Tick());  // 1.0 s since start: the check is due
    // The camera goes to the middle of the two points: (2+4)/2 = 3, (4+8)/2 = 6, (6+10)/2 = 8. The
    // status and progress are set before the rebuild and cleared last, so the order of events is
    // part of the check.
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"status 'Rebuilding Point List...'", "progress 75 0",
                                                        "look 3 6 8", "recolour 0", "status ''", "progress 0 0"}));
    EXPECT_FALSE(machine.LasLoadRunning());
    EXPECT_FALSE(Tick());
    EXPECT_TRUE(display.Take().empty());
}

// The strings are spelled out as std::string because the braced list needs all its tuples to have
// one type. The three files go through the same machine in turn, so a refusal must also leave it
// ready to take the next command-line file.
TEST_F(LoadPoll, UnsupportedOrUnreadableCommandLineFileLeavesLayerOneOff)
{
    // The readers' own words for a known extension over other bytes, naming the file.
    for (const auto& [name, bytes, message, after] :
         {std::tuple{"notes.txt", std::string("x"), std::string("message Invalid file (unsupported extension): "),
                     std::string()},
          std::tuple{"fake.las", std::string("MZ.."), std::string("message ERROR opening LAS file: "),
                     std::string(": is not a LAS file")},
          std::tuple{"old.raw", std::string("\x04", 1) + std::string(600, '\0'),
                     std::string("message ERROR: Loading file - convert to version 3.0 before use\n"), std::string()}}) {
        SCOPED_TRACE(name);
        const std::string path = File(name, bytes);
        machine.SetCommandLineFile(path);
        // A refused file uses up its tick just as an opened one does.
        EXPECT_TRUE(Tick());
        EXPECT_EQ(display.Take(), (std::vector<std::string>{message + path + after, "unbuilt 0", "redraw"}));
        EXPECT_EQ(+store.GetLayer(0)->stored.Enabled, 0);
        EXPECT_FALSE(store.GetLayer(0)->loaded);
        EXPECT_TRUE(job.requests.empty());
    }
}

// A LAS file the load would take no point from is refused before any job starts, in the load's
// own words: the command line's file then counts as refused (and grab mode ends at once).
TEST_F(LoadPoll, LasFilesThatHoldNoPointToLoadAreRefusedBeforeAnyJob)
{
    constexpr std::size_t kPointCount = 107;  // LAS 1.2 public header
    const auto declareNone = [](const std::string& path) {
        // Opening for both reading and writing keeps the existing content; output mode alone would
        // truncate the file. The stream closes when the lambda returns, so the patched count is on
        // disk before the file is resized or loaded.
        std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(kPointCount);
        const uint32_t none = 0;
        io.write(reinterpret_cast<const char*>(&none), sizeof none);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        std::string said;
    };
    const Case cases[] = {
        {"cut.las", [](const std::string& f) { std::filesystem::resize_file(f, 150); },
         " is cut short: its 150 bytes end inside the 227-byte LAS header"},
        {"empty.las", [](const std::string& f) { std::filesystem::resize_file(f, 0); },
         " is empty: its 0 bytes end before the 227-byte LAS header"},
        {"declares_none.las", declareNone, ": its header declares 0 points, yet 2 records follow it"},
        {"none.las",
         [&](const std::string& f) {
             // The count must be zeroed and the records removed as well. Cutting the last 40 bytes
             // takes away both 20-byte records; with them still there, the file would get the
             // message of the case above.
             declareNone(f);
             std::filesystem::resize_file(f, std::filesystem::file_size(f) - 40);
         },
         " holds no points: nothing is loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = LasFileOfTwoPoints(c.name);
        c.damage(path);
        machine.SetCommandLineFile(path);
        EXPECT_TRUE(Tick());
        const std::vector<std::string> events = display.Take();
        // The same three events as for other refusals: the message, the layer marked unbuilt and a
        // redraw. The fatal form guards the index into the list below.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_NE(events[0].find("message "), std::string::npos) << events[0];
        EXPECT_NE(events[0].find(path + c.said), std::string::npos) << events[0];
        EXPECT_EQ(events[0].find('\n'), std::string::npos) << "one line: " << events[0];
        EXPECT_TRUE(machine.CommandLineRefused());
        EXPECT_FALSE(store.GetLayer(0)->loaded);
        EXPECT_TRUE(job.requests.empty());
        EXPECT_FALSE(job.lasBusy);
    }
}

TEST_F(LoadPoll, RawRecordingRefreshesEveryTwoSecondsThenRunsTheMatchedFilterPass)
{
    const std::string path = File("scan.raw", kRawBytes);
    machine.SetLoadPath(path);
    // The load starts at time zero without using a tick, so the refreshes below fall on 2.0, 4.0
    // and 6.0 s.
    ASSERT_TRUE(machine.LoadLayerFile());
    ASSERT_EQ(job.requests.size(), 1u);
    EXPECT_EQ(job.requests[0].command, kCommandPreview);
    EXPECT_TRUE(machine.RawPassPending());
    display.Take();

    // No refresh before 2.0 s of the refresh stopwatch; none before points arrive moves the camera.
    for (int i = 0; i < 3; ++i)
        Tick();
    EXPECT_EQ(job.collects, 0);
    // Progress is a fraction here, and 0.25 is shown as 25 percent.
    job.progress = {kCommandPreview, 0.25, 0.0};
    Tick();  // 2.0 s
    EXPECT_EQ(job.collects, 1);
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"recolour 0", "progress 25 6"}));  // (100/25 - 1) x 2 s

    // The refresh at 2.0 s found no points and so left the camera alone; the first one that does
    // find some moves it, once.
    job.found = {ValidPoint(10, 20, 30)};
    for (int i = 0; i < 4; ++i)
        Tick();  // 4.0 s: the second refresh looks at the first points
    EXPECT_EQ(job.collects, 2);
    // The progress stays at 25 percent while time goes on, so the estimate grows: (100/25 - 1) x 4
    // s = 12, and 18 at 6.0 s.
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"look 10 20 30", "recolour 0", "progress 25 12"}));
    for (int i = 0; i < 4; ++i)
        Tick();
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"recolour 0", "progress 25 18"}));  // no second look

    // The preview ends: the next two-second check asks for the matched-filter pass.
    job.processing = false;
    for (int i = 0; i < 4; ++i)
        Tick();
    // The preview was ended at 6.0 s and the second request is there by 8.0 s. Accepting it sets
    // processing again in the fake, which lets the refresh below happen.
    ASSERT_EQ(job.requests.size(), 2u);
    EXPECT_EQ(job.requests[1].command, kCommandMatchedFilter);
    EXPECT_EQ(job.requests[1].path, path);
    EXPECT_EQ(job.output, store.Points(0));
    EXPECT_FALSE(machine.RawPassPending());
    EXPECT_EQ(machine.Command(), kCommandMatchedFilter);
    // That pass is refreshed the same way while it runs.
    const int before = job.collects;
    Tick();
    // The first refresh of this pass comes on the very next tick, at 8.5 s, with no new two-second
    // wait.
    EXPECT_EQ(job.collects, before + 1);
}

TEST_F(LoadPoll, ProgressChangesReachTheStatusLineAtOnce)
{
    job.progressText = "Processing Line 12";
    job.progressPercent = 42.7;
    Tick();
    // The percentage is cut, not rounded: 42.7 gives 42.
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"status 'Processing Line 12'", "progress 42 0"}));
    Tick();
    EXPECT_TRUE(display.Take().empty());
}

TEST_F(LoadPoll, RefilterFinishesWithoutMovingTheCamera)
{
    const ProcessedPoint point = ValidPoint(1, 1, 1);
    // The layer holds a point, so the missing "look" event below is due to the re-filter and not
    // to an empty layer.
    store.Points(2)->Append(&point, 1);
    machine.SetCurrentLayer(2);
    ASSERT_TRUE(machine.RefilterLayer("scan.raw", 2));
    EXPECT_TRUE(job.refilterBusy);
    EXPECT_EQ(job.requests.back().command, kCommandRefilter);
    display.Take();
    Tick();  // 0.5 s: not yet
    job.refilterBusy = false;
    job.processing = false;
    Tick();
    // The same sequence as at the end of a LAS load, without the camera move and with the colours
    // redone for layer 2.
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"status 'Rebuilding Point List...'", "progress 75 0",
                                                        "recolour 2", "status ''", "progress 0 0"}));
}

TEST_F(LoadPoll, ARefusedJobIsShownAndLeavesNothingRunning)
{
    job.refuse = true;
    // LoadLasLayer is called directly, and the expected text comes from the job's refusal, not
    // from the four-byte file being too short.
    EXPECT_FALSE(machine.LoadLasLayer(File("a.las", "LASF"), 0));
    EXPECT_FALSE(machine.LasLoadRunning());
    // No job runs that could clear the flag, so one left set would look like a load that never
    // ends.
    EXPECT_FALSE(job.lasBusy);
    const auto events = display.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("message Unable to start processing: ", 0), 0u);
}

TEST_F(LoadPoll, AJobThatToldItsRefusalGetsNoSecondBox)
{
    job.refuse = true;
    job.reportsRefusals = true;
    EXPECT_FALSE(machine.LoadLasLayer(File("a.las", "LASF"), 0));
    EXPECT_FALSE(machine.LasLoadRunning());
    EXPECT_FALSE(job.lasBusy);
    // The return value and the flags are the same as for a silent refusal; the one difference is
    // that the machine shows nothing itself.
    EXPECT_TRUE(display.Take().empty());
}

TEST_F(LoadPoll, FinishedRawPassIsShownOnceWithoutCollecting)
{
    const std::string path = File("scan.raw", kRawBytes);
    machine.SetCommandLineFile(path);
    EXPECT_TRUE(Tick());
    display.Take();
    // The preview's filtered points are in the layer; the job says it ended.
    const ProcessedPoint points[] = {ValidPoint(2, 4, 6), ValidPoint(4, 8, 10)};
    store.Points(0)->Append(points, 2);
    job.processing = false;
    job.finished = true;
    // At 1.0 s, well before the two-second refresh: the finished signal brings the points to the
    // display at once.
    EXPECT_FALSE(Tick());
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"look 3 6 8", "recolour 0"}));
    // The fake's found list is empty, so a collect here would also have emptied the layer.
    EXPECT_EQ(job.collects, 0) << "the filtered points are not replaced by the engines'";
    // Shown once: the next tick has nothing to show again.
    EXPECT_FALSE(Tick());
    EXPECT_EQ(job.collects, 0);
    // Other events may legitimately come with this tick, so only a second recolouring is ruled out
    // instead of expecting an empty list.
    for (const std::string& event : display.Take())
        EXPECT_NE(event, "recolour 0");
}

TEST_F(LoadPoll, WorkerMessagesAreShownInOrderWhenAnnouncedAndNotByThePoll)
{
    job.queued = {"first", "second", "third"};
    EXPECT_FALSE(Tick());
    for (const std::string& event : display.Take())
        EXPECT_EQ(event.rfind("message ", 0), std::string::npos) << event;
    // The count proves the messages were left in place, not taken and dropped.
    EXPECT_EQ(job.queued.size(), 3u) << "the poll leaves the queue to the window's message";

    machine.ShowJobMessages();
    EXPECT_EQ(display.Take(), (std::vector<std::string>{"message first", "message second", "message third"}));
    machine.ShowJobMessages();
    EXPECT_TRUE(display.Take().empty());

    // The next announcement comes while a box is open: that box is closed before the next opens.
    job.queued = {"first", "second"};
    // The nested call must return without taking a message. Otherwise "second" would open inside
    // "first" and the list would read message first, message second, closed second, closed first.
    display.whileShown = [&] { machine.ShowJobMessages(); };
    machine.ShowJobMessages();
    EXPECT_EQ(display.Take(),
              (std::vector<std::string>{"message first", "closed first", "message second", "closed second"}));
}

TEST(JobMessageRelay, WakesTheWindowUntilItIsDetached)
{
    int wakes = 0;
    const auto relay = std::make_shared<JobMessageRelay>([&] { ++wakes; });
    // Called through the sink interface, and two announcements give two wakes: they are not merged
    // into one.
    JobMessageSink& sink = *relay;
    sink.MessagesWaiting();
    sink.MessagesWaiting();
    EXPECT_EQ(wakes, 2);
    // After this the sink can still be called, as the shared pointer keeps the relay alive, but
    // the callback no longer runs and the count stays at 2.
    relay->Detach();  // the window went; the job still holds the relay
    sink.MessagesWaiting();
    EXPECT_EQ(wakes, 2);
}
