// Tarnwick's parameter files: the three tables, reading and writing, bad input, passwords.
#include "platform/PathMap.h"
#include "sensor_gui/CFGUtils.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/support/FullFileSystem.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, which the byte-for-byte comparisons rely on. A file
// that can't be opened reads as an empty string.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folders come first because an ofstream doesn't create them. An existing file is replaced,
// and the temporary stream is closed at the end of its statement, so the text is on file before
// the code under test opens it.
void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Mapped anew at each call rather than kept, since the result depends on the root that the running
// test has set up.
fs::path GuiFile()
{
    return platform::MapPath(CFGParams_GUI::kFileName);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own root, without a
// parameter file, and with an empty log.
class GuiParams : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    RecordingSink log;
};

TEST_F(GuiParams, DefaultsOfEveryKeyWhenTheFileIsMissing)
{
    CFGParams_GUI params(&log);
    EXPECT_FALSE(params.Read(true));
    EXPECT_TRUE(log.Contains("ERROR: unable to open params file:  " + GuiFile().string()));
    struct Row {
        const char* key;
        const char* text;  // expected string value, or the number as text
    };
    // Two settings appear twice, under their main and their alternate key: the sensor address and
    // the pan stow angle. Both keys must lead to the same default. Angles are given as text with
    // three decimals, whole numbers with none.
    const Row rows[] = {
        {"CFG_FILE_NAME", "C:\\KVD\\CFG\\params_tarnwick.cfg"},
        {"CFG_PATH", "C:\\KVD\\CFG"},
        {"RAW_ARCHIVE_PATH", "C:\\DATA"},
        {"KVDSENSOR_TCPIP_ADDRESS", CFGParams_GUI::kDefaultSensorAddress},
        {"EC_IP", CFGParams_GUI::kDefaultSensorAddress},
        {"CTD", "OPERATOR"},
        {"PAN_STOW_DEG", "90.000"},
        {"PAN_TILT_STOW_DEG", "90.000"},
        {"TILT_STOW_DEG", "20.000"},
        {"PITCH_ROLL_LOG_RATE_SEC", "5"},
        {"PAN_POS_SOFT_STOP_DEG", "160.000"},
        {"PAN_NEG_SOFT_STOP_DEG", "-160.000"},
        {"TILT_POS_SOFT_STOP_DEG", "29.000"},
        {"TILT_NEG_SOFT_STOP_DEG", "-29.000"},
        {"LINE_SCAN", "0"},
        {"FACTORY_MODE", "0"},
    };
    // The flag makes a key that no entry knows fail the test; without it the inner loop would end
    // without having compared anything.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        bool matched = false;
        for (int i = 0; i < params.EntryCount(); ++i)
            if (params.Entry(i).MatchKey(row.key)) {
                EXPECT_EQ(params.Entry(i).ValueText(), row.text);
                matched = true;
                break;
            }
        EXPECT_TRUE(matched);
    }
    // The passwords are settings with their defaults, handed out only by lookup.
    std::string password;
    // GetString hands out the real value, whereas ValueText gives only the hidden-value text for a
    // password entry.
    ASSERT_TRUE(params.GetString("TARNWICK_PASSWORD", password));
    EXPECT_EQ(password, "q7");
    ASSERT_TRUE(params.GetString("TARNWICK_FACTORY_PASSWORD", password));
    EXPECT_EQ(password, "kx9z");
}

