// Pollenar's scan diagnostics and the dialogs around it, on Qt's offscreen platform: the
// password dialog, the message list and information box, and the diagnostics dialog on
// recordings of the simulated tank (group and pulse slides, the range graph's copies and
// average, the processing window, refused and cut recordings). Screenshots of both dialogs.
#include "point_viewer/window/PasswordDlg.h"
#include "point_viewer/window/ProcGraphDlg.h"
#include "point_viewer/window/SysColorListBox.h"
#include "point_viewer/window/SysInfoBox.h"
#include "point_viewer/window/ViewerDialogs.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/SlideControl.h"
#include "processing/LidarPhysics.h"
#include "processing/RawFormat.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/RecordingRanges.h"
#include "tests/support/TempDir.h"

#include <QCryptographicHash>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <regex>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- password dialog

std::string DigestSetting(const std::string& password)
{
    // SHA-256 gives 32 raw bytes, which Base64 turns into 44 characters including one padding
    // sign. The prefix is what marks a setting as a digest and not as a plain password.
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(password), QCryptographicHash::Sha256);
    return "sha256:" + hash.toBase64().toStdString();
}

// Opens the dialog, types `entry` and presses Enter; the dialog's result and what it showed.
struct Attempt {
    // 1 when the entry was accepted, 2 when it was refused.
    int result = 0;
    // One "caption|text" string for each message box, in the order they came.
    std::vector<std::string> boxes;
    QString fieldAtOpening;
};

// The dialog is borrowed and can be passed in again, which is how the tests see what one opening
// leaves behind for the next.
Attempt TryPassword(PasswordDlg& dialog, const QString& entry, const char* screenshot = nullptr)
{
    Attempt attempt;
    // This stands in for the real message box, which would wait for a click that never comes. The
    // callback writes into the local attempt by reference, so it is set anew on each call, before
    // the dialog runs.
    dialog.SetMessageBox([&](QWidget*, const QString& caption, const QString& text) {
        attempt.boxes.push_back(caption.toStdString() + "|" + text.toStdString());
    });
    // DoModal does not return until the dialog ends, so the typing has to be queued before it. The
    // zero timer fires once the dialog's own event loop is running. Queued after DoModal, the keys
    // would never be sent and the test would hang.
    QTimer::singleShot(0, &dialog, [&] {
        attempt.fieldAtOpening = dialog.Entry()->text();
        QTest::keyClicks(dialog.Entry(), entry);
        // Taken after the typing and before Enter, so the picture shows a filled, masked field.
        if (screenshot)
            dialog.grab().save(guitest::ScreenshotPath(screenshot));
        QTest::keyClick(dialog.Entry(), Qt::Key_Return);
    });
    attempt.result = dialog.DoModal();
    return attempt;
}

TEST(ViewerPasswordDlgTest, OnlyTheExactPasswordOpensAndEveryOpeningStartsEmpty)
{
    // One dialog serves the whole table, so each case also checks that the one before left no
    // trace.
    PasswordDlg dialog("Tern57");
    struct Case { const char* entry; int result; };
    // The near misses differ from the password by case, by a space at either end or by a missing
    // last letter, so trimming or case folding in the comparison would show up. The right password
    // comes again at the end to prove that refusals do not lock the dialog.
    const Case cases[] = {
        {"Tern57", 1}, {"tern57", 2}, {"TERN57", 2}, {"Tern57 ", 2}, {" Tern57", 2}, {"", 2}, {"Tern5", 2}, {"Tern57", 1},
    };
    // Only the first attempt takes the screenshot, so later cases do not overwrite it.
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("entry '") + c.entry + "'");
        const Attempt attempt = TryPassword(dialog, c.entry, first ? "pollenar_diagnostics_password.png" : nullptr);
        first = false;
        EXPECT_EQ(attempt.result, c.result);
        EXPECT_TRUE(attempt.fieldAtOpening.isEmpty()) << "an earlier entry is never offered again";
        if (c.result == 1)
            EXPECT_TRUE(attempt.boxes.empty());
        else
            EXPECT_EQ(attempt.boxes, std::vector<std::string>{"Pollenar|Invalid Password!"});
        EXPECT_TRUE(dialog.Entry()->text().isEmpty()) << "the entry is not kept after the check";
    }
    EXPECT_EQ(dialog.windowTitle(), "Enter Password");
    EXPECT_EQ(dialog.Entry()->echoMode(), QLineEdit::Password);
}

