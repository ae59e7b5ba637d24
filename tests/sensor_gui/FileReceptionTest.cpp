// Tarnwick's file reception against a scripted controller on loopback: the test plays the
// controller's end of the file link (announcement, header unasked, one line record per "RD:",
// "RESET", the final pitch/roll block and the trailer), including what a broken or hostile one
// might send, and looks at the archive.
#include "platform/PathMap.h"
#include "processing/RawFormat.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/StatusPacketV01.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool WaitForReceiver(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<uint8_t> ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below a folder.
std::vector<fs::path> FilesBelow(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            files.push_back(it->path());
    return files;
}

// A recording as the controller streams it: header, line records of one size, the final
// pitch/roll block and the trailer.
struct Recording {
    RawFileHeader header;
    std::vector<std::vector<uint8_t>> records;
    PitchRollBlock finalPitchRoll{1.25, -0.75, 0.0};
    RawTrailer trailer{20.0f, 21.5f};

    // Line records of 22 + 4 + 12 + 2 x samples bytes (one point, one waveform).
    Recording(int lines, uint16_t samples, int second = 7, const char* job = "Harbour", const char* sub = "North",
              const char* tag = "pier")
    {
        header.Time.SetDate(2026, 3, 4);
        header.Time.SetTime(5, 6, static_cast<uint8_t>(second), 0, 0);
        header.Scanner.PointsPerLine = 1;
        header.Scanner.Lines = static_cast<uint16_t>(lines);
        header.Scanner.RecordMultiplier = 1;
        header.Digitizer.NumWaveforms = 1;
        header.Digitizer.NumSamples = samples;
        header.Digitizer.GainCode = 6;
        header.Env.TransferFlag = 1;
        SetCfgText(header.Env.JobName, job);
        SetCfgText(header.Env.SubFolder, sub);
        SetCfgText(header.Env.FileTag, tag);
        header.PitchRoll = PitchRollBlock{0.5, 0.5, 0.0};
        const std::size_t size = RawLineLayout::FromHeader(header).RecordSize();
        for (int i = 0; i < lines; ++i) {
            std::vector<uint8_t> r(size);
            for (std::size_t k = 0; k < size; ++k)
                r[k] = static_cast<uint8_t>(k * 7 + i * 31);
            std::memcpy(r.data(), &kRawRecordMarker1, 2);
            std::memcpy(r.data() + 2, &kRawRecordMarker2, 2);
            records.push_back(std::move(r));
        }
    }
    uint32_t ElementSize() const { return static_cast<uint32_t>(records.empty() ? 0 : records[0].size()); }
    uint64_t Length() const { return 542 + records.size() * uint64_t(ElementSize()) + 10; }
    std::vector<uint8_t> HeaderBytes() const
    {
        std::vector<uint8_t> h(sizeof header);
        std::memcpy(h.data(), &header, sizeof header);
        return h;
    }
    // The file the GUI should archive: the final pitch/roll block in the header.
    std::vector<uint8_t> ArchivedBytes() const
    {
        std::vector<uint8_t> file = HeaderBytes();
        std::memcpy(file.data() + 518, &finalPitchRoll, sizeof finalPitchRoll);
        for (const auto& r : records)
            file.insert(file.end(), r.begin(), r.end());
        const auto* t = reinterpret_cast<const uint8_t*>(&trailer);
        file.insert(file.end(), t, t + sizeof trailer);
        return file;
    }
};

// The controller's end of one transfer, as the controller runs it.
struct Serve {
    uint64_t length = 0;           // announced; 0: the recording's
    uint32_t elementSize = 0;      // announced; 0: the recording's
    int resetAt = -1;              // answer this request (0-based) with "RESET"
    bool sendEnd = true;           // the pitch/roll block and the trailer
    bool sendPitchRoll = true;     // a version-1 controller sends none
    int closeAfter = -1;           // drop the link after this many records
};