// Each line is written as a whole file of its own, and Read still returns true: this file may
// leave keys out, unlike the scan file further down. Several cases set a value under one key and
// look it up under the other, which shows that both names reach one entry.
TEST_F(GuiParams, LinesOfTheFileTable)
{
    struct Case {
        const char* line;
        const char* key;
        const char* expected;  // string value, or the number as ValueText gives it
    };
    // The 2.5 that becomes 3 shows a half rounded up and not to the even 2. In the folder case the
    // file holds doubled backslashes and the value keeps both, so the reader does no unescaping.
    const Case cases[] = {
        {"EC_IP = \"10.1.2.3\"", "KVDSENSOR_TCPIP_ADDRESS", "10.1.2.3"},        // alternate key
        {"   KVDSENSOR_TCPIP_ADDRESS=\"10.9.9.9\"", "EC_IP", "10.9.9.9"},
        {"// EC_IP = \"10.6.6.6\"", "EC_IP", CFGParams_GUI::kDefaultSensorAddress},  // comment
        {"  -/ EC_IP = \"10.6.6.6\"", "EC_IP", CFGParams_GUI::kDefaultSensorAddress},  // slash before the key
        {"PAN_TILT_STOW_DEG = 45.5", "PAN_STOW_DEG", "45.500"},
        {"PITCH_ROLL_LOG_RATE_SEC = 2.5", "PITCH_ROLL_LOG_RATE_SEC", "3"},           // rounded
        {"TILT_NEG_SOFT_STOP_DEG = -12.25 // degrees", "TILT_NEG_SOFT_STOP_DEG", "-12.250"},
        // A long line is not cut: a 60-character folder is read whole.
        {"RAW_ARCHIVE_PATH = \"D:\\\\survey_data\\\\2026\\\\harbour_inspection_north_pier_lidar\"",
         "RAW_ARCHIVE_PATH", "D:\\\\survey_data\\\\2026\\\\harbour_inspection_north_pier_lidar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        WriteText(GuiFile(), std::string(c.line) + "\n");
        // A new object per case starts from the defaults, so a value read in the case before can't
        // satisfy this one.
        CFGParams_GUI params(&log);
        EXPECT_TRUE(params.Read(true));
        for (int i = 0; i < params.EntryCount(); ++i) {
            if (params.Entry(i).MatchKey(c.key)) {
                EXPECT_EQ(params.Entry(i).ValueText(), c.expected);
            }
        }
    }
}

TEST_F(GuiParams, BadValuesGiveOneLineNamingFileAndKeyAndKeepTheDefault)
{
    struct Case {
        const char* line;
        const char* key;
        const char* problem;
        const char* kept;
    };
    // 70 characters, seven more than the 63 that a string value may have.
    const std::string longValue(70, 'x');
    // Kept in a variable because the table below stores only its c_str() pointer, which must stay
    // valid through the loop.
    const std::string longLine = "RAW_ARCHIVE_PATH = \"" + longValue + "\"";
    const Case cases[] = {
        {"PAN_STOW_DEG = ninety", "PAN_STOW_DEG", "no number", "90.000"},
        {"RAW_ARCHIVE_PATH = C:\\elsewhere", "RAW_ARCHIVE_PATH", "two double quotes", "C:\\DATA"},
        {"RAW_ARCHIVE_PATH = \"C:\\elsewhere", "RAW_ARCHIVE_PATH", "two double quotes", "C:\\DATA"},
        {longLine.c_str(), "RAW_ARCHIVE_PATH", "longer than 63", "C:\\DATA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The log is shared by all the cases, and exactly one line is expected from each.
        log.Clear();
        WriteText(GuiFile(), std::string(c.line) + "\n");
        const std::string before = ReadText(GuiFile());
        CFGParams_GUI params(&log);
        params.Read(true);
        const auto texts = log.Texts();
        // An assertion and not an expectation, because the checks below index the first line.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(GuiFile().string()), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(c.key), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(c.problem), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(c.kept), std::string::npos) << texts[0];
        std::string value;
        for (int i = 0; i < params.EntryCount(); ++i) {
            if (params.Entry(i).MatchKey(c.key)) {
                EXPECT_EQ(params.Entry(i).ValueText(), c.kept);
            }
        }
        EXPECT_EQ(ReadText(GuiFile()), before);  // never rewritten
    }
}

TEST_F(GuiParams, PasswordsAreNeverLoggedShownOrDumped)
{
    // Three lines for two settings: a good password, an unquoted factory password under its
    // alternate key, and an 80-character value under another key of the first setting. The last
    // line therefore meets a setting that already holds a value from the file.
    WriteText(GuiFile(), "TARNWICK_PASSWORD = \"s3cret-op\"\n"
                         "FACTORY_PASSWORD = s3cret-factory\n"  // malformed: not quoted
                         "BRENNIC_PASSWORD = \"" + std::string(80, 'p') + "\"\n");
    CFGParams_GUI params(&log);
    params.Read(true);
    // Listing and validating also write to the log, so they run before it is searched.
    params.ListParameters();
    params.Validate(true);
    for (int i = 0; i < params.EntryCount(); ++i) {
        const CFGParamEntry& e = params.Entry(i);
        if (e.Key().find("PASSWORD") != std::string::npos) {
            EXPECT_EQ(e.ValueText(), CFGParamEntry::kHiddenValue);
        }
    }
    // Each logged line is searched for the values from the file and for both defaults. Five p's
    // are enough to find the over-long value even if it had been logged cut short.
    for (const std::string& text : log.Texts()) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("q7"), std::string::npos) << text;
        EXPECT_EQ(text.find("kx9z"), std::string::npos) << text;
        EXPECT_EQ(text.find("ppppp"), std::string::npos) << text;
    }
    // The two problems were reported, by key.
    EXPECT_TRUE(log.Contains("FACTORY_PASSWORD"));
    EXPECT_TRUE(log.Contains("TARNWICK_PASSWORD"));
    std::string password;
    ASSERT_TRUE(params.GetString("TARNWICK_PASSWORD", password));
    EXPECT_EQ(password, "q7");  // the over-long line after it was refused: the key falls back to its default
    ASSERT_TRUE(params.GetString("FACTORY_PASSWORD", password));
    EXPECT_EQ(password, "kx9z");
}

