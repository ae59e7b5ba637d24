#include "sensor_gui/ScanLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "processing/RawFileWriter.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <size_t N>
void Put(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text, std::min(std::strlen(text), N));  // may fill the field without a terminator
}

ScanLogRecord Record(const char* job, uint8_t mode, uint8_t gain)
{
    ScanLogRecord r;
    r.Time.SetDate(2024, 3, 9);
    r.Time.SetTime(13, 5, 7, 0, 0);
    Put(r.Env.JobName, job);
    Put(r.Env.SubFolder, "North");
    Put(r.Env.FileTag, "wall");
    r.Env.TransferFlag = 1;
    r.Scanner.ScanMode = mode;
    r.Scanner.AzStart = -15.0f;
    r.Scanner.AzStop = 15.0f;
    r.Scanner.PointsPerLine = 200;
    r.Scanner.ElStart = -10.0f;
    r.Scanner.ElStop = 10.0f;
    r.Scanner.Lines = 100;
    r.Digitizer.GainCode = gain;
    r.Processing.CtdTemperature = 12.5;
    r.Processing.CtdPressure = 100.25;
    r.Processing.CtdSalinity = 34.7;
    r.PanTiltPosition.Pan = 10.0;
    r.PitchRoll.Roll = -1.5;
    Put(r.Path, "/data/Harbour/North/a.raw");
    return r;
}

size_t Fields(const std::string& line) { return size_t(std::count(line.begin(), line.end(), ',')); }

TEST(ScanLogLineTest, FieldsOfALineAsATable)
{
    struct Case { uint8_t mode, gain; const char* type; const char* gainText; };
    const Case cases[] = {
        {0, 3, "Stable Raster,", "3 eye safe,"},
        {2, 6, "Moving Line Scan,", "200,"},
        {3, 10, "Moving Raster,", "2000,"},
        {4, 12, "Moving Bowtie,", "4000,"},
        {1, 5, ",", "100,"},
    };
    const size_t headerFields = Fields(ScanLog::Header());
    for (const Case& c : cases) {
        const std::string line = ScanLog::FormatScanLine(Record("Harbour", c.mode, c.gain));
        EXPECT_NE(line.find(c.type), std::string::npos) << int(c.mode);
        EXPECT_NE(line.find(c.gainText), std::string::npos) << int(c.gain);
        EXPECT_EQ(Fields(line), headerFields + 1) << "every row has the header's columns (and a trailing comma)";
    }
    EXPECT_EQ(ScanLog::FormatScanLine(Record("Harbour", 0, 9)),
              "\n03-09-2024 13:05:07,Harbour, North, wall,Stable Raster,laptop,-15.000, 15.000, 200,"
              "-10.000, 10.000, 100,1000,12.50, 100.25, 34.70,10.000, 0.000, 0.000, -1.500,/data/Harbour/North/a.raw,");
}