class FileReception : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(peer.BasePort(), 0);
        params.SetString("KVDSENSOR_TCPIP_ADDRESS", "127.0.0.1");
        params.SetString("RAW_ARCHIVE_PATH", (root.Path() / "archive").string());
        options.basePort = peer.BasePort();
        options.retryMs = 100;
    }
    void Connect()
    {
        comm = std::make_unique<SensorComm>(&log, store, params, &events, options);
        comm->SetScanLog(&scanLog);
        ASSERT_TRUE(scanLog.CreateLogFolders());
        ASSERT_TRUE(comm->Start());
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(WaitForReceiver([&] { return comm->Connected(); }));
    }
    fs::path Archive() const { return root.Path() / "archive"; }

    // Reads exactly one "RD:" from the GUI; bounded.
    bool ReadRequest()
    {
        std::array<uint8_t, 3> rd{};
        std::size_t have = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (have < rd.size()) {
            uint16_t error = 0;
            const long n = peer.Link(2)->ReceiveSome(std::span<uint8_t>(rd).subspan(have), &error);
            if (n > 0)
                have += static_cast<std::size_t>(n);
            else if (n == 0 || error != platform::kSocketTimedOut || std::chrono::steady_clock::now() > deadline)
                return false;
        }
        if (std::memcmp(rd.data(), "RD:", 3) != 0)
            return false;
        ++requests;
        return true;
    }
    // Runs one transfer of `rec` as the controller does; false when the GUI broke the protocol.
    bool Stream(const Recording& rec, const Serve& s = {})
    {
        auto send = [&](const void* data, std::size_t size) {
            return peer.SendFile(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        };
        const uint64_t length = s.length ? s.length : rec.Length();
        const uint32_t element = s.elementSize ? s.elementSize : rec.ElementSize();
        std::vector<uint8_t> opening;
        auto add = [&](const char* tag, const void* data, std::size_t size) {
            opening.insert(opening.end(), tag, tag + 3);
            opening.insert(opening.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        };
        add("TS:", &rec.header.Time, sizeof(TimeTag));
        add("FL:", &length, 8);
        add("SC:", &element, 4);
        const auto header = rec.HeaderBytes();
        opening.insert(opening.end(), header.begin(), header.end());
        if (!send(opening.data(), opening.size()))
            return false;
        for (std::size_t i = 0; i < rec.records.size(); ++i) {
            if (static_cast<int>(i) == s.closeAfter) {
                peer.Drop();
                return true;
            }
            if (!ReadRequest())
                return false;
            if (static_cast<int>(i) == s.resetAt)
                return send("RESET", 5);
            if (!send(rec.records[i].data(), rec.records[i].size()))
                return false;
        }
        if (!s.sendEnd)
            return true;
        return (!s.sendPitchRoll || send(&rec.finalPitchRoll, sizeof rec.finalPitchRoll)) &&
               send(&rec.trailer, sizeof rec.trailer);
    }
    // No request beyond those answered: the GUI asks for exactly one record per "RD:".
    bool NoStrayRequest()
    {
        std::array<uint8_t, 3> rd{};
        uint16_t error = 0;
        return peer.Link(2)->ReceiveSome(rd, &error) < 0 && error == platform::kSocketTimedOut;
    }
    fs::path ArchivedPath(const Recording& rec) const
    {
        return Archive() / CfgText(rec.header.Env.JobName) / CfgText(rec.header.Env.SubFolder) /
               XferFile::ArchiveName(rec.header);
    }

    struct Events final : SensorCommListener {
        std::mutex lock;
        std::vector<int> progress;
        std::atomic<int> down{0};
        void OnLinkState(bool up) override { down += up ? 0 : 1; }
        std::vector<std::string> alerts;
        void OnAlert(const std::string& text) override
        {
            std::lock_guard hold(lock);
            alerts.push_back(text);
        }
        void OnTransferProgress(int percent) override
        {
            std::lock_guard hold(lock);
            progress.push_back(percent);
        }
        std::vector<int> Progress()
        {
            std::lock_guard hold(lock);
            return progress;
        }
    };

    ScopedKvdRoot root;
    RecordingSink log;
    StatusStore store;
    CFGParams_GUI params{&log};
    ScanLog scanLog{&log};
    Events events;
    FakeController peer;
    SensorComm::Options options;
    std::unique_ptr<SensorComm> comm;
    int requests = 0;
};

TEST_F(FileReception, ThreeRecordsOfAThousandBytesAreArchivedWithTheFinalPitchRollAndLogged)
{
    Connect();
    const Recording rec(3, 481);  // 22 + 4 + 12 + 962 = 1000 bytes a record
    ASSERT_EQ(rec.ElementSize(), 1000u);
    ASSERT_TRUE(Stream(rec));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->ArchivedCount() == 1; })) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(requests, 3);
    EXPECT_TRUE(NoStrayRequest());

    const fs::path path = ArchivedPath(rec);
    EXPECT_EQ(path.filename(), "03042026_050607_pier.raw");
    EXPECT_TRUE(ReadAll(path) == rec.ArchivedBytes());
    EXPECT_EQ(FilesBelow(Archive()), std::vector<fs::path>{path});
    EXPECT_EQ(store.GetText(), path.string());
    const auto progress = events.Progress();
    for (int p : {15, 43, 71})
        EXPECT_NE(std::find(progress.begin(), progress.end(), p), progress.end()) << p;
    EXPECT_TRUE(log.Contains("Receiving File from QX Sensor, time tag 03042026_050607, size: 0.00 MB ..."));
    EXPECT_TRUE(log.Contains("Ethernet File XFer complete, 0.00 MBytes"));
    // Completion is told only once the file is in its folder.
    const auto texts = log.Texts();
    const auto created = std::find_if(texts.begin(), texts.end(), [](auto& t) { return t.starts_with("Created File:"); });
    const auto complete =
        std::find_if(texts.begin(), texts.end(), [](auto& t) { return t.starts_with("Ethernet File XFer complete"); });
    EXPECT_LT(created, complete);

    // One scan-log line with the recording's path.
    const auto csv = ReadAll(platform::MapPath("C:\\KVD\\LOG") / "Harbour.csv");
    const std::string text(csv.begin(), csv.end());
    EXPECT_NE(text.find("\n03-04-2026 05:06:07,Harbour, North, pier,Stable Raster,laptop,"), std::string::npos) << text;
    EXPECT_NE(text.find(path.string() + ","), std::string::npos) << text;
    comm->Stop();
}

