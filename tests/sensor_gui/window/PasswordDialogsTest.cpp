/*
 * Exercises the password comparison by itself, then the two dialogs built on it. The comparison
 * tests feed entries to a checker and look at the outcome, the failure count and what reached the
 * log sink. The dialog tests queue keystrokes and clicks on a zero-delay timer and then call
 * DoModal, whose return value is 1 for accepted and 0 otherwise. Message boxes go to a recording
 * hook, so a test can count refusals and nothing waits for a user.
 */
#include "sensor_gui/window/LaserSafetyCertDlg.h"
#include "guikit/PasswordCheck.h"
#include "sensor_gui/window/PasswordDlg.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

#include "guikit/CColorListBox.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/RecordingSink.h"

namespace {

struct MessageBoxes {
    std::vector<std::string> shown;
    // The returned function keeps a pointer to this object, so the object has to stay in place and
    // outlive the dialog it is given to; the tests declare it before the dialog for that reason.
    // Each box becomes one "caption|text" string.
    std::function<void(QWidget*, const QString&, const QString&)> Hook()
    {
        return [this](QWidget*, const QString& caption, const QString& text) {
            shown.push_back(caption.toStdString() + "|" + text.toStdString());
        };
    }
};

TEST(PasswordCheckTest, ExactCaseSensitiveMatchAndCountedFailures)
{
    RecordingSink sink;
    // One checker serves all the steps, so their order matters: each expected count builds on the
    // steps before. The empty entry leaves it at 0, three refusals bring it to 3, the accepted
    // entry does not reset it, and the next wrong one is number 4, which meets the limit of 4 and
    // yields RefusedLastAttempt.
    PasswordCheck check("q7", 4, "Laser safety certification", &sink);
    struct Step { const char* entered; PasswordCheck::Outcome outcome; int failures; };
    const Step steps[] = {
        {"", PasswordCheck::Outcome::NoAttempt, 0},
        {"Q7", PasswordCheck::Outcome::Refused, 1},
        {"q7 ", PasswordCheck::Outcome::Refused, 2},
        {"q", PasswordCheck::Outcome::Refused, 3},
        {"q7", PasswordCheck::Outcome::Accepted, 3},
        {"x", PasswordCheck::Outcome::RefusedLastAttempt, 4},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(check.Check(s.entered), s.outcome) << s.entered;
        EXPECT_EQ(check.Failures(), s.failures) << s.entered;
    }
    EXPECT_TRUE(sink.Contains("failed attempt 4"));
    for (const char* typed : {"Q7", "q7 "})
        EXPECT_FALSE(sink.Contains(typed)) << "the text typed is never logged";
}

TEST(PasswordCheckTest, AnEmptyExpectedPasswordAcceptsAnEmptyEntry)
{
    // With a limit of 0 the first wrong entry is a plain Refused, not the last attempt. An empty
    // entry is compared here because the expected password is empty too; against a non-empty one
    // it counts as NoAttempt.
    PasswordCheck check("", 0, "Factory mode", nullptr);
    EXPECT_EQ(check.Check(""), PasswordCheck::Outcome::Accepted);
    EXPECT_EQ(check.Check("a"), PasswordCheck::Outcome::Refused);
}

// A password kept in the parameter file as its digest: the entry's digest is compared, never
// the stored text itself; the base64 padding may be left out.
TEST(PasswordCheckTest, AStoredDigestAcceptsThePasswordAndNotTheDigestText)
{
    const std::string q7 = "C9c7ahpcaM8211MQfAGRL1CrHVk1wvxhefN82qPFo68=";  // SHA-256 of "q7"
    struct Case {
        std::string expected;
        std::string entered;
        PasswordCheck::Outcome outcome;
    };
    // The second row drops the final "=", leaving 43 of the 44 characters. The rows that enter the
    // digest itself, with and without its prefix, show that knowing the stored text is not enough.
    // A bare "sha256:" matches nothing, and it is not taken as an empty password.
    const Case cases[] = {
        {"sha256:" + q7, "q7", PasswordCheck::Outcome::Accepted},
        {"sha256:" + q7.substr(0, q7.size() - 1), "q7", PasswordCheck::Outcome::Accepted},
        {"sha256:" + q7, "Q7", PasswordCheck::Outcome::Refused},
        {"sha256:" + q7, q7, PasswordCheck::Outcome::Refused},
        {"sha256:" + q7, "sha256:" + q7, PasswordCheck::Outcome::Refused},
        {"sha256:" + q7, "", PasswordCheck::Outcome::NoAttempt},
        {"sha256:", "q7", PasswordCheck::Outcome::Refused},
        {"q7", "q7", PasswordCheck::Outcome::Accepted},  // a plain value still works
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected + " <- " + c.entered);
        PasswordCheck check(c.expected, 0, "Factory", nullptr);
        EXPECT_EQ(check.Check(c.entered), c.outcome);
    }
    // A stored value that cannot be a digest (a hexadecimal one cut to fit, a typing slip) is
    // reported, never its text.
    for (const std::string bad : {"sha256:0bd73b6a1a5c68cf36d753107c01912f50ab1d5935c2fc6179f37cdaa3", "sha256:C9c7ahpc!"}) {
        RecordingSink sink;
        // No entry is checked here: constructing the object must already produce the report.
        PasswordCheck check(bad, 0, "Factory", &sink);
        EXPECT_TRUE(sink.Contains("Factory: the stored password digest is no SHA-256 digest in base64")) << bad;
        // Skips the 7 characters of "sha256:", so the search is for the stored value alone.
        EXPECT_FALSE(sink.Contains(bad.substr(7)));
    }
    RecordingSink quiet;
    PasswordCheck good("sha256:" + q7, 0, "Factory", &quiet);
    EXPECT_TRUE(quiet.Texts().empty());
}

