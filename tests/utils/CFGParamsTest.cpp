/*
 * Tests how a parameter file of KEY = value lines becomes a typed set of entries, from the syntax
 * of single lines to missing keys and a missing file. The fixture writes a text into a temporary
 * folder, lets a small parameter set read it, then compares the values fetched by key and the
 * messages caught by a recording sink. Values and messages stay in the fixture's objects between
 * reads, so a test that reads several texts resets both first. The last test works on a single
 * entry, without a file.
 */
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "utils/CFGParams.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace {

// A small set with one entry of each kind the controller's sets use.
class TestParams : public CFGParams {
public:
    // While the base constructor runs, a virtual call cannot reach this class, so the entries are
    // added here, once the base part is built.
    explicit TestParams(MessageSink* logger) : CFGParams(logger) { TestParams::SetDefaults(); }

    void SetDefaults() override
    {
        CFGParams::SetDefaults();
        // The three flags are, in order: required, reported when missing, and secondary-only.
        // SENSOR_SERIAL_NUMBER (true, true, false) fails the read when absent, RAW_ARCHIVE_PATH
        // (false, true, false) is only reported, and TILT_PRE_HOME_ANGLE (false, true, true) stays
        // silent in these tests.
        AddInt("GPS_SYNC_CLOCK", "", "", false, false, false, 0);
        AddBool("EMERGENCY_SHUTDOWN", "", "", false, false, false, true);
        AddString("SENSOR_SERIAL_NUMBER", "SERIAL_NUMBER", "", true, true, false, "QXX-XXX");
        AddFloat("PAN_SPEED_DEG_SEC", "", "", false, false, false, 1.4f);
        AddString("RAW_ARCHIVE_PATH", "", "", false, true, false, "D:\\DATA");
        AddDouble("T1_AIR", "", "", false, false, false, 4.0);
        AddFloat("TILT_PRE_HOME_ANGLE", "", "", false, true, true, 0.0f);
        // No test file sets this key, so the entry is marked as found by hand, through the index
        // that AddString returns.
        const int cfg = AddString("CFG_PATH", "", "", false, false, false, "D:\\KVD\\CFG");
        MutableEntry(cfg).SetFound(true);
    }

protected:
    // Must be the name the fixture's Read writes. LineSyntax also picks out the value warnings by
    // it.
    const char* FileName() const override { return "params_test.cfg"; }
};

using Value = std::variant<int32_t, bool, std::string, float, double>;

// One value to look up. The type of the literal picks the getter in CheckValue: 1 goes to GetInt,
// 3.0 to GetDouble and 1.4f to GetFloat, so one key can be checked in several forms.
struct Expect {
    const char* key;
    Value value;
};

// One file text and what must come of it. A case that leaves logged null demands that no value
// warning appears at all.
struct Case {
    const char* what;
    std::string file;
    std::vector<Expect> expected;
    const char* logged = nullptr;  // a message fragment that must be logged
};

std::string Line(const std::string& text)
{
    return text + "\n";
}

// The required key. Without it the read returns false, so a case starts with this line or gives
// the alternate key instead.
const std::string kSerial = Line("SENSOR_SERIAL_NUMBER = \"QX2-007\"");

class CFGParamsTest : public ::testing::Test {
protected:
    // Replaces the file and reads it into params_. The stream is a temporary that closes at the
    // end of its statement, so the whole text is written before the read begins. Binary mode keeps
    // the line ends exactly as the case gives them.
    bool Read(const std::string& content)
    {
        std::ofstream(cfgFolder_ / "params_test.cfg", std::ios::binary) << content;
        return params_.Read(true);
    }

