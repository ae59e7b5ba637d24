// Numbers in Tarnwick's files never follow the user's locale: every file kind is written and
// read once under the C locale and once under a comma-decimal (German) locale, as Qt's
// application object sets it from a German user's environment; both runs must write the same
// bytes and read the same values.
#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "sensor_gui/CFGUtils.h"
#include "sensor_gui/CalibrationFile.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/ScriptFile.h"
#include "sensor_gui/StatusDisplay.h"
#include "sensor_gui/XferFile.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "utils/NumberText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so two files can be compared exactly. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An output stream does not create folders, so the parents are made first. The unnamed stream
// closes at the end of its statement, so the text is on file before the code under test opens it.
void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A value in the record of a run: all its digits, whatever the locale.
std::string V(double value)
{
    // 17 significant digits tell any two doubles apart, so even a last-bit difference between the
    // two runs shows. 0.92 becomes "0.92000000000000004;".
    return numtext::General(value, 17) + ";";
}

// Log lines belong to the record, so a number formatted with a comma in a message fails the
// comparison as well.
std::string Logged(const RecordingSink& log)
{
    std::string text;
    for (const std::string& line : log.Texts())
        text += "log: " + line + "\n";
    return text;
}

// One file kind: writes and reads it under the current locale (KVD_ROOT is a fresh folder)
// and returns what was written and read, as text.
struct FileKind {
    const char* name;
    // Called twice for each kind and compared as text, so the result must not contain anything
    // that changes between runs, such as the current time or the path of the temporary folder.
    std::function<std::string()> run;
    const char* mustContain;  // a piece the C-locale run gives, so the record is not empty
};

// Goes three ways through the scan file: reads the shipped default, writes it back unchanged and
// compares the bytes, then changes two values and reads them back into an empty configuration.
std::string ScanFileRun()
{
    const fs::path folder = platform::MapPath("C:\\KVD\\CFG");
    WriteText(folder / "default.cfg", ReadText(fs::path(KVD_TEST_DATA) / "default.cfg"));
    RecordingSink log;
    CFGParams_Scan scan(&log);
    FullCFG cfg{};
    std::string r = scan.ReadIntoFullCFG(folder / "default.cfg", cfg) ? "read;" : "REFUSED;";
    r += V(cfg.Scanner.AzStart) + V(cfg.Scanner.ElStop) + V(cfg.Processing.CtdTemperature) +
         V(cfg.Processing.CtdSalinity) + V(cfg.Processing.CtdPressure) + "\n";
    scan.WriteFile(folder / "same.cfg", cfg);
    r += ReadText(folder / "same.cfg") == ReadText(folder / "default.cfg") ? "same bytes\n" : "CHANGED\n";
    // Both new values have a fraction that binary holds exactly, so neither the float nor the
    // double adds rounding. A reader that stopped at the '.' would return 4 and -21.
    cfg.Processing.CtdTemperature = 4.125;
    cfg.Scanner.AzStart = -21.5f;
    scan.WriteFile(folder / "again.cfg", cfg);
    FullCFG back{};
    r += scan.ReadIntoFullCFG(folder / "again.cfg", back) ? "read;" : "REFUSED;";
    r += V(back.Processing.CtdTemperature) + V(back.Scanner.AzStart) + "\n" + ReadText(folder / "again.cfg");
    return r + Logged(log);
}

std::string ParameterFileRun()
{
    // The file must be in place before Read. Its last line also carries a trailing remark, so the
    // number there has to be read without the text after it.
    WriteText(platform::MapPath(CFGParams_GUI::kFileName),
              "PAN_POS_SOFT_STOP_DEG = 45.0\nTILT_POS_SOFT_STOP_DEG = 10.5\nPAN_STOW_DEG = 30.0\n"
              "TILT_NEG_SOFT_STOP_DEG = -12.25 // degrees\n");
    RecordingSink log;
    CFGParams_GUI params(&log);
    std::string r = params.Read(true) ? "read;" : "REFUSED;";
    // Looks entries up by key, so their order in the table does not matter. A key that matches
    // nothing leaves "KEY=" with no value, which still shows in the record.
    for (const char* key : {"PAN_POS_SOFT_STOP_DEG", "TILT_POS_SOFT_STOP_DEG", "PAN_STOW_DEG", "TILT_NEG_SOFT_STOP_DEG"}) {
        r += std::string(key) + "=";
        for (int i = 0; i < params.EntryCount(); ++i)
            if (params.Entry(i).MatchKey(key))
                r += params.Entry(i).ValueText() + ";";
    }
    return r + "\n" + Logged(log);
}

