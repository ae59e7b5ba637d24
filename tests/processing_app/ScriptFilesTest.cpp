// Script and pattern files of script jobs: splitting, switches, validation messages, pattern
// reading and the pattern path.
#include "processing_app/ScriptFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Missing parent folders are made first, because the pattern tests write below folders that need
// not exist yet. The stream is a temporary that closes at the end of the statement, so the text is
// in the file before the next call reads it. A second write to the same path replaces the earlier
// text.
void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Compares whole lines, so the leading blanks and the punctuation of an expected message count
// too.
bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ScriptFiles, ScriptLineFieldsAndSwitches)
{
    struct Case {
        const char* line;
        const char* aggregation;
        bool deletion, multiScan;
        int fields;
    };
    // The columns are pattern, source, target, aggregation folder, deletion switch and multi-scan
    // switch. Missing columns read as empty or off, and an empty switch is off while its column
    // still counts. The count stops at 6: "ON,ON,extra,text" has eight columns and gives 6.
    const Case cases[] = {
        {"p1,/in,/out", "", false, false, 3},
        {"p1,/in,/out,/agg,DELETE,MULTISCAN", "/agg", true, true, 6},
        {"p1,/in,/out,/agg,delete,multiscan", "/agg", true, true, 6},
        {"p1,/in,/out,/agg,TRUE,true", "/agg", true, true, 6},
        {"p1,/in,/out,/agg,on,On", "/agg", true, true, 6},
        {"p1,/in,/out,/agg,off,false", "/agg", false, false, 6},
        {"p1,/in,/out,/agg,,", "/agg", false, false, 6},
        {"p1,/in,/out,/agg,ON,ON,extra,text", "/agg", true, true, 6},
        {"p1,/in", "", false, false, 2},
    };
    for (const Case& c : cases) {
        const ScriptLine line = ScriptFiles::SplitScriptLine(c.line);
        EXPECT_EQ(line.pattern, "p1") << c.line;
        EXPECT_EQ(line.aggregation, c.aggregation) << c.line;
        EXPECT_EQ(line.deleteTemporary, c.deletion) << c.line;
        EXPECT_EQ(line.multiScan, c.multiScan) << c.line;
        EXPECT_EQ(line.fieldCount, c.fields) << c.line;
    }
    // Fields are not trimmed, so a folder name may begin or end with a blank.
    EXPECT_EQ(ScriptFiles::SplitScriptLine("p1, /in ,/out").source, " /in ") << "blanks belong to the field";
}

TEST(ScriptFiles, PatternLines)
{
    // The same record takes both parsed lines, so the second must overwrite what the first left.
    // clutterOn, for instance, is true after the first line and has to become false on "YES".
    PatternLine v;
    // The switches are read without regard to case: "off", "On" and "on" count like their capital
    // forms.
    ASSERT_TRUE(ScriptFiles::ParsePatternLine("ON,off,On,fast,2.5,30,ON,50,on,25,2", v));
    EXPECT_TRUE(v.las);
    EXPECT_FALSE(v.klr);
    EXPECT_TRUE(v.e57);
    EXPECT_EQ(v.fileSuffix, "fast");
    EXPECT_EQ(v.minRange, 2.5);
    EXPECT_EQ(v.maxRange, 30.0);
    EXPECT_TRUE(v.clutterOn);
    EXPECT_EQ(v.clutterMm, 50.0);
    EXPECT_TRUE(v.lowIntensityOn);
    EXPECT_EQ(v.lowIntensityLevel, 25);
    EXPECT_EQ(v.pointsPerPulse, 2);

    // One odd value per column: "../up x" loses its dots, slash and blank, -7.9 is cut towards
    // zero to -7, and 258 keeps only its low byte, 258 - 256 = 2.
    ASSERT_TRUE(ScriptFiles::ParsePatternLine("ON,ON,ON,../up x,abc,30,YES,50,OFF,-7.9,258", v));
    EXPECT_EQ(v.fileSuffix, "upx") << "the suffix keeps only what an output file name may hold";
    EXPECT_EQ(v.minRange, 0.0) << "text that is no number reads 0";
    EXPECT_FALSE(v.clutterOn) << "only ON means on";
    EXPECT_EQ(v.lowIntensityLevel, -7);
    EXPECT_EQ(v.pointsPerPulse, 2) << "low 8 bits";

    // A pattern line needs exactly 11 columns. One fewer or one more refuses the whole line
    // instead of filling in or ignoring a column.
    EXPECT_FALSE(ScriptFiles::ParsePatternLine("ON,ON,ON,s,2.5,30,ON,50,ON,25", v)) << "10 columns";
    EXPECT_FALSE(ScriptFiles::ParsePatternLine("ON,ON,ON,s,2.5,30,ON,50,ON,25,1,9", v)) << "12 columns";
}

// The ending is recognised without regard to case and kept as written, so "p1.CSV" does not turn
// into "p1.CSV.csv".
TEST(ScriptFiles, PatternPathGetsOneCsvEnding)
{
    EXPECT_EQ(ScriptFiles::PatternPath("p1").filename(), "p1.csv");
    EXPECT_EQ(ScriptFiles::PatternPath("p1.CSV").filename(), "p1.CSV");
    EXPECT_EQ(ScriptFiles::PatternPath("p1.csv").filename(), "p1.csv");
}