TEST(ScanLogLineTest, HostileNamesStayInTheLogFolderAndInTheirColumns)
{
    ScopedKvdRoot root;
    const auto folder = root.Path() / "C/KVD/LOG";
    for (const char* job : {"..", "../../etc", "a/b", "C:evil", "."}) {
        ScanLogRecord r = Record(job, 0, 1);
        EXPECT_EQ(ScanLog::ScanLogPathFor(r.Env.JobName).parent_path(), folder) << job;
    }
    ScanLogRecord r = Record("a,b,c", 0, 1);
    EXPECT_EQ(Fields(ScanLog::FormatScanLine(r)), Fields(ScanLog::Header()) + 1);
    ScanLogRecord full = Record("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, 1);  // 24 bytes, no terminator
    EXPECT_EQ(ScanLog::ScanLogPathFor(full.Env.JobName).filename(), "ABCDEFGHIJKLMNOPQRSTUVWX.csv");
}

TEST(ScanLogTest, HeaderOnceAndAlternateNameWhenTheFileIsRefused)
{
    ScopedKvdRoot root;
    ScanLog log(nullptr);
    ASSERT_TRUE(log.CreateLogFolders());
    ASSERT_TRUE(log.WriteScanLine(Record("Survey", 0, 4)));
    ASSERT_TRUE(log.WriteScanLine(Record("Survey", 0, 4)));
    const std::string text = ReadAll(root.Path() / "C/KVD/LOG/Survey.csv");
    EXPECT_EQ(text.rfind(ScanLog::Header(), 0), 0u);
    EXPECT_EQ(text.find("Date Time", 1), std::string::npos) << "one header";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    std::filesystem::create_directories(root.Path() / "C/KVD/LOG/Harbour.csv");  // cannot be appended to
    ASSERT_TRUE(log.WriteScanLine(Record("Harbour", 0, 4)));
    ASSERT_TRUE(log.WriteScanLine(Record("Harbour", 0, 4)));
    EXPECT_EQ(log.LastScanLogFile(), root.Path() / "C/KVD/LOG/Harbour_0.csv");
    const std::string alternate = ReadAll(root.Path() / "C/KVD/LOG/Harbour_0.csv");
    EXPECT_EQ(alternate.rfind(ScanLog::Header(), 0), 0u);
    EXPECT_EQ(std::count(alternate.begin(), alternate.end(), '\n'), 2) << "both lines, under one header";
}

TEST(ScanLogTest, ArchivedRecordingIsLoggedFromItsHeader)
{
    ScopedKvdRoot root;
    RecordingSink sink;
    ScanLog log(&sink);
    ASSERT_TRUE(log.CreateLogFolders());
    RawFileHeader header;
    Put(header.Env.JobName, "Dock");
    header.Scanner.ScanMode = 2;
    header.Digitizer.GainCode = 7;
    const auto raw = root.Path() / "scan.raw";
    {
        RawFileWriter writer;
        ASSERT_TRUE(writer.Open(raw, header));
        ASSERT_TRUE(writer.Close());
    }
    ASSERT_TRUE(log.LogArchivedFile(raw));
    const std::string text = ReadAll(root.Path() / "C/KVD/LOG/Dock.csv");
    EXPECT_NE(text.find("Moving Line Scan,sensor,"), std::string::npos) << text;
    EXPECT_NE(text.find(raw.string() + ","), std::string::npos);

    EXPECT_FALSE(log.LogArchivedFile(root.Path() / "missing.raw"));
    EXPECT_TRUE(sink.Contains("ERROR writing log for scan: "));
}

TEST(ScanLogTest, PitchRollLogAtItsPeriod)
{
    ScopedKvdRoot root;
    platform::ManualClock clock(platform::LocalTime{2024, 3, 6, 9, 13, 5, 7, 0});
    platform::ScopedTestClock use(clock);
    ScanLog log(nullptr);
    ASSERT_TRUE(log.CreateLogFolders());
    log.SetPitchRollRate(0);
    EXPECT_EQ(log.PitchRollRate(), 1);
    log.SetPitchRollRate(120);
    EXPECT_EQ(log.PitchRollRate(), 60);
    log.SetPitchRollRate(2);
    StatusBlock s;
    s.Pan = 1.5f;
    s.Pitch = 0.25f;
    for (int tick = 0; tick < 7; ++tick) {
        clock.Advance(1000ms);
        log.LogPitchRoll(s, tick != 5);
    }
    const std::string text = ReadAll(root.Path() / "C/KVD/PITCHROLL_LOG/status_03092024.csv");
    EXPECT_EQ(text,
              "MM-DD-YY HH:MM:SS, Pan(deg), Tilt(deg), Pitch(deg, Roll(deg)\n"
              "'03-09-2024 13:05:10,1.500, 0.000,0.250, 0.000\n"
              "'03-09-2024 13:05:13,1.500, 0.000,PT moving\n");
}

} // namespace
