// Ysolde's settings file: its bytes at their offsets, the defaults a missing or short file
// gives, and the archive folders made sure of at start-up.
#include "twohead_gui/GuiSettingsFile.h"

#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

using namespace ysolde;

namespace {

// Checks the 1648-byte settings file from two sides: the encoder's array is read at fixed offsets,
// and whole files are written and read under a temporary root. Decoding is no plain mirror of
// encoding, since the mode comes back as 0 and the record length is worked out from the range.
// Reading also makes the archive folder, so the read tests look at the disk and the log as well as
// at the settings. The ScopedKvdRoot is set up before the file is touched, so that C:/Data lands
// in its own C/Data.
template <typename T>
T At(const std::array<uint8_t, kGuiConfigFileSize>& bytes, size_t offset)
{
    // Copied rather than cast, because an offset into a byte array promises no alignment for T.
    // The caller must keep offset plus the size of T within the array.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Reads up to the first NUL with no limit of its own, so a field without its terminator would run
// on into the next one and come out too long.
std::string TextAt(const std::array<uint8_t, kGuiConfigFileSize>& bytes, size_t offset)
{
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes)
{
    // An output stream makes no folders, so the parent has to exist before the file is opened.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(GuiSettingsFile, FieldsLieAtTheirOffsets)
{
    ControlSettings s;
    // The 527 is the record length, which the file does not store: offset 16 holds the 500 lines
    // of sight, and decoding gives 577 for the range of 1.5 to 10.
    s.sensor = {20.0f, 1.5f, 10.0f, 100, 1000, 527, 500, 3};
    s.operationMode = 2;  // replay playing is stored as replay
    s.graphType = 1;
    s.alignment = 1;
    s.colourScale = 0;
    s.graph.pixelSize = 4;
    s.graph.rangeMin = 2.0f;
    s.graph.rangeMax = 9.0f;
    s.graph.intensityMin = 2700;
    s.graph.intensityMax = 13500;
    s.graph.lidar1WidthMin = -3.0f;
    s.graph.lidar1WidthMax = 4.0f;
    s.graph.lidar2WidthMin = -6.0f;
    s.graph.lidar2WidthMax = 7.0f;
    s.graph.intensityFilter = 1;
    s.graph.filterMinIntensity = 1234;
    s.graph.filterPointsPerLos = 2;
    s.head1Address = "127.0.0.1";
    s.head2Address = "127.0.0.2";
    s.dataFolder = "C:/Data";
    s.jobFolder = "Harbour";
    s.fileTag = "north";
    s.replayFile = "C:/Data/Harbour/20260131_120000_north.raa";
    s.fileLengthSeconds = 120;
    s.connectHead1 = 1;
    s.connectHead2 = 0;
    s.gui = {1, 0, 2.5f, -1.25f, 90.0f, 0.5f};

    const auto b = EncodeGuiConfig(s);
    ASSERT_EQ(b.size(), 1648u);
    EXPECT_FLOAT_EQ(At<float>(b, 0), 20.0f);
    EXPECT_FLOAT_EQ(At<float>(b, 4), 1.5f);
    EXPECT_FLOAT_EQ(At<float>(b, 8), 10.0f);
    EXPECT_EQ(At<uint16_t>(b, 12), 100);
    EXPECT_EQ(At<uint16_t>(b, 14), 1000);
    EXPECT_EQ(At<uint16_t>(b, 16), 500);
    EXPECT_EQ(b[18], 3);
    EXPECT_EQ(At<int32_t>(b, 20), 1);
    EXPECT_EQ(At<int32_t>(b, 24), 1);
    EXPECT_EQ(At<int32_t>(b, 28), 1);
    EXPECT_EQ(At<int32_t>(b, 32), 0);
    EXPECT_EQ(b[36], 4);
    EXPECT_FLOAT_EQ(At<float>(b, 40), 2.0f);
    EXPECT_FLOAT_EQ(At<float>(b, 44), 9.0f);
    EXPECT_EQ(At<uint32_t>(b, 48), 2700u);
    EXPECT_EQ(At<uint32_t>(b, 52), 13500u);
    EXPECT_FLOAT_EQ(At<float>(b, 56), -3.0f);
    EXPECT_FLOAT_EQ(At<float>(b, 60), 4.0f);
    EXPECT_FLOAT_EQ(At<float>(b, 64), -6.0f);
    EXPECT_FLOAT_EQ(At<float>(b, 68), 7.0f);
    EXPECT_EQ(b[72], 1);
    EXPECT_EQ(At<uint16_t>(b, 74), 1234);
    EXPECT_EQ(b[76], 2);
    // Each text field takes 256 bytes, which puts the starts at 77, 333, 589, 845, 1101 and 1357.
    // The last one ends before 1613, leaving one byte in front of the 16-bit file length at 1614.
    EXPECT_EQ(TextAt(b, 77), "127.0.0.1");
    EXPECT_EQ(TextAt(b, 333), "127.0.0.2");
    EXPECT_EQ(TextAt(b, 589), "C:/Data");
    EXPECT_EQ(TextAt(b, 845), "Harbour");
    EXPECT_EQ(TextAt(b, 1101), "north");
    EXPECT_EQ(TextAt(b, 1357), "C:/Data/Harbour/20260131_120000_north.raa");
    EXPECT_EQ(At<uint16_t>(b, 1614), 120);
    EXPECT_EQ(b[1616], 1);
    EXPECT_EQ(b[1617], 0);
    EXPECT_EQ(b[1618], 0);
    EXPECT_EQ(b[1619], 1);  // XY graph
    EXPECT_EQ(b[1620], 1);  // auto connect
    EXPECT_EQ(b[1621], 1);  // auto archive
    EXPECT_EQ(b[1622], 0);  // debug messages
    EXPECT_EQ(b[1623], 1);
    EXPECT_EQ(b[1624], 1);
    // The gui block fills the last 20 bytes: two flags, two padding bytes written as zero, then
    // four floats from 1632 up to 1648.
    EXPECT_EQ(b[1628], 1);
    EXPECT_EQ(b[1629], 0);
    EXPECT_EQ(b[1630], 0);
    EXPECT_EQ(b[1631], 0);
    EXPECT_FLOAT_EQ(At<float>(b, 1632), 2.5f);
    EXPECT_FLOAT_EQ(At<float>(b, 1636), -1.25f);
    EXPECT_FLOAT_EQ(At<float>(b, 1640), 90.0f);
    EXPECT_FLOAT_EQ(At<float>(b, 1644), 0.5f);

    // Read back: every stored field, the mode as live, the record length from the range.
    const auto back = DecodeGuiConfig(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->operationMode, 0);
    EXPECT_EQ(back->sensor.recordLength, 577);
    EXPECT_EQ(back->sensor.linesOfSight, 500);
    EXPECT_EQ(back->graph.intensityMax, 13500);
    EXPECT_EQ(back->jobFolder, "Harbour");
    EXPECT_EQ(back->replayFile, s.replayFile);
    EXPECT_EQ(back->connectHead2, 0);
    EXPECT_EQ(back->gui, s.gui);
    // Encoding again compares the whole array, so it also covers stored fields not checked by name
    // above. The mode was 1, whose low byte comes first on a little-endian machine, so clearing
    // byte 20 alone makes it 0.
    EXPECT_EQ(EncodeGuiConfig(*back), [&] {
        auto expected = b;
        expected[20] = 0;  // the mode is not read back
        return expected;
    }());
}

TEST(GuiSettingsFile, OutOfRangeFileLengthsAndOverlongTextsAreWrittenSafely)
{
    // A length outside 10 to 600 is replaced by 60, not moved to the nearest limit: 601 gives 60,
    // while 600 itself is kept.
    const struct {
        uint16_t seconds, written;
    } cases[] = {{5, 60}, {10, 10}, {600, 600}, {601, 60}};
    for (const auto& c : cases) {
        ControlSettings s;
        s.fileLengthSeconds = c.seconds;
        EXPECT_EQ(At<uint16_t>(EncodeGuiConfig(s), 1614), c.written) << c.seconds;
    }

    ControlSettings s;
    // Of the 400 letters 255 fit, with the NUL at byte 1356. An overrun would put a t at 1357,
    // where the replay file name starts.
    s.fileTag = std::string(400, 't');
    const auto b = EncodeGuiConfig(s);
    EXPECT_EQ(TextAt(b, 1101).size(), 255u);  // its NUL kept, the next field untouched
    EXPECT_EQ(TextAt(b, 1357), "");
}

TEST(GuiSettingsFile, MissingOrShortFilesGiveTheDefaultsAndTheirFolders)
{
    // Length 0 stands for no file at all, 1628 ends just before the gui block, and 1647 lacks only
    // the last byte.
    for (size_t length : {size_t{0}, size_t{1628}, size_t{1647}}) {
        SCOPED_TRACE(length);
        // A new root for each pass, so a JobName folder made by the pass before cannot satisfy the
        // directory check.
        ScopedKvdRoot root;
        const auto path = GuiConfigPath();
        // The 0x11 filler would show in the fields if part of a short file were taken over.
        if (length > 0) WriteBytes(path, std::vector<uint8_t>(length, 0x11));
        RecordingSink log;
        ControlSettings s;
        // A failed read must replace what the caller held, not leave it standing.
        s.jobFolder = "left over";
        EXPECT_FALSE(ReadGuiConfig(path, s, &log));

        EXPECT_FLOAT_EQ(s.sensor.scanWidthDeg, 39.0f);
        EXPECT_FLOAT_EQ(s.sensor.minRange, 1.5f);
        EXPECT_FLOAT_EQ(s.sensor.maxRange, 10.0f);
        EXPECT_EQ(s.sensor.laserPowerA, 1);
        EXPECT_EQ(s.sensor.laserPowerB, 1);
        EXPECT_EQ(s.sensor.linesOfSight, 500);
        EXPECT_EQ(s.sensor.pointsPerLos, 1);
        EXPECT_EQ(s.sensor.recordLength, 577);
        EXPECT_EQ(s.graphType, 2);
        EXPECT_EQ(s.colourScale, 1);
        EXPECT_EQ(s.dataFolder, "C:/Data");
        EXPECT_EQ(s.jobFolder, "JobName");
        EXPECT_EQ(s.fileLengthSeconds, 60);
        EXPECT_EQ(s.head1Address, "127.0.0.1");
        EXPECT_EQ(s.gui, GuiConfiguration{});
        // The default folder is made although the read returned false.
        EXPECT_TRUE(std::filesystem::is_directory(root.Path() / "C" / "Data" / "JobName"));

        EXPECT_TRUE(log.Contains("ERROR - Unable to use data from configuration file!"));
        // The log tells the two causes apart: a missing file fails on opening, a short one on
        // reading.
        EXPECT_EQ(log.Contains("WARNING - Unable to open configuration file"), length == 0);
        EXPECT_EQ(log.Contains("ERROR - Unable to read data from configuration file!"), length > 0);
        EXPECT_FALSE(log.Contains("CAN'T CREATE"));
    }
}

TEST(GuiSettingsFile, SettingsSurviveARestart)
{
    ScopedKvdRoot root;
    ControlSettings s;
    s.sensor.maxRange = 30.0f;
    s.sensor.linesOfSight = 2500;
    s.jobFolder = "Dock";
    s.gui.head2Flip = 1;
    RecordingSink log;
    ASSERT_TRUE(WriteGuiConfig(GuiConfigPath(), s, &log));
    EXPECT_TRUE(log.Contains("Writing configuration data to file --> "));
    EXPECT_TRUE(log.Contains("Wrote configuration data."));
    EXPECT_EQ(FileBytes(GuiConfigPath()).size(), 1648u);

    ControlSettings read;
    ASSERT_TRUE(ReadGuiConfig(GuiConfigPath(), read, &log));
    // The range of 30 gives 1471 where 10 gives 577. Nothing here sets a record length, so it
    // follows the range that was read.
    EXPECT_EQ(read.sensor.recordLength, 1471);
    EXPECT_EQ(read.sensor.linesOfSight, 2500);
    EXPECT_EQ(read.jobFolder, "Dock");
    EXPECT_EQ(read.gui.head2Flip, 1);
    EXPECT_TRUE(std::filesystem::is_directory(root.Path() / "C" / "Data" / "Dock"));
}

TEST(GuiSettingsFile, AFailedWriteIsReported)
{
    // Cases that fail for every user, root included: a folder that is a file, a name that is a
    // folder (the finished file cannot be renamed over it).
    TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is in place before the
    // write below tries to use it as a folder.
    std::ofstream(dir.Path() / "CFG") << "not a folder";
    RecordingSink log;
    EXPECT_FALSE(WriteGuiConfig(dir.Path() / "CFG" / "Nerix_Gui.cfg", ControlSettings{}, &log));
    EXPECT_TRUE(log.Contains("WARNING - Unable to open configuration file for writing --> "));

    std::filesystem::create_directories(dir.Path() / "Nerix_Gui.cfg" / "inside");
    // Cleared so that the checks below speak of the second attempt alone.
    log.Clear();
    EXPECT_FALSE(WriteGuiConfig(dir.Path() / "Nerix_Gui.cfg", ControlSettings{}, &log));
    EXPECT_TRUE(log.Contains("ERROR - Unable to write data to configuration file!"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "Nerix_Gui.cfg" / "inside"));
    EXPECT_FALSE(log.Contains("Wrote configuration data."));
}

TEST(GuiSettingsFile, AJobFolderThatIsNotOneNameIsNeverCreated)
{
    ScopedKvdRoot root;
    ControlSettings s;
    s.jobFolder = "../outside";
    // Writing takes the folder name as it is; the name is judged when the file is read.
    ASSERT_TRUE(WriteGuiConfig(GuiConfigPath(), s, nullptr));
    RecordingSink log;
    ControlSettings read;
    // A bad job folder does not fail the read. The settings still come back, and the trouble shows
    // only in the log.
    EXPECT_TRUE(ReadGuiConfig(GuiConfigPath(), read, &log));
    EXPECT_TRUE(log.Contains("***** ERROR - CAN'T CREATE/LOCATE ARCHIVE FOLDERS *****"));
    // From C/Data the name ../outside would lead to C/outside.
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "C" / "outside"));
}

TEST(EnsureFolder, CreatesMissingLevelsWithoutMovingTheWorkingDirectory)
{
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    const auto deep = dir.Path() / "a" / "b" / "c";
    // With false the call only looks, so it has to come before the call that creates the folders.
    EXPECT_FALSE(EnsureFolder(deep, false));
    EXPECT_TRUE(EnsureFolder(deep, true));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(std::filesystem::current_path(), cwd);

    const auto file = dir.Path() / "plain";
    std::ofstream(file) << "x";
    // A plain file stands where a folder is needed, so even permission to create cannot help.
    EXPECT_FALSE(EnsureFolder(file / "below", true));
}
