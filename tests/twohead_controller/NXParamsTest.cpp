/*
 * Checks how the text of a head's parameter file becomes a fixed binary record and which messages
 * are given on the way. Most tests build a file with one key left out or replaced, pass it to
 * Parse, and then look at the result flag, the record and the collected messages together in a
 * Parsed. Values are read either through the record's fields or at byte offsets of its serialised
 * form, so a change to the layout shows up here as well. The parameter set finds its file through
 * the KVD_ROOT in force, which therefore has to be in place before the record is read.
 */
#include "twohead_controller/NXParams.h"

#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "utils/MessageSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class CountingSink final : public MessageSink {
public:
    std::vector<std::pair<int, std::string>> messages;
    // Counts messages that contain the fragment, not occurrences: a message holding it twice still
    // adds 1.
    int Count(const std::string& fragment) const
    {
        int n = 0;
        for (const auto& m : messages)
            n += m.second.find(fragment) != std::string::npos;
        return n;
    }

protected:
    // Text posted without a level is stored as level 0, so it looks the same as text posted with
    // level 0.
    void PostText(std::string_view text) override { messages.emplace_back(0, std::string(text)); }
    void PostTextLevel(uint8_t level, std::string_view text) override { messages.emplace_back(level, std::string(text)); }
};

// Reads a T from the serialised record. Offsets such as 291 are not multiples of four, so the
// bytes are copied out rather than read through a cast pointer; offset plus the size of T must
// stay within the record.
template <typename T>
T At(const HeadParameters& record, size_t offset)
{
    const auto bytes = HeadParametersBytes(record);
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The record starts from the defaults, so a key that was missing or rejected shows its default
// value afterwards.
struct Parsed {
    bool good = false;
    HeadParameters record = DefaultHeadParameters();
    CountingSink sink;
};

// Fills a Parsed owned by the caller, because the parameter set keeps reporting into its sink by
// pointer. The directory lasts only for this call, but everything the tests look at is in out.
void Parse(const std::string& text, Parsed& out)
{
    ScopedKvdRoot root;
    WriteHeadFile(root.Path(), text);
    NXParams params(&out.sink);
    out.good = params.ReadRecord(out.record, true);
}

}  // namespace

TEST(NXParams, TableHoldsTheHeadsFiftyNineKeys)
{
    NXParams params;
    EXPECT_EQ(params.EntryCount(), NXParams::kKeyCount);
    int required = 0;
    // Required() adds 0 or 1, so the sum is the number of keys that a file must contain.
    for (int i = 0; i < params.EntryCount(); ++i)
        required += params.Entry(i).Required();
    EXPECT_EQ(required, 43);
}

