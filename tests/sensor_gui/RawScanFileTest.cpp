// The topside's raw header reader, the archive names made from a received header, and the
// processing object that carries both.
#include "sensor_gui/GuiProcessing.h"
#include "sensor_gui/RawScanFile.h"
#include "sensor_gui/XferFile.h"

#include "platform/PathMap.h"
#include "processing/RawFileWriter.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The time and tag set here become the archive name 11302026_235958_pier.raw, and the job and
// subfolder become its folders, so changing a value breaks the path checks below.
RawFileHeader Header(double ctdTemperature = 12.0)
{
    RawFileHeader h;
    h.Time.SetDate(2026, 11, 30);
    h.Time.SetTime(23, 59, 58, 0, 0);
    h.Scanner.PointsPerLine = 2;
    h.Scanner.Lines = 1;
    h.Digitizer.NumWaveforms = 2;
    h.Digitizer.NumSamples = 16;
    h.Processing.RefractiveIndex = 1.34;
    h.Processing.CtdTemperature = ctdTemperature;
    SetCfgText(h.Env.JobName, "Harbour");
    SetCfgText(h.Env.SubFolder, "North");
    SetCfgText(h.Env.FileTag, "pier");
    return h;
}

// Writes a header and a trailer with no scan lines between them, which is enough for tests that
// read only the header. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
fs::path Write(const fs::path& path, const RawFileHeader& header)
{
    RawFileWriter writer;
    EXPECT_TRUE(writer.Open(path, header));
    EXPECT_TRUE(writer.WriteTrailer(RawTrailer{}));
    EXPECT_TRUE(writer.Close());
    return path;
}

TEST(RawScanFileTest, ReadsTheBlocksAndGivesAirTheIndexOneWithoutACtdValue)
{
    TempDir dir;
    struct Case { double ctd; double index; };
    // The values -99 and -100 lie on either side of the limit: at -99 the stored index 1.34 is
    // kept, at -100 the reader gives 1.0 in its place.
    for (const Case c : {Case{12.0, 1.34}, Case{-99.0, 1.34}, Case{-100.0, 1.0}}) {
        SCOPED_TRACE(c.ctd);
        RawScanFile file;
        ASSERT_TRUE(file.ReadHeader(Write(dir.Path() / "a.raw", Header(c.ctd)))) << file.Error();
        EXPECT_TRUE(file.IsOpen());
        EXPECT_EQ(double(file.Processing().RefractiveIndex), c.index);
        EXPECT_EQ(XferFile::FieldText(file.Env().JobName), "Harbour");
        EXPECT_EQ(file.Scanner().PointsPerLine, 2);
        EXPECT_EQ(file.StartTime().GetSecond(), 58);
        file.Close();
        EXPECT_FALSE(file.IsOpen());
    }
}

TEST(RawScanFileTest, OtherVersionsAndMissingFilesAreRefusedWithTheirTexts)
{
    TempDir dir;
    RecordingSink log;
    RawScanFile file(&log);
    RawFileHeader v2 = Header();
    const fs::path path = Write(dir.Path() / "v2.raw", v2);
    // Opening for both input and output keeps the existing content, so only the first two bytes,
    // where the version stands, change to 2. The stream is closed before the read so that the
    // change has reached the file.
    std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
    const uint16_t two = 2;
    patch.write(reinterpret_cast<const char*>(&two), 2);
    patch.close();
    EXPECT_FALSE(file.ReadHeader(path));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(log.Contains("ERROR: Loading file - convert to version 3.0 before use"));
    EXPECT_FALSE(file.ReadHeader(dir.Path() / "none.raw"));
    EXPECT_TRUE(log.Contains("ERROR opening file: " + (dir.Path() / "none.raw").string()));
}

TEST(XferFileNames, WhatANameFromTheNetworkMayBe)
{
    struct Case { const char* name; bool valid; };
    // Only the exact names "." and ".." are refused for their dots, so "..x" passes. The last two
    // cases fix the length limit: 24 characters pass, 25 do not.
    for (const Case c : {Case{"Harbour", true}, Case{"scan-1_b.2", true}, Case{"North pier", true},
                         Case{"..x", true}, Case{"", false}, Case{".", false}, Case{"..", false},
                         Case{"a/b", false}, Case{"a\\b", false}, Case{"/etc", false}, Case{"C:x", false},
                         Case{"tab\there", false}, Case{"semi;colon", false}, Case{"\xC3\xA9t\xC3\xA9", false},
                         Case{"123456789012345678901234", true}, Case{"1234567890123456789012345", false}}) {
        EXPECT_EQ(XferFile::IsValidName(c.name), c.valid) << '"' << c.name << '"';
    }
}

