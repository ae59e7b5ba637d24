/*
 * Feeds hand-built CSV text to the script parser and checks which lines become steps, how each
 * field is stored, and why a line is refused. StepLine supplies one acceptable line, and a case
 * replaces chosen columns, so a changed outcome points at the edited field. Parsed steps are then
 * passed to the static helpers that fill a scan configuration or format a list row. The last test
 * covers range-to-sample conversion alone, which the configuration test also meets through its 10
 * m step.
 */
#include "sensor_gui/ScriptFile.h"
#include "sensor_gui/SampleCount.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/TempDir.h"

namespace {

// One valid scan step; each case edits one field (1-based, as the file's columns).
std::string StepLine(std::initializer_list<std::pair<int, std::string>> edits = {})
{
    // The order is that of the columns in kHeader, and later expectations such as gain code 9 or
    // 358 samples depend on these values.
    std::vector<std::string> fields = {"7", "enabled", "Harbour", "North", "wall", "3", "first pass",
                                       "10.5", "-5", "10", "-15", "15", "300", "-10", "10", "200",
                                       "1000", "laptop"};
    // Column 1 edits fields[0]. The index is unchecked, so an edit must name a column from 1 to
    // 18.
    for (const auto& [column, text] : edits)
        fields[size_t(column - 1)] = text;
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "," : "") + fields[i];
    // The closing newline lets calls be joined into a script of several lines.
    return line + "\n";
}

const char* kHeader =
    "Script #,Enable,Job Name,Sub Folder,File Tag,Pos,Scan Note,Pan,Tilt,Max Range,W Start,W End,W Pts,"
    "H Start,H End,H Pts,Gain,Save To\n";

TEST(ScriptFileTest, ReadsAStepAndSkipsHeadersAndNotes)
{
    ScriptFile script;
    script.Parse(std::string(kHeader) + ",,,,,,,,,,,,,,,,,,a note line that begins with a comma\n" + StepLine() + "\n");
    ASSERT_EQ(script.StepCount(), 1u);
    const ScriptStep& s = script.Step(0);
    // Unary plus gives the macro a promoted temporary instead of a reference to the member, and a
    // byte then prints as a number.
    EXPECT_EQ(+s.ScriptNumber, 7);
    EXPECT_STREQ(s.JobName, "Harbour");
    EXPECT_STREQ(s.SubFolder, "North");
    EXPECT_STREQ(s.FileTag, "wall");
    EXPECT_EQ(+s.PositionByte, 3);
    EXPECT_STREQ(s.ScanNote, "first pass") << "the note keeps its blanks";
    EXPECT_FLOAT_EQ(+s.Pan, 10.5f);
    EXPECT_FLOAT_EQ(+s.Tilt, -5.0f);
    EXPECT_EQ(+s.SwathWidthPoints, 300);
    EXPECT_EQ(+s.SwathHeightPoints, 200);
    // Gain 1000 is the ninth entry of the gain table, hence code 9.
    EXPECT_EQ(+s.GainCode, 9);
    EXPECT_EQ(+s.StreamToTopside, 1);
    EXPECT_EQ(+s.Valid, 1);
    EXPECT_STREQ(s.RowLabel, "  7   wall");
}

TEST(ScriptFileTest, FieldChecksAsATable)
{
    struct Case { std::pair<int, std::string> edit; bool factory; bool accepted; };
    // Pairs of rows sit on either side of a limit, such as tilt 31 and 31.5. With W Start at 15
    // the swath starts and ends at the same angle, and that is still accepted.
    const Case cases[] = {
        {{3, "Job 1"}, false, true},        // blank removed
        {{8, "+10.5"}, false, true},        // plus sign dropped
        {{9, "31"}, false, true},
        {{9, "31.5"}, false, false},
        {{11, "15"}, false, true},
        {{11, "15.1"}, false, false},
        {{11, "21.5"}, true, true},         // factory mode widens the swath
        {{17, "250"}, false, false},        // not a gain of the table
        {{17, "4000"}, false, true},
        {{2, "disabled"}, false, false},
        {{2, "ENABLED"}, false, true},
        {{3, ""}, false, false},            // a job name is required
        {{3, ".."}, false, false},          // never a folder outside the job
        {{4, "."}, false, false},
        {{5, "a.b"}, false, true},
        {{1, "32766"}, false, false},
        {{6, "256"}, false, false},
        {{10, "1.9"}, false, false},
        {{13, "149"}, false, false},
        {{16, "1450"}, false, true},
        {{8, "-"}, false, false},           // a lone sign is no number
        {{13, "3x0"}, false, false},
    };
    for (const Case& c : cases) {
        // A new object for each row keeps factory mode from carrying over to the next.
        ScriptFile script;
        script.SetFactoryMode(c.factory);
        script.Parse(StepLine({c.edit}));
        EXPECT_EQ(script.StepCount(), c.accepted ? 1u : 0u) << "field " << c.edit.first << " = " << c.edit.second;
    }
    // The table only shows that the name is accepted; this reads back what was stored.
    ScriptFile script;
    script.Parse(StepLine({{3, "Job 1"}}));
    EXPECT_STREQ(script.Step(0).JobName, "Job1");
}