// A script step ends on the transfer's end, not on the scan's: from the announcement until the
// end is taken the recording is in transfer, and when that ends its name is already stored.
TEST_F(FileReception, ARecordingIsInTransferUntilItsEndIsTakenThenItsNameIsStored)
{
    Connect();
    EXPECT_FALSE(comm->RecordingInTransfer());
    const Recording rec(3, 100);
    Serve noEnd;
    noEnd.sendEnd = false;
    ASSERT_TRUE(Stream(rec, noEnd));
    EXPECT_TRUE(comm->RecordingInTransfer()) << "every record asked for, the end still to come";
    ASSERT_TRUE(peer.SendFile(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&rec.finalPitchRoll),
                                                       sizeof rec.finalPitchRoll)));
    ASSERT_TRUE(peer.SendFile(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&rec.trailer), sizeof rec.trailer)));
    ASSERT_TRUE(WaitForReceiver([&] { return !comm->RecordingInTransfer(); }));
    EXPECT_EQ(store.GetText(), ArchivedPath(rec).string());
    EXPECT_EQ(comm->ArchivedCount(), 1u);

    // A recording the sensor cancels ends its transfer too.
    const Recording cancelled(6, 100, 30);
    Serve reset;
    reset.resetAt = 2;
    ASSERT_TRUE(Stream(cancelled, reset));
    ASSERT_TRUE(WaitForReceiver([&] { return log.Contains("Warning, Ethernet file cancelled"); }));
    ASSERT_TRUE(WaitForReceiver([&] { return !comm->RecordingInTransfer(); }));
    EXPECT_EQ(store.GetText(), ArchivedPath(rec).string());
    comm->Stop();
}

TEST_F(FileReception, FiveRecordingsInARowOnOneConnectionAreAllArchived)
{
    Connect();
    for (int i = 0; i < 5; ++i) {
        const Recording rec(4 + i, 100, 10 + i);
        ASSERT_TRUE(Stream(rec)) << i;
        ASSERT_TRUE(WaitForReceiver([&] { return comm->ArchivedCount() == uint64_t(i) + 1; })) << i;
        EXPECT_TRUE(ReadAll(ArchivedPath(rec)) == rec.ArchivedBytes()) << i;
    }
    EXPECT_EQ(requests, 4 + 5 + 6 + 7 + 8);
    EXPECT_TRUE(NoStrayRequest());
    EXPECT_EQ(FilesBelow(Archive()).size(), 5u);
    EXPECT_EQ(events.down.load(), 0);
}