    // Fetches the value with the getter of its type. The start values differ from the expected
    // ones (a switch starts as the opposite), so a getter that returns true without writing
    // anything is noticed.
    void CheckValue(const Expect& e, const char* what)
    {
        if (const auto* i = std::get_if<int32_t>(&e.value)) {
            int32_t v = -999;
            EXPECT_TRUE(params_.GetInt(e.key, v)) << what;
            EXPECT_EQ(v, *i) << what << ": " << e.key;
        } else if (const auto* b = std::get_if<bool>(&e.value)) {
            bool v = !*b;
            EXPECT_TRUE(params_.GetBool(e.key, v)) << what;
            EXPECT_EQ(v, *b) << what << ": " << e.key;
        } else if (const auto* s = std::get_if<std::string>(&e.value)) {
            std::string v;
            EXPECT_TRUE(params_.GetString(e.key, v)) << what;
            EXPECT_EQ(v, *s) << what << ": " << e.key;
        } else if (const auto* f = std::get_if<float>(&e.value)) {
            float v = -999.0f;
            EXPECT_TRUE(params_.GetFloat(e.key, v)) << what;
            EXPECT_FLOAT_EQ(v, *f) << what << ": " << e.key;
        } else if (const auto* d = std::get_if<double>(&e.value)) {
            double v = -999.0;
            EXPECT_TRUE(params_.GetDouble(e.key, v)) << what;
            EXPECT_DOUBLE_EQ(v, *d) << what << ": " << e.key;
        }
    }

    // The order of these members matters: cfgFolder_ is made under root_, and params_ is given the
    // address of sink_, so each must be built before its user and destroyed after it.
    ScopedKvdRoot root_;
    // Matches the D:\KVD\CFG of CFG_PATH below the test root. The folder is created here because
    // an ofstream does not create missing folders.
    std::filesystem::path cfgFolder_ = [this] {
        auto p = root_.Path() / "D/KVD/CFG";
        std::filesystem::create_directories(p);
        return p;
    }();
    RecordingSink sink_;
    TestParams params_{&sink_};
};

}  // namespace