TEST(ScriptFileTest, RefusedLinesAreListedWithTheirNumberAndReason)
{
    struct Case {
        std::pair<int, std::string> edit;
        const char* reason;  // empty: not refused
    };
    // Reasons are matched as substrings, so a row may give just the telling part.
    const Case cases[] = {
        {{8, "400"}, "pan 400 is not a number from -170 to 170"},
        {{9, "31.5"}, "tilt 31.5 is not a number from -31 to 31"},
        {{13, "149"}, "swath width points 149 is not a whole number from 150 to 1450"},
        {{17, "250"}, "gain 250 is none of"},
        {{3, ".."}, "not a plain name"},
        {{6, "256"}, "position"},
        {{2, "disabled"}, ""},  // switched off on purpose: no fault
        {{7, "  a note  with blanks "}, ""},
    };
    for (const Case& c : cases) {
        ScriptFile script;
        // The good step ahead shows that a refusal leaves its neighbours alone: one step stays and
        // one refusal is listed.
        script.Parse(std::string(kHeader) + StepLine() + "\n" + StepLine({c.edit}));
        const std::string reason = c.reason;
        // No step count is checked here, because these rows differ: the disabled line adds no
        // step, while the note line adds a second one.
        if (reason.empty()) {
            EXPECT_TRUE(script.Refused().empty()) << c.edit.second;
            continue;
        }
        EXPECT_EQ(script.StepCount(), 1u) << c.edit.second;
        ASSERT_EQ(script.Refused().size(), 1u) << c.edit.second;
        EXPECT_EQ(script.Refused()[0].line, 4u) << "header, step, empty line, then this";
        EXPECT_NE(script.Refused()[0].reason.find(reason), std::string::npos) << script.Refused()[0].reason;
    }
    // Blanks at both ends of a note go, but the two inside it stay.
    ScriptFile script;
    script.Parse(StepLine({{7, "  a note  with blanks "}}));
    ASSERT_EQ(script.StepCount(), 1u);
    EXPECT_STREQ(script.Step(0).ScanNote, "a note  with blanks");
}

TEST(ScriptFileTest, SaveToAndStepKinds)
{
    ScriptFile script;
    // The kind of step comes from the File Tag column, and an empty Save To counts as the laptop.
    script.Parse(StepLine({{18, "Sensor data"}}) + StepLine({{18, ""}, {5, "DELAY_30"}}) + StepLine({{5, "MOVETO"}}));
    ASSERT_EQ(script.StepCount(), 3u);
    EXPECT_EQ(script.Step(0).StreamToTopside, 0);
    EXPECT_EQ(script.Step(1).StreamToTopside, 1);
    EXPECT_TRUE(script.Step(1).IsDelay());
    EXPECT_TRUE(script.Step(2).IsMoveOnly());
    EXPECT_FALSE(script.Step(0).IsDelay() || script.Step(0).IsMoveOnly());
}

TEST(ScriptFileTest, AtMost256StepsAndLongFieldsAreCut)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += StepLine({{1, std::to_string(i)}});
    ScriptFile script;
    script.Parse(text);
    EXPECT_EQ(script.StepCount(), 256u);
    // Lines are numbered from 0, so number 255 at index 255 shows that the first 256 were kept and
    // the later 44 left out.
    EXPECT_EQ(script.Step(255).ScriptNumber, 255);

    ScriptFile longNames;
    // The 200-character note loses the whole line; the 40-character name alone would only be
    // shortened, as the next parse shows.
    longNames.Parse(StepLine({{3, std::string(40, 'J')}, {7, std::string(200, 'n')}}));
    ASSERT_EQ(longNames.StepCount(), 0u) << "a field over 128 characters skips the line";
    longNames.Parse(StepLine({{3, std::string(40, 'J')}}));
    ASSERT_EQ(longNames.StepCount(), 1u);
    EXPECT_EQ(std::strlen(longNames.Step(0).JobName), 23u);
}