TEST_F(FileReception, ResetLeavesNothingAndTheNextScanStartArchivesAgain)
{
    Connect();
    const Recording cancelled(8, 100, 20);
    Serve reset;
    reset.resetAt = 4;
    ASSERT_TRUE(Stream(cancelled, reset));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->TransferCancelled(); }));
    ASSERT_TRUE(WaitForReceiver([&] { return log.Contains("Warning, Ethernet file cancelled"); }));
    EXPECT_TRUE(FilesBelow(Archive()).empty());

    // Still cancelled: a recording that arrives is not archived.
    const Recording stray(3, 100, 21);
    ASSERT_TRUE(Stream(stray));
    ASSERT_TRUE(WaitForReceiver([&] { return log.Contains("received file not archived: the scan was stopped"); }));
    EXPECT_TRUE(FilesBelow(Archive()).empty());

    // The requests still in flight at the "RESET" were taken as the next recording's; the link
    // stays in step and the next scan start archives again.
    comm->ClearTransferCancel();
    const Recording next(5, 100, 22);
    ASSERT_TRUE(Stream(next));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->ArchivedCount() == 1; }));
    EXPECT_TRUE(ReadAll(ArchivedPath(next)) == next.ArchivedBytes());
    EXPECT_TRUE(NoStrayRequest());
    EXPECT_EQ(events.down.load(), 0);
}

TEST_F(FileReception, AFileOfTheSameNameIsNeverReplacedTheRecordingGoesToQuarantine)
{
    Connect();
    const Recording first(3, 100, 30);
    ASSERT_TRUE(Stream(first));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->ArchivedCount() == 1; }));
    Recording same(4, 100, 30);  // the same second and tag: the same name
    same.records[0][5] ^= 0xFF;
    ASSERT_TRUE(Stream(same));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->QuarantinedCount() == 1; }));
    EXPECT_TRUE(ReadAll(ArchivedPath(first)) == first.ArchivedBytes());
    const fs::path kept = Archive() / "QUARANTINE" / "03042026_050630_pier_1.raw";
    EXPECT_TRUE(ReadAll(kept) == same.ArchivedBytes());
    EXPECT_TRUE(log.Contains("ERROR: received file not archived: Error Moving File: "));
    EXPECT_TRUE(log.Contains("     The recording is kept as " + kept.string()));
    EXPECT_FALSE(fs::exists(Archive() / XferFile::kTransferFileName));
    // The window is told, to show it in a box.
    std::lock_guard hold(events.lock);
    ASSERT_EQ(events.alerts.size(), 1u);
    EXPECT_EQ(events.alerts[0].find("ERROR: received file not archived: Error Moving File: "), 0u);
    EXPECT_NE(events.alerts[0].find("The recording is kept as " + kept.string()), std::string::npos);
}

// A recording whose names cannot become a path (a hostile controller's, or an operator's
// "Tank#1") is received whole and kept in the quarantine folder under a plain name; the message
// says why and where. Nothing is written outside the archive and the links stay up.
struct RefusedNames {
    const char* what;
    const char* job;
    const char* sub;
    const char* tag;
    const char* why;
    const char* keptAs;
};

class RefusedNamesKept : public FileReception, public ::testing::WithParamInterface<RefusedNames> {};