TEST_F(CFGParamsTest, LineSyntax)
{
    // Used by the last case: the key, the equals sign with its blanks and the opening quote take
    // 20 characters, then come 59 x and a quote, 80 in all. Of the first 63 characters 43 are x,
    // and the last of these gives way to the closing quote, which leaves 42.
    const std::string longValue(70, 'x');
    // Where the expected value equals the default, the message decides. The switch with an
    // unbalanced "yes" gives true either way, and only the logged text shows that the default was
    // taken.
    const Case cases[] = {
        {"integer with a trailing comment", kSerial + Line("GPS_SYNC_CLOCK = 1 // master"), {{"GPS_SYNC_CLOCK", 1}}},
        {"integer rounds up", kSerial + Line("GPS_SYNC_CLOCK = 2.6"), {{"GPS_SYNC_CLOCK", 3}}},
        {"negative integer rounds to nearest", kSerial + Line("GPS_SYNC_CLOCK = -2.7"), {{"GPS_SYNC_CLOCK", -3}}},
        {"minus one stays minus one", kSerial + Line("GPS_SYNC_CLOCK = -1"), {{"GPS_SYNC_CLOCK", -1}}},
        {"half rounds away from zero", kSerial + Line("GPS_SYNC_CLOCK = -2.5"), {{"GPS_SYNC_CLOCK", -3}}},
        {"integer also as double", kSerial + Line("GPS_SYNC_CLOCK = 2.6"), {{"GPS_SYNC_CLOCK", 3.0}}},
        {"float entry truncates its integer form", kSerial + Line("PAN_SPEED_DEG_SEC = -2.7 deg/s"),
         {{"PAN_SPEED_DEG_SEC", -2.7f}, {"PAN_SPEED_DEG_SEC", int32_t{-2}}}},
        {"exponent", kSerial + Line("T1_AIR = 4.5e-1"), {{"T1_AIR", 0.45}}},
        {"quoted yes is true", kSerial + Line("EMERGENCY_SHUTDOWN = \"yes\""), {{"EMERGENCY_SHUTDOWN", true}}},
        {"quoted off is false", kSerial + Line("EMERGENCY_SHUTDOWN = \"off\""), {{"EMERGENCY_SHUTDOWN", false}}},
        {"TRUE inside the text", kSerial + Line("EMERGENCY_SHUTDOWN = \"ITS TRUE\""), {{"EMERGENCY_SHUTDOWN", true}}},
        {"comment line changes nothing", kSerial + Line("// GPS_SYNC_CLOCK = 5"), {{"GPS_SYNC_CLOCK", 0}}},
        {"slash before the key", kSerial + Line("  /GPS_SYNC_CLOCK = 5"), {{"GPS_SYNC_CLOCK", 0}}},
        {"leading junk is skipped", kSerial + Line("  *GPS_SYNC_CLOCK = 5"), {{"GPS_SYNC_CLOCK", 5}}},
        {"alternate key", Line("SERIAL_NUMBER = \"QX1-123\""), {{"SENSOR_SERIAL_NUMBER", std::string("QX1-123")}}},
        {"last line wins", kSerial + Line("GPS_SYNC_CLOCK = 1") + Line("GPS_SYNC_CLOCK = 2"), {{"GPS_SYNC_CLOCK", 2}}},
        {"keys are case sensitive", kSerial + Line("gps_sync_clock = 7"), {{"GPS_SYNC_CLOCK", 0}}},
        {"a longer key is another key", kSerial + Line("GPS_SYNC_CLOCK_X = 7"), {{"GPS_SYNC_CLOCK", 0}}},
        {"word instead of number keeps the default", kSerial + Line("PAN_SPEED_DEG_SEC = fast"),
         {{"PAN_SPEED_DEG_SEC", 1.4f}},
         "PAN_SPEED_DEG_SEC = fast is not a number; the default 1.400 is used"},
        {"letters in a number: the default", kSerial + Line("GPS_SYNC_CLOCK = 12abc"), {{"GPS_SYNC_CLOCK", 0}},
         "GPS_SYNC_CLOCK = 12abc is not a number; the default 0 is used"},
        {"two points: the default", kSerial + Line("T1_AIR = 1.2.3"), {{"T1_AIR", 4.0}},
         "T1_AIR = 1.2.3 is not a number; the default 4.00000 is used"},
        {"string with blanks and trailing CR", kSerial + "RAW_ARCHIVE_PATH = \"D:\\Data Sets\"  \r\n",
         {{"RAW_ARCHIVE_PATH", std::string("D:\\Data Sets")}}},
        {"four quotes: first to last", kSerial + Line("RAW_ARCHIVE_PATH = \"D:\\\"A\"\\B\""),
         {{"RAW_ARCHIVE_PATH", std::string("D:\\\"A\"\\B")}},
         "Invalid CFG: RAW_ARCHIVE_PATH = \"D:\\\"A\"\\B\" (more than two double quotes); taken as"},
        {"no closing quote keeps the default", kSerial + Line("RAW_ARCHIVE_PATH = \"D:\\NEW"),
         {{"RAW_ARCHIVE_PATH", std::string("D:\\DATA")}},
         "Invalid CFG: RAW_ARCHIVE_PATH = \"D:\\NEW (the value needs its two double quotes); the default \"D:\\DATA\" is used"},
        {"unbalanced quote in a switch keeps the default", kSerial + Line("EMERGENCY_SHUTDOWN = \"yes"),
         {{"EMERGENCY_SHUTDOWN", true}},
         "EMERGENCY_SHUTDOWN = \"yes (the value needs its two double quotes); the default yes is used"},
        // 80 characters: matched on the first 63, the 63rd becoming the closing quote.
        {"80-character line is cut to 63", kSerial + Line("RAW_ARCHIVE_PATH = \"" + longValue.substr(0, 59) + "\""),
         {{"RAW_ARCHIVE_PATH", longValue.substr(0, 42)}}},
    };
    for (const Case& c : cases) {
        // All cases share one set and one sink. Each starts from the defaults and an empty log, so
        // an expected 0 for GPS_SYNC_CLOCK means that the line was ignored or refused, not that an
        // earlier value was overwritten.
        sink_.Clear();
        params_.SetDefaults();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Read(c.file)) << c.what;
        // Ends the capture. GoogleTest allows one stdout capture at a time, so this must happen
        // before the next case starts its own.
        const std::string out = testing::internal::GetCapturedStdout();
        for (const Expect& e : c.expected)
            CheckValue(e, c.what);
        // The filter is needed because most cases leave out RAW_ARCHIVE_PATH, which logs a
        // missing-key message that does not count here.
        std::vector<std::string> told;  // value warnings name the file
        for (const auto& e : sink_.Entries())
            if (e.text.find("params_test.cfg: ") != std::string::npos) {
                told.push_back(e.text);
                EXPECT_EQ(e.level, kLevelWarning) << c.what;
                EXPECT_TRUE(e.text.starts_with("Warning: ")) << c.what;
            }
        if (c.logged) {
            // One warning, naming the file, the key and the value.
            EXPECT_TRUE(sink_.Contains(c.logged)) << c.what;
            EXPECT_EQ(told.size(), 1u) << c.what;
        } else {
            // The text after the expectation is evaluated only when it fails, and then told has a
            // first element.
            EXPECT_TRUE(told.empty()) << c.what << ": " << told.front();
        }
        // Messages go to the sink alone; nothing may reach the console.
        EXPECT_EQ(out, "") << c.what;
    }
}

