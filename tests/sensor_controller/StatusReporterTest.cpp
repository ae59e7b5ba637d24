/*
 * Checks how StatusReporter cuts, queues and routes its texts. The split cases call the static
 * splitter directly and need no reporter. Most queue tests leave the reporter unstarted, so what
 * was logged stays in the queue and PendingTexts can read it back. The last test sets a link and
 * queues its texts before calling Init, then waits for the queue to drain and compares what the
 * link recorded.
 */
#include "sensor_controller/core/StatusReporter.h"

#include "tests/support/BoundedWait.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string Words(int count, const std::string& word)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        // The blank goes before the second and later words, so the text has no blank at its end:
        // 20 words of five letters make 20 * 5 + 19 = 119 characters.
        if (i)
            text += ' ';
        text += word;
    }
    return text;
}

struct SplitCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string input;
    std::vector<std::string> expected;
};

class PlainSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PlainSplitTest, SplitsAsTheGuiExpects)
{
    const SplitCase& c = GetParam();
    EXPECT_EQ(StatusReporter::SplitPlainText(c.input), c.expected);
}

// 300 characters: 50 words of five letters plus blanks ("abcde abcde ... "); 20 words fill
// 119 characters, a 21st would reach 125.
const std::string kWord = "abcde";

// Empty input still gives one empty text, and "\r\n" becomes two blanks because each character is
// replaced by itself. Without blanks, 300 characters give 123 + 123 + 54. The 3000-character input
// is also limited in total: 16 * 123 + 78 = 2046 characters are kept and the rest is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainSplitTest,
    ::testing::Values(
        SplitCase{"empty", "", {""}},
        SplitCase{"short", "Ethernet connection established", {"Ethernet connection established"}},
        SplitCase{"line_feeds_become_blanks", "one\ntwo\r\nthree", {"one two  three"}},
        SplitCase{"exactly_123", std::string(123, 'x'), {std::string(123, 'x')}},
        SplitCase{"three_hundred_with_blanks", Words(50, kWord),
                  {Words(20, kWord), Words(20, kWord), Words(10, kWord)}},
        // A blank exactly at position 123 ends a full 123-character chunk.
        SplitCase{"blank_at_123", std::string(123, 'a') + " " + "tail", {std::string(123, 'a'), "tail"}},
        // A message that ends in the blank of the cut gives no empty trailing text.
        SplitCase{"ends_with_cut_blank", std::string(123, 'a') + " ", {std::string(123, 'a')}},
        // A run without blanks is cut at 123 characters and nothing is lost.
        SplitCase{"run_without_blanks", std::string(300, 'r'),
                  {std::string(123, 'r'), std::string(123, 'r'), std::string(54, 'r')}},
        SplitCase{"longer_than_2046", std::string(3000, 'z'),
                  {std::string(123, 'z'), std::string(123, 'z'), std::string(123, 'z'),
                   std::string(123, 'z'), std::string(123, 'z'), std::string(123, 'z'),
                   std::string(123, 'z'), std::string(123, 'z'), std::string(123, 'z'),
                   std::string(123, 'z'), std::string(123, 'z'), std::string(123, 'z'),
                   std::string(123, 'z'), std::string(123, 'z'), std::string(123, 'z'),
                   std::string(123, 'z'), std::string(78, 'z')}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusReporterQueue, PlainTextsQueueAtLevelZeroAndLevelTextsAreCut)
{
    StatusReporter reporter;  // not started: the texts stay queued
    reporter.LogMessage("%s", Words(50, kWord).c_str());
    reporter.LogMessageLevel(2, "%s\nsecond line", std::string(200, 'e').c_str());
    reporter.LogMessageLevel(1, "gain %d", 7);

    const auto texts = reporter.PendingTexts();
    // The plain text takes three slots (20, 20 and 10 words) and each level text takes one. ASSERT
    // stops the test here, as the indexing below needs all five.
    ASSERT_EQ(texts.size(), 5u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(texts[i].level, 0);
    EXPECT_EQ(texts[3].level, 2);
    // The 200 letters alone pass the limit, so the line feed and "second line" are cut off and no
    // second text is queued.
    EXPECT_EQ(texts[3].text, std::string(123, 'e'));  // cut after formatting
    EXPECT_EQ(texts[4].level, 1);
    EXPECT_EQ(texts[4].text, "gain 7");
}

TEST(StatusReporterQueue, LevelTextsKeepTheirLineFeeds)
{
    StatusReporter reporter;
    reporter.LogMessageLevel(0, "a\nb");
    ASSERT_EQ(reporter.PendingTexts().size(), 1u);
    EXPECT_EQ(reporter.PendingTexts()[0].text, "a\nb");
}

TEST(StatusReporterQueue, AFullRingKeepsTheOldestTextsAndCountsTheRest)
{
    StatusReporter reporter;
    for (int i = 0; i < 60; ++i)
        reporter.LogMessageLevel(0, "text %d", i);
    const auto texts = reporter.PendingTexts();
    ASSERT_EQ(texts.size(), StatusReporter::kQueueSlots);
    EXPECT_EQ(texts.front().text, "text 0");
    EXPECT_EQ(texts.back().text, "text 49");
    // 60 texts less the 50 that fit; a full ring refuses the new text instead of overwriting an
    // old one.
    EXPECT_EQ(reporter.DroppedTexts(), 10u);
}

// A stop's own texts have room of their own: a ring filled by other texts still takes them, and
// only them.
TEST(StatusReporterQueue, AStopsTextsHaveRoomInARingFullOfOthers)
{
    StatusReporter reporter;
    for (int i = 0; i < 60; ++i)
        reporter.LogMessageLevel(0, "manual mode %d", i);
    {
        // The object is not handed to the reporter: its lifetime marks the texts logged inside the
        // block, so the braces matter.
        StatusReporter::TopsideAnswer stop(true);
        reporter.LogMessageLevel(2, "     Pan Tilt E_STOP");
    }
    {
        StatusReporter::TopsideAnswer answer(false);
        reporter.LogMessageLevel(0, "Laser on waits");
    }
    reporter.LogMessageLevel(0, "after the stop");
    const auto texts = reporter.PendingTexts();
    ASSERT_EQ(texts.size(), StatusReporter::kQueueSlots + 1);
    EXPECT_EQ(texts.back().text, "     Pan Tilt E_STOP");
    EXPECT_EQ(texts.back().level, 2);
    EXPECT_TRUE(texts.back().forTopside);
    // Ten of the manual mode texts, the answer that is not a stop, and the text logged after the
    // stop's block had closed.
    EXPECT_EQ(reporter.DroppedTexts(), 12u);
}

// While the link holds texts back (a stopped scan winds down), what answers the topside connected
// now goes out on its link, in order; the rest is printed on the console.
class HoldingLink final : public StatusLink {
public:
    bool IsConnected() const override { return true; }
    bool SendStatus(const uint8_t*, bool) override { return true; }
    bool SendText(uint8_t level, std::string_view text) override
    {
        // The reporter's thread records here while the test may read through Sent.
        std::lock_guard lock(mutex_);
        sent_.push_back(std::to_string(level) + ":" + std::string(text));
        return true;
    }
    bool SendEmergency(const std::array<uint8_t, 9>&) override { return true; }
    bool SendScanLog(const ScanLogPacket&) override { return true; }
    bool TextsHeld() const override { return true; }
    std::vector<std::string> Sent()
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> sent_;
};

TEST(StatusReporterQueue, AnswersToTheTopsidePassTextsHeldBack)
{
    using namespace std::chrono_literals;
    ScopedKvdRoot root;
    // Declared before the reporter, so it is destroyed after it and outlives the thread that sends
    // to it.
    HoldingLink link;
    StatusReporter reporter;
    reporter.SetLink(&link);
    reporter.LogMessageLevel(0, "     Stable Platform AzEl Scan Cancelled");
    {
        StatusReporter::TopsideAnswer stop(true);
        reporter.LogMessageLevel(2, "     Pan Tilt E_STOP");
    }
    {
        StatusReporter::TopsideAnswer answer(false);
        reporter.LogMessageLevel(0, "Laser on waits");
    }
    reporter.LogMessageLevel(0, "old scan's last word");
    reporter.Init();
    // Texts kept off the link leave the queue too, so it empties although the link takes only two
    // of the four.
    ASSERT_TRUE(WaitUntil([&] { return reporter.PendingTexts().empty(); }, 30s));
    EXPECT_EQ(link.Sent(), (std::vector<std::string>{"2:     Pan Tilt E_STOP", "0:Laser on waits"}));
}

}  // namespace
