// Binary configuration records, the standard set, the layer file and the calibration file.
#include "platform/PathMap.h"
#include "sensor_gui/CFGUtils.h"
#include "sensor_gui/CalibrationFile.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;

// Sends configuration and calibration files through the code that writes and parses them, then
// compares what lies on disk and what comes back, byte for byte where the layout matters. The
// CfgRecords tests put a byte pattern into a record with Fill, pass it through CFGUtils and judge
// the result by Same, ReadBytes or the file size. The Calibration tests write plain text with
// Write and let CalibrationFile parse it. gtest builds a new fixture for each test, so messages in
// the sink do not carry over. The record calls take a bare name, while direct file accesses spell
// out folder and extension.
std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    // Binary mode keeps line ends and control bytes unchanged on platforms that translate text. A
    // file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CfgRecords : public ::testing::Test {
protected:
    // The folder must exist before a test body runs, because several tests create files in it
    // directly with ofstream, which makes no directories.
    void SetUp() override { fs::create_directories(Folder()); }
    static fs::path Folder() { return platform::MapPath(CFGUtils::kFolder); }
    // Gives neighbouring bytes different values, so a shifted, swapped or lost field shows up.
    // Seed 1 yields 1, 4, 7 and so on, modulo 256; the pattern repeats only after 256 bytes. The
    // bytes need not form sensible field values.
    template <typename T>
    static void Fill(T& record, uint8_t seed)
    {
        auto* b = reinterpret_cast<uint8_t*>(&record);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            b[i] = static_cast<uint8_t>(seed + i * 3);
    }
    // Compares bytes, not fields: filled floating-point fields may hold a NaN, which would be
    // unequal even to itself.
    template <typename T>
    static bool Same(const T& a, const T& b)
    {
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    }

    // Members are built in this order and destroyed in reverse, so the root is in place before
    // utils exists and the log outlives the object that was given its address.
    ScopedKvdRoot root;
    RecordingSink log;
    CFGUtils utils{&log};
};

TEST_F(CfgRecords, EveryKindIsARawImageOfItsRecordUnderItsExtension)
{
    ScannerCFG s, s2;
    DigitizerCFG d, d2;
    ProcessingCFG p, p2;
    PanTiltCFG t, t2;
    EnvCFG e, e2;
    CFGIndex x, x2;
    // This record gets distinct values by hand and is compared with its own equality operator
    // below; the other six go through Fill and Same.
    AcfgRecord a{1, 2, 3, 4, 5, 6, 7, 8}, a2{};
    Fill(s, 1);
    Fill(d, 2);
    Fill(p, 3);
    Fill(t, 4);
    Fill(e, 5);
    Fill(x, 6);
    ASSERT_TRUE(utils.WriteScannerCFG(s, "k"));
    ASSERT_TRUE(utils.WriteDigitizerCFG(d, "k"));
    ASSERT_TRUE(utils.WriteProcessingCFG(p, "k"));
    ASSERT_TRUE(utils.WritePanTiltCFG(t, "k"));
    ASSERT_TRUE(utils.WriteEnvCFG(e, "k"));
    ASSERT_TRUE(utils.WriteCFGIndex(x, "k"));
    ASSERT_TRUE(utils.WriteAcfgRecord(a, "k"));
    // The sizes are part of the file format. Padding or a widened field in a record would change
    // them, and files already written would no longer line up.
    const std::pair<const char*, std::size_t> files[] = {
        {"k.scfg", 27}, {"k.dcfg", 39}, {"k.pcfg", 72}, {"k.ptcfg", 16}, {"k.ecfg", 226}, {"k.cfg", 392}, {"k.acfg", 8},
    };
    for (const auto& [name, size] : files)
        EXPECT_EQ(fs::file_size(Folder() / name), size) << name;
    // The round trip alone would also pass if writer and reader changed the bytes in matching
    // ways; comparing the file with memory rules that out for the scanner record.
    EXPECT_EQ(std::memcmp(ReadBytes(Folder() / "k.scfg").data(), &s, 27), 0);
    ASSERT_TRUE(utils.ReadScannerCFG(s2, "k"));
    ASSERT_TRUE(utils.ReadDigitizerCFG(d2, "k"));
    ASSERT_TRUE(utils.ReadProcessingCFG(p2, "k"));
    ASSERT_TRUE(utils.ReadPanTiltCFG(t2, "k"));
    ASSERT_TRUE(utils.ReadEnvCFG(e2, "k"));
    ASSERT_TRUE(utils.ReadCFGIndex(x2, "k"));
    ASSERT_TRUE(utils.ReadAcfgRecord(a2, "k"));
    EXPECT_TRUE(Same(s, s2) && Same(d, d2) && Same(p, p2) && Same(t, t2) && Same(e, e2) && Same(x, x2));
    EXPECT_EQ(a, a2);
}