// The digest string itself must be refused as an entry. Otherwise anyone able to read the setting
// could type it in without knowing the password.
TEST(ViewerPasswordDlgTest, ADigestSettingAcceptsItsPasswordAndNotTheDigest)
{
    const std::string setting = DigestSetting("Heron-42");
    PasswordDlg dialog(setting);
    EXPECT_EQ(TryPassword(dialog, "Heron-42").result, 1);
    EXPECT_EQ(TryPassword(dialog, QString::fromStdString(setting)).result, 2);
    EXPECT_EQ(TryPassword(dialog, "heron-42").result, 2);
}

TEST(ViewerPasswordDlgTest, TheSettingReplacesTheDefaultWhichIsKeptOnlyAsADigest)
{
    // Clears whatever the calling shell may have set, so that the built-in default is what comes
    // back.
    unsetenv(PasswordDlg::kSettingName);
    const std::string fallback = PasswordDlg::PasswordFromEnvironment();
    EXPECT_TRUE(fallback.starts_with("sha256:")) << "the default is never kept in the clear";
    // 44 is the Base64 length of a 32-byte SHA-256 hash, the same form DigestSetting builds.
    EXPECT_EQ(fallback.size(), std::string("sha256:").size() + 44);
    setenv(PasswordDlg::kSettingName, "", 1);
    EXPECT_EQ(PasswordDlg::PasswordFromEnvironment(), fallback);
    setenv(PasswordDlg::kSettingName, "Gannet9", 1);
    EXPECT_EQ(PasswordDlg::PasswordFromEnvironment(), "Gannet9");
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that run after this one.
    unsetenv(PasswordDlg::kSettingName);
}

// ---------------------------------------------------------------- message list and info box