// NONE and GPS both end as source 5, but only GPS is warned about. The last check compares two
// truth values, so it also fails when the warning turns up for one of the other four texts.
TEST_F(GuiParams, CtdSourceTable)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"EXTERN", 3}, {"TARVO_TCP", 4}, {"OPERATOR", 5}, {"NONE", 5}, {"GPS", 5},
    };
    for (const auto& [text, source] : cases) {
        SCOPED_TRACE(text);
        log.Clear();
        WriteText(GuiFile(), std::string("CTD = \"") + text + "\"\n");
        CFGParams_GUI params(&log);
        params.Read(true);
        EXPECT_EQ(params.GetCTDSource(), source);
        EXPECT_EQ(log.Contains("Warning: Invalid CTD CFG: GPS, defaulting to OPERATOR"), std::string(text) == "GPS");
    }
}

// Nothing is read beforehand: a lookup needs only the built-in table. The return value alone tells
// a caller that the key is unknown, so a destination filled in advance serves as the fallback.
TEST_F(GuiParams, StringLookupOfAnUnknownKeyLeavesTheDestination)
{
    CFGParams_GUI params(&log);
    std::string value = "kept";
    EXPECT_FALSE(params.GetString("NO_SUCH_KEY", value));
    EXPECT_EQ(value, "kept");
}

// ---------------------------------------------------------------------------------------------
// Scan configuration files

std::string Golden(const char* name)
{
    // KVD_TEST_DATA is a macro set by the build that names the folder of the reference files.
    return ReadText(fs::path(KVD_TEST_DATA) / name);
}

class ScanFile : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    RecordingSink log;
    // A real path directly under the root, not a program path starting with C:. The reader and
    // writer take both kinds.
    fs::path Path(const char* name = "default.cfg") const { return root.Path() / name; }
};

TEST_F(ScanFile, GoldenDefaultCfgRoundTripsByteForByte)
{
    WriteText(Path(), Golden("default.cfg"));
    CFGParams_Scan scan(&log);
    FullCFG cfg{};
    ASSERT_TRUE(scan.ReadIntoFullCFG(Path(), cfg)) << log.Texts().size();
    EXPECT_TRUE(log.Texts().empty());
    // The unary plus makes a copy. The record is packed, so its fields may lie at unaligned
    // addresses, and the macros take their arguments by reference, which can't bind to such a
    // field. It also turns a one-byte code into an int, so a failure prints a number and not a
    // character.
    EXPECT_EQ(+cfg.Digitizer.GainCode, 3);
    EXPECT_EQ(+cfg.Digitizer.NumSamples, 716);
    EXPECT_EQ(+cfg.Scanner.PointsPerLine, 500);
    EXPECT_EQ(+cfg.Scanner.Lines, 300);
    EXPECT_FLOAT_EQ(+cfg.Scanner.AzStart, -20.0f);
    EXPECT_FLOAT_EQ(+cfg.Scanner.ElStop, 10.25f);
    EXPECT_DOUBLE_EQ(+cfg.Processing.CtdPressure, 2000.0);
    EXPECT_EQ(CfgText(cfg.Env.JobName), "HARBOUR");
    EXPECT_EQ(CfgText(cfg.Env.ScanNote), "wall \"A\" from the east");  // a quote reads back
    ASSERT_TRUE(scan.WriteFile(Path("again.cfg"), cfg));
    // Written from the record that was just read, so a lost digit, a dropped key or a changed
    // quote in either direction would show up here.
    EXPECT_EQ(ReadText(Path("again.cfg")), Golden("default.cfg"));
}

