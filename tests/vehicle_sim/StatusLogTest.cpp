/*
 * Checks the status log through its two outputs: the dated text file under C/KVD/LOG and the ring
 * of typed messages that a window empties with TakeMessage. The fixture creates the log folder
 * under a scoped root and puts a manual clock in place, so file names and line prefixes can be
 * compared exactly. Messages go in first; then the file is read back and the ring is drained
 * oldest first. The outputs are checked separately because a full ring or a missing folder affects
 * just one of them.
 */
#include "platform/Clock.h"
#include "tests/support/TempDir.h"
#include "vehicle_sim/StatusLog.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TarvoStatusLog, LineAndFileFormats)
{
    // The prefix is month, day, year, then the time, each zero-padded: 3, 4, 5 gives 030405. A
    // newline already at the end is not doubled, while the next case shows one being added.
    EXPECT_EQ(tarvo::StatusLog::LineFor(2026, 12, 14, 3, 4, 5, "CTD: Connected, port 2009\n"),
              "12142026::030405: CTD: Connected, port 2009\n");
    EXPECT_EQ(tarvo::StatusLog::LineFor(2026, 1, 2, 13, 0, 59, "CTD: Lost Connection"),
              "01022026::130059: CTD: Lost Connection\n");
    // A trailing carriage return also counts as a line end, so it is kept and no newline follows
    // it.
    EXPECT_EQ(tarvo::StatusLog::LineFor(2026, 1, 2, 13, 0, 59, "ends in CR\r"), "01022026::130059: ends in CR\r");
    EXPECT_TRUE(tarvo::StatusLog::FileNameFor(2026, 12, 4).ends_with("12-04-2026_VAREN_LOG.txt"));
    EXPECT_EQ(tarvo::StatusLog::TypeColor(0), 0x000000u);
    EXPECT_EQ(tarvo::StatusLog::TypeColor(1), 0x00EBEBu);
    EXPECT_EQ(tarvo::StatusLog::TypeColor(2), 0x0000FFu);
}

class TarvoStatusLogFile : public ::testing::Test {
protected:
    // The folder has to exist before the first message, since the log does not create it.
    TarvoStatusLogFile() : scoped(clock) { fs::create_directories(root.Path() / "C/KVD/LOG"); }
    fs::path DayFile() { return root.Path() / "C/KVD/LOG/12-14-2026_VAREN_LOG.txt"; }

    ScopedKvdRoot root;
    platform::ManualClock clock{platform::LocalTime{2026, 12, 1, 14, 9, 8, 7, 0}};
    // Declared after clock, so it is destroyed first and the test clock is no longer installed
    // when clock goes away.
    platform::ScopedTestClock scoped;
};

TEST_F(TarvoStatusLogFile, EveryMessageHasItsOwnLineAndTheWindowItsType)
{
    tarvo::StatusLog log;
    log.LogTyped(tarvo::StatusLog::kError, "Korvalunith Tarvo Simulation Tool\n");
    log.Log("CTD: Lost Connection");
    log.Log("CTD: Waiting for connection, port %d...\n", 2009);
    static_cast<MessageSink&>(log).LogMessageLevel(kLevelWarning, "a warning");
    EXPECT_EQ(ReadFile(DayFile()), "12142026::090807: Korvalunith Tarvo Simulation Tool\n"
                                   "12142026::090807: CTD: Lost Connection\n"
                                   "12142026::090807: CTD: Waiting for connection, port 2009...\n"
                                   "12142026::090807: a warning\n");
    std::array<char, tarvo::StatusLog::kSlotChars> text{};
    // A value none of the messages uses, so a call that left the type unset would show up.
    uint8_t type = 9;
    ASSERT_TRUE(log.TakeMessage(text, type));
    EXPECT_STREQ(text.data(), "Korvalunith Tarvo Simulation Tool\n");
    EXPECT_EQ(type, 2);
    ASSERT_TRUE(log.TakeMessage(text, type));
    EXPECT_EQ(type, 0);
    // The third message is taken only to reach the fourth, whose warning level must arrive as type
    // 1.
    ASSERT_TRUE(log.TakeMessage(text, type));
    ASSERT_TRUE(log.TakeMessage(text, type));
    EXPECT_EQ(type, 1);
    EXPECT_FALSE(log.HasMessage());
}

TEST_F(TarvoStatusLogFile, AFullRingDropsOnlyFromTheWindowNeverFromTheFile)
{
    tarvo::StatusLog log;
    // The ring holds 2000 messages, so 2005 lose the five newest, 2000 to 2004; the file still
    // gets them all.
    for (int i = 0; i < 2005; ++i)
        log.Log("message %d", i);
    EXPECT_EQ(log.DroppedFromWindow(), 5u);
    const std::string file = ReadFile(DayFile());
    EXPECT_NE(file.find("message 0\n"), std::string::npos);
    EXPECT_NE(file.find("message 2004\n"), std::string::npos);
    int taken = 0;
    std::array<char, tarvo::StatusLog::kSlotChars> text{};
    uint8_t type = 0;
    while (log.TakeMessage(text, type))
        ++taken;
    EXPECT_EQ(taken, 2000);
    // The call that ends the loop finds nothing and leaves text alone, so it still holds the last
    // message taken.
    EXPECT_STREQ(text.data(), "message 1999");
}

TEST_F(TarvoStatusLogFile, LongMessagesAreCutTo255Characters)
{
    tarvo::StatusLog log;
    log.Log("%s", std::string(400, 'x').c_str());
    std::array<char, tarvo::StatusLog::kSlotChars> text{};
    uint8_t type = 0;
    ASSERT_TRUE(log.TakeMessage(text, type));
    EXPECT_EQ(std::string(text.data()).size(), 255u);
}

TEST(TarvoStatusLogNoFolder, AMissingFolderOnlySkipsTheFile)
{
    ScopedKvdRoot root;  // no C/KVD/LOG
    tarvo::StatusLog log;
    log.Log("shown anyway");
    EXPECT_TRUE(log.HasMessage());
    EXPECT_FALSE(fs::exists(root.Path() / "C/KVD/LOG"));
}

}  // namespace