TEST_P(RefusedNamesKept, InTheQuarantineFolder)
{
    const RefusedNames& c = GetParam();
    Connect();
    const Recording rec(3, 100, 7, c.job, c.sub, c.tag);
    ASSERT_TRUE(Stream(rec));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->QuarantinedCount() == 1; }))
        << ::testing::PrintToString(log.Texts());
    const fs::path kept = Archive() / "QUARANTINE" / c.keptAs;
    EXPECT_TRUE(ReadAll(kept) == rec.ArchivedBytes()) << c.what;
    EXPECT_TRUE(log.Contains(std::string("ERROR: received file not archived: ") + c.why)) << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(log.Contains("     The recording is kept as " + kept.string()));
    EXPECT_EQ(FilesBelow(Archive()), std::vector<fs::path>{kept});
    for (const fs::path& f : FilesBelow(root.Path()))
        if (f != kept)
            ADD_FAILURE() << c.what << ": " << f;
    EXPECT_EQ(comm->ArchivedCount(), 0u);
    EXPECT_EQ(events.down.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedNamesKept,
    ::testing::Values(
        RefusedNames{"job with #", "Tank#1", "North", "pier", "JobName \"Tank#1\" is not a valid name",
                     "03042026_050607_pier_1.raw"},
        RefusedNames{"job not ASCII", "\xC3\x96lrig", "North", "", "JobName \"\xC3\x96lrig\" is not a valid name",
                     "03042026_050607_1.raw"},
        RefusedNames{"job ..", "..", "North", "pier", "JobName \"..\" is not a valid name", "03042026_050607_pier_1.raw"},
        RefusedNames{"sub with /", "Harbour", "a/../../b", "pier", "SubFolder \"a/../../b\" is not a valid name",
                     "03042026_050607_pier_1.raw"},
        RefusedNames{"tag with /", "Harbour", "North", "/etc/x", "FileTag \"/etc/x\" is not a valid name",
                     "03042026_050607__etc_x_1.raw"},
        RefusedNames{"tag not ASCII", "Harbour", "North", "\xC3\x96l#2", "FileTag \"\xC3\x96l#2\" is not a valid name",
                     "03042026_050607___l_2_1.raw"}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Received whole but not a recording a reader can take (a line without its record markers, or
// no line at all): never "Created File", kept in the quarantine folder with the reason.
TEST_F(FileReception, ALineWithoutMarkersOrNoLinesIsKeptAsideNotCreated)
{
    Connect();
    Recording damaged(3, 100, 40);
    damaged.records[1][0] = 0;
    ASSERT_TRUE(Stream(damaged));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->QuarantinedCount() == 1; }))
        << ::testing::PrintToString(log.Texts());
    const fs::path keptDamaged = Archive() / "QUARANTINE" / "03042026_050640_pier_1.raw";
    EXPECT_TRUE(ReadAll(keptDamaged) == damaged.ArchivedBytes());
    EXPECT_TRUE(log.Contains("ERROR: received file not archived: line 1 has no record markers"));

    Recording empty(1, 100, 41);
    const uint32_t element = empty.ElementSize();
    empty.records.clear();
    empty.header.Scanner.Lines = 0;
    Serve s;
    s.elementSize = element;
    ASSERT_TRUE(Stream(empty, s));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->QuarantinedCount() == 2; }))
        << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(fs::exists(Archive() / "QUARANTINE" / "03042026_050641_pier_1.raw"));
    EXPECT_TRUE(log.Contains("ERROR: received file not archived: the recording holds no line records"));
    EXPECT_FALSE(log.Contains("Created File"));
    EXPECT_EQ(comm->ArchivedCount(), 0u);
    EXPECT_EQ(events.down.load(), 0);
}

// The controller closing its file link while no recording is on its way (a shutdown, a restart
// of its links) loses nothing: the links start again without a transfer error.
TEST_F(FileReception, AFileLinkClosedWhileIdleIsNoTransferError)
{
    Connect();
    peer.Link(2)->Shutdown();
    ASSERT_TRUE(WaitForReceiver([&] { return events.down.load() >= 1; })) << ::testing::PrintToString(log.Texts());
    EXPECT_FALSE(log.Contains("file transfer from QX Sensor failed")) << ::testing::PrintToString(log.Texts());
    EXPECT_FALSE(log.Contains("link closed")) << ::testing::PrintToString(log.Texts());
}

TEST_F(FileReception, AMissingTrailerEndsTheTransferAfterABoundedWait)
{
    options.trailerWaitMs = 200;
    Connect();
    const Recording rec(3, 100, 40);
    Serve noEnd;
    noEnd.sendEnd = false;
    ASSERT_TRUE(Stream(rec, noEnd));
    ASSERT_TRUE(
        WaitForReceiver([&] { return log.Contains("Ethernet file Xfer Timeout Error reading Pitch Roll ..."); }));
    EXPECT_TRUE(FilesBelow(Archive()).empty());
    // The controller's transfer is out of step: the links start afresh.
    ASSERT_TRUE(WaitForReceiver([&] { return events.down.load() == 1; }));
}

TEST_F(FileReception, AControllerLostMidTransferLeavesTheArchivedRecordingsAsTheyWere)
{
    Connect();
    const Recording first(3, 100, 50);
    ASSERT_TRUE(Stream(first));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->ArchivedCount() == 1; }));
    const Recording cut(6, 100, 51);
    Serve drop;
    drop.closeAfter = 2;
    ASSERT_TRUE(Stream(cut, drop));
    ASSERT_TRUE(WaitForReceiver([&] { return events.down.load() == 1; }));
    ASSERT_TRUE(WaitForReceiver([&] { return !fs::exists(Archive() / XferFile::kTransferFileName); }));
    EXPECT_EQ(FilesBelow(Archive()), std::vector<fs::path>{ArchivedPath(first)});
    EXPECT_TRUE(ReadAll(ArchivedPath(first)) == first.ArchivedBytes());
}