TEST(ScriptFileTest, GainConversionBothWays)
{
    // A value's position, counted from 1, is its code: 100 is fifth, so code 5.
    const uint32_t values[] = {1, 2, 3, 4, 100, 200, 300, 400, 1000, 2000, 3000, 4000};
    for (uint16_t code = 1; code <= 12; ++code) {
        EXPECT_EQ(ScriptFile::GainToCode(values[code - 1]), code);
        EXPECT_EQ(ScriptFile::GainCodeText(code), std::to_string(values[code - 1]));
    }
    EXPECT_FALSE(ScriptFile::GainToCode(250));
    EXPECT_FALSE(ScriptFile::GainCodeText(0));
    EXPECT_FALSE(ScriptFile::GainCodeText(13));
}

TEST(ScriptFileTest, ScanStepFillsTheConfiguration)
{
    ScriptFile script;
    script.Parse(StepLine({{18, "sensor"}}));
    ASSERT_EQ(script.StepCount(), 1u);
    FullCFG cfg;
    // Set before the call, so a fill that overwrote either value would show below.
    cfg.Processing.CtdTemperature = 12.5;
    cfg.Scanner.ScanMode = 2;
    ScriptFile::FillFullCFG(script.Step(0), cfg);
    EXPECT_STREQ(cfg.Env.JobName, "Harbour");
    EXPECT_STREQ(cfg.Env.SubFolder, "North");
    EXPECT_STREQ(cfg.Env.FileTag, "wall");
    // The scan number comes from the Pos column, 3, not from script number 7.
    EXPECT_EQ(+cfg.Env.ScanNumber, 3);
    EXPECT_EQ(+cfg.Env.TransferFlag, 0);
    EXPECT_DOUBLE_EQ(+cfg.PanTilt.Pan, 10.5);
    EXPECT_EQ(+cfg.Digitizer.GainCode, 9);
    EXPECT_EQ(+cfg.Digitizer.NumSamples, 358) << "10 m: 357.85 truncated, raised to even";
    EXPECT_EQ(+cfg.Digitizer.NumWaveforms, 300);
    EXPECT_EQ(+cfg.Scanner.PointsPerLine, 300);
    EXPECT_EQ(+cfg.Scanner.Lines, 200);
    // The swath's -15 to 15 becomes 15 to -15, while elevation keeps its sign.
    EXPECT_FLOAT_EQ(+cfg.Scanner.AzStart, 15.0f) << "azimuth runs opposite to the swath";
    EXPECT_FLOAT_EQ(+cfg.Scanner.AzStop, -15.0f);
    EXPECT_FLOAT_EQ(+cfg.Scanner.ElStart, -10.0f);
    EXPECT_EQ(+cfg.Scanner.ScanMode, 2) << "scan mode and CTD values are the main dialog's";
    EXPECT_DOUBLE_EQ(+cfg.Processing.CtdTemperature, 12.5);
}

TEST(ScriptFileTest, StepRowColumns)
{
    ScriptFile script;
    script.Parse(StepLine());
    const std::string row = ScriptFile::FormatStepRow(script.Step(0));
    // The label's 10 characters and 35 blanks put the pan column at offset 45. Job name, sub
    // folder and note have no place in the row.
    const std::string expected = std::string("  7   wall") + std::string(35, ' ') +
                                 "10.500  -5.000    10.000    -15.000 15.000  300   -10.000 10.000  200   1000   laptop";
    EXPECT_EQ(row, expected);
}

TEST(ScriptFileTest, MissingFileClearsThePathAndKeepsNothing)
{
    TempDir dir;
    ScriptFile script;
    const auto path = dir.Path() / "plan.csv";
    {
        // The inner scope closes the stream, so the text is on disk before Load reads it.
        std::ofstream out(path);
        out << kHeader << StepLine();
    }
    ASSERT_TRUE(script.Load(path));
    EXPECT_EQ(script.StepCount(), 1u);
    EXPECT_EQ(script.Path(), path);
    // The earlier successful load matters: it leaves a path that the failed one has to clear.
    EXPECT_FALSE(script.Load(dir.Path() / "missing.csv"));
    EXPECT_TRUE(script.Path().empty());
}

TEST(SampleCountTest, RangeToSamples)
{
    EXPECT_EQ(SamplesForRange(10.0), 358);
    // 20 m gives 715.7, truncated to 715 and raised to the even 716.
    EXPECT_EQ(SamplesForRange(20.0), 716);
    EXPECT_EQ(SamplesForRange(0.0), 0);
    // A huge range stops at 65534, the largest even number that fits 16 bits, instead of wrapping
    // round.
    EXPECT_EQ(SamplesForRange(1e9), 65534);
}

} // namespace