TEST_F(CfgRecords, MissingOrShortFilesGiveZerosAndTheProcessingDefault)
{
    ProcessingCFG p;
    // With seed 9 the 72 bytes run from 9 to 222 and none is zero, so every zero found later was
    // put there by the failed read.
    Fill(p, 9);
    EXPECT_FALSE(utils.ReadProcessingCFG(p, "none"));
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    for (int i = 0; i < 72; ++i) {
        // Bytes 16 to 23 are left out because the default checked after the loop makes them
        // nonzero.
        if (i < 16 || i >= 24) {
            EXPECT_EQ(b[i], 0) << i;
        }
    }
    EXPECT_EQ(+p.InterpolationFactor, 4.0);

    // The temporary stream is destroyed at the end of the statement, so both bytes are on disk
    // before the read. A short file still counts as read: 2 bytes come from it and the remaining
    // 25 are cleared, not left as Fill set them.
    std::ofstream(Folder() / "short.scfg", std::ios::binary) << "ab";
    ScannerCFG s;
    Fill(s, 1);
    ASSERT_TRUE(utils.ReadScannerCFG(s, "short"));
    const auto* sb = reinterpret_cast<const uint8_t*>(&s);
    EXPECT_EQ(sb[0], 'a');
    EXPECT_EQ(sb[1], 'b');
    for (int i = 2; i < 27; ++i)
        EXPECT_EQ(sb[i], 0) << i;
    EXPECT_TRUE(log.Texts().empty());  // a single record reports nothing
}

TEST_F(CfgRecords, NamesThatWouldLeaveTheFolderOrOverrunThePathAreRefused)
{
    ScannerCFG s{};
    // Both kinds of slash are refused on every platform, as are the parent folder and the empty
    // name. The 60-character name holds no forbidden character and fails by length alone.
    for (const std::string& name : std::vector<std::string>{"../x", "a/b", "a\\b", "..", "", std::string(60, 'n')}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(utils.WriteScannerCFG(s, name));
        EXPECT_FALSE(utils.ReadScannerCFG(s, name));
    }
    // The index record alone may use a path of up to 127 characters.
    CFGIndex x{};
    const std::string longer(70, 'i');
    // The name has 70 characters, longer than the 60 refused above for a scanner record. The file
    // has the full 392 bytes, and since x starts as zeros, a 'z' in it can only come from the
    // file.
    std::ofstream(Folder() / (longer + ".cfg"), std::ios::binary) << std::string(392, 'z');
    EXPECT_TRUE(utils.ReadCFGIndex(x, longer));
    EXPECT_EQ(x.Opaque0[0], 'z');
}

