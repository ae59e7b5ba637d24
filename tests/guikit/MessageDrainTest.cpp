// One drain serves every program's message window; the programs differ in what is passed in.
// The same messages through each long-line policy, from a source of the test's own.
#include "guikit/MessageDrain.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "guikit/CColorListBox.h"

namespace {

struct Queue {
    std::deque<DrainedMessage> waiting;

    void Add(const QString& text, uint32_t color, bool continues = false, bool hidden = false)
    {
        DrainedMessage m;
        m.text = text;
        m.color = color;
        m.continues = continues;
        m.hidden = hidden;
        waiting.push_back(m);
    }
    // The returned function holds a pointer to this queue, so the queue must stay in place and
    // outlive the drain that uses it. False means empty, and `out` is then left untouched.
    MessageDrain::Source AsSource()
    {
        return [this](DrainedMessage& out) {
            if (waiting.empty())
                return false;
            out = waiting.front();
            waiting.pop_front();
            return true;
        };
    }
};

std::vector<std::string> Texts(const CColorListBox& window)
{
    std::vector<std::string> texts;
    for (int i = 0; i < window.GetCount(); ++i)
        texts.push_back(window.GetText(i).toStdString());
    return texts;
}

// Runs four messages through both policies: a plain one, its continuation, a hidden one and a red
// one. Wrap gives the continuation its own line, while Continue joins it to the line before with a
// blank.
TEST(MessageDrain, EachLongLinePolicyShowsTheSameMessagesItsOwnWay)
{
    struct Case {
        const char* name;
        DrainPolicy::LongLines longLines;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"wrap", DrainPolicy::LongLines::Wrap, {"first", "goes on", "red"}},
        {"continue", DrainPolicy::LongLines::Continue, {"first goes on", "red"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CColorListBox window;
        window.resize(400, 200);
        Queue queue;
        queue.Add("first", 0x000000);
        queue.Add("goes on", 0x000000, true);
        queue.Add("for the log file only", 0x00FF00, false, true);
        // Colours keep red in the low byte, so 0x0000FF is red.
        queue.Add("red", 0x0000FF);
        DrainPolicy policy;
        policy.longLines = c.longLines;
        policy.horizontalExtent = 321;
        MessageDrain drain(queue.AsSource(), &window, policy);
        int shown = 0;
        drain.SetOnShown([&shown] { ++shown; });
        EXPECT_EQ(drain.DrainNow(), 4) << "hidden messages are taken too";
        EXPECT_EQ(Texts(window), c.lines);
        EXPECT_EQ(window.GetLineColor(window.GetCount() - 1), 0x0000FFu);
        EXPECT_EQ(window.HorizontalExtent(), 321);
        // The callback counts shown messages, not window lines: three under both policies,
        // although Continue leaves only two lines. The hidden message counts in DrainNow's result
        // but not here.
        EXPECT_EQ(shown, 3);
        EXPECT_EQ(drain.DrainNow(), 0);
    }
}

TEST(MessageDrain, TheLineCapKeepsTheNewestLines)
{
    // The cap must hold under both policies. Of m0 to m29, the oldest 20 are dropped, which leaves
    // m20 first.
    for (const auto longLines : {DrainPolicy::LongLines::Wrap, DrainPolicy::LongLines::Continue}) {
        CColorListBox window;
        window.resize(400, 200);
        Queue queue;
        for (int i = 0; i < 30; ++i)
            queue.Add(QString("m%1").arg(i), 0);
        DrainPolicy policy;
        policy.maxLines = 10;
        policy.longLines = longLines;
        MessageDrain drain(queue.AsSource(), &window, policy);
        EXPECT_EQ(drain.DrainNow(), 30);
        ASSERT_EQ(window.GetCount(), 10);
        EXPECT_EQ(window.GetText(0), "m20");
        EXPECT_EQ(window.GetText(9), "m29");
    }
}

TEST(MessageDrain, WithoutAWindowTheMessagesWait)
{
    Queue queue;
    queue.Add("kept", 0);
    auto window = std::make_unique<CColorListBox>();
    MessageDrain drain(queue.AsSource(), window.get(), DrainPolicy{});
    // The window dies while the drain still refers to it. The drain must notice this and take
    // nothing from the source, or the message would be lost instead of waiting.
    window.reset();
    EXPECT_EQ(drain.DrainNow(), 0);
    EXPECT_EQ(queue.waiting.size(), 1u);
}

}  // namespace