TEST(PasswordDlgTest, OneAttemptPerOpeningAndTheFieldStartsEmpty)
{
    RecordingSink sink;
    MessageBoxes boxes;
    PasswordDlg dialog("kx9z", &sink);
    dialog.SetMessageBox(boxes.Hook());

    // DoModal does not return until the dialog ends, so the input has to be queued before the
    // call; the timer fires once the dialog's own event loop runs.
    QTimer::singleShot(0, &dialog, [&] {
        QTest::keyClicks(dialog.Entry(), "kx9z");
        dialog.grab().save(guitest::ScreenshotPath("tarnwick_factory_password.png"));
        QTest::keyClick(dialog.Entry(), Qt::Key_Return);
    });
    EXPECT_EQ(dialog.DoModal(), 1);

    // The same dialog object is opened again, which is what would reveal text left over from the
    // accepted entry. Return on an empty field counts as a wrong password here and ends the
    // dialog, unlike in the laser safety dialog below.
    QTimer::singleShot(0, &dialog, [&] {
        EXPECT_TRUE(dialog.Entry()->text().isEmpty()) << "the previous entry is not offered again";
        QTest::keyClick(dialog.Entry(), Qt::Key_Return);
    });
    EXPECT_EQ(dialog.DoModal(), 0);
    EXPECT_EQ(boxes.shown, std::vector<std::string>{"Brennic GUI|Invalid Password!"});

    QTimer::singleShot(0, &dialog, [&] {
        QTest::keyClicks(dialog.Entry(), "KX9Z");
        QTest::keyClick(dialog.Entry(), Qt::Key_Return);
    });
    EXPECT_EQ(dialog.DoModal(), 0);
    // One box from the empty entry and one from the wrong case; the accepted opening added none.
    EXPECT_EQ(boxes.shown.size(), 2u);

    // The right password is typed but not confirmed, so a result of 1 would mean the dialog had
    // checked the field while cancelling.
    QTimer::singleShot(0, &dialog, [&] {
        QTest::keyClicks(dialog.Entry(), "kx9z");
        QTest::keyClick(dialog.Entry(), Qt::Key_Escape);
    });
    EXPECT_EQ(dialog.DoModal(), 0) << "Escape cancels: only an explicit OK accepts";
    EXPECT_FALSE(sink.Contains("KX9Z"));
}