TEST_F(CfgRecords, StandardSetReportsEachMissingPartAndReadsTheOthers)
{
    FullCFG cfg;
    Fill(cfg, 11);
    ASSERT_TRUE(utils.WriteStandardCFG(cfg));
    for (const char* name : {"scan.dcfg", "scan.scfg", "scan.ecfg", "scan.ptcfg", "processing.pcfg"})
        EXPECT_TRUE(fs::exists(Folder() / name)) << name;
    fs::remove(Folder() / "scan.ecfg");
    FullCFG back;
    // Starts from bytes unlike those written, so a part that the read skipped cannot pass for one
    // that was read.
    Fill(back, 200);
    EXPECT_FALSE(utils.ReadStandardCFG(back));
    // Comparing the whole list shows that the missing part is reported once and that the four
    // present parts add no message.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"ERROR, reading standard ENV CFG file"});
    EXPECT_TRUE(Same(back.Digitizer, cfg.Digitizer));
    EXPECT_TRUE(Same(back.Scanner, cfg.Scanner));
    EXPECT_TRUE(Same(back.Processing, cfg.Processing));
    EXPECT_TRUE(Same(back.PanTilt, cfg.PanTilt));
    // The missing part must not keep the bytes of seed 200: either a default-constructed record or
    // 226 zero bytes is accepted.
    EXPECT_TRUE(Same(back.Env, EnvCFG{}) || std::all_of(reinterpret_cast<const uint8_t*>(&back.Env),
                                                        reinterpret_cast<const uint8_t*>(&back.Env) + 226,
                                                        [](uint8_t v) { return v == 0; }));
}

TEST_F(CfgRecords, NamedConfigurationAndTheDigitizerSync)
{
    // The index refers to the parts by name, and the files "sc", "dg" and "pr" are written
    // separately below. LoadNamedCFG follows these names to fill the full configuration.
    CFGIndex index{};
    SetCfgText(index.ScannerName, "sc");
    SetCfgText(index.DigitizerName, "dg");
    SetCfgText(index.ProcessingName, "pr");
    ASSERT_TRUE(utils.WriteCFGIndex(index, "survey"));
    ScannerCFG scanner{};
    scanner.PointsPerLine = 640;
    scanner.RecordMultiplier = 3;
    DigitizerCFG digitizer{};
    digitizer.NumSamples = 700;
    ASSERT_TRUE(utils.WriteScannerCFG(scanner, "sc"));
    ASSERT_TRUE(utils.WriteDigitizerCFG(digitizer, "dg"));
    ASSERT_TRUE(utils.WriteProcessingCFG(ProcessingCFG{}, "pr"));
    FullCFG cfg{};
    ASSERT_TRUE(utils.LoadNamedCFG("survey", cfg));
    EXPECT_EQ(+cfg.Scanner.PointsPerLine, 640);
    EXPECT_EQ(+cfg.Digitizer.NumSamples, 700);

    struct Case {
        uint8_t mode;
        uint16_t waveforms;
    };
    // The waveform count comes from RecordMultiplier (3) in mode 1 and from PointsPerLine (640) in
    // modes 0 and 3. Mode 1 stands in the middle so that the expected count changes at each step
    // and a value left from the previous case fails.
    for (const Case c : {Case{0, 640}, Case{1, 3}, Case{3, 640}}) {
        scanner.ScanMode = c.mode;
        ASSERT_TRUE(utils.WriteScannerCFG(scanner, "sc"));
        ASSERT_TRUE(utils.SyncDigitizerFromScanner("survey"));
        DigitizerCFG synced{};
        ASSERT_TRUE(utils.ReadDigitizerCFG(synced, "dg"));
        EXPECT_EQ(+synced.NumWaveforms, c.waveforms) << int(c.mode);
        // The sync rewrites the digitizer file, so a field it has no business with must survive.
        EXPECT_EQ(+synced.NumSamples, 700);
    }
    // With one named part gone the load fails as a whole, and the message names that part, "pr",
    // not the configuration "survey".
    fs::remove(Folder() / "pr.pcfg");
    EXPECT_FALSE(utils.LoadNamedCFG("survey", cfg));
    EXPECT_TRUE(log.Contains("ERROR, CFG Utils, reading pr CFG file"));
    EXPECT_FALSE(utils.SyncDigitizerFromScanner("nosuch"));
}