TEST_F(FileReception, AVersionOneControllerSendsNoPitchRollBlockTheHeaderKeepsItsOwn)
{
    Connect();
    StatusPacketV01 v01;
    ASSERT_TRUE(peer.Send(v01));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->StatusVersion() == 1; }));
    Recording rec(3, 100, 8);
    Serve old;
    old.sendPitchRoll = false;
    ASSERT_TRUE(Stream(rec, old));
    ASSERT_TRUE(WaitForReceiver([&] { return comm->ArchivedCount() == 1; }));
    rec.finalPitchRoll = rec.header.PitchRoll;
    EXPECT_TRUE(ReadAll(ArchivedPath(rec)) == rec.ArchivedBytes());
}

TEST_F(FileReception, ScanLogPacketsOfRecordingsKeptOnTheSensorAddTheirLines)
{
    Connect();
    Recording rec(1, 100, 9, "Harbour", "South", "disk");
    rec.header.Env.TransferFlag = 0;
    ScanLogPacket packet;
    packet.SetScanLog("D:\\DATA\\Harbour\\South\\03042026_050609_disk.raw", rec.header.Time, rec.header.Scanner,
                      rec.header.Digitizer, rec.header.Processing, rec.header.Env, rec.header.PanTiltPosition,
                      rec.header.PitchRoll);
    ASSERT_TRUE(peer.Send(packet));
    const fs::path csv = platform::MapPath("C:\\KVD\\LOG") / "Harbour.csv";
    ASSERT_TRUE(WaitForReceiver([&] { return fs::exists(csv) && ReadAll(csv).size() > 300; }));
    const auto bytes = ReadAll(csv);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("\n03-04-2026 05:06:09,Harbour, South, disk,Stable Raster,sensor,"), std::string::npos) << text;
    EXPECT_NE(text.find("03042026_050609_disk.raw,"), std::string::npos) << text;
    EXPECT_TRUE(FilesBelow(Archive()).empty());
}

// A broken or hostile controller: each announcement or header is refused with a clear line,
// the links start afresh, and nothing is written outside the archive (nor a file in it).
struct Hostile {
    const char* what;
    const char* job;
    const char* sub;
    const char* tag;
    uint64_t length;        // 0: the recording's
    uint32_t elementSize;   // 0: the recording's
    const char* logged;
};

class HostilePeer : public FileReception, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostilePeer, IsRefusedAndNothingIsWrittenOutsideTheArchive)
{
    const Hostile& h = GetParam();
    Connect();
    const Recording rec(3, 100, 7, h.job, h.sub, h.tag);
    Serve s;
    s.length = h.length;
    s.elementSize = h.elementSize;
    Stream(rec, s);  // the GUI may drop the link part way
    ASSERT_TRUE(WaitForReceiver([&] { return events.down.load() >= 1; })) << h.what;
    ASSERT_TRUE(WaitForReceiver([&] { return log.Contains(h.logged); })) << h.what << "\n"
                                                                          << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(FilesBelow(Archive()).empty()) << h.what;
    // Outside the archive: only the scan-log folders.
    for (const fs::path& f : FilesBelow(root.Path()))
        ADD_FAILURE() << h.what << ": " << f;
    EXPECT_EQ(comm->ArchivedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePeer,
    ::testing::Values(
        Hostile{"absurd length", "Harbour", "North", "pier", 542 + 10 + 1000000ull * 238, 0, "refused: file length"},
        Hostile{"element over the limit", "Harbour", "North", "pier", 542 + 10 + 6000000ull * 2, 6000000,
                "refused: element size 6000000 bytes"},
        Hostile{"element not the header's", "Harbour", "North", "pier", 542 + 10 + 2 * 357, 357,
                "refused: element size 357 bytes where the header's lines are 238 bytes"},
        Hostile{"length no recording has", "Harbour", "North", "pier", 1u << 20, 0, "failed: announcement: length"}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

}  // namespace