std::string FactoryFileRun()
{
    fs::create_directories(platform::MapPath("C:\\KVD\\CFG"));
    RecordingSink log;
    CFGParams_FactoryMode factory(&log);
    factory.SetNumber("RANGE_V", 1.25);
    factory.SetNumber("TRIGGER_LEVEL_MV", 712.5);
    std::string r = factory.WriteFile() ? "written\n" : "NOT WRITTEN\n";
    r += ReadText(platform::MapPath(CFGParams_FactoryMode::kFileName));
    // A second object does the loading, so the values below come from the file and not from what
    // SetNumber left in the first one.
    CFGParams_FactoryMode loaded(&log);
    r += loaded.Load() ? "loaded;" : "REFUSED;";
    // Starting from zero makes a value that was not found appear as "0;" in the record.
    double range = 0.0, level = 0.0;
    loaded.GetDouble("RANGE_V", range);
    loaded.GetDouble("TRIGGER_LEVEL_MV", level);
    return r + V(range) + V(level) + "\n" + Logged(log);
}

std::string ScriptRun()
{
    ScriptFile script;
    // The row separates its fields with commas, so a decimal comma could not be told from a
    // separator. The 10.5 and -5.25 given here must come back from FormatStepRow as "10.500
    // -5.250".
    script.Parse("7,enabled,Harbour,North,wall,3,first pass,10.5,-5.25,10,-15,15,300,-10,10,200,1000,laptop\n");
    std::string r = std::to_string(script.StepCount()) + " steps;";
    if (script.StepCount() == 0)
        return r;
    const ScriptStep& s = script.Step(0);
    r += V(s.Pan) + V(s.Tilt) + V(s.MaxRange) + V(s.SwathWidthStart) + "\n";
    return r + ScriptFile::FormatStepRow(s) + "\n";
}

std::string CalibrationRun()
{
    WriteText(platform::MapPath(CalibrationFile::kPath), "T1 = 0.92\nFF = 1.25\nTEMP_COMP_SLOPE = -0.125\n");
    RecordingSink log;
    CalibrationFile file(&log);
    TimeCal time;
    float slope = 0.0f;
    // The slope is read only if the time calibration was; after a failure it stays 0 and the
    // record begins with "REFUSED;".
    std::string r = file.ReadTimeCal(time) && file.ReadTempCompSlope(slope) ? "read;" : "REFUSED;";
    return r + V(time.T1) + V(time.FF) + V(slope) + "\n" + Logged(log);
}

std::string NumberAfterEqualsRun()
{
    double value = 0.0;
    // There is a space before the '=' and none after it. A conversion that expected a comma would
    // stop at the '.' and give 12, not 12.75.
    const bool read = CFGUtils::ParseNumberAfterEquals("RANGE_MAX =12.75", value);
    return (read ? "read;" : "NONE;") + V(value);
}

std::string ScanLogRun()
{
    // Zeroed first, so the fields not set below are the same in both runs. The line is
    // comma-separated: with a decimal comma, -15.500 would turn into two columns.
    ScanLogRecord r{};
    r.Time.SetDate(2024, 3, 9);
    r.Time.SetTime(13, 5, 7, 0, 0);
    std::strcpy(r.Env.JobName, "J");
    r.Scanner.AzStart = -15.5f;
    r.Scanner.AzStop = 15.25f;
    r.Scanner.ElStart = -2.5f;
    r.Scanner.ElStop = 2.5f;
    r.Processing.CtdTemperature = 4.5;
    r.Processing.CtdPressure = 10.25;
    r.Processing.CtdSalinity = 35.5;
    r.PanTiltPosition.Pan = 10.5;
    r.PitchRoll.Roll = -0.5;
    return ScanLog::FormatScanLine(r) + "\n";
}