TEST_F(CfgRecords, ListingsSkipExactlyTheSystemIndexAndSelectByName)
{
    // The two spellings of kvdcfg show that the system index is skipped by exact letter case. The
    // .dcfg files also end in the letters "cfg" but must stay out of the .cfg listing.
    for (const char* name : {"KVDCfg.cfg", "survey.cfg", "kvdcfg.cfg", "scan.dcfg", "other.dcfg", "notes.txt"})
        std::ofstream(Folder() / name) << "x";
    NameList list;
    // A stale index from earlier use must be replaced by the position of the selected name.
    list.selected = 5;
    utils.ListCFGFiles("survey", list);
    // Compared as sets, so the test does not depend on the order in which the names are listed.
    EXPECT_EQ(std::set<std::string>(list.names.begin(), list.names.end()), (std::set<std::string>{"survey", "kvdcfg"}));
    ASSERT_GE(list.selected, 0);
    EXPECT_EQ(list.names[static_cast<std::size_t>(list.selected)], "survey");
    NameList types;
    utils.ListFilesOfType(types, "dcfg", "");
    EXPECT_EQ(std::set<std::string>(types.names.begin(), types.names.end()), (std::set<std::string>{"scan", "other"}));
    EXPECT_EQ(types.selected, 0);
    utils.ListFilesOfType(types, "dcfg", "other");
    EXPECT_EQ(types.names[static_cast<std::size_t>(types.selected)], "other");
}

