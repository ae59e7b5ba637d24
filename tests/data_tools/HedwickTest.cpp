// Hedwick run as a user runs it, on recordings made here: which bytes each option changes, and
// that every refusal leaves the recording byte for byte as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <vector>

#include "data_tools/RawHeaderEdit.h"
#include "processing/WaveformProcessor.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TerminalRun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A header with recognisable values and 5,000 bytes of line records after it.
Bytes MakeRecording(uint16_t majorVersion = 3)
{
    // The values set here differ from those the edit cases write to the same fields, so an edit
    // that did nothing would fail the comparison. The bytes after the header step by 7 modulo 256;
    // neighbours differ, so data shifted by a byte would show up as changes.
    RawFileHeader header;
    header.MajorVersion = majorVersion;
    header.Processing.RefractiveIndex = 1.33;
    header.Calibration.T1 = 1.0f;
    header.Calibration.FF = 1.0f;
    header.PanTiltPosition.Pan = 12.5;
    Bytes bytes(sizeof(header) + 5000);
    std::memcpy(bytes.data(), &header, sizeof(header));
    for (size_t i = sizeof(header); i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

// Replaces whatever the file held. The stream is a temporary, destroyed at the end of the
// statement, which flushes and closes the file before the program under test is started on it.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads through the stream buffer, so bytes that happen to be whitespace are kept. A file that
// cannot be opened gives an empty vector, not an error.
Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Offsets of the bytes that differ.
std::vector<size_t> Changed(const Bytes& before, const Bytes& after)
{
    // Looks only at the length both have in common: a recording that grew or shrank is not
    // reported here, so sizes have to be compared separately.
    std::vector<size_t> out;
    for (size_t i = 0; i < std::min(before.size(), after.size()); ++i)
        if (before[i] != after[i])
            out.push_back(i);
    return out;
}

// Copies the bytes out instead of casting the pointer, because header fields need not be aligned:
// 442 is no multiple of 4 and 502 none of 8. The caller must keep offset + sizeof(T) within the
// bytes; nothing checks it.
template <typename T>
T At(const Bytes& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The arguments are one string, so callers put the path in single quotes themselves to keep it a
// single word.
ProgramRun Hedwick(const std::string& arguments, const TempDir& dir)
{
    return RunWithKvdRoot(HEDWICK_PATH, arguments, dir.Path());
}

// One successful edit. The offset is written out as a number rather than taken from RawFileHeader,
// so a field that moved in the struct would be noticed instead of moving the expectation with it.
struct EditCase {
    const char* arguments;  // before the file
    size_t offset;
    bool isFloat;           // float32, else float64
    double expected;
    const char* printed;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter when a case
// fails; without it the struct would be shown as raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.arguments; }

class HedwickEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(HedwickEdits, ChangeExactlyTheirFieldAndSayWhatTheyWrote)
{
    const EditCase& c = GetParam();
    TempDir dir;
    const auto file = dir.Path() / "scan.raw";
    const Bytes before = MakeRecording();
    WriteFile(file, before);

    const ProgramRun run = Hedwick(std::string(c.arguments) + " '" + file.string() + "'", dir);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Korvalunith Change Header Value, Version 3.3"), std::string::npos);
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;

    const Bytes after = ReadFile(file);
    ASSERT_EQ(after.size(), before.size());
    const size_t width = c.isFloat ? 4 : 8;
    // Changed bytes must lie inside the field, but not each byte of the field must change: 1.33
    // and 1.34 share their exponent and first fraction bits, so some of the eight bytes stay
    // equal.
    for (size_t offset : Changed(before, after))
        EXPECT_TRUE(offset >= c.offset && offset < c.offset + width) << "byte " << offset << " changed";
    // The float32 case rounds the expected value the same way before comparing: 0.2451 has no
    // exact float, so the stored value widened to double would not equal the literal.
    if (c.isFloat)
        EXPECT_EQ(At<float>(after, c.offset), static_cast<float>(c.expected));
    else
        EXPECT_EQ(At<double>(after, c.offset), c.expected);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "scan.raw.part"));
}

// The option is echoed in upper case however it was typed. -FF 1e-45 is stored as the nearest
// float, the smallest one above zero, and so is printed as 1.4013e-45. -PAN_DEG 1e39 is accepted
// because that field is a float64, while the same number for -T1 is among the refusals.
INSTANTIATE_TEST_SUITE_P(
    Options, HedwickEdits,
    ::testing::Values(EditCase{"-INDEX 1.34", 84, false, 1.34, "     Updated -INDEX to: 1.34\n"},
                      EditCase{"-index 1.34", 84, false, 1.34, "     Updated -INDEX to: 1.34\n"},
                      EditCase{"-X_OFFSET_M 0.2451", 442, true, 0.2451, "     Updated -X_OFFSET_M to: 0.2451\n"},
                      EditCase{"-y_offset_m -0.125", 446, true, -0.125, "     Updated -Y_OFFSET_M to: -0.125\n"},
                      EditCase{"-Z_OFFSET_M 1e-3", 450, true, 0.001, "     Updated -Z_OFFSET_M to: 0.001\n"},
                      EditCase{"-T1 2.75", 382, true, 2.75, "     Updated -T1 to: 2.75\n"},
                      EditCase{"-FF 1.0001", 386, true, 1.0001, "     Updated -FF to: 1.0001\n"},
                      EditCase{"-PAN_DEG -45.5", 502, false, -45.5, "     Updated -PAN_DEG to: -45.5\n"},
                      EditCase{"-TILT_DEG 10", 510, false, 10.0, "     Updated -TILT_DEG to: 10\n"},
                      // Four words: the third is ignored.
                      EditCase{"-T1 1.5 ignored", 382, true, 1.5, "     Updated -T1 to: 1.5\n"},
                      // Six significant digits on the screen, the whole value in the file.
                      EditCase{"-INDEX 1.3399876543", 84, false, 1.3399876543, "to: 1.33999\n"},
                      // The edges of what the fields hold sensibly are taken.
                      EditCase{"-INDEX 1", 84, false, 1.0, "     Updated -INDEX to: 1\n"},
                      EditCase{"-T1 0", 382, true, 0.0, "     Updated -T1 to: 0\n"},
                      EditCase{"-T1 +2.5", 382, true, 2.5, "     Updated -T1 to: 2.5\n"},
                      EditCase{"-FF 1e-45", 386, true, 1e-45, "     Updated -FF to: 1.4013e-45\n"},
                      // A float64 field's value beyond a float's range is said as it is written.
                      EditCase{"-PAN_DEG 1e39", 502, false, 1e39, "     Updated -PAN_DEG to: 1e+39\n"}));

TEST(Hedwick, CtdWritesTheValuesAndTheIndexAtTheLasersWavelength)
{
    TempDir dir;
    const auto file = dir.Path() / "scan.raw";
    const Bytes before = MakeRecording();
    WriteFile(file, before);

    const ProgramRun run = Hedwick("-ctd 10 35 100 '" + file.string() + "'", dir);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("     Updated -CTD to: 10 35 100\n"), std::string::npos) << run.output;

    const Bytes after = ReadFile(file);
    EXPECT_EQ(At<double>(after, 116), 10.0);
    EXPECT_EQ(At<double>(after, 124), 35.0);
    EXPECT_EQ(At<double>(after, 132), 100.0);
    // This comparison uses the same function as its reference and would follow a change in the
    // formula. The fixed number on the next line does not, so together they check both the
    // arguments passed and the result.
    EXPECT_EQ(At<double>(after, 84), WaveformProcessor::ComputeSeawaterIndex(0.532, 10, 35, 100));
    EXPECT_NEAR(At<double>(after, 84), 1.3425494190, 1e-9);
    // Two ranges may change: the index, 84 to 91, and the three float64 values that lie back to
    // back from 116, ending before 116 + 3 * 8 = 140.
    for (size_t offset : Changed(before, after))
        EXPECT_TRUE((offset >= 84 && offset < 92) || (offset >= 116 && offset < 140)) << "byte " << offset;
}

// The corners of the waters taken are written, each with its index: polar and tropical water
// included, not only the 0-30 degrees C the formula was fitted over.
TEST(Hedwick, CtdValuesAtTheEdgesOfTheWatersTakenAreWritten)
{
    // The outer limits are inclusive: -30 and 50 degrees, 0 and 100 PSU, 0 and 11000 dbar each
    // appear here and must be taken. Use whole numbers only, since the loop turns them into int
    // for the command line but compares with the double.
    const double corners[][3] = {{0, 0, 0}, {30, 40, 11000}, {-30, 100, 11000}, {50, 0, 0}, {-2, 35, 0}, {35, 41, 100}};
    for (const auto& ctd : corners) {
        TempDir dir;
        const auto file = dir.Path() / "scan.raw";
        WriteFile(file, MakeRecording());
        // The int conversion keeps the text short: std::to_string on the double 30 would give
        // "30.000000".
        const std::string values =
            std::to_string(int(ctd[0])) + " " + std::to_string(int(ctd[1])) + " " + std::to_string(int(ctd[2]));
        SCOPED_TRACE(values);
        const ProgramRun run = Hedwick("-CTD " + values + " '" + file.string() + "'", dir);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const Bytes after = ReadFile(file);
        const double index = At<double>(after, 84);
        EXPECT_EQ(index, WaveformProcessor::ComputeSeawaterIndex(0.532, ctd[0], ctd[1], ctd[2]));
        // A bound that does not depend on the formula: an index outside 1.3 to 1.4 fails even if
        // program and reference agree on it.
        EXPECT_GT(index, 1.3);
        EXPECT_LT(index, 1.4);
    }
}

struct RefusalCase {
    // Also becomes the test's name, so it must be unique within the table and hold only letters,
    // digits and underscores.
    const char* name;
    const char* arguments;  // "%f" stands for the recording's path
    const char* fileName;
    uint16_t majorVersion;
    size_t fileSize;        // 0: the whole recording
    int exitCode;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class HedwickRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HedwickRefusals, LeaveTheRecordingAsItWas)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    const auto file = dir.Path() / c.fileName;
    Bytes before = MakeRecording(c.majorVersion);
    // Cuts the recording to its first fileSize bytes. The 300 bytes of ShortFile end before the
    // header does, which reaches at least to the end of the tilt field at 510 + 8 = 518.
    if (c.fileSize)
        before.resize(c.fileSize);
    WriteFile(file, before);

    std::string arguments = c.arguments;
    // Every case in the table must contain "%f": without it find returns npos and replace throws
    // std::out_of_range. The quotes are added here, so the table leaves them out.
    arguments.replace(arguments.find("%f"), 2, "'" + file.string() + "'");
    const ProgramRun run = Hedwick(arguments, dir);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    if (c.majorVersion != 3) {  // a recording of another version is named
        EXPECT_NE(run.output.find(file.string() + " left unchanged"), std::string::npos) << run.output;
    }
    EXPECT_EQ(run.output.find("Updated"), std::string::npos) << run.output;
    // The comparison is with the bytes as written, after any cut, so a short file must stay short
    // too.
    EXPECT_EQ(ReadFile(file), before);
    // A default-constructed directory_iterator is the end iterator, so this counts the entries of
    // the folder. A leftover under any name raises the count, not only one with an expected
    // suffix.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2)  // file and log
        << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HedwickRefusals,
    ::testing::Values(
        RefusalCase{"Version2", "-INDEX 1.34 %f", "old.raw", 2, 0, 1, "ERROR: Invalid file version: 2 ("},
        RefusalCase{"TwoKeywords", "-X_OFFSET_M-T1 0.5 %f", "a.raw", 3, 0, 2, "Unknown option -X_OFFSET_M-T1"},
        RefusalCase{"UpperCaseExtension", "-INDEX 1.34 %f", "A.RAW", 3, 0, 2, "is not a raw recording"},
        RefusalCase{"TooFewWords", "%f", "a.raw", 3, 0, 2, "Too few arguments"},
        RefusalCase{"CtdWithoutThreeValues", "-CTD 10 35 %f", "a.raw", 3, 0, 2, "-CTD needs"},
        RefusalCase{"NotANumber", "-T1 abc %f", "a.raw", 3, 0, 2, "Invalid value \"abc\""},
        RefusalCase{"HalfANumber", "-T1 1.5x %f", "a.raw", 3, 0, 2, "Invalid value"},
        RefusalCase{"CtdValueTooLong", "-CTD 10.00000000000000000000000000000 35 100 %f", "a.raw", 3, 0, 2,
                    "too long"},
        RefusalCase{"ShortFile", "-INDEX 1.34 %f", "a.raw", 3, 300, 1, "shorter than a raw header"},
        // A float32 field holds at most 3.40282e+38 either way: more would be written as inf.
        RefusalCase{"T1BeyondAFloat", "-T1 1e39 %f", "a.raw", 3, 0, 2, "Invalid value \"1e39\" for -T1: beyond"},
        RefusalCase{"T1BelowAFloat", "-T1 -1e39 %f", "a.raw", 3, 0, 2, "Invalid value \"-1e39\" for -T1: beyond"},
        RefusalCase{"FFBeyondAFloat", "-FF 1e39 %f", "a.raw", 3, 0, 2, "Invalid value \"1e39\" for -FF: beyond"},
        RefusalCase{"XOffsetBelowAFloat", "-X_OFFSET_M -1e39 %f", "a.raw", 3, 0, 2, "for -X_OFFSET_M: beyond"},
        RefusalCase{"YOffsetBeyondAFloat", "-Y_OFFSET_M 3.5e38 %f", "a.raw", 3, 0, 2, "for -Y_OFFSET_M: beyond"},
        RefusalCase{"ZOffsetBeyondAFloat", "-Z_OFFSET_M 1e39 %f", "a.raw", 3, 0, 2, "for -Z_OFFSET_M: beyond"},
        RefusalCase{"T1Infinite", "-T1 inf %f", "a.raw", 3, 0, 2, "Invalid value \"inf\" for -T1: not a finite"},
        RefusalCase{"FFNotANumber", "-FF nan %f", "a.raw", 3, 0, 2, "Invalid value \"nan\" for -FF: not a finite"},
        RefusalCase{"ZOffsetMinusInfinity", "-Z_OFFSET_M -inf %f", "a.raw", 3, 0, 2, "not a finite"},
        RefusalCase{"IndexInfinite", "-INDEX inf %f", "a.raw", 3, 0, 2, "not a finite"},
        RefusalCase{"IndexBeyondADouble", "-INDEX 1e999 %f", "a.raw", 3, 0, 2, "out of the range of a 64-bit float"},
        RefusalCase{"PanNotANumber", "-PAN_DEG nan %f", "a.raw", 3, 0, 2, "not a finite"},
        RefusalCase{"CtdInfinite", "-CTD 10 inf 100 %f", "a.raw", 3, 0, 2, "Invalid value \"inf\" for -CTD"},
        // Finite values so far from the sea's that no finite index follows from them.
        RefusalCase{"CtdWithoutAFiniteIndex", "-CTD 1e300 1e300 1e300 %f", "a.raw", 3, 0, 2,
                    "Invalid value \"1e300\" for -CTD: the temperature must be from -30 to 50"},
        // Values no form of the command line has room for are not dropped silently.
        RefusalCase{"ExtraValues", "-T1 1 2 3 4 %f", "a.raw", 3, 0, 2, "Too many arguments: -T1 takes one value; 2"},
        RefusalCase{"TwoExtraValues", "-INDEX 1.34 2 3 %f", "a.raw", 3, 0, 2, "Too many arguments"},
        RefusalCase{"CtdExtraValue", "-CTD 10 35 100 7 %f", "a.raw", 3, 0, 2, "Too many arguments: 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values the header cannot hold sensibly, refused as every tool refuses a command line: one line
// on standard error that starts with the program's name and names the value and why, nothing on
// standard output, exit status 2, and the recording byte for byte as it was.
struct SenselessCase {
    const char* name;
    const char* arguments;  // before the file
    const char* named;      // the value as typed
    const char* why;
};

void PrintTo(const SenselessCase& c, std::ostream* os) { *os << c.name; }

class HedwickSenselessValues : public ::testing::TestWithParam<SenselessCase> {};

TEST_P(HedwickSenselessValues, AreRefusedOnOneLineAndTheRecordingIsUnchanged)
{
    const SenselessCase& c = GetParam();
    TempDir dir;
    const auto file = dir.Path() / "scan.raw";
    const Bytes before = MakeRecording();
    WriteFile(file, before);

    // This runner keeps standard output and standard error apart, which the Hedwick helper's
    // single output string cannot show.
    const TerminalRun run = RunWithoutDisplay(HEDWICK_PATH, std::string(c.arguments) + " '" + file.string() + "'",
                                              dir.Path());
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // text starts with the program's name.
    EXPECT_EQ(run.err.rfind("Hedwick: ", 0), 0u) << run.err;
    // The quotes make the match exact: a bare 0 or -1 could be found inside some other number of
    // the message, and 1e6 must come back as typed, not as 1000000.
    EXPECT_NE(run.err.find(std::string("\"") + c.named + "\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(file), before);
}

// The range cases sit just outside the corners accepted above: -31 against -30, 101 against 100,
// -0.5 against 0. For underflow the limit is half the smallest float, about 7e-46: 1e-45 rounds up
// to a float and is an accepted edit, while -1e-46 rounds to zero and is refused. A pressure of
// 1e39 gets the message about the range of the water, not one about float size.
INSTANTIATE_TEST_SUITE_P(
    Cases, HedwickSenselessValues,
    ::testing::Values(
        // The seawater index formula is a polynomial; far outside the waters taken (-30-50
        // degrees C, 0-100 PSU, 0-11000 dbar) the index it gives is negative (-12.30 at 1e6 dbar).
        SenselessCase{"CtdPressureOfAMillionDbar", "-CTD 10 35 1e6", "1e6",
                      "the pressure must be from 0 to 11000 dbar, where the seawater refractive-index formula gives"},
        SenselessCase{"CtdTemperatureOf1000", "-CTD 1000 35 100", "1000",
                      "the temperature must be from -30 to 50 degrees C"},
        SenselessCase{"CtdPressureBeyondAFloat", "-CTD 10 35 1e39", "1e39", "the pressure must be from 0 to 11000"},
        SenselessCase{"CtdTemperatureBelowTheRange", "-CTD -31 35 100", "-31", "the temperature must be from -30 to 50"},
        SenselessCase{"CtdSalinityNegative", "-CTD 10 -1 100", "-1", "the salinity must be from 0 to 100 PSU"},
        SenselessCase{"CtdSalinityBeyondTheRange", "-CTD 10 101 100", "101", "the salinity must be from 0 to 100 PSU"},
        SenselessCase{"CtdPressureNegative", "-CTD 10 35 -0.5", "-0.5", "the pressure must be from 0 to 11000"},
        // A float32 field would hold 0 for these: not the value asked for.
        SenselessCase{"T1Underflow", "-T1 1e-50", "1e-50", "too close to 0 for the field's 32-bit float"},
        SenselessCase{"FFUnderflowNegative", "-FF -1e-46", "-1e-46", "too close to 0"},
        SenselessCase{"ZOffsetUnderflow", "-Z_OFFSET_M 1e-300", "1e-300", "too close to 0"},
        // One sign at most: "+-1" is not -1.
        SenselessCase{"T1PlusMinus", "-T1 +-1", "+-1", "two signs"},
        SenselessCase{"IndexPlusPlus", "-INDEX ++1.34", "++1.34", "two signs"},
        SenselessCase{"TiltPlusMinus", "-TILT_DEG +-10", "+-10", "two signs"},
        SenselessCase{"CtdPlusMinus", "-CTD 10 +-35 100", "+-35", "two signs"},
        // Every range is divided by the index: none is below a vacuum's.
        SenselessCase{"IndexZero", "-INDEX 0", "0", "a refractive index is at least 1"},
        SenselessCase{"IndexNegative", "-INDEX -1.33", "-1.33", "a refractive index is at least 1"},
        SenselessCase{"IndexBelowOne", "-INDEX 0.5", "0.5", "a refractive index is at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a terminal: --help is an answer, not a mistake; a command line that cannot be taken gets
// one line on standard error that names what was wrong, and exit status 2.
TEST(Hedwick, HelpAnswersAndABadArgumentIsNamedOnStandardError)
{
    TempDir dir;
    const TerminalRun help = RunWithoutDisplay(HEDWICK_PATH, "--help", dir.Path());
    EXPECT_EQ(help.exitCode, 0) << help.out << help.err;
    EXPECT_NE(help.out.find("USAGE (from local folder)"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const auto file = dir.Path() / "scan.raw";
    const Bytes before = MakeRecording();
    WriteFile(file, before);
    const struct {
        const char* arguments;
        const char* named;
    } bad[] = {{"--bogus", "--bogus"}, {"--bogus '%f'", "--bogus"}, {"-T1 '%f'", "-T1"}, {"-T1 1e39 '%f'", "1e39"},
               {"-T1 1 2 3 4 '%f'", "Too many arguments"}, {"-T1 2 scan.txt", "scan.txt"},
               {"'%f'", "Too few arguments"}, {"", "No option given"}};
    // The same recording serves all the entries and is compared after each one, so a command line
    // that altered it is caught at its own entry, which SCOPED_TRACE names.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.arguments);
        std::string arguments = b.arguments;
        // Some entries have no "%f", such as "--bogus" alone or the empty command line, and are
        // passed on as they stand. Here the quotes are part of the entry, unlike in the refusal
        // table.
        if (const size_t at = arguments.find("%f"); at != std::string::npos)
            arguments.replace(at, 2, file.string());
        const TerminalRun run = RunWithoutDisplay(HEDWICK_PATH, arguments, dir.Path());
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
        EXPECT_EQ(run.err.rfind("Hedwick: ", 0), 0u) << "starts with the program's name: " << run.err;
        EXPECT_EQ(run.out, "") << "a refusal is said on standard error alone";
        EXPECT_NE(run.err.find(b.named), std::string::npos) << run.err;
        EXPECT_EQ(ReadFile(file), before);
    }
}

TEST(Hedwick, AMissingRecordingIsNamed)
{
    TempDir dir;
    // The file is never created. Its name has the right extension, so the command line itself is
    // in order and the status is 1, not 2.
    const ProgramRun run = Hedwick("-INDEX 1.34 '" + (dir.Path() / "gone.raw").string() + "'", dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("ERROR: Unable to open file " + (dir.Path() / "gone.raw").string()), std::string::npos);
}

// The recording the user named is edited where it lies: through a symbolic link, for every hard
// link at once, and in a folder where no new file could be made.
struct PlaceCase {
    // Becomes the test's name, and the test compares it with "SymbolicLink" to know when the path
    // must still be a link; renaming that case means changing the comparison too.
    const char* name;
    // Makes the place in `dir` around the recording at `real`; returns the path given to Hedwick.
    std::filesystem::path (*make)(const std::filesystem::path& dir, const std::filesystem::path& real);
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class HedwickPlaces : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(HedwickPlaces, EditTheNamedRecordingInPlace)
{
    const PlaceCase& c = GetParam();
    TempDir dir;
    // The recording gets a folder of its own, so that one case can make that folder read-only
    // while links can still be made beside it in the outer one.
    std::filesystem::create_directories(dir.Path() / "data");
    const auto real = dir.Path() / "data" / "scan.raw";
    const Bytes before = MakeRecording();
    WriteFile(real, before);
    const auto named = c.make(dir.Path(), real);
    // Taken after the place is made, because a hard link raises the link count from 1 to 2; taken
    // earlier, the count would differ without Hedwick having done anything.
    struct stat was{};
    ASSERT_EQ(::stat(real.c_str(), &was), 0);

    const ProgramRun run = Hedwick("-INDEX 1.34 '" + named.string() + "'", dir);
    // Gives the owner write access again before the results are checked. ReadOnlyFolder took it
    // away, and a file in a folder without it cannot be deleted when the test cleans up.
    std::filesystem::permissions(dir.Path() / "data", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Updated -INDEX to: 1.34"), std::string::npos) << run.output;
    const Bytes after = ReadFile(real);
    EXPECT_EQ(At<double>(after, 84), 1.34) << "the real recording holds the new value";
    for (size_t offset : Changed(before, after))
        EXPECT_TRUE(offset >= 84 && offset < 92) << "byte " << offset;
    EXPECT_EQ(after.size(), before.size());
    struct stat is{};
    ASSERT_EQ(::stat(real.c_str(), &is), 0);
    // Writing a new file and renaming it over the old one would leave the right bytes but a
    // different inode, and any other hard link would keep the old content.
    EXPECT_EQ(is.st_ino, was.st_ino) << "the same file, not a copy renamed over it";
    EXPECT_EQ(is.st_nlink, was.st_nlink);
    // ReadOnlyFolder returns the real path itself, so there is no second name to look at.
    if (named != real) {
        EXPECT_EQ(ReadFile(named), after) << "the name given sees the edit";
        // is_symlink looks at the name without following it. It must be true for the symbolic
        // link, which an ordinary file put in its place would fail, and false for the hard link.
        EXPECT_EQ(std::filesystem::is_symlink(named), std::string(c.name) == "SymbolicLink");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HedwickPlaces,
    ::testing::Values(
        PlaceCase{"SymbolicLink",
                  [](const std::filesystem::path& dir, const std::filesystem::path& real) {
                      // The link's own name ends in .raw, since Hedwick refuses a name that does
                      // not.
                      const auto link = dir / "link.raw";
                      std::filesystem::create_symlink(real, link);
                      return link;
                  }},
        PlaceCase{"HardLink",
                  [](const std::filesystem::path& dir, const std::filesystem::path& real) {
                      const auto link = dir / "second.raw";
                      std::filesystem::create_hard_link(real, link);
                      return link;
                  }},
        PlaceCase{"ReadOnlyFolder",
                  [](const std::filesystem::path&, const std::filesystem::path& real) {
                      // Replaces the folder's mode with read and search: the recording can still
                      // be reached and written, but no entry can be added to the folder.
                      std::filesystem::permissions(real.parent_path(),
                                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
                      return real;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hedwick, AReadOnlyRecordingIsRefusedAndLeftAsItWas)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: file permissions do not bind, so a read-only recording cannot be shown";
    TempDir dir;
    const auto file = dir.Path() / "locked.raw";
    const Bytes before = MakeRecording();
    WriteFile(file, before);
    // Owner read is all that remains: opening for writing fails, while ReadFile below can still
    // compare the content.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    const ProgramRun run = Hedwick("-INDEX 1.34 '" + file.string() + "'", dir);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("ERROR: Unable to open file " + file.string()), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Updated"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(file), before);
}

TEST(Hedwick, AFolderOrADanglingLinkIsRefused)
{
    TempDir dir;
    std::filesystem::create_directories(dir.Path() / "folder.raw");
    // The target is never created; a symbolic link may point to nothing. Both names end in .raw,
    // so they get past the check of the extension and are refused as files, with status 1.
    std::filesystem::create_symlink(dir.Path() / "gone.raw", dir.Path() / "dangling.raw");
    for (const char* name : {"folder.raw", "dangling.raw"}) {
        SCOPED_TRACE(name);
        const ProgramRun run = Hedwick("-INDEX 1.34 '" + (dir.Path() / name).string() + "'", dir);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_EQ(run.output.find("Updated"), std::string::npos) << run.output;
    }
}

TEST(HeaderOptions, MatchWholeNamesInAnyCase)
{
    // The lookup returns a pointer, null when no option matches. Beginnings and longer words do
    // not count: -T starts both -T1 and -TILT_DEG yet finds neither, and -T1x and x-T1 contain a
    // name but are not one.
    EXPECT_NE(FindHeaderOption("-ctd"), nullptr);
    EXPECT_EQ(*FindHeaderOption("-Pan_Deg"), HeaderField::PanDeg);
    EXPECT_EQ(FindHeaderOption("-T1x"), nullptr);
    EXPECT_EQ(FindHeaderOption("x-T1"), nullptr);
    EXPECT_EQ(FindHeaderOption("-T"), nullptr);
    EXPECT_EQ(FindHeaderOption(""), nullptr);
}

}  // namespace