TEST(ScriptFiles, PatternReadingEndsAtAnEmptyOrInvalidLine)
{
    ScopedKvdRoot root;
    // The comment lines are skipped and neither end the pattern nor count, and the first data line
    // ends in a carriage return. Line "c" is valid by itself but stands after the empty line, so a
    // count of 3 would mean that reading went on past the end.
    WriteText(ScriptFiles::PatternPath("p1"),
              "# comment\nON,ON,ON,a,2.5,30,OFF,50,OFF,25,1\r\n# another\nON,ON,ON,b,2.5,30,OFF,50,OFF,25,1\n"
              "\nON,ON,ON,c,2.5,30,OFF,50,OFF,25,1\n");
    // The third line has 11 columns again. A count of 2 would show that the broken line was
    // skipped rather than taken as the end.
    WriteText(ScriptFiles::PatternPath("p2"), "ON,ON,ON,a,2.5,30,OFF,50,OFF,25,1\nbroken,line\nON,ON,ON,c,2,3,O,5,O,2,1\n");
    ScriptFiles files;
    files.SetPatternFile("p1");
    // Counting comes before the first read on purpose: the next line handed out must still be "a",
    // so a count must not use up lines.
    EXPECT_EQ(files.CountPatternLines(), 2);
    PatternLine v;
    ASSERT_TRUE(files.NextPatternLine(v));
    EXPECT_EQ(v.fileSuffix, "a");
    ASSERT_TRUE(files.NextPatternLine(v));
    EXPECT_EQ(v.fileSuffix, "b");
    EXPECT_FALSE(files.NextPatternLine(v)) << "the empty line ends the pattern";
    EXPECT_FALSE(files.NextPatternLine(v)) << "and it stays ended until closed";
    // Closing is what rewinds. Without it the reader stays at its end, as the repeated call above
    // shows.
    files.ClosePattern();
    ASSERT_TRUE(files.NextPatternLine(v));
    EXPECT_EQ(v.fileSuffix, "a") << "read again from its first line";

    // The file is changed while p1 is open and one line into its second reading. The count must be
    // that of p2 from its beginning.
    files.SetPatternFile("p2");
    EXPECT_EQ(files.CountPatternLines(), 1) << "a line of other columns ends the pattern, so its count too";
    files.SetPatternFile("missing");
    // -1 tells a pattern file that cannot be read from one that merely has no lines, while reading
    // a line reports both as false.
    EXPECT_EQ(files.CountPatternLines(), -1);
    EXPECT_FALSE(files.NextPatternLine(v));
}

TEST(ScriptFiles, ValidationMessagesAndFolders)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in";
    const fs::path out = dir.Path() / "deep" / "out";
    const fs::path script = dir.Path() / "s.csv";
    // Each line tries one thing: 2 is complete, 3 is empty, 4 lacks pattern and source, 5 sets
    // both switches without an aggregation folder, 6 has an unknown switch text, and 7 has too few
    // fields. The empty line does not end a script as it ends a pattern, and it is counted, so the
    // faulty line after it is reported as #4.
    WriteText(script, "# header\n"
                      "p1," + in.string() + "," + out.string() + "\n"
                      "\n"
                      ",," + out.string() + "\n"
                      "p1," + in.string() + "," + out.string() + ",,DELETE,MULTISCAN\n"
                      "p1," + in.string() + "," + out.string() + "," + (dir.Path() / "agg").string() + ",maybe\n"
                      "p1,only-two\n");
    ScriptFiles files;
    files.SetScriptPath(script);
    std::vector<std::string> errors;
    EXPECT_FALSE(files.ValidateScript(errors));
    // Validation changes the disk: neither folder existed before the call, and the target lies two
    // levels deep, so its parent is created as well.
    EXPECT_TRUE(fs::is_directory(in)) << "missing source folder created";
    EXPECT_TRUE(fs::is_directory(out)) << "missing target folder created";
    EXPECT_TRUE(fs::is_directory(dir.Path() / "agg"));
    EXPECT_TRUE(Contains(errors, "********** ERROR *********"));
    EXPECT_TRUE(Contains(errors, "Script file ==> \"" + script.string() + "\""));
    EXPECT_TRUE(Contains(errors, "  Line #4 ==> ,," + out.string()));
    EXPECT_TRUE(Contains(errors, "   Missing \"pattern file\" data field"));
    EXPECT_TRUE(Contains(errors, "   Missing \"source folder\" data field"));
    EXPECT_TRUE(Contains(errors, "    Missing aggregation folder with temp file deletion enabled"));
    EXPECT_TRUE(Contains(errors, "    Missing aggregation folder with multi-scan file enabled"));
    // The switch is reported in capitals although the script has "maybe", since it is upper-cased
    // before it is compared.
    EXPECT_TRUE(Contains(errors, "    Invalid temp file deletion enable setting = MAYBE"));
    for (const std::string& e : errors)
        EXPECT_EQ(e.find("only-two"), std::string::npos) << "a line of two fields is not checked";

    // Only warnings: still valid.
    WriteText(script, "p1," + in.string() + "," + out.string() + ",,DELETE\np1,x\n");
    // Clearing leaves only the messages of the next run to be looked at. The path is not set
    // again: validating reads the rewritten script from its first line.
    errors.clear();
    EXPECT_TRUE(files.ValidateScript(errors));
    EXPECT_TRUE(Contains(errors, "    Missing aggregation folder with temp file deletion enabled"));

    files.SetScriptPath(dir.Path() / "none.csv");
    errors.clear();
    // A script that cannot be opened is invalid, unlike one that only gives warnings.
    EXPECT_FALSE(files.ValidateScript(errors));
    EXPECT_TRUE(Contains(errors, "  Couldn't open script file \"" + (dir.Path() / "none.csv").string() + "\""));
}