TEST_F(ScanFile, ReadFillsTheFieldsTheFileDoesNotCarry)
{
    WriteText(Path(), Golden("default.cfg"));
    CFGParams_Scan scan(&log);
    FullCFG cfg;
    // Every byte is preset to 0xEE so that a field the read leaves alone is seen: a 16-bit one
    // would give 61166. With a zeroed record the many expected zeros would hold even if nothing
    // had been written.
    std::memset(static_cast<void*>(&cfg), 0xEE, sizeof cfg);
    ASSERT_TRUE(scan.ReadIntoFullCFG(Path(), cfg));
    const auto* b = reinterpret_cast<const uint8_t*>(&cfg);
    // The offsets count bytes in the packed record, where a double may start at 39. Copying the
    // bytes out avoids reading through a misaligned pointer.
    auto u16 = [&](std::size_t at) { uint16_t v; std::memcpy(&v, b + at, 2); return v; };
    auto f32 = [&](std::size_t at) { float v; std::memcpy(&v, b + at, 4); return v; };
    auto f64 = [&](std::size_t at) { double v; std::memcpy(&v, b + at, 8); return v; };
    // The values pin the layout as well as the defaults. From 4 to 70 the fields follow without a
    // gap: six floats from 6 to 29, a 16-bit value at 30, two bytes, a float at 34, the gain at
    // 38, then four doubles from 39. A field added or resized in between would shift the ones
    // after it.
    EXPECT_EQ(u16(4), 2);
    EXPECT_EQ(f32(6), 2.0f);
    EXPECT_EQ(f32(10), 0.0f);
    EXPECT_EQ(f32(14), 2.0f);
    EXPECT_EQ(f32(18), 0.0f);
    EXPECT_EQ(f32(22), 700.0f);
    EXPECT_EQ(f32(26), 0.0f);
    EXPECT_EQ(u16(30), 2);
    EXPECT_EQ(b[32], 0);
    EXPECT_EQ(b[33], 1);
    EXPECT_EQ(f32(34), 25.0f);
    EXPECT_EQ(b[38], 3);  // gain from the file
    EXPECT_EQ(f64(39), 1.0);
    EXPECT_EQ(f64(47), 0.0);
    EXPECT_EQ(f64(55), 4.0);
    EXPECT_EQ(f64(63), 0.532);
    EXPECT_EQ(f64(95), 2.0);
    EXPECT_EQ(f64(103), 20.0);
    EXPECT_EQ(u16(113), 1);
    EXPECT_EQ(u16(117), 0);
    EXPECT_EQ(u16(136), 35);
    EXPECT_EQ(b[162], 1);
    EXPECT_EQ(b[339], 1);  // transfer flag from the file
    EXPECT_EQ(b[340], 0);
    EXPECT_EQ(f64(364), 0.0);
    EXPECT_EQ(f64(372), 0.0);
}