TEST_F(CFGParamsTest, BadValueIsToldOnceWhateverReadsTheFile)
{
    // An unusable value does not fail the read: the key was found and the default stands in.
    ASSERT_TRUE(Read(kSerial + Line("GPS_SYNC_CLOCK = 5x")));
    // Every component reads the file again with a set of its own.
    RecordingSink other;
    // New sets with a different sink stay silent about the same bad line, so what has been told is
    // remembered outside the set and its sink. Only the message is held back; the value still
    // falls back to 0 in each set.
    for (int i = 0; i < 3; ++i) {
        TestParams again(&other);
        EXPECT_TRUE(again.Read(true));
        int32_t value = -1;
        EXPECT_TRUE(again.GetInt("GPS_SYNC_CLOCK", value));
        EXPECT_EQ(value, 0);
    }
    EXPECT_TRUE(params_.Read(true));
    // Counts the warnings about this one value, so other messages in the sink do not disturb the
    // result.
    auto told = [](const RecordingSink& sink) {
        int n = 0;
        for (const auto& e : sink.Entries())
            n += e.text.find("GPS_SYNC_CLOCK = 5x is not a number") != std::string::npos ? 1 : 0;
        return n;
    };
    EXPECT_EQ(told(sink_), 1);
    EXPECT_EQ(told(other), 0);
}

TEST_F(CFGParamsTest, MissingKeys)
{
    // Required SENSOR_SERIAL_NUMBER missing: an error, the read fails; warn-if-missing entries
    // are reported with their defaults; found and flagged-found entries are not; secondary-only
    // entries are not checked for a first-generation sensor; a word value still counts as found.
    EXPECT_FALSE(Read(Line("PAN_SPEED_DEG_SEC = fast")));
    const auto texts = sink_.Texts();
    EXPECT_TRUE(sink_.Contains("ERROR: Parameter: SENSOR_SERIAL_NUMBER is missing in CFG file, Unable to continue"));
    EXPECT_TRUE(sink_.Contains("Warning: Parameter: RAW_ARCHIVE_PATH is missing in CFG file, defaulted to: D:\\DATA"));
    EXPECT_FALSE(sink_.Contains("TILT_PRE_HOME_ANGLE"));
    // Found, so not missing; its value is told as unusable (once, as a warning).
    EXPECT_FALSE(sink_.Contains("PAN_SPEED_DEG_SEC is missing"));
    EXPECT_TRUE(sink_.Contains("PAN_SPEED_DEG_SEC = fast is not a number"));
    EXPECT_FALSE(sink_.Contains("CFG_PATH"));
    EXPECT_FALSE(sink_.Contains("GPS_SYNC_CLOCK"));  // neither required nor warn-if-missing
    // The level does not follow the wording: the missing-key message that begins with "Warning:"
    // also comes at kLevelError, and only the unusable value comes at kLevelWarning.
    for (const auto& e : sink_.Entries())
        EXPECT_EQ(e.level, e.text.find("is not a number") != std::string::npos ? kLevelWarning : kLevelError) << e.text;

    // With the required key and the reported key both present, the log stays empty, although
    // T1_AIR, TILT_PRE_HOME_ANGLE and others are still absent from the file.
    sink_.Clear();
    params_.SetDefaults();
    EXPECT_TRUE(Read(kSerial + Line("RAW_ARCHIVE_PATH = \"E:\\RAW\"")));
    EXPECT_TRUE(sink_.Entries().empty());
}

// The fixture creates the folder but no file, so opening fails. The read and the validation both
// return false, yet the entries can still be looked up with their defaults.
TEST_F(CFGParamsTest, MissingFileKeepsDefaults)
{
    // Console output is captured only to keep it out of the test log; its text is dropped.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(params_.Read(true));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sink_.Contains("ERROR: unable to open params file  "));
    // The reason and the command that writes the files.
    EXPECT_TRUE(sink_.Contains("params_test.cfg: No such file or directory (kvd_scan_client --write-default-config"));
    EXPECT_FALSE(params_.FileRead());
    EXPECT_FALSE(params_.Validate(true));
    EXPECT_TRUE(sink_.Contains("Failed to read CFG Params File"));
    float speed = 0;
    EXPECT_TRUE(params_.GetFloat("PAN_SPEED_DEG_SEC", speed));
    EXPECT_FLOAT_EQ(speed, 1.4f);
}