TEST(CfgNumbers, ParseNumberAfterEqualsTable)
{
    struct Case {
        const char* line;
        bool found;
        double value;
    };
    // The number must start right after the equals sign, so a space or a minus sign there means
    // not found. Reading stops at the first character that does not fit: "1.2.3" gives 1.2 and
    // "7abc" gives 7.
    const Case cases[] = {
        {"GAIN=12.5", true, 12.5}, {"GAIN = 12.5", false, 0}, {"RANGE=.5", true, 0.5}, {"RANGE=", false, 0},
        {"RANGE=-2", false, 0},    {"X=1.2.3", true, 1.2},    {"NOEQUALS 5", false, 0}, {"A=7abc", true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // No case expects -99, so a call that reports success without storing a number fails.
        double value = -99;
        EXPECT_EQ(CFGUtils::ParseNumberAfterEquals(c.line, value), c.found);
        if (c.found) {
            EXPECT_DOUBLE_EQ(value, c.value);
        }
    }
    double value = 0;
    EXPECT_TRUE(CFGUtils::ParseNumberAfterEquals("N=" + std::string(200, '1'), value));  // bounded run
}

// Little-endian bytes of one layer, written out field by field as the file lays them out.
void PutLayer(std::vector<uint8_t>& out, uint32_t start, uint32_t end, uint32_t mode, uint8_t enabled, uint8_t saturated,
              uint8_t size, float snr, double clutter, uint8_t clutterOn, float rmin, float rmax)
{
    // Appends the bytes as they lie in memory, which gives the little-endian layout on a
    // little-endian host.
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    // Three 4-byte words put the enabled byte at offset 12, followed by saturated at 13, size at
    // 14, snr at 15, clutter at 19, its switch at 27 and the ranges at 28 and 32: 36 bytes without
    // padding.
    put(&start, 4);
    put(&end, 4);
    put(&mode, 4);
    put(&enabled, 1);
    put(&saturated, 1);
    put(&size, 1);
    put(&snr, 4);
    put(&clutter, 8);
    put(&clutterOn, 1);
    put(&rmin, 4);
    put(&rmax, 4);
}

TEST_F(CfgRecords, LayersFileIsFieldByFieldAndComesBackDisabled)
{
    LayerSettings layers[5];
    std::vector<uint8_t> golden;
    for (int i = 0; i < 5; ++i) {
        LayerSettings& l = layers[i];
        l.StartColour = 0x000000FFu + static_cast<uint32_t>(i);
        l.EndColour = 0x00FF0000u;
        l.ColourMode = i % 2 ? 3 : 1;
        l.Enabled = 1;
        l.ShowSaturated = static_cast<uint8_t>(i & 1);
        l.PointSize = static_cast<uint8_t>(i + 1);
        l.SnrLimit = 2.5f * static_cast<float>(i);
        l.ClutterMinDistance = 0.05 * i;
        l.ClutterOn = 1;
        l.RangeMin = 0.5f;
        l.RangeMax = 30.0f + static_cast<float>(i);
        PutLayer(golden, l.StartColour, l.EndColour, l.ColourMode, 1, l.ShowSaturated, l.PointSize, l.SnrLimit,
                 l.ClutterMinDistance, 1, l.RangeMin, l.RangeMax);
    }
    ASSERT_TRUE(utils.WriteLayers(layers, "layers"));
    const std::vector<uint8_t> written = ReadBytes(Folder() / "layers.lcfg");
    // Five layers of 36 bytes each.
    ASSERT_EQ(written.size(), 180u);
    EXPECT_EQ(written, golden);

    LayerSettings back[5];
    ASSERT_TRUE(utils.ReadLayers(back, "layers"));
    for (int i = 0; i < 5; ++i) {
        LayerSettings expected = layers[i];
        // The file holds 1 here, but reading clears the flag, so a loaded layer is off until
        // something enables it.
        expected.Enabled = 0;
        EXPECT_EQ(std::memcmp(&back[i], &expected, sizeof expected), 0) << i;
    }
    // Written again, the file is the same but for the enabled bytes now 0.
    ASSERT_TRUE(utils.WriteLayers(back, "layers"));
    std::vector<uint8_t> again = golden;
    for (int i = 0; i < 5; ++i)
        again[static_cast<std::size_t>(i) * 36 + 12] = 0;
    EXPECT_EQ(ReadBytes(Folder() / "layers.lcfg"), again);

    LayerSettings missing[5];
    // Fills the array with nonzero bytes, so the zeros checked below prove that the failed read
    // cleared all five layers.
    std::memset(static_cast<void*>(missing), 0x5A, sizeof missing);
    EXPECT_FALSE(utils.ReadLayers(missing, "nolayers"));
    for (const LayerSettings& l : missing) {
        const auto* b = reinterpret_cast<const uint8_t*>(&l);
        EXPECT_TRUE(std::all_of(b, b + sizeof l, [](uint8_t v) { return v == 0; }));
    }
}

// ---------------------------------------------------------------------------------------------
// Calibration file

class Calibration : public ::testing::Test {
protected:
    // Each call replaces the file, and the stream closes at the end of its statement, so the next
    // read sees exactly this text.
    void Write(const std::string& text)
    {
        const fs::path path = platform::MapPath(CalibrationFile::kPath);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    ScopedKvdRoot root;
    RecordingSink log;
    CalibrationFile file{&log};
};

TEST_F(Calibration, LinesTable)
{
    struct Case {
        const char* line;
        bool set;
        double t1;
    };
    // Unlike ParseNumberAfterEquals, this parser accepts spaces around the equals sign and
    // negative values. A slash or semicolon at the start disables the line, while a slash after
    // the number only ends it.
    const Case cases[] = {
        {"T1=0.92", true, 0.92},
        {"T1 = 0.92", true, 0.92},
        {"T1 0.92", false, 0},
        {"T1 = -3.5", true, -3.5},
        {"/T1 = 4", false, 0},
        {"  ;/ T1 = 4", false, 0},
        {"T1 = 4 / ns", true, 4},
        {"T10 = 5", true, 5},  // a key matches a longer word that begins with it
        {"t1 = 6", false, 0},  // letter case counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Write(std::string(c.line) + "\nFF = 1.25\n");
        TimeCal cal;
        // 777 marks a value the file did not set: a rejected line must leave the field alone, not
        // zero it.
        cal.T1 = 777.0;
        ASSERT_TRUE(file.ReadTimeCal(cal));
        EXPECT_DOUBLE_EQ(cal.T1, c.set ? c.t1 : 777.0);
        // FF stands on the following line, so it also shows that a rejected line does not end the
        // reading.
        EXPECT_DOUBLE_EQ(cal.FF, 1.25);
    }
}

TEST_F(Calibration, EveryRecordAndTheLastOfRepeatedKeys)
{
    Write("// head calibration\n"
          "AZ_AO_DEG_TO_V = 0.25\nAZ_AI_V_TO_DEG = 4.0\nEL_AO_DEG_TO_V = 0.5\nEL_AI_V_TO_DEG = 2.0\n"
          "TEMP_COMP_SLOPE = 0.1\nTEMP_COMP_OFFSET = -1.5\n"
          "X_OFFSET_M = 0.01\nY_OFFSET_M = 0.02\nZ_OFFSET_M = 0.03\nAZ_OFFSET_DEG = 0.5\nEL_OFFSET_DEG = -0.5\n"
          "FRONT_GLASS_TO_MIRROR_CENTER_M = 0.12\nFRONT_GLASS_TO_FRONT_SENSOR_M = 0.04\n"
          "T1 = 1\nFF = 2\nT1 = 3\n");
    TimeCal time;
    AnalogCal analog;
    TempCompCal temp;
    ASSERT_TRUE(file.ReadAll(time, analog, temp));
    EXPECT_DOUBLE_EQ(time.T1, 3.0);
    EXPECT_DOUBLE_EQ(time.FF, 2.0);
    EXPECT_DOUBLE_EQ(analog.AZ_AI_V_TO_DEG, 4.0);
    EXPECT_DOUBLE_EQ(analog.EL_AO_DEG_TO_V, 0.5);
    EXPECT_FLOAT_EQ(temp.Slope, 0.1f);
    EXPECT_FLOAT_EQ(temp.Offset, -1.5f);
    double az = 0, el = 0;
    // These are the two V_TO_DEG values; the DEG_TO_V keys hold 0.25 and 0.5, so a mix-up of
    // direction would show.
    ASSERT_TRUE(file.ReadInputScales(az, el));
    EXPECT_DOUBLE_EQ(az, 4.0);
    EXPECT_DOUBLE_EQ(el, 2.0);
    GeometryCal geometry;
    ASSERT_TRUE(file.ReadGeometry(geometry));
    EXPECT_FLOAT_EQ(geometry.Z_OFFSET_M, 0.03f);
    // Both names begin with FRONT_GLASS_TO_, and the different values show that each key fills its
    // own field.
    EXPECT_FLOAT_EQ(geometry.FRONT_GLASS_TO_MIRROR_CENTER_M, 0.12f);
    EXPECT_FLOAT_EQ(geometry.FRONT_GLASS_TO_FRONT_SENSOR_M, 0.04f);
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(Calibration, MissingFileReportsOnceAndLeavesTheValues)
{
    TimeCal time;
    time.T1 = 5.0;
    EXPECT_FALSE(file.ReadTimeCal(time));
    EXPECT_DOUBLE_EQ(time.T1, 5.0);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"ERROR, Processing, unable to open calibration file!"});
    float slope = 9.0f;
    // The same missing file is reported under "Scanner" here and under "Processing" above: the
    // wording depends on the call.
    EXPECT_FALSE(file.ReadTempCompSlope(slope));
    EXPECT_EQ(slope, 9.0f);
    EXPECT_TRUE(log.Contains("ERROR, Scanner: unable to open calibration file!"));
}

TEST_F(Calibration, AVeryLongLineIsTakenInPiecesWithoutOverrun)
{
    Write(std::string(300, '9') + "\nFF = " + std::string(200, '1') + "\n");
    TimeCal time;
    ASSERT_TRUE(file.ReadTimeCal(time));
    EXPECT_TRUE(std::isfinite(time.FF));
    // The 200 ones would make about 1.1e199, which a double can hold. Only a lower bound is
    // checked because the value depends on where the line is cut; 51 ones already exceed 1e50.
    EXPECT_GT(time.FF, 1e50);
}

}  // namespace