TEST(XferFileNames, ArchiveNameAndPathFromTheHeader)
{
    TempDir dir;
    XferFile xfer(dir.Path() / "archive", nullptr);
    RawFileHeader h = Header();
    EXPECT_EQ(XferFile::ArchiveName(h), "11302026_235958_pier.raw");
    std::string why;
    EXPECT_EQ(xfer.MakeArchivePath(h, &why), dir.Path() / "archive" / "Harbour" / "North" / "11302026_235958_pier.raw");
    // An empty tag is allowed and takes its underscore with it, whereas an empty subfolder, tried
    // at the end of this test, is refused.
    SetCfgText(h.Env.FileTag, "");
    EXPECT_EQ(XferFile::ArchiveName(h), "11302026_235958.raw");

    // A field filled to its 24 bytes has no terminator: it ends with the field.
    std::memset(h.Env.JobName, 'J', sizeof h.Env.JobName);
    EXPECT_EQ(XferFile::FieldText(h.Env.JobName), std::string(24, 'J'));
    EXPECT_EQ(XferFile::FieldText(h.Env.SubFolder), "North");
    ASSERT_TRUE(xfer.MakeArchivePath(h, &why).has_value());

    // As a folder name this would climb out of the archive, so no path is made, and the reason
    // names both the field and its value.
    SetCfgText(h.Env.JobName, "..");
    EXPECT_FALSE(xfer.MakeArchivePath(h, &why).has_value());
    EXPECT_EQ(why, "JobName \"..\" is not a valid name");
    SetCfgText(h.Env.JobName, "Harbour");
    SetCfgText(h.Env.SubFolder, "");
    EXPECT_FALSE(xfer.MakeArchivePath(h, &why).has_value());
}

// The header's names are all valid here, so a check of the names alone would let this recording
// through. What stops it is where the finished path really leads once the link is followed.
TEST(XferFileNames, AnArchiveFolderThatLeadsElsewhereKeepsTheRecordingInQuarantine)
{
    TempDir dir;
    const fs::path archive = dir.Path() / "archive";
    fs::create_directories(archive);
    fs::create_directories(dir.Path() / "elsewhere");
    // A job folder that is a link out of the archive.
    fs::create_directory_symlink(dir.Path() / "elsewhere", archive / "Harbour");
    XferFile xfer(archive, nullptr);
    // MoveToArchive takes the recording from the transfer path, so the file has to be there before
    // the call.
    fs::copy_file(Write(dir.Path() / "rec.raw", Header()), xfer.TransferPath());
    const XferFile::MoveResult moved = xfer.MoveToArchive();
    EXPECT_FALSE(moved.archived);
    EXPECT_NE(moved.why.find("does not lie under the archive folder"), std::string::npos) << moved.why;
    // The quarantined file keeps its archive name with _1 added, and the empty folder checked
    // below shows that nothing was written through the link.
    EXPECT_EQ(moved.path, archive / "QUARANTINE" / "11302026_235958_pier_1.raw");
    EXPECT_TRUE(fs::exists(moved.path));
    EXPECT_TRUE(fs::is_empty(dir.Path() / "elsewhere"));
}

TEST(GuiProcessingTest, LoadsTheMatchedFilterPulseFromTheConfigurationFolder)
{
    ScopedKvdRoot root;
    {
        // The pulse is looked up when the object is built: this one finds no file, and a second
        // one built after the file is written loads it.
        GuiProcessing missing;
        EXPECT_FALSE(missing.PulseLoaded());
    }
    const fs::path folder = platform::MapPath("C:\\KVD\\CFG");
    fs::create_directories(folder);
    // The temporary stream closes at the end of this statement, so all 800 bytes are on disk
    // before the next object reads them.
    std::ofstream(folder / "mf_pulse.bin", std::ios::binary) << std::string(800, '\0');
    GuiProcessing processing;
    EXPECT_EQ(processing.PulsePath(), folder / "mf_pulse.bin");
    EXPECT_TRUE(processing.PulseLoaded());
    EXPECT_NEAR(GuiProcessing::ComputeSeawaterIndex(10.0, 35.0, 2000.0), 1.34, 0.01);
}

}  // namespace