TEST_F(CFGParamsTest, OverLongLineDoesNotLeakIntoTheNextSetting)
{
    // 300 characters: the reader takes the first piece; the tail, which here looks like a
    // setting, must not be applied.
    std::string longComment = "// " + std::string(260, '-') + " GPS_SYNC_CLOCK = 9 ";
    longComment += std::string(300 - longComment.size(), '-');
    // Also 300 characters (19 + 280 + 1), but here the setting stands at the front, inside the
    // part that is kept, so 4 is applied.
    const std::string longSetting = "GPS_SYNC_CLOCK = 4 " + std::string(280, ' ') + "x";
    EXPECT_TRUE(Read(kSerial + Line(longComment) + Line(longSetting) + Line("T1_AIR = 2.5")));
    int32_t sync = 0;
    EXPECT_TRUE(params_.GetInt("GPS_SYNC_CLOCK", sync));
    EXPECT_EQ(sync, 4);
    double t1 = 0;
    EXPECT_TRUE(params_.GetDouble("T1_AIR", t1));
    EXPECT_DOUBLE_EQ(t1, 2.5);  // the line after the long ones is read normally
    EXPECT_TRUE(sink_.Contains("longer than 254 characters"));
}

// A failed GetInt leaves the caller's variable alone, while a failed GetString empties it. A
// fallback put into the variable beforehand therefore survives only the first, and callers of
// GetString must look at the result.
TEST_F(CFGParamsTest, LookupOfAnUnknownKey)
{
    int32_t i = 77;
    EXPECT_FALSE(params_.GetInt("NO_SUCH_KEY", i));
    EXPECT_EQ(i, 77);
    std::string s = "unchanged";
    EXPECT_FALSE(params_.GetString("NO_SUCH_KEY", s));
    EXPECT_EQ(s, "");
    uint32_t u = 0;
    EXPECT_TRUE(params_.GetU32("GPS_SYNC_CLOCK", u));
    EXPECT_EQ(u, 0u);
}

// One entry is defined again and again, each Add call replacing its key, type and value. The text
// form has three decimals for a float and five for a double, and an empty alternate key reads back
// as the key itself.
TEST(CFGParamEntry, ValueTextAndForms)
{
    CFGParamEntry e;
    e.AddFloat(nullptr, "PAN_SPEED_DEG_SEC", "", "", false, false, false, 1.4f);
    EXPECT_EQ(e.ValueText(), "1.400");
    EXPECT_EQ(e.AlternateKey(), "PAN_SPEED_DEG_SEC");
    e.AddDouble(nullptr, "X_OFFSET_M", "", "", false, false, false, -0.01321);
    EXPECT_EQ(e.ValueText(), "-0.01321");
    e.AddBool(nullptr, "EMERGENCY_SHUTDOWN", "", "", false, false, false, true);
    EXPECT_EQ(e.ValueText(), "true");
    int32_t i = 0;
    // A switch can also be read as an integer, true giving 1.
    EXPECT_TRUE(e.GetInt("EMERGENCY_SHUTDOWN", i));
    EXPECT_EQ(i, 1);
    e.AddInt(nullptr, "MOTION_SCANS_PER_FILE", "", "SCANS_PER_FILE", false, false, false, 500);
    EXPECT_EQ(e.ValueText(), "500");
    EXPECT_FALSE(e.MatchKey("SCANS_PER_FILE"));  // the third name answers no lookup
    EXPECT_TRUE(e.ParseLine("MOTION_SCANS_PER_FILE = 1e12"));
    EXPECT_TRUE(e.GetInt("MOTION_SCANS_PER_FILE", i));
    EXPECT_EQ(i, 2147483647);  // out of range is clamped, not undefined

    std::string comment = "  // KEY = 1";
    // The text is changed in place: it is cut at the slashes, and the result 2 equals the length
    // that remains, so no key is left to match.
    EXPECT_EQ(CFGParamEntry::SkipToKey(comment), 2u);
    EXPECT_EQ(comment, "  ");
}