TEST(SysColorListBoxTest, PlainLinesAndReplaceLineOnlyInsideTheList)
{
    SysColorListBox list;
    EXPECT_EQ(list.ItemHeight(), 15);
    list.SetHighlightLine(0);
    EXPECT_FALSE(list.TakeHighlight(0)) << "no highlighted line";
    list.AddLine("one", 0x0000FF);
    list.AddLine("two", 0x00FF00);
    struct Case { int index; const char* text; uint32_t color; QStringList lines; std::vector<uint32_t> colors; };
    // The rows build on each other: each expected list holds the replacements of the rows before
    // it, so their order matters. After row one, "TWO" stays to the end, while rows two and three
    // change nothing.
    const Case cases[] = {
        {1, "TWO", 0xFF0000, {"one", "TWO"}, {0x0000FF, 0xFF0000}},
        {2, "three", 0x123456, {"one", "TWO"}, {0x0000FF, 0xFF0000}},  // at the count: nothing
        {-1, "none", 0x123456, {"one", "TWO"}, {0x0000FF, 0xFF0000}},
        {0, "ONE\tcol", 0x00BE00, {"ONE\tcol", "TWO"}, {0x00BE00, 0xFF0000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        list.ReplaceLine(c.index, c.text, c.color);
        // Stops the test on a wrong count, since the loop below indexes the expected lines and
        // colours by the list's own count.
        ASSERT_EQ(list.GetCount(), c.lines.size());
        for (int i = 0; i < list.GetCount(); ++i) {
            EXPECT_EQ(list.GetText(i), c.lines[i]);
            EXPECT_EQ(list.GetLineColor(i), c.colors[static_cast<size_t>(i)]);
        }
    }
}

TEST(SysInfoBoxTest, LineRulesAndWhatPaintingShows)
{
    SysInfoBox box("Recording check");
    box.SetLine(5, "fifth", 2);
    EXPECT_EQ(box.LineCount(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(box.Line(i).empty()) << i;
    EXPECT_EQ(box.Line(5), "   fifth");
    // Valid indexes run from 0 to 99. Both 100 and -1 are dropped without growing the box.
    box.SetLine(100, "ignored", 1);
    box.SetLine(-1, "ignored", 1);
    EXPECT_EQ(box.LineCount(), 6);
    // Text is cut to 252 characters before the three spaces go in front, so a stored line is at
    // most 255 long.
    box.SetLine(2, std::string(300, 'x'), 6);
    EXPECT_EQ(box.Line(2).size(), 3u + 252u);

    box.OnPaint();
    EXPECT_EQ(box.windowTitle(), "Recording check");
    ASSERT_EQ(box.List()->GetCount(), 6);
    EXPECT_EQ(box.List()->GetText(5), "   fifth");
    EXPECT_EQ(box.List()->GetLineColor(5), 0x0000FFu);
    EXPECT_EQ(box.List()->GetLineColor(2), 0x00BE00u);
    box.OnPaint();
    EXPECT_EQ(box.List()->GetCount(), 6) << "lines already shown are not added again";

    while (box.LineCount() < SysInfoBox::kMaxLines)
        box.AppendLine("more", 3);
    box.AppendLine("the 101st", 1);
    EXPECT_EQ(box.LineCount(), 100);
    EXPECT_EQ(box.Line(99), "   more");
    box.OnPaint();
    EXPECT_EQ(box.List()->GetCount(), 100);
    box.SetLine(0, "first, replaced", 5);
    box.show();
    box.grab().save(guitest::ScreenshotPath("pollenar_sys_info_box.png"));  // a real paint
    EXPECT_EQ(box.List()->GetText(0), "   first, replaced");
    EXPECT_EQ(box.List()->GetLineColor(0), 0xFF0000u);
    EXPECT_EQ(box.List()->GetCount(), 100);

    // Levels 1 to 6 have colours of their own. The neighbours on both sides, 0 and 7, fall back to
    // 0.
    const std::pair<int32_t, uint32_t> colours[] = {{1, 0x00EBEB}, {2, 0x0000FF}, {3, 0x787878}, {4, 0x960000},
                                                    {5, 0xFF0000}, {6, 0x00BE00}, {0, 0}, {7, 0}};
    for (const auto& [code, color] : colours)
        EXPECT_EQ(SysInfoBox::LevelColor(code), color) << code;
}

// ---------------------------------------------------------------- scan diagnostics

class OneFile final : public ViewerDialogs {
public:
    // What the next file chooser call returns. Tests set it before OnLoadFile.
    std::string path;
    QString filter;
    // Counts the chooser calls, which lets a test notice a load that it did not ask for.
    int opened = 0;
    std::string OpenFileName(QWidget*, const QString& f) override
    {
        ++opened;
        filter = f;
        return path;
    }
    std::string SaveFileName(QWidget*, const QString&) override { return {}; }
    bool Ask(QWidget*, const QString&) override { return false; }
};

// Header values to overwrite after a recording is written. The group size is written every time;
// an optional left empty keeps what the recorder put there.
struct HeaderPatch {
    uint16_t group = 1;
    std::optional<uint16_t> lines = std::nullopt;
    std::optional<uint8_t> mode = std::nullopt;
    std::optional<float> azimuthNegativeScale = std::nullopt;  // degrees a volt below zero
};

// Each test gets its own directory, pulse file and tank. Recordings made by Record are opened
// through files_, and whatever the dialog reports ends up in reports_.
class ProcGraphDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The dialogs and the reference processing are given this same pulse file, so their ranges
        // can be compared.
        pulse_ = dir_.Path() / "mf_pulse.bin";
        std::string error;
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse_, &error)) << error;
        world_.LoadTestTank();
    }

    // A recording of the simulated tank with the header's group size (and line count, scan
    // mode) set afterwards.
    fs::path Record(const std::string& name, uint16_t points, uint16_t records, HeaderPatch patch = {})
    {
        devices::SyntheticRecordingOptions options;
        options.points = points;
        // This is the number of line records in the file. With a patched group size the header's
        // line count means groups: 12 records go with a group of 3 and a line count of 4.
        options.lines = records;
        devices::SyntheticRecording recording(world_, options);
        const fs::path raw = dir_.Path() / name;
        std::string error;
        EXPECT_TRUE(recording.Write(raw, &error)) << error;
        // Opening for both reading and writing keeps the contents. With out alone the stream would
        // empty the file, and the recording would be lost.
        std::fstream file(raw, std::ios::in | std::ios::out | std::ios::binary);
        const auto scanner = static_cast<std::streamoff>(offsetof(RawFileHeader, Scanner));
        // The group size lies 2 bytes into the Scanner block, the line count 4 and the scan mode
        // 24. The widths written are 2, 2 and 1 bytes, in the host's byte order. These offsets are
        // literals, so they must follow a change of the header's layout.
        file.seekp(scanner + 2);
        file.write(reinterpret_cast<const char*>(&patch.group), 2);
        if (patch.lines) {
            const uint16_t lines = *patch.lines;
            file.seekp(scanner + 4);
            file.write(reinterpret_cast<const char*>(&lines), 2);
        }
        if (patch.mode) {
            file.seekp(scanner + 24);
            file.write(reinterpret_cast<const char*>(&*patch.mode), 1);
        }
        if (patch.azimuthNegativeScale) {
            const float scale = *patch.azimuthNegativeScale;
            file.seekp(static_cast<std::streamoff>(offsetof(RawFileHeader, Calibration) +
                                                   offsetof(CalibrationCFG, AZ_AI_NEG_V_TO_DEG)));
            file.write(reinterpret_cast<const char*>(&scale), 4);
        }
        return raw;
    }

    std::unique_ptr<ProcGraphDlg> Dialog()
    {
        // The callback gathers reports in the fixture instead of showing them, so a test can read
        // them or clear them between steps.
        auto dialog = std::make_unique<ProcGraphDlg>(
            files_, [this](const std::string& text) { reports_.push_back(text); }, pulse_);
        dialog->show();  // the first showing puts the saved window into the fields
        return dialog;
    }

    bool Reported(const std::string& fragment) const
    {
        for (const std::string& r : reports_)
            if (r.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    TempDir dir_;
    fs::path pulse_;
    devices::SimWorld world_;
    OneFile files_;
    std::vector<std::string> reports_;
};

// NaN stands for "no range" and compares unequal even to itself, so plain equality would fail on
// two matching gaps.
bool SameOrBothNaN(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST_F(ProcGraphDlgTest, LoadingShowsGroupZeroAndPulseOneWithTheReadouts)
{
    files_.path = Record("single.raw", 60, 10).string();
    auto dialog = Dialog();
    EXPECT_EQ(dialog->StartField()->Value(), 2.0);
    EXPECT_EQ(dialog->EndField()->Value(), 20.0);
    dialog->OnLoadFile();
    EXPECT_EQ(files_.filter, "KVD Files (*.raw)");
    EXPECT_TRUE(reports_.empty()) << reports_.front();
    EXPECT_FALSE(dialog->Busy());
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Processing File: " + files_.path);
    // With a group of one line the pulse slide covers 1 * 60 pulses, 0 to 59. The line slide
    // counts groups, here 10, so it ends at 9.
    EXPECT_EQ(dialog->PulseSlide()->AxisMax(), 59.0);
    EXPECT_EQ(dialog->PulseSlide()->PointerValue(), 1.0);
    EXPECT_EQ(dialog->LineSlide()->AxisMax(), 9.0);
    EXPECT_EQ(dialog->LineSlide()->PointerValue(), 0.0);
    EXPECT_EQ(dialog->FirstLine(), 0u);
    ASSERT_EQ(dialog->LinesShown(), 1u);

    const std::vector<float>& ranges = dialog->LineRanges(0);
    ASSERT_EQ(ranges.size(), 60u);
    // The first two pulses carry the range of the third. Tests that compare ranges pulse by pulse
    // therefore start at index 2.
    EXPECT_TRUE(SameOrBothNaN(ranges[0], ranges[2]));
    EXPECT_TRUE(SameOrBothNaN(ranges[1], ranges[2]));
    int shown = 0;
    // A range outside the window is stored as NaN, so whatever is left must lie between 2 and 20.
    for (float r : ranges)
        if (!std::isnan(r)) {
            ++shown;
            EXPECT_TRUE(r >= 2.0f && r <= 20.0f) << r;
        }
    EXPECT_GT(shown, 30) << "the tank's walls are in the window";
    EXPECT_EQ(dialog->RangeGraph()->PointCount("Plot-1"), 60u);
    EXPECT_EQ(dialog->RangeGraph()->PointCount("Ave"), 0u) << "one line a group: no average";
    EXPECT_EQ(dialog->AzimuthGraph()->PointCount("Plot-1"), 60u);
    // Azimuths run across the line, refracted into the water: inside the mirror's +-14 degrees.
    const std::vector<float>& az = dialog->LineAzimuths(0);
    EXPECT_LT(std::fabs(az[0]), 14.0f);
    EXPECT_NE(az[0], az[59]);

    EXPECT_EQ(dialog->Waveform().size(), 600u);
    EXPECT_EQ(dialog->RawGraph()->PointCount("Plot-1"), 600u);
    EXPECT_EQ(dialog->FilterGraph()->PointCount("Plot-1"), dialog->Correlation().size());
    EXPECT_GE(dialog->Correlation().size(), 600u);
    // The cursors are checked only if pulse 1 gave a range.
    if (dialog->PulseValid()) {
        EXPECT_EQ(dialog->RangeGraph()->CursorX("Cursor-1"), 1.0);
        EXPECT_EQ(dialog->FilterGraph()->CursorColor("Cursor-1"), QColor(Qt::green));
    }
    struct Text { ProcGraphDlg::Readout id; const char* pattern; };
    // regex_match needs the whole text to fit, so these patterns also hold the labels and their
    // spacing fixed. Range may read nan and SNR nan or inf, since the selected pulse may have no
    // return.
    const Text texts[] = {
        {ProcGraphDlg::kPeakRaw, R"(peak raw         : -?\d+)"},
        {ProcGraphDlg::kPeakBeforeQuad, R"(peak before quad : -?\d+)"},
        {ProcGraphDlg::kPeakQuad, R"(peak using quad  : -?\d+\.\d\d)"},
        {ProcGraphDlg::kHorPos, R"(dig horpos mm    : -?\d+\.\d{4})"},
        {ProcGraphDlg::kRange, R"(Range    : -?(\d+\.\d{3}|nan))"},
        {ProcGraphDlg::kSnr, R"(SNR      : -?(\d+|nan|inf))"},
        {ProcGraphDlg::kIntensity, R"(Intensity: -?\d+)"},
        {ProcGraphDlg::kElVolt, R"(El Scanner volt  : -?\d+\.\d{3})"},
        {ProcGraphDlg::kElDeg, R"(El Opt deg       : -?\d+\.\d{3})"},
        {ProcGraphDlg::kStdDev, R"(Std Dev Rng: \d+\.\d{4})"},
    };
    for (const Text& t : texts) {
        const std::string text = dialog->ReadoutText(t.id).toStdString();
        EXPECT_TRUE(std::regex_match(text, std::regex(t.pattern))) << text;
    }
    dialog->grab().save(guitest::ScreenshotPath("pollenar_scan_diagnostics.png"));
}

TEST_F(ProcGraphDlgTest, AGroupAveragesOverGAndThePulseSlideReachesItsLastLine)
{
    // Three lines a group, four groups: twelve line records.
    files_.path = Record("group.raw", 50, 12, {.group = 3, .lines = 4}).string();
    auto dialog = Dialog();
    // The window is set before loading, so the first processing already uses it.
    dialog->EndField()->SetValue(1000.0);  // every return in the window: the average is plain
    dialog->StartField()->SetValue(0.0);
    dialog->OnLoadFile();
    ASSERT_FALSE(dialog->Busy());
    // 3 lines of 50 pulses give 150 positions, 0 to 149. The line slide has four groups, 0 to 3.
    EXPECT_EQ(dialog->PulseSlide()->AxisMax(), 149.0);
    EXPECT_EQ(dialog->LineSlide()->AxisMax(), 3.0);

    dialog->LineSlide()->SetPointerValue(2);
    // Group 2 of three lines starts at record 2 * 3 = 6.
    EXPECT_EQ(dialog->FirstLine(), 6u);
    ASSERT_EQ(dialog->LinesShown(), 3u);
    EXPECT_EQ(dialog->RangeGraph()->PointCount("Ave"), 50u);
    const std::vector<float>& average = dialog->AverageRanges();
    int averaged = 0;
    for (uint32_t j = 2; j < 50; ++j) {
        // The group's last line decides whether there is an average: without a range there, the
        // average is NaN even if the other two lines have one.
        if (std::isnan(dialog->LineRanges(2)[j])) {
            EXPECT_TRUE(std::isnan(average[j])) << j;
            continue;
        }
        float sum = 0.0f;
        // Missing ranges are left out of the sum, but the divisor stays 3. Ranges of 6.0, none and
        // 6.3 give 12.3 / 3 = 4.1, not 6.15.
        for (uint32_t i = 0; i < 3; ++i)
            if (!std::isnan(dialog->LineRanges(i)[j]))
                sum += dialog->LineRanges(i)[j];
        EXPECT_FLOAT_EQ(average[j], sum / 3.0f) << j;  // by G, whatever the other lines found
        ++averaged;
    }
    EXPECT_GT(averaged, 20);
    EXPECT_TRUE(SameOrBothNaN(average[0], average[2]));
    EXPECT_TRUE(SameOrBothNaN(average[1], average[2]));

    // The pulse slide runs through the group line by line: u shows pulse u mod W of line
    // f + u / W, with the range the line's plot has for it.
    struct Step { double slide; uint32_t line; uint32_t pulse; };
    const Step steps[] = {{149, 2, 49}, {52, 1, 2}, {100 + 30, 2, 30}, {2, 0, 2}};
    int valid = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.slide);
        dialog->PulseSlide()->SetPointerValue(s.slide);
        const float plotted = dialog->LineRanges(s.line)[s.pulse];
        // An invalid pulse must be a gap in the plot too, so the slide and the plot cannot
        // disagree.
        if (!dialog->PulseValid()) {
            EXPECT_TRUE(std::isnan(plotted));
            continue;
        }
        ++valid;
        EXPECT_EQ(dialog->PulseRange(), plotted);
        EXPECT_EQ(dialog->RangeGraph()->CursorX("Cursor-1"), static_cast<double>(s.pulse));
    }
    // Keeps the loop from passing on gaps alone: three of the four steps must have compared real
    // ranges.
    EXPECT_GE(valid, 3);
}

TEST(ProcGraphWindowTest, BothEndsOfTheWindowBelongToItAndNaNNever)
{
    struct Case { float range; double start; double end; bool passes; };
    // The last case has start and end equal, and the one value at both still passes.
    const Case cases[] = {
        {2.0f, 2.0, 20.0, true},   {20.0f, 2.0, 20.0, true}, {1.999f, 2.0, 20.0, false},
        {20.001f, 2.0, 20.0, false}, {NAN, 2.0, 20.0, false},  {5.0f, 5.0, 5.0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProcGraphDlg::PassesWindow(c.range, c.start, c.end), c.passes) << c.range;
}

TEST_F(ProcGraphDlgTest, TheWindowFieldsReprocessTheShownGroupAndStayForTheNextOpening)
{
    files_.path = Record("window.raw", 60, 4).string();
    auto dialog = Dialog();
    dialog->OnLoadFile();
    ASSERT_FALSE(dialog->Busy());
    dialog->LineSlide()->SetPointerValue(3);
    // A window shut to 1 mm leaves no range in it.
    dialog->StartField()->SetValue(30.0);
    dialog->EndField()->SetValue(30.001);
    dialog->OnProcEndChanged();
    EXPECT_EQ(dialog->FirstLine(), 3u);
    for (float r : dialog->LineRanges(0))
        EXPECT_TRUE(std::isnan(r));
    // With no range left the deviation reads zero, not nan.
    EXPECT_EQ(dialog->ReadoutText(ProcGraphDlg::kStdDev), "Std Dev Rng: 0.0000");

    dialog->close();
    // Busy is also the state without a recording, so closing puts the dialog back to where it was
    // before loading.
    EXPECT_TRUE(dialog->Busy());
    dialog->show();
    EXPECT_DOUBLE_EQ(dialog->StartField()->Value(), 30.0);
    EXPECT_NEAR(dialog->EndField()->Value(), 30.001, 1e-6);
    // The slide may move, but the shown line must not follow it.
    const uint32_t before = dialog->FirstLine();
    dialog->LineSlide()->SetPointerValue(0);
    EXPECT_EQ(dialog->FirstLine(), before) << "nothing reacts before a recording is loaded";

    // Esc ends the dialog the same way.
    dialog->OnLoadFile();
    ASSERT_FALSE(dialog->Busy());
    // Differs from the 30.0 that the first closing saved, so the last check passes only if Esc
    // saves the window as well.
    dialog->StartField()->SetValue(1.5);
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->Busy());
    dialog->show();
    EXPECT_DOUBLE_EQ(dialog->StartField()->Value(), 1.5);
}

// In a Qt dialog Enter can press the default button. Here it must be used up by the field, without
// loading another file or ending the dialog.
TEST_F(ProcGraphDlgTest, EnterInAWindowFieldAppliesThatFieldAndNothingElse)
{
    files_.path = Record("enter.raw", 60, 4).string();
    auto dialog = Dialog();
    dialog->show();
    dialog->OnLoadFile();
    ASSERT_FALSE(dialog->Busy());
    ASSERT_EQ(files_.opened, 1);
    for (NumericEdit* field : {dialog->StartField(), dialog->EndField()}) {
        field->setFocus();
        // Selecting first makes the typed digits replace the old value instead of joining it.
        field->selectAll();
        QTest::keyClicks(field, field == dialog->StartField() ? "30" : "30.001");
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(files_.opened, 1) << "Enter in a field opened the file chooser";
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(dialog->Busy()) << "Enter in a field closed the recording";
    }
    // The typed window took effect: shut to 1 mm, it leaves no range in it.
    for (float r : dialog->LineRanges(0))
        EXPECT_TRUE(std::isnan(r));
    dialog->close();
}

TEST_F(ProcGraphDlgTest, RecordingsBeyondTheTablesOrOfOtherModesAreRefused)
{
    struct Case {
        std::string name;
        uint16_t points;
        HeaderPatch patch;
        const char* message;
    };
    // Each case sits just past a limit or in another mode: 14 lines against 13, 0 against 1, 1501
    // points against 1500. An empty lines value leaves the recorded line count alone.
    const Case cases[] = {
        {"g14.raw", 20, {.group = 14, .lines = 1}, "a group of 14 lines (1 to 13 can be shown)"},
        {"g0.raw", 20, {.group = 0}, "a group of 0 lines (1 to 13 can be shown)"},
        {"mode1.raw", 20, {.group = 1, .lines = {}, .mode = 1}, "Unsupported File Type!"},
        {"mode4.raw", 20, {.group = 1, .lines = {}, .mode = 4}, "Unsupported File Type!"},
        {"w1501.raw", 1501, {}, "1500"},  // the reader refuses it with its own limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports_.clear();
        // Fourteen records are written each time, so the group of 14 is complete and is refused
        // for its size, not for a short file.
        files_.path = Record(c.name, c.points, 14, c.patch).string();
        auto dialog = Dialog();
        dialog->OnLoadFile();
        EXPECT_TRUE(dialog->Busy());
        ASSERT_FALSE(reports_.empty());
        EXPECT_TRUE(Reported(c.message)) << reports_.front();
        // One refusal gives one message, not a second one from a later step.
        EXPECT_EQ(reports_.size(), 1u) << reports_.back();
        EXPECT_EQ(dialog->RangeGraph()->PointCount("Plot-1"), 0u);
        // Moving both slides after the refusal would draw something if their handlers still ran.
        dialog->LineSlide()->SetPointerValue(1);
        dialog->PulseSlide()->SetPointerValue(3);
        EXPECT_EQ(dialog->RangeGraph()->PointCount("Plot-1"), 0u) << "the controls stay inert";
    }
}

TEST_F(ProcGraphDlgTest, AFileCutInsideAGroupReportsTheShortRead)
{
    const fs::path raw = Record("cut.raw", 40, 12, {.group = 3, .lines = 4});
    // Ten whole line records and a piece of the eleventh.
    const uint64_t record = 22 + 4 * 40 + 12 * 40 + 2 * 600 * 40;
    fs::resize_file(raw, sizeof(RawFileHeader) + 10 * record + 100);
    files_.path = raw.string();
    auto dialog = Dialog();
    dialog->StartField()->SetValue(0.0);
    dialog->EndField()->SetValue(1000.0);
    dialog->OnLoadFile();
    ASSERT_FALSE(dialog->Busy()) << (reports_.empty() ? "" : reports_.front());
    EXPECT_EQ(dialog->LineSlide()->AxisMax(), 3.0) << "the last group starts inside the file";
    // Cleared so that the report checked next can only come from moving to the last group.
    reports_.clear();
    dialog->LineSlide()->SetPointerValue(3);
    EXPECT_TRUE(Reported("Short read: line 10")) << (reports_.empty() ? "" : reports_.front());
    EXPECT_EQ(dialog->LinesShown(), 1u);
    EXPECT_EQ(dialog->RangeGraph()->PointCount("Plot-1"), 40u);
    EXPECT_EQ(dialog->RangeGraph()->PointCount("Plot-2"), 0u) << "no stale line drawn";
    EXPECT_EQ(dialog->RangeGraph()->PointCount("Ave"), 0u);
    reports_.clear();
    // 45 is 1 * 40 + 5, the second line of the group that starts at 9. The failed read must also
    // empty the waveform, or the previous pulse would stay on screen.
    dialog->PulseSlide()->SetPointerValue(45);  // line 10
    EXPECT_TRUE(Reported("Short read: line 10"));
    EXPECT_TRUE(dialog->Waveform().empty());
    EXPECT_EQ(dialog->RawGraph()->PointCount("Plot-1"), 0u);
}

TEST_F(ProcGraphDlgTest, PlottedRangesAgreeWithTheRecordingsOwnRanges)
{
    // Read-back scales that differ either side of zero show which one the azimuth takes.
    const fs::path raw = Record("tank.raw", 80, 3, {.azimuthNegativeScale = 3.0f});
    RecordingRanges truth;
    std::string error;
    // The reference ranges come from the recording processed outside the dialog, with the same
    // pulse file.
    ASSERT_TRUE(ProcessRecordingRanges(raw, pulse_, truth, &error)) << error;
    files_.path = raw.string();
    auto dialog = Dialog();
    dialog->StartField()->SetValue(0.0);
    dialog->EndField()->SetValue(1000.0);
    dialog->OnLoadFile();
    ASSERT_FALSE(dialog->Busy());
    // An index of 1.1 or less counts as air and becomes 1.
    const double n = truth.header.Processing.RefractiveIndex > 1.1 ? truth.header.Processing.RefractiveIndex : 1.0;
    // The tolerance is one interpolated sample of 250 ps, halved for the way out and back. With n
    // = 1.33 and a factor of 10, that is 0.0749 / 2.66 / 10, about 2.8 mm.
    const double oneSample = physics::kSpeedOfLight * 2.5e-10 / (2.0 * n) /
                             std::trunc(truth.header.Processing.InterpolationFactor);
    int compared = 0;
    int negative = 0;
    for (uint32_t line = 0; line < 3; ++line) {
        dialog->LineSlide()->SetPointerValue(line);
        for (uint32_t j = 2; j < 80; ++j) {
            const WaveformRange& w = truth.waveforms[line * 80 + j];
            const float shown = dialog->LineRanges(0)[j];
            // The dialog and the reference may differ on whether a weak return counts, so only
            // pulses with a range in both are compared.
            if (!w.found || std::isnan(shown))
                continue;
            EXPECT_NEAR(shown, w.range, oneSample) << line << "/" << j;
            ++compared;
            // The engines' angle rule: the azimuth read-back negated, refracted into the water.
            const double volts = w.pointValue;
            // The voltage's sign picks the scale, before the negation. -2 V gives 2 * 3 = 6
            // degrees, which water of index 1.33 bends to about 4.5; +2 V gives -8. Choosing by
            // the sign of the negated angle would swap the two scales.
            const double mirror = -volts * (volts < 0.0 ? 3.0 : 4.0);
            const double expected = std::asin(std::sin(mirror * M_PI / 180.0) / n) * 180.0 / M_PI;
            EXPECT_NEAR(dialog->LineAzimuths(0)[j], expected, 1e-4) << line << "/" << j;
            negative += volts < 0.0 ? 1 : 0;
        }
    }
    // Of the 3 * 78 = 234 pulses visited, more than 150 must really have been compared. More than
    // 30 must lie on each side of zero volts, or one of the scales would go untested.
    EXPECT_GT(compared, 150);
    EXPECT_GT(negative, 30);
    EXPECT_LT(negative, compared - 30);
}

}  // namespace