TEST(LaserSafetyCertDlgTest, ShowsTheNoticeAndAcceptsTheRightPasswordAfterWrongOnes)
{
    RecordingSink sink;
    MessageBoxes boxes;
    LaserSafetyCertDlg dialog("q7", &sink);
    dialog.SetMessageBox(boxes.Hook());
    // An ASSERT, since the checks below read rows 0 and 6 and make sense only if all seven rows
    // exist.
    ASSERT_EQ(dialog.MessageList()->GetCount(), 7);
    EXPECT_EQ(dialog.MessageList()->GetText(0).toStdString(), "    WARNING!");
    EXPECT_EQ(dialog.MessageList()->GetLineColor(0), 0x0000FFu);
    EXPECT_EQ(dialog.MessageList()->GetText(6).toStdString(), "    with the system. ");
    EXPECT_EQ(dialog.MessageList()->GetLineColor(6), 0u);

    QTimer::singleShot(0, &dialog, [&] {
        QTest::keyClick(dialog.PasswordField(), Qt::Key_Return);  // empty: no attempt
        QTest::keyClick(dialog.PasswordField(), Qt::Key_Escape);  // never closes
        // Each entry must replace the one before. If refused text stayed in the field, the final
        // "q7" would be appended to it and could not match exactly.
        for (const char* wrong : {"Q7", "q8", "7q"}) {
            QTest::keyClicks(dialog.PasswordField(), wrong);
            QTest::keyClick(dialog.PasswordField(), Qt::Key_Return);
        }
        // Still open after an empty Return, an Escape and three failures, one short of the four
        // that end it.
        EXPECT_TRUE(dialog.isVisible());
        QTest::keyClicks(dialog.PasswordField(), "q7");
        dialog.grab().save(guitest::ScreenshotPath("tarnwick_laser_safety_certification.png"));
        dialog.AcceptButton()->click();
    });
    EXPECT_EQ(dialog.DoModal(), 1);
    // Only the three wrong entries count: the empty Return and Escape add neither a failure nor a
    // box, and the accepted entry leaves the total as it was.
    EXPECT_EQ(dialog.Failures(), 3);
    EXPECT_EQ(boxes.shown.size(), 3u);
}

TEST(LaserSafetyCertDlgTest, FourthWrongEntryOrDoNotAcceptEndsUnconfirmed)
{
    {
        MessageBoxes boxes;
        LaserSafetyCertDlg dialog("q7", nullptr);
        dialog.SetMessageBox(boxes.Hook());
        QTimer::singleShot(0, &dialog, [&] {
            // Four rounds are exactly the limit. The last one ends the dialog from inside this
            // callback, and DoModal then returns 0.
            for (int i = 0; i < 4; ++i) {
                QTest::keyClicks(dialog.PasswordField(), "wrong");
                QTest::keyClick(dialog.PasswordField(), Qt::Key_Return);
            }
        });
        EXPECT_EQ(dialog.DoModal(), 0);
        EXPECT_EQ(boxes.shown.size(), 4u) << "the fourth failure is shown before the dialog ends";
    }
    {
        LaserSafetyCertDlg dialog("q7", nullptr);
        QTimer::singleShot(0, &dialog, [&] {
            // The correct password is typed first, so a 0 can come only from the button and not
            // from a failed comparison.
            QTest::keyClicks(dialog.PasswordField(), "q7");
            dialog.DoNotAcceptButton()->click();
        });
        EXPECT_EQ(dialog.DoModal(), 0) << "Do Not Accept never checks what was typed";
    }
}

} // namespace