// The day log's status line every 20 s (the window hands it to the log file).
std::string StatusLogLineRun()
{
    platform::ManualClock clock;
    // The clock is replaced before the display is made, so the interval is measured on manual time
    // alone and the run need not wait.
    platform::SetClockForTesting(&clock);
    StatusDisplay display(false);
    StatusBlock s{};
    s.DigitizerTemp = 38.0f;
    s.OpticsTemp = 21.5f;
    s.Pitch = -1.2f;
    s.Pan = 10.125f;
    display.Show(s);
    // 21 s is just past the 20 s interval, so the second Show has a line due.
    clock.Advance(std::chrono::seconds(21));
    const StatusActions actions = display.Show(s);
    // The installed pointer refers to a local, so it must be taken back before this function
    // returns.
    platform::SetClockForTesting(nullptr);
    return actions.logLine.value_or("no line") + "\n";
}

// The day log's line for a recording coming in, with its size in MB.
std::string TransferLogLineRun()
{
    RecordingSink log;
    XferFile xfer(platform::MapPath("C:\\DATA"), &log);
    TransferOpening opening;
    opening.time.SetDate(2024, 3, 9);
    opening.elementSize = 1000;
    // 18,240,000 bytes divided by 1,000,000 is the 18.24 MB expected in the table; the megabyte is
    // decimal.
    opening.transferLength = 18'240'000;
    opening.elements = 1'000;
    const bool begun = xfer.Begin(opening);
    xfer.Discard();
    return (begun ? "" : "refused: " + xfer.Refusal() + "\n") + Logged(log);
}

// Each expected piece repeats values set in its run above, so a change to an input there needs the
// same change here.
const FileKind kKinds[] = {
    {"scan file default.cfg", ScanFileRun, "CTD_PRESSURE_DBAR    = 2000.000"},
    {"parameter file params_tarnwick.cfg", ParameterFileRun, "PAN_POS_SOFT_STOP_DEG=45.000;TILT_POS_SOFT_STOP_DEG=10.500;PAN_STOW_DEG=30.000;"},
    {"factory mode file", FactoryFileRun, "RANGE_V = 1.2500"},
    {"script file", ScriptRun, "10.500  -5.250"},
    {"calibration file", CalibrationRun, "0.92000000000000004;1.25;-0.125;"},
    {"calibration-style number after '='", NumberAfterEqualsRun, "read;12.75;"},
    {"scan log line", ScanLogRun, "-15.500, 15.250,"},
    {"day log status line", StatusLogLineRun, "digT 38.0, OCBT 21.5, PBT 20.0, Hum 0.0, Pan 10.125, Tlt 0.000, Pch -1.20"},
    {"day log transfer line", TransferLogLineRun, "size: 18.24 MB"},
};

// The root lives only for this call, so the comma run cannot pick up files that the C run wrote.
std::string RunUnderRoot(const FileKind& kind)
{
    ScopedKvdRoot root;
    return kind.run();
}

TEST(FileNumbersInAnyLocale, EveryFileKindWritesAndReadsTheSameUnderACommaDecimalLocale)
{
    for (const FileKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        commalocale::Restore();
        const std::string underC = RunUnderRoot(kind);
        EXPECT_NE(underC.find(kind.mustContain), std::string::npos) << underC;
        if (const std::string why = commalocale::Use(); !why.empty())
            GTEST_SKIP() << "no comma-decimal locale: " << why;
        // The locale bites: the C library's own reading stops at the '.'.
        ASSERT_EQ(std::strtod("10.5", nullptr), 10.0);
        const std::string underComma = RunUnderRoot(kind);
        // Restored before the comparison, so a mismatch does not leave the next kind running under
        // the comma locale.
        commalocale::Restore();
        EXPECT_EQ(underComma, underC);
    }
}

}  // namespace