// A deletion that would remove the script line's own results - its aggregation folder is its
// target folder, or lies inside it, or holds it, however written - refuses the script, naming
// the line; without deletion, or with the folders apart, the line is valid.
TEST(ScriptFiles, ADeletionThatWouldRemoveItsOwnResultsIsRefused)
{
    TempDir dir;
    const std::string in = (dir.Path() / "in").string(), out = (dir.Path() / "out").string();
    fs::create_directories(dir.Path() / "elsewhere");
    // The link is made before its target exists and leads to it once the next line creates the
    // folder. Its text has nothing in common with the target's, so only resolving it shows that
    // both are one folder.
    fs::create_directory_symlink(dir.Path() / "out", dir.Path() / "link");
    fs::create_directories(dir.Path() / "out");
    struct Case {
        std::string aggregation;
        std::string deletion;
        bool valid;
    } cases[] = {
        {out, "DELETE", false},
        {out + "/", "ON", false},
        {(dir.Path() / "in" / ".." / "out").string(), "TRUE", false},
        {out + "/agg", "DELETE", false},
        {dir.Path().string(), "DELETE", false},  // holds the target
        {(dir.Path() / "link").string(), "DELETE", false},
        {out, "OFF", true},
        {out, "", true},
        {(dir.Path() / "elsewhere").string(), "DELETE", true},
        {(dir.Path() / "out2").string(), "DELETE", true},  // a name that merely begins alike
    };
    for (const Case& c : cases) {
        const std::string text = "p1," + in + "," + out + "," + c.aggregation + "," + c.deletion;
        SCOPED_TRACE(text);
        const fs::path script = dir.Path() / "s.csv";
        // The comment line in front puts the tested line at number 2, which the expected message
        // relies on.
        WriteText(script, "# one line\n" + text + "\n");
        ScriptFiles files;
        files.SetScriptPath(script);
        std::vector<std::string> errors;
        EXPECT_EQ(files.ValidateScript(errors), c.valid);
        // Checked both ways: the line is named when it is refused, and a valid line must not be
        // named at all.
        EXPECT_EQ(Contains(errors, "  Line #2 ==> " + text), !c.valid);
        // The check behind the refusal is also called directly on the split line. An empty result
        // means that the deletion takes none of the results.
        EXPECT_EQ(DeletionRemovesResults(ScriptFiles::SplitScriptLine(text)).empty(), c.valid);
        if (!c.valid) {
            // The folders are quoted as the script has them, not in resolved form, so the user
            // finds the same text in the script.
            EXPECT_TRUE(Contains(errors, "    Temp file deletion would delete the aggregated files: the aggregation "
                                         "folder \"" + c.aggregation + "\" and the target folder \"" + out +
                                         "\" must lie apart"));
        }
    }
}

TEST(ScriptFiles, ScriptLinesSkipCommentsAndCountEveryLine)
{
    TempDir dir;
    const fs::path script = dir.Path() / "s.csv";
    // Comments and empty lines are passed over but still counted, so the two data lines are
    // numbers 3 and 5, as an editor would show them.
    WriteText(script, "# c\n\np1,/a,/b\r\n#x\np2,/c,/d,/e,ON\n");
    ScriptFiles files;
    files.SetScriptPath(script);
    ScriptLine line;
    ASSERT_TRUE(files.NextScriptLine(line));
    EXPECT_EQ(line.pattern, "p1");
    EXPECT_EQ(line.target, "/b") << "no carriage return left";
    EXPECT_EQ(line.lineNumber, 3);
    ASSERT_TRUE(files.NextScriptLine(line));
    EXPECT_EQ(line.lineNumber, 5);
    EXPECT_TRUE(line.deleteTemporary);
    // The end of the script and a failed open both return false. OpenFailed() tells them apart, so
    // a caller has to ask it after the last line.
    EXPECT_FALSE(files.NextScriptLine(line));
    EXPECT_FALSE(files.OpenFailed());
    files.SetScriptPath(dir.Path() / "none.csv");
    EXPECT_FALSE(files.NextScriptLine(line));
    EXPECT_TRUE(files.OpenFailed());
}

}  // namespace