// One line of the file against the value the record then holds.
TEST(NXParams, LineCases)
{
    // For the numeric kinds value holds the expectation and text stays empty; for Text it is the
    // other way round.
    struct Case {
        const char* name;
        std::string key;   // the line replaces this key's line
        std::string line;
        size_t offset;
        enum { Int, Float, Byte, Text } kind;
        double value;
        std::string text = {};
    };
    // The PRF_TUNE_WAIT_MS rows fix rounding to the nearest integer with halves away from zero.
    // Adding 0.5 and truncating would turn -2.5 into -2 and -2 into -1, so the negative rows catch
    // it.
    const std::vector<Case> cases = {
        {"KEY=value without blanks", "MF_T0_POSITION", "MF_T0_POSITION=222", 291, Case::Int, 222},
        {"a trailing note", "MF_START_PROC", "MF_START_PROC = 333 // note", 295, Case::Int, 333},
        {"leading blanks", "T0_MIN_HEIGHT_CNTS", "    T0_MIN_HEIGHT_CNTS = 170", 307, Case::Int, 170},
        {"2.6 gives 3", "PRF_TUNE_WAIT_MS", "PRF_TUNE_WAIT_MS = 2.6", 413, Case::Int, 3},
        {"-2.5 gives -3", "PRF_TUNE_WAIT_MS", "PRF_TUNE_WAIT_MS = -2.5", 413, Case::Int, -3},
        {"-2 stays -2", "PRF_TUNE_WAIT_MS", "PRF_TUNE_WAIT_MS = -2", 413, Case::Int, -2},
        {"a double key kept as float", "T1_AIR", "T1_AIR = 3.25", 158, Case::Float, 3.25},
        {"quoted no is false", "EMERGENCY_SHUTDOWN", "EMERGENCY_SHUTDOWN = \"no\"", 73, Case::Byte, 0},
        {"quoted false is false", "EMERGENCY_SHUTDOWN", "EMERGENCY_SHUTDOWN = \"false\"", 73, Case::Byte, 0},
        {"quoted YES is true", "PERFORM_TEMPERATURE_COMPENSATION", "PERFORM_TEMPERATURE_COMPENSATION = \"YES\"", 72,
         Case::Byte, 1},
        {"the alternate key", "OCB_COMM_CFG", "LASER_COMM_CFG = \"9600,N,8,1\"", 122, Case::Text, 0, "9600,N,8,1"},
        {"a string", "OCB_COMM_PORT", "OCB_COMM_PORT = \"COM3:\"", 98, Case::Text, 0, "COM3:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed;
        // The key's usual line is left out and the case's line added, so the value can only come
        // from that line. For the alternate key, OCB_COMM_CFG is absent and LASER_COMM_CFG fills
        // its place at offset 122.
        Parse(HeadFileText(1, {c.key}, c.line + "\n"), parsed);
        EXPECT_TRUE(parsed.good);
        switch (c.kind) {
        case Case::Int: EXPECT_EQ(At<int32_t>(parsed.record, c.offset), static_cast<int32_t>(c.value)); break;
        case Case::Float: EXPECT_FLOAT_EQ(At<float>(parsed.record, c.offset), static_cast<float>(c.value)); break;
        case Case::Byte: EXPECT_EQ(At<uint8_t>(parsed.record, c.offset), static_cast<uint8_t>(c.value)); break;
        case Case::Text:
            // The comparison stops at the first zero byte, so the stored text must be terminated,
            // and what follows it in the field is not checked.
            EXPECT_STREQ(reinterpret_cast<const char*>(HeadParametersBytes(parsed.record).data() + c.offset),
                         c.text.c_str());
            break;
        }
    }
}

TEST(NXParams, UnquotedBoolIsReportedAsAnInvalidLine)
{
    Parsed parsed;
    Parse(HeadFileText(1, {"EMERGENCY_SHUTDOWN"}, "EMERGENCY_SHUTDOWN = no\n"), parsed);
    EXPECT_GE(parsed.sink.Count("ERROR! Invalid CFG: EMERGENCY_SHUTDOWN = no"), 1);
    // The unary plus hands the macro a copied value instead of a reference to the record's field,
    // and makes a byte print as a number.
    EXPECT_EQ(+parsed.record.emergencyShutdown, 1);  // the default stays
}

// The file keeps its normal line for the key; the 999 in the comment must not replace the 210.
TEST(NXParams, CommentLineIsNotASetting)
{
    Parsed parsed;
    Parse(HeadFileText(1, {}, "// MF_T0_POSITION = 999\n"), parsed);
    EXPECT_TRUE(parsed.good);
    EXPECT_EQ(+parsed.record.mfT0Position, 210);
}

TEST(NXParams, FileOfCommentsOnlyReportsEveryRequiredKey)
{
    Parsed parsed;
    Parse("// nothing here\n//\n  // a comment with blanks before it\nabc\n\n", parsed);
    EXPECT_FALSE(parsed.good);
    NXParams table;
    int reported = 0;
    for (int i = 0; i < table.EntryCount(); ++i) {
        const std::string key = table.Entry(i).Key();
        const int count = parsed.sink.Count("ERROR: Parameter: " + key + " is missing in CFG file, Unable to continue");
        // AZ_AO_DEG_TO_VOLT is required but not reported as missing, which leaves 42 of the 43
        // required keys.
        if (table.Entry(i).Required() && key != "AZ_AO_DEG_TO_VOLT") {
            EXPECT_GE(count, 1) << key;
            ++reported;
        } else {
            EXPECT_EQ(count, 0) << key;
        }
    }
    EXPECT_EQ(reported, 42);
    // The record was not filled: an unread file still names head 1.
    EXPECT_EQ(+parsed.record.headNumber, 1u);
}

TEST(NXParams, UnreadableFileLeavesHeadOneAndSaysSo)
{
    ScopedKvdRoot root;  // no file written
    CountingSink sink;
    NXParams params(&sink);
    HeadParameters record = DefaultHeadParameters();
    EXPECT_FALSE(params.ReadRecord(record, true));
    EXPECT_EQ(+record.headNumber, 1u);
    EXPECT_EQ(sink.Count("ERROR: unable to open params file"), 1);
}

// Values other than 1 are mapped to 2 without failing the read, even 0 and -1.
TEST(NXParams, AnyHeadNumberButOneIsHeadTwo)
{
    for (const char* value : {"2", "3", "0", "-1"}) {
        SCOPED_TRACE(value);
        Parsed parsed;
        Parse(HeadFileText(1, {"LASER_HEAD_NO"}, std::string("LASER_HEAD_NO = ") + value + "\n"), parsed);
        EXPECT_TRUE(parsed.good);
        EXPECT_EQ(+parsed.record.headNumber, 2u);
    }
}

// The path has 26 characters, while the field runs from offset 98 to 121: 24 bytes, or 23
// characters and a closing zero. The last byte must still be zero after the refusal.
TEST(NXParams, OverLongPortTextIsRefusedWithAMessage)
{
    Parsed parsed;
    Parse(HeadFileText(1, {"OCB_COMM_PORT"}, "OCB_COMM_PORT = \"/dev/serial/by-id/usb-1234\"\n"), parsed);
    EXPECT_FALSE(parsed.good);
    EXPECT_EQ(parsed.sink.Count("OCB_COMM_PORT = \"/dev/serial/by-id/usb-1234\" is longer than 23 characters"), 1);
    EXPECT_EQ(+parsed.record.ocbCommPort[23], 0);
}

// Both keys are optional, so the read succeeds without them, but only one of the two defaults is
// announced.
TEST(NXParams, WarnsOfDefaultedKeys)
{
    Parsed parsed;
    Parse(HeadFileText(1, {"DIG_TEMPERATURE_LIMIT_C", "PB_TEMPERATURE_LIMIT_2_C"}), parsed);
    EXPECT_TRUE(parsed.good);
    EXPECT_EQ(parsed.sink.Count("Warning: Parameter: DIG_TEMPERATURE_LIMIT_C is missing in CFG file, defaulted to: 50.000"), 1);
    EXPECT_EQ(parsed.sink.Count("PB_TEMPERATURE_LIMIT_2_C"), 0);  // not warned of
    EXPECT_FLOAT_EQ(+parsed.record.digTemperatureLimitC, 50.0f);
}