TEST_F(ScanFile, WrittenValuesReadBackToThreeDecimalsAndTheNoteTo63Characters)
{
    FullCFG cfg{};
    cfg.Digitizer.GainCode = 12;
    cfg.Digitizer.NumSamples = 1900;
    cfg.Scanner.PointsPerLine = 1450;
    cfg.Scanner.Lines = 2;
    // Three decimals are written, so -21.4567 returns as -21.457, 0.0004 as 0 and the temperature
    // -1.23456 as -1.235. Whole numbers return unchanged.
    cfg.Scanner.AzStart = -21.4567f;
    cfg.Scanner.AzStop = 0.0004f;
    cfg.Scanner.ScanMode = 3;
    cfg.Processing.CtdTemperature = -1.23456;
    SetCfgText(cfg.Env.JobName, "J");
    SetCfgText(cfg.Env.ScanNote, std::string(100, 'n'));
    CFGParams_Scan scan(&log);
    ASSERT_TRUE(scan.WriteFile(Path(), cfg));
    EXPECT_EQ(CfgText(cfg.Env.ScanNote).size(), CFGParams_Scan::kScanNoteChars);  // cut in the record
    FullCFG back{};
    ASSERT_TRUE(scan.ReadIntoFullCFG(Path(), back));
    EXPECT_EQ(+back.Digitizer.GainCode, 12);
    EXPECT_EQ(+back.Digitizer.NumSamples, 1900);
    EXPECT_EQ(+back.Scanner.PointsPerLine, 1450);
    EXPECT_FLOAT_EQ(+back.Scanner.AzStart, -21.457f);
    EXPECT_FLOAT_EQ(+back.Scanner.AzStop, 0.0f);
    EXPECT_EQ(+back.Scanner.ScanMode, 3);
    EXPECT_DOUBLE_EQ(+back.Processing.CtdTemperature, -1.235);
    EXPECT_EQ(CfgText(back.Env.ScanNote), std::string(63, 'n'));
    // Neither the rounding nor the shortened note is reported.
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(ScanFile, AFileWithoutOneKeyIsRejectedWholeAndTheRecordStays)
{
    std::string text = Golden("default.cfg");
    const std::size_t at = text.find("SCAN_NOTE");
    // The count includes the newline, so the whole line goes and no blank one is left behind.
    text.erase(at, text.find('\n', at) + 1 - at);
    WriteText(Path(), text);
    FullCFG cfg{};
    // The reference file has gain 3, so a 9 that survives shows that nothing was copied before the
    // file was found complete. The comparison then covers the record's every byte.
    cfg.Digitizer.GainCode = 9;
    const FullCFG before = cfg;
    CFGParams_Scan scan(&log);
    EXPECT_FALSE(scan.ReadIntoFullCFG(Path(), cfg));
    EXPECT_EQ(std::memcmp(&cfg, &before, sizeof cfg), 0);
    EXPECT_TRUE(log.Contains("Invalid Scan CFG file"));
    EXPECT_TRUE(log.Contains("SCAN_NOTE"));
    // A missing file is invalid as well.
    EXPECT_FALSE(scan.ReadIntoFullCFG(Path("none.cfg"), cfg));
    EXPECT_EQ(std::memcmp(&cfg, &before, sizeof cfg), 0);
}

TEST_F(ScanFile, ProgramPathsAreMappedUnderTheRoot)
{
    FullCFG cfg{};
    CFGParams_Scan scan(&log);
    // The folder has to be made first, because WriteFile doesn't create missing ones; the failing
    // save further down shows that.
    fs::create_directories(platform::MapPath("C:\\KVD\\CFG"));
    ASSERT_TRUE(scan.WriteFile("C:\\KVD\\CFG\\default.cfg", cfg));
    EXPECT_TRUE(fs::exists(platform::MapPath("C:\\KVD\\CFG\\default.cfg")));
    EXPECT_FALSE(scan.WriteFile(root.Path() / "no" / "such" / "folder.cfg", cfg));
    EXPECT_TRUE(log.Contains("ERROR, Unable to write CFG file:"));
}

// ---------------------------------------------------------------------------------------------
// Factory mode file

TEST(FactoryModeFile, DefaultsWrittenAndLoadedBack)
{
    ScopedKvdRoot root;
    RecordingSink log;
    fs::create_directories(platform::MapPath("C:\\KVD\\CFG"));
    CFGParams_FactoryMode factory(&log);
    // These two settings are moved off their defaults, so the text below shows both changed and
    // untouched values.
    ASSERT_TRUE(factory.SetNumber("RANGE_V", 1.25));
    ASSERT_TRUE(factory.SetBool("DO_STDDEV", true));
    ASSERT_TRUE(factory.WriteFile());
    // The order of the keys, the comment lines and the number formats are all fixed: counts
    // without decimals, other numbers with four, so 1.25 becomes 1.2500, and the flag as a quoted
    // word.
    const std::string expected =
        "// Brennic GUI Generated Factory Mode CFG file\n"
        "//\n"
        "GAIN = 1\n"
        "NUM_SAMPLES = 358\n"
        "NUM_SEGMENTS = 100\n"
        "RANGE_V = 1.2500\n"
        "OFFSET_V = 0.0000\n"
        "TRIGGER_RANGE_V = 2.0000\n"
        "TRIGGER_LEVEL_MV = 700.0000\n"
        "PROCESS_START_M = 3.0000\n"
        "PROCESS_END_M = 15.0000\n"
        "DO_STDDEV = \"true\"\n"
        "AZ_INC_DEG = 1.0000\n"
        "EL_INC_DEG = 1.0000\n"
        "//\n";
    EXPECT_EQ(ReadText(platform::MapPath(CFGParams_FactoryMode::kFileName)), expected);
    // A second object, so the values checked below can only have come from the file and not from
    // the setters above.
    CFGParams_FactoryMode loaded(&log);
    ASSERT_TRUE(loaded.Load());
    double range = 0.0;
    bool stddev = false;
    EXPECT_TRUE(loaded.GetDouble("RANGE_V", range));
    EXPECT_DOUBLE_EQ(range, 1.25);
    EXPECT_TRUE(loaded.GetBool("DO_STDDEV", stddev));
    EXPECT_TRUE(stddev);

    WriteText(platform::MapPath(CFGParams_FactoryMode::kFileName), "GAIN = 4\n");
    // One key of the whole set makes Load return false, yet the gain it read stays in the object.
    // The scan reader differs: it leaves the caller's record untouched when a key is missing.
    CFGParams_FactoryMode partial(&log);
    EXPECT_FALSE(partial.Load());
    EXPECT_TRUE(log.Contains("Invalid Factory Mode CFG file"));
    int32_t gain = 0;
    EXPECT_TRUE(partial.GetInt("GAIN", gain));
    EXPECT_EQ(gain, 4);  // what was read stays
}

TEST(FactoryModeFile, ARefusedFileIsKeptAsRejectedBeforeTheDefaultsAreWrittenOverIt)
{
    ScopedKvdRoot root;
    RecordingSink log;
    const fs::path file = platform::MapPath(CFGParams_FactoryMode::kFileName);
    const std::string operators = "GAIN = 4\nRANGE_V = 1,5\n";
    WriteText(file, operators);
    CFGParams_FactoryMode factory(&log);
    ASSERT_FALSE(factory.Load());
    // Must come before WriteFile, which replaces the file in place; afterwards the operator's text
    // would be gone. The returned path is the file's own name with .rejected added, and it is
    // empty when there is no file to keep.
    const fs::path kept = factory.KeepRejected();
    EXPECT_EQ(kept, fs::path(file.string() + ".rejected"));
    EXPECT_EQ(ReadText(kept), operators);
    EXPECT_TRUE(log.Contains("is kept as " + kept.string()));
    ASSERT_TRUE(factory.WriteFile());
    EXPECT_NE(ReadText(file), operators);
    EXPECT_EQ(ReadText(kept), operators);
    // No file, nothing kept.
    fs::remove(file);
    EXPECT_TRUE(factory.KeepRejected().empty());
}

// The scan configuration and the factory-mode file are replaced whole or not at all: saved
// onto a full file system, with every write refused, or killed in the middle of the write, the
// file saved before is there as it was, and a save that failed is said, naming the file.
TEST(TarnwickCfgFiles, SavedOntoAFullDiskOrKilledMidWriteTheEarlierFileStays)
{
    // The first case really fills a small file system. The other two run the save through
    // SaveWithoutRoom, where the write either comes back with an error or ends the process.
    enum class Room { FullFileSystem, WritesRefused, KilledAtTheWrite };
    const struct {
        const char* name;
        Room room;
    } rooms[] = {{"full file system", Room::FullFileSystem},
                 {"writes refused", Room::WritesRefused},
                 {"killed at the write", Room::KilledAtTheWrite}};
    // Each file: its path under the root, and a save of other values than the earlier ones (what
    // the log said comes back).
    const struct {
        const char* name;
        // A function and not a stored path, because each combination below sets up its own root
        // and the mapping has to be done under that one.
        std::function<fs::path()> file;  // under the root in force
        const char* says;                // what the log says before the file's name
        // Returns all logged lines joined together, so an empty string means the save had nothing
        // to complain about. The flag picks one of two values, such as gain 3 or 7, so that the
        // earlier and the later file differ and an overwritten one can be told apart.
        std::function<std::string(bool earlier)> save;
    } files[] = {
        {"scan configuration", [] { return platform::MapPath("C:\\KVD\\CFG\\default.cfg"); },
         "ERROR, Unable to write CFG file:  ",
         [](bool earlier) {
             RecordingSink log;
             FullCFG cfg{};
             cfg.Digitizer.GainCode = earlier ? 3 : 7;
             CFGParams_Scan scan(&log);
             scan.WriteFile("C:\\KVD\\CFG\\default.cfg", cfg);
             std::string said;
             for (const std::string& t : log.Texts())
                 said += t;
             return said;
         }},
        {"factory mode", [] { return platform::MapPath(CFGParams_FactoryMode::kFileName); },
         "ERROR, Unable to write CFG file:  ",
         [](bool earlier) {
             RecordingSink log;
             CFGParams_FactoryMode factory(&log);
             factory.SetNumber("RANGE_V", earlier ? 1.25 : 1.75);
             factory.WriteFile();
             std::string said;
             for (const std::string& t : log.Texts())
                 said += t;
             return said;
         }},
        {"scanner record", [] { return CFGUtils::RecordPath("site1", "scfg"); }, "ERROR, CFG Utils, ",
         [](bool earlier) {
             RecordingSink log;
             ScannerCFG scanner{};
             scanner.ScanMode = earlier ? 1 : 2;
             // The name must match the one given to RecordPath above, or the test would look at a
             // different file from the one saved.
             CFGUtils(&log).WriteScannerCFG(scanner, "site1");
             std::string said;
             for (const std::string& t : log.Texts())
                 said += t;
             return said;
         }},
    };
    for (const auto& f : files)
        for (const auto& r : rooms) {
            SCOPED_TRACE(std::string(f.name) + ", " + r.name);
            ScopedKvdRoot root;
            const fs::path file = f.file();
            // Declared after the root, so it is destroyed first, while the folder it was set up on
            // still exists. It stays empty for the other two cases.
            std::optional<FullFileSystem> small;
            if (r.room == Room::FullFileSystem) {
                small.emplace(file.parent_path());
                // Where the small file system can't be mounted, the reason is printed and only
                // this combination is passed over; the others still run.
                if (!small->Mounted()) {
                    std::printf("%s: %s\n", r.name, small->Why().c_str());
                    continue;
                }
            }
            fs::create_directories(file.parent_path());
            // The first save is made while there is room and must succeed silently, since its
            // content is the yardstick for everything below.
            ASSERT_EQ(f.save(true), "");
            const std::string earlier = ReadText(file);
            ASSERT_FALSE(earlier.empty());
            std::string said;
            int signal = 0;
            if (r.room == Room::FullFileSystem) {
                // Filled only now, after the earlier file has been stored; the next save then
                // finds no space left.
                ASSERT_TRUE(small->Fill());
                said = f.save(false);
            } else {
                said = SaveWithoutRoom([&] { return f.save(false); }, r.room == Room::KilledAtTheWrite, signal);
            }
            EXPECT_EQ(ReadText(file), earlier) << "the file saved before is not whole";
            if (r.room == Room::KilledAtTheWrite) {
                // SIGXFSZ is the signal a process gets when it writes past its file size limit.
                // Seeing it proves that the save was cut off at a write and didn't simply finish.
                // The checks of the message are skipped, as a killed save has none to hand back.
                EXPECT_EQ(signal, SIGXFSZ) << "not killed in the middle of the write";
                continue;
            }
            EXPECT_EQ(signal, 0);
            // The message is made of the prefix from the table, the mapped path and the words "not
            // saved: ", followed by the system's reason.
            EXPECT_NE(said.find(f.says + file.string() + " not saved: "), std::string::npos)
                << said;
            // These are the system's texts for the two errors: ENOSPC from the full file system,
            // and EFBIG when a write passes the size limit while the signal doesn't end the
            // process.
            EXPECT_NE(said.find(r.room == Room::FullFileSystem ? "No space left on device" : "File too large"),
                      std::string::npos)
                << said;
        }
}

}  // namespace
