// Pollenar's layer commands and dialogs under xvfb-run: the layer dialog's rows and how it
// closes, the open-layer command with its stop question and wait, a LAS file of the simulated
// tank opened through the dialog and exported as LAS (read back by @loaders.gl/las) and XYZ,
// the layer averages, exports that cannot be written, file information of a recording, the two
// configuration dialogs and About. Every dialog leaves a screenshot.
#include "point_viewer/engines/ProcessingManager.h"
#include "point_viewer/files/LasFile.h"
#include "point_viewer/layers/LayerExport.h"
#include "point_viewer/window/CAboutDlg.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/CfgDlg.h"
#include "point_viewer/window/FileInfoDlg.h"
#include "point_viewer/window/PtCloudApp.h"
#include "point_viewer/window/ViewerDialogs.h"
#include "point_viewer/window/layerDlg.h"

#include "guikit/NumericEdit.h"
#include "platform/PathMap.h"
#include "processing/LayerFile.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/point_viewer/window/OnePointLas.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"
#include "utils/NumberText.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <vector>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

using pollenar::tanktest::WriteOnePointLas;

// Answers the choosers and the question as the test sets them, and keeps what was asked.
class ScriptedDialogs final : public ViewerDialogs {
public:
    std::vector<std::string> openPaths;  // handed out in order; empty afterwards (Cancel)
    // Handed back whole on each request. An empty string plays the user's Cancel, as the last
    // export step in the tank test uses it.
    std::string savePath;
    bool answer = false;
    // Shared by both choosers: OpenFileName adds its filter and SaveFileName its suffix, in call
    // order. Tests therefore look at back() right after the command they ran.
    std::vector<QString> filters;
    std::vector<QString> questions;

    std::string OpenFileName(QWidget*, const QString& filter) override
    {
        // The request is noted before the queue is looked at, so a chooser that ends in Cancel
        // still counts as asked. With an empty openPaths the list grows by one and the caller gets
        // an empty path.
        filters.push_back(filter);
        if (openPaths.empty())
            return {};
        std::string path = openPaths.front();
        openPaths.erase(openPaths.begin());
        return path;
    }
    std::string SaveFileName(QWidget*, const QString& suffix) override
    {
        filters.push_back(suffix);
        return savePath;
    }
    bool Ask(QWidget*, const QString& question) override
    {
        questions.push_back(question);
        return answer;
    }
};

// Runs `act` on the modal dialog of that object name as soon as it is up. Bounded: after about
// 10 s whatever modal dialog is up is closed, so a failing test cannot hang in exec().
void WhenModal(const char* name, std::function<void(QWidget*)> act)
{
    // Call this before the statement that opens the dialog. That statement does not return while
    // the dialog is up, so the timer has to be running already and fires from the dialog's own
    // event loop. The timer has no parent, and both exits below delete it.
    auto* timer = new QTimer;
    // The count is shared because it has to outlive this function: the lambda is stored in the
    // connection and runs long after the return.
    auto tries = std::make_shared<int>(0);
    const QString wanted = QString::fromLatin1(name);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act, wanted] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible() && modal->objectName() == wanted) {
            // Stopped before `act` runs. `act` may spin the event loop itself, and a timer still
            // running would then find the same dialog and act on it a second time.
            timer->stop();
            timer->deleteLater();
            act(modal);
        } else if (++*tries > 500) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal " << wanted.toStdString();
            // The modal widget here may be null or have another name. The cast gives null for no
            // widget or one that is not a dialog; a dialog is rejected so that the blocked call in
            // the test returns and the failure above is reported.
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        }
    });
    timer->start(20);
}

// The dialogs' controls carry their control number as object name, so 1059 is looked up as "1059".
// A missing button fails the test, but the ASSERT returns from this helper and not from the test
// that called it.
void Click(QWidget* dialog, int id)
{
    auto* button = dialog->findChild<QAbstractButton*>(QString::number(id));
    ASSERT_NE(button, nullptr) << id;
    button->click();
}

void PressEscape(QWidget* widget)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers at once and to this widget whatever has the focus, so the dialog has
    // handled the key when the call returns.
    QApplication::sendEvent(widget, &press);
}

std::string ReadText(const fs::path& path)
{
    // Read as binary because the layer file's fields are compared byte by byte at fixed offsets. A
    // file that cannot be opened gives an empty string, which the callers' size checks then catch.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A valid point with the same range and peak position each time, so the average over a layer of
// such points is known beforehand: 5.000 and 10.000 in the averages report. `valid` is set because
// the tests count valid points when they work out what an export should hold.
ProcessedPoint Point(float x, float y, float z, float amplitude)
{
    ProcessedPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.amplitude = amplitude;
    p.range = 5.0f;
    p.peakPosition = 10.0f;
    p.valid = 1;
    return p;
}

// A program of this build, wherever its folder put it.
fs::path Program(const char* name)
{
    // The first folder that holds the program wins. When neither does, the result is an empty
    // path, which tests check with ASSERT_FALSE(...empty()) before they run anything.
    for (const char* folder : {"devices", "processing_app"}) {
        const auto path = testpaths::BinaryDir() / folder / name;
        if (fs::exists(path))
            return path;
    }
    return {};
}

std::string Q(const fs::path& p)
{
    return nodetools::Quote(p.string());
}

// A recording of the simulated tank: 40 lines of 60 points.
fs::path MakeRecording(const fs::path& folder)
{
    // The stem of this name is carried on: MakeTankLas expects the LAS file as the same stem with
    // "_u.las" after it, so the two have to be changed together.
    const fs::path raw = folder / "0315_1200.raw";
    const ProgramRun run = RunWithKvdRoot(Q(Program("make_synthetic_raw")), "--lines 40 --points 60 " + Q(raw), folder);
    // EXPECT and not ASSERT, here and in MakeTankLas, because an ASSERT can only return from a
    // function that returns void. A failed run is reported with its output and the path is
    // returned all the same.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return raw;
}

// The tank's LAS file as quillomat_cli makes it of the recording.
fs::path MakeTankLas(const fs::path& folder)
{
    // The recording and the pulse file are both inputs of the quillomat_cli run below, so they are
    // made first, and each run's exit code is checked before the next one starts.
    const fs::path raw = MakeRecording(folder);
    const fs::path pulse = folder / "mf_pulse.bin";
    ProgramRun run = RunWithKvdRoot(Q(Program("make_mf_pulse")), Q(pulse), folder);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const fs::path out = folder / "out";
    fs::create_directories(out);
    run = RunWithKvdRoot(
        Q(Program("quillomat_cli")),
        "-q --min-range 0.5 --max-range 15 --peaks 1 --pulse " + Q(pulse) + " -t " + Q(out) + " " + Q(raw), folder);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return out / "0315_1200_u.las";
}

// Holds one application per test, with its choosers, question and messages replaced by members the
// test can set and read. Each test makes its own job and hands it to Start, so it decides whether
// processing seems to be running.
class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from this SetUp alone. A derived fixture that goes on with widgets
        // has to ask IsSkipped() itself, as LayerDialog does.
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        fs::create_directories(platform::MapPath(config_records::kFolder));
    }

    // Message handler and dialogs are in place before InitInstance, so that text reported during
    // the start lands in `messages` and not in a box that waits for a click. Tests that load many
    // points pass a larger capacity than the default.
    void Start(ViewerJob& job, uint32_t capacity = 256)
    {
        app = std::make_unique<PtCloudApp>(job, capacity);
        app->SetMessageHandler([this](const QString& text) { messages.push_back(text.toStdString()); });
        app->SetDialogs(&dialogs);
        ASSERT_TRUE(app->InitInstance({}));
    }

    void TearDown() override { app.reset(); }

    ScopedKvdRoot root;
    TempDir dir;
    ScriptedDialogs dialogs;
    std::vector<std::string> messages;
    // Declared last, so it would be destroyed before the dialogs and the message list it was given
    // pointers to; TearDown already ends it ahead of them.
    std::unique_ptr<PtCloudApp> app;
};

// A job the test runs and stops by hand: running until stopped (or never, when it cannot stop).
class StoppableJob final : public ViewerJob {
public:
    // Mutable, like busyAfterStop, because the const IsProcessing() is where the job changes from
    // running to ended.
    mutable bool running = false;
    // False plays a job that ignores Stop(): IsProcessing() then goes on returning true and leaves
    // the countdown alone.
    bool stops = true;
    bool stopAsked = false;
    mutable int busyAfterStop = 3;  // polls that still see it running after the stop
    std::vector<JobRequest> requests;

    void SetOutputArray(PtArray*) override {}
    bool ProcessFile(const JobRequest& request) override
    {
        // Nothing is started. The request is kept so that a test can check which path and command
        // the application handed over.
        requests.push_back(request);
        return false;
    }
    bool IsProcessing() const override
    {
        // The countdown moves only while a running job has been asked to stop and is able to. From
        // 3, three polls still answer true (3, 2, 1) and the fourth finds 0 and ends the job. The
        // order of the conditions matters: with the countdown first, polls before the stop would
        // use it up.
        if (running && stopAsked && stops && busyAfterStop-- <= 0)
            running = false;
        return running;
    }
    void Stop() override { stopAsked = true; }
    bool IsLasBusy() const override { return false; }
    void SetLasBusy(bool) override {}
    bool IsRefilterBusy() const override { return false; }
    void SetRefilterBusy(bool) override {}
    void CollectPoints() override {}
    JobProgress GetProgress() override { return {}; }
    bool ProgressChanged(std::string&, double&) override { return false; }
};

}  // namespace

// ---- the layer dialog on its own --------------------------------------------------------------

class LayerDialog : public Commands {
protected:
    void SetUp() override
    {
        Commands::SetUp();
        // The skip in the base SetUp does not end this one. Without the check a widget would be
        // built with no QApplication, and Qt aborts the program for that.
        if (IsSkipped())
            return;
        ::LayerSettings& third = store.GetLayer(2)->stored;
        // Index 2 is the dialog's third row. The fraction in 1.5 is deliberate: the list of limits
        // has whole steps, so the tests can see it cut to 1. This row stays not loaded, in
        // contrast to the second one below.
        third.SnrLimit = 1.5f;
        third.ColourMode = 1;
        third.PointSize = 2;
        third.RangeMax = 15.0f;
        store.GetLayer(1)->loaded = true;
        store.GetLayer(1)->stored.Enabled = 1;
        store.GetLayer(1)->fileName = "/data/loaded.las";
        dialog = std::make_unique<layerDlg>(store, dialogs);
        // Called by hand because the dialog is shown and not run with exec(). It fills the
        // controls from the store, and tests call it again whenever they have changed the store or
        // want to discard what was typed.
        dialog->OnInitDialog();
        dialog->show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog->isVisible(); }));
    }

    template <class W>
    W* Control(int id)
    {
        // Finds a control by number and type together. A number that belongs to another type of
        // widget gives null, which most callers use without a check, so the type has to match the
        // dialog's.
        return dialog->findChild<W*>(QString::number(id));
    }

    // Declared before the dialog, so that it is still there while the dialog, which was built on
    // it, is destroyed.
    LayerStore store{4};
    std::unique_ptr<layerDlg> dialog;
};

TEST_F(LayerDialog, ShowsTheLayersAndEveryRowHasItsControls)
{
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Layer Selection Dialog"));
    // Goes through the dialog's own table of row numbers, so a row added there is checked as well.
    // The number is printed on failure, because it is what identifies the missing control.
    for (const auto& ids : layerDlg::kRowIds)
        for (int id : {ids.loadFile, ids.update, ids.enabled, ids.range, ids.intensity, ids.saturated, ids.startColour,
                       ids.endColour, ids.fileName, ids.pointSize, ids.rangeMin, ids.rangeMax, ids.snrLimit,
                       ids.clutterOn, ids.clutterMinDistance})
            EXPECT_NE(dialog->findChild<QWidget*>(QString::number(id)), nullptr) << id;
    EXPECT_EQ(Control<QComboBox>(1089)->currentText(), QStringLiteral("medium low"));  // 1.5 truncated
    EXPECT_EQ(Control<QComboBox>(1089)->count(), 3);
    EXPECT_TRUE(Control<QCheckBox>(1012)->isChecked());
    EXPECT_FALSE(Control<QCheckBox>(1013)->isChecked());
    EXPECT_EQ(Control<QLabel>(1040)->text(), QStringLiteral("Filename: /data/loaded.las"));
    guitest::SpinFor(100);
    dialog->grab().save(guitest::ScreenshotPath("pollenar_layer_dialog.png"));
}

// The colour chooser a swatch opens keeps the normal palette: it is not painted in the swatch's
// colour (a pure green no part of the normal palette has).
TEST_F(LayerDialog, TheColourChooserIsNotPaintedInTheSwatchsColour)
{
    const int swatchId = layerDlg::kRowIds[0].startColour;
    ::LayerSettings& first = store.GetLayer(0)->stored;
    first.StartColour = 0x0000FF00u;  // 0x00BBGGRR: green
    // Reads the store again so that the swatch takes on the green just set; the fixture had filled
    // the controls before.
    dialog->OnInitDialog();
    auto* swatch = Control<QPushButton>(swatchId);
    ASSERT_NE(swatch, nullptr);
    guitest::SpinFor(50);
    // Pure green (0, 255, 0) passes: 255 is over 200 and both zeros are under 120. White and light
    // grey fail on red and blue, so an ordinary window background is not counted.
    const auto green = [](const QColor& c) { return c.green() > 200 && c.red() < 120 && c.blue() < 120; };
    const QImage face = swatch->grab().toImage();
    // Checked first, because a swatch that did not show its colour could not pass it on either,
    // and the rest of the test would then prove nothing.
    ASSERT_TRUE(green(face.pixelColor(face.width() / 2, face.height() / 2))) << "the swatch shows its colour";
    // Minus one marks that no chooser was measured. A real share lies between 0 and 1, so the
    // check after the click can tell a missing chooser from one without any green.
    double greenShare = -1.0;
    bool ownedBySwatch = true;
    auto* timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    // WhenModal looks for an object name; the chooser is found by its type here. The results are
    // captured by reference, which works because they are read after click() has returned, and by
    // then the chooser has been closed.
    QObject::connect(timer, &QTimer::timeout, [&, timer, tries] {
        auto* chooser = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
        if (chooser && chooser->isVisible()) {
            timer->stop();
            timer->deleteLater();
            guitest::SpinFor(50);
            // Cleared only once a chooser is found, then set again if the swatch is among its
            // ancestors. Qt passes a widget's style sheet on to its children, child windows
            // included, so such a chooser could take on the swatch's colour.
            ownedBySwatch = false;
            for (QObject* up = chooser->parent(); up; up = up->parent())
                ownedBySwatch = ownedBySwatch || up == swatch;
            const QImage shot = chooser->grab().toImage();
            shot.save(guitest::ScreenshotPath("pollenar_colour_chooser.png"));
            long painted = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x)
                    painted += green(shot.pixelColor(x, y)) ? 1 : 0;
            // The share of green pixels in the whole window. In a chooser of 600 by 400 pixels,
            // for example, the limit of 0.05 below allows fewer than 12000 green ones.
            greenShare = static_cast<double>(painted) / (static_cast<double>(shot.width()) * shot.height());
            chooser->reject();
        } else if (++*tries > 500) {
            // Same time limit as in WhenModal. greenShare stays at -1 here, so the test fails with
            // its own message after the click.
            timer->stop();
            timer->deleteLater();
            if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                modal->reject();
        }
    });
    timer->start(20);
    swatch->click();
    ASSERT_GE(greenShare, 0.0) << "no colour chooser came up";
    EXPECT_FALSE(ownedBySwatch);
    // The chooser shows the colour itself in its small preview and in its field of hues.
    EXPECT_LT(greenShare, 0.05) << "the chooser is painted in the swatch's colour";
}

TEST_F(LayerDialog, RangeAndIntensityAreExclusiveAndTheModeWaitsForTheRow)
{
    const struct {
        int click;
        bool range, intensity;
    } steps[] = {{1012, false, true}, {1013, true, false}, {1013, false, true}, {1012, true, false}};
    // The row starts in range mode. Clicking the box that is on turns it off and the other on, so
    // one of the two is on after each step: range, then intensity, range, intensity and range
    // again.
    for (const auto& s : steps) {
        Click(dialog.get(), s.click);
        EXPECT_EQ(Control<QCheckBox>(1012)->isChecked(), s.range) << s.click;
        EXPECT_EQ(Control<QCheckBox>(1013)->isChecked(), s.intensity) << s.click;
    }
    EXPECT_EQ(store.GetLayer(2)->stored.ColourMode, 1u);
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(LayerDialog, LoadFileOnRowThreeClosesWithOkAndRequestsRowTwoWithItsPath)
{
    // Cancelling the chooser keeps the dialog open.
    Click(dialog.get(), 1059);
    EXPECT_TRUE(dialog->isVisible());
    int row = -1;
    std::string path;
    EXPECT_FALSE(dialog->GetLoadRequest(&row, &path));

    // No file is made at this path. The dialog accepts it all the same and passes it on, so
    // whether it can be opened is a matter for the code that takes the request.
    const std::string chosen = (dir.Path() / std::string(200, 'p') / "scan.las").string();
    dialogs.openPaths = {chosen};
    Control<NumericEdit>(1028)->SetValue(3.9);
    Click(dialog.get(), 1059);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    ASSERT_TRUE(dialog->GetLoadRequest(&row, &path));
    // Rows count from zero in the request, so the third row's button 1059 gives 2.
    EXPECT_EQ(row, 2);
    EXPECT_EQ(path, chosen);  // whole, though longer than 127 characters
    const pollenar::LayerSettings& layer = *store.GetLayer(2);
    // The plus turns the one-byte field into an int, so that gtest prints a number and not a
    // character when the check fails.
    EXPECT_EQ(+layer.stored.Enabled, 1);
    EXPECT_EQ(+layer.stored.PointSize, 3);  // 3.9 is stored as 3
    // The limit was 1.5 before. Accepting the dialog writes back the entry chosen in the list,
    // which is 1, so the fraction is lost even though nobody touched that control.
    EXPECT_FLOAT_EQ(layer.stored.SnrLimit, 1.0f);
    // Set by the dialog as soon as a file is chosen, before anything has been read. Code that
    // waits for a load therefore needs more than this flag.
    EXPECT_TRUE(layer.loaded);
    EXPECT_EQ(layer.fileName, chosen);
    EXPECT_TRUE(dialogs.filters.back().contains(QStringLiteral("*.raw")));
}

TEST_F(LayerDialog, UpdateOnAnEmptyLayerCancelsAndOnALoadedOneAppliesIt)
{
    Control<QCheckBox>(1011)->setChecked(true);  // row 3: enabled box, but nothing loaded
    // The ticked box must not reach the store. Update on a row without a loaded file rejects the
    // dialog and leaves Enabled at 0.
    Click(dialog.get(), 1073);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(+store.GetLayer(2)->stored.Enabled, 0);

    // The same dialog object is used a second time: the controls are filled from the store again,
    // then the hidden window is shown.
    dialog->OnInitDialog();
    dialog->show();
    Control<NumericEdit>(1027)->SetValue(3.9);  // row 2 is loaded
    Click(dialog.get(), 1071);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(+store.GetLayer(1)->stored.PointSize, 3);
    EXPECT_TRUE(store.GetLayer(1)->changed);
    int row = -1;
    std::string path;
    // There is no load request after an Update, yet the row is still filled in with the updated
    // one. Callers have to go by the return value, and can use the row to know what to redraw.
    EXPECT_FALSE(dialog->GetLoadRequest(&row, &path));
    EXPECT_EQ(row, 1);
}

TEST_F(LayerDialog, EscAndTheCloseBoxChangeNothing)
{
    // A copy and not a reference, since the store's record is compared with it after each way of
    // closing.
    const auto before = store.GetLayer(2)->stored;
    for (int way = 0; way < 2; ++way) {
        dialog->OnInitDialog();
        dialog->show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog->isVisible(); }));
        // A box, a number field and a list are changed on the third row, so that different kinds
        // of control have something to lose when the dialog is dismissed.
        Click(dialog.get(), 1012);
        Control<QCheckBox>(1015)->setChecked(true);
        Control<NumericEdit>(1028)->SetValue(9.0);
        Control<QComboBox>(1089)->setCurrentIndex(2);
        if (way == 0)
            PressEscape(dialog.get());
        else
            dialog->close();
        EXPECT_FALSE(dialog->isVisible()) << way;
        EXPECT_EQ(dialog->result(), QDialog::Rejected) << way;
        const auto after = store.GetLayer(2)->stored;
        // Compares the record byte for byte, so a field this test does not name would show up as
        // well.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << way;
    }
}

// ---- the open-layer command ---------------------------------------------------------------------

TEST_F(Commands, OkWritesTheLayerFileWithTheRowAtItsOffsets)
{
    StoppableJob job;
    Start(job);
    EXPECT_NE(app->ViewConfigDialog(), nullptr);  // built at start-up, never shown
    EXPECT_NE(app->ColourConfigDialog(), nullptr);
    const std::string chosen = (dir.Path() / "tank.las").string();
    WriteOnePointLas(chosen);
    dialogs.openPaths = {chosen};
    // Set in the store and not typed in the dialog. It has to survive the dialog's write-back and
    // turn up at offset 19 of the row in the file.
    app->Store().GetLayer(2)->stored.ClutterMinDistance = 0.25;
    // The values go in before button 1059 is clicked, because choosing a file closes the dialog
    // and takes over what the controls hold at that moment. Button 1013 switches the row to
    // intensity, which the file stores as colour mode 3.
    WhenModal("layerDlg", [](QWidget* modal) {
        modal->findChild<NumericEdit*>(QStringLiteral("1028"))->SetValue(4.0);
        modal->findChild<NumericEdit*>(QStringLiteral("1050"))->SetValue(1.5);
        modal->findChild<NumericEdit*>(QStringLiteral("1051"))->SetValue(12.0);
        modal->findChild<QComboBox*>(QStringLiteral("1089"))->setCurrentIndex(2);
        Click(modal, 1013);
        Click(modal, 1059);
    });
    app->OnOpenLayerFile();
    EXPECT_TRUE(dialogs.questions.empty());  // nothing ran: no question
    EXPECT_EQ(app->Loads().CurrentLayer(), 2u);
    ASSERT_EQ(job.requests.size(), 1u);
    EXPECT_EQ(job.requests[0].path, chosen);
    EXPECT_EQ(job.requests[0].command, kCommandLoadLas);

    const fs::path file = config_records::RecordPath(kLayerFileName, "lcfg");
    const std::string bytes = ReadText(file);
    ASSERT_EQ(bytes.size(), 180u);
    // Reads a field of the third layer's row, which starts at byte 72: offset 28 is taken from
    // byte 100. The second argument serves only to give the type. memcpy is needed because fields
    // such as the float at offset 15 are not aligned.
    const auto at = [&](std::size_t offset, auto value) {
        std::memcpy(&value, bytes.data() + 72 + offset, sizeof value);
        return value;
    };
    EXPECT_EQ(at(8, uint32_t{}), 3u);          // colour mode: intensity
    EXPECT_EQ(at(12, uint8_t{}), 1);           // enabled
    EXPECT_EQ(at(14, uint8_t{}), 4);           // point size
    EXPECT_FLOAT_EQ(at(15, float{}), 2.0f);    // SNR limit: "low"
    EXPECT_DOUBLE_EQ(at(19, double{}), 0.25);  // clutter minimum distance
    EXPECT_FLOAT_EQ(at(28, float{}), 1.5f);    // range window
    EXPECT_FLOAT_EQ(at(32, float{}), 12.0f);
}

TEST_F(Commands, CancelOnlyRedrawsAndAnUnsupportedFileDisablesTheLayer)
{
    StoppableJob job;
    Start(job);
    WhenModal("layerDlg", [](QWidget* modal) { PressEscape(modal); });
    app->OnOpenLayerFile();
    EXPECT_TRUE(job.requests.empty());
    // Cancelling leaves the disk alone: the layer file is not even created.
    EXPECT_FALSE(fs::exists(config_records::RecordPath(kLayerFileName, "lcfg")));

    const std::string klr = (dir.Path() / "scan.KLR").string();
    std::ofstream(klr) << "KLR";
    dialogs.openPaths = {klr};
    WhenModal("layerDlg", [](QWidget* modal) { Click(modal, 1058); });
    app->OnOpenLayerFile();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Invalid file (unsupported extension): " + klr);
    // Choosing a file had enabled the row and marked it loaded when the dialog closed. The open
    // command has to take both back once it refuses the file, or the layer would count as loaded
    // with nothing in it.
    EXPECT_EQ(+app->Store().GetLayer(1)->stored.Enabled, 0);
    EXPECT_FALSE(app->Store().GetLayer(1)->loaded);
}

TEST_F(Commands, ARunningJobIsStoppedOnYesWaitedForVisiblyAndLeftRunningOnNo)
{
    StoppableJob job;
    Start(job);
    job.running = true;
    dialogs.answer = false;
    // No WhenModal is set up for this call, since the answer No has to end the command before the
    // layer dialog opens.
    app->OnOpenLayerFile();
    ASSERT_EQ(dialogs.questions.size(), 1u);
    EXPECT_EQ(dialogs.questions[0],
              QStringLiteral("Processing is currently Active, do you wish to stop processing and continue?"));
    EXPECT_FALSE(job.stopAsked);
    EXPECT_TRUE(job.running);

    // Yes: the job is stopped, the wait ends when it has, then the layer dialog opens.
    dialogs.answer = true;
    bool dialogShown = false;
    WhenModal("layerDlg", [&](QWidget* modal) {
        dialogShown = true;
        PressEscape(modal);
    });
    // The job still looks busy for three polls after the stop, so the command has to keep asking
    // before it opens the dialog. Esc then ends the command without a load.
    app->OnOpenLayerFile();
    EXPECT_TRUE(job.stopAsked);
    EXPECT_FALSE(job.running);
    EXPECT_TRUE(dialogShown);
    EXPECT_TRUE(messages.empty());

    // A job that does not stop: the open is refused and says so; the dialog never opens.
    job.running = true;
    job.stops = false;
    job.stopAsked = false;
    // Limits the wait, because with `stops` false this job goes on reporting that it is running.
    app->SetStopWait(300);
    app->OnOpenLayerFile();
    EXPECT_TRUE(job.stopAsked);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Processing did not stop: nothing was opened. Try again when it has stopped.");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// ---- the road: open a tank's LAS file through the dialog, export it ----------------------------

namespace {

fs::path LoadersModules()
{
    // Looks for the package's own entry file, since a node_modules folder may exist without it. An
    // empty result means not installed, and the export test then falls back on LasFile.
    for (const fs::path& c :
         {testpaths::BinaryDir() / "npm/node_modules", testpaths::SourceDir() / "build/npm/node_modules"})
        if (fs::exists(c / "@loaders.gl/las/dist/index.js"))
            return c;
    return {};
}

}  // namespace

TEST_F(Commands, ATanksLasFileOpenedThroughTheDialogExportsAsLasAndXyz)
{
    ASSERT_FALSE(Program("quillomat_cli").empty());
    const fs::path las = MakeTankLas(dir.Path());
    ASSERT_TRUE(fs::exists(las));
    ManagerOptions options;
    options.engines = 2;
    ProcessingManager job(options);
    ASSERT_TRUE(job.Start());
    // More than the default 256, as the tank's layer is expected to hold over 1000 points.
    Start(job, 10'000);
    dialogs.openPaths = {las.string()};
    WhenModal("layerDlg", [](QWidget* modal) { Click(modal, 1057); });
    app->OnOpenLayerFile();
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            // The test polls by hand while it waits. Both conditions are needed: the dialog sets
            // `loaded` when the file is chosen, so that flag alone would end the wait before the
            // points are in.
            app->Poll();
            return app->Store().GetLayer(0)->loaded && !app->Loads().LasLoadRunning();
        },
        60000));
    EXPECT_TRUE(messages.empty()) << messages.front();
    const uint32_t tankPoints = app->Store().GetPointCount(0);
    ASSERT_GT(tankPoints, 1000u);
    // What the exports should contain, in order: the valid points of the first layer, then the one
    // point of the second. The lines and coordinates are compared by position, so the order counts
    // as much as the number.
    std::vector<ProcessedPoint> shown;
    for (const ProcessedPoint& p : app->Store().Points(0)->Points())
        if (p.valid)
            shown.push_back(p);
    // A second layer with one known point, and a disabled third that stays out.
    LayerStore& store = app->Store();
    store.Points(1)->SetCount(0);
    // These values are exact in binary floating point, so the text line expected below has no
    // rounding in it.
    store.Points(1)->Append(std::vector<ProcessedPoint>{Point(1.5f, -2.25f, 0.125f, 300.0f)});
    store.GetLayer(1)->stored.Enabled = 1;
    store.Points(2)->SetCount(0);
    store.Points(2)->Append(std::vector<ProcessedPoint>{Point(99, 99, 99, 1)});
    store.GetLayer(2)->stored.Enabled = 0;
    shown.push_back(Point(1.5f, -2.25f, 0.125f, 300.0f));

    const fs::path xyz = dir.Path() / "shown.xyz";
    dialogs.savePath = xyz.string();
    app->OnSaveXyz();
    EXPECT_EQ(dialogs.filters.back(), QStringLiteral("xyz"));
    const std::string text = ReadText(xyz);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), shown.size());
    EXPECT_EQ(lines.back(), "1.500000,-2.250000,0.125000,300.00");
    // getline has removed the line end that XyzLine writes, so it is added again before comparing.
    EXPECT_EQ(lines.front() + "\n", XyzLine(shown[0].x, shown[0].y, shown[0].z, shown[0].amplitude));

    const fs::path out = dir.Path() / "shown.las";
    dialogs.savePath = out.string();
    app->OnSaveLas();
    EXPECT_EQ(dialogs.filters.back(), QStringLiteral("las"));
    ASSERT_TRUE(fs::exists(out));
    EXPECT_TRUE(messages.empty()) << messages.front();

    const fs::path modules = LoadersModules();
    // With Node and the package at hand, an independent reader checks each coordinate. Otherwise
    // our own reader checks just the number of records.
    if (nodetools::NodeAvailable() && !modules.empty()) {
        const std::string result =
            nodetools::RunCommand("node " + Q(testpaths::SourceDir() / "tests/processing/read_with_loaders_las.mjs") +
                                  " " + Q(modules) + " " + Q(out) + " 2>&1");
        ASSERT_EQ(result.find("\"error\""), std::string::npos) << result.substr(0, 500);
        const std::size_t at = result.find("\"positions\":");
        ASSERT_NE(at, std::string::npos);
        static const std::regex number("-?[0-9.]+(e[-+]?[0-9]+)?");
        // Cut off where the intensities begin, because the number pattern would pick up their
        // values too and the count of three per point would not hold.
        const std::string positions = result.substr(at, result.find("\"intensities\"") - at);
        std::vector<double> values;
        for (auto it = std::sregex_iterator(positions.begin(), positions.end(), number); it != std::sregex_iterator();
             ++it) {
            double value = 0.0;
            ASSERT_TRUE(numtext::ParseDouble(it->str(), value)) << it->str();
            values.push_back(value);
        }
        ASSERT_EQ(values.size(), 3 * shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            // LAS stores coordinates as scaled integers, so they come back close to the floats and
            // not identical. The values lie flat as x, y, z: point 2 has its own at 6, 7 and 8.
            ASSERT_NEAR(values[3 * i], shown[i].x, 1e-3) << i;
            ASSERT_NEAR(values[3 * i + 1], shown[i].y, 1e-3) << i;
            ASSERT_NEAR(values[3 * i + 2], shown[i].z, 1e-3) << i;
        }
    } else {
        std::cout
            << "[ note ] @loaders.gl/las not installed (scripts/install-deps): LAS read back by our reader only\n";
        LasFile back;
        ASSERT_TRUE(back.OpenRead(out));
        EXPECT_EQ(back.CountRecords(), shown.size());
    }

    // Averages of layers 1 and 3: a header and two lines.
    store.GetLayer(1)->stored.Enabled = 0;
    store.GetLayer(2)->stored.Enabled = 1;
    app->OnLayerAverages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string& report = messages[0];
    EXPECT_EQ(report.rfind("LAYER    AZ [deg]     EL [deg]               Range [m]    Peak Cnt [m]\n", 0), 0u);
    // One line end each for the header, layer 1 and layer 3. The disabled layer 2 adds no line.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3);
    EXPECT_NE(report.find("\n  1 "), std::string::npos);
    // Layer 3 holds a single point, so its averages are that point's own range 5 and peak position
    // 10. Layers are numbered from 1 in the report, though the store counts from 0.
    EXPECT_NE(report.find("\n  3         0.000        0.000                   5.000          10.000\n"), std::string::npos)
        << report;
    {
        // The box as it opens: every line of the table whole on one line of the box.
        const auto box = PtCloudApp::NewTableBox(app->Frame(), QString::fromStdString(report));
        box->show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return box->isVisible(); }));
        guitest::SpinFor(100);
        // The name QMessageBox itself gives the label with its text; Qt has no public accessor for
        // that label.
        const QLabel* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        const QFontMetrics metrics(label->font());
        const QStringList lines = QString::fromStdString(report).split(QLatin1Char('\n'));
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width()) << line.toStdString();
        // The report ends with a line end, so the split gives four entries, the last one empty.
        // The label has to stay below five line heights, which leaves no room for a wrapped line.
        EXPECT_LT(label->height(), (lines.size() + 1) * metrics.lineSpacing()) << "the table is wrapped";
        EXPECT_LE(box->frameGeometry().right(), box->screen()->availableGeometry().right());
        box->grab().save(guitest::ScreenshotPath("pollenar_layer_averages.png"));
        box->close();
    }

    // Targets that cannot be written: a warning naming the chosen file (not the writer's
    // temporary), and nothing under the name.
    messages.clear();
    // Failed exports go through the warning handler and not the message handler. Both are
    // collected, so that a text sent through the wrong one is noticed.
    std::vector<std::string> warnings;
    app->SetWarningHandler([&](const QString& text) { warnings.push_back(text.toStdString()); });
    const fs::path missing = dir.Path() / "no such folder";
    dialogs.savePath = (missing / "x.xyz").string();
    app->OnSaveXyz();
    dialogs.savePath = (missing / "x.las").string();
    app->OnSaveLas();
    for (const std::string& m : messages)
        ADD_FAILURE() << "an information box: " << m;
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("The XYZ file was not written: ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("The LAS file was not written: ", 0), 0u) << warnings[1];
    for (const std::string& w : warnings)
        EXPECT_EQ(w.find(".part"), std::string::npos) << w;
    EXPECT_NE(warnings[0].find((missing / "x.xyz").string()), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find((missing / "x.las").string()), std::string::npos) << warnings[1];
    // A failed export must not create the missing folder on the way.
    EXPECT_FALSE(fs::exists(missing));
    // A cancelled chooser writes nothing and says nothing.
    dialogs.savePath.clear();
    app->OnSaveXyz();
    EXPECT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(messages.empty());
}

// ---- file information -----------------------------------------------------------------------

TEST_F(Commands, FileInformationListsARecordingsHeaderAndEscLoadsAnother)
{
    ASSERT_FALSE(Program("make_synthetic_raw").empty());
    const fs::path raw = MakeRecording(dir.Path());
    FileInfoDlg dialog(dialogs, [this](const std::string& text) { messages.push_back(text); });
    // The name has to be set before OnInitDialog, which reads the recording and fills the list.
    // Without a name the list stays empty, as the end of this test shows.
    dialog.SetFileName(raw.string());
    dialog.OnInitDialog();
    dialog.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.isVisible(); }));
    const QStringList entries = dialog.Entries();
    ASSERT_EQ(entries.size(), 30);
    EXPECT_EQ(entries[2].toStdString(), raw.string());
    // In the list's fixed-pitch font every value starts two blanks after the longest label
    // ("Samples Per Pulse", "CTD Pressure dbar": 17 characters).
    const auto row = [](const char* label, const char* value) {
        // "Gain" has 4 characters, so 15 blanks follow it and its value starts in column 19 like
        // the others.
        return QString::fromLatin1(label).leftJustified(19, QLatin1Char(' ')) + QString::fromLatin1(value);
    };
    EXPECT_EQ(entries[0], QStringLiteral("     File Configuration Parameters"));
    EXPECT_EQ(entries[4], row("Scan Type:", "Stable Raster"));
    EXPECT_EQ(entries[6], row("Job:", "SYNTHETIC"));
    EXPECT_EQ(entries[7], row("Scan Pos:", "RUN1"));
    EXPECT_EQ(entries[9], row("Note:", "synthetic recording of the simulated tank"));
    // Points per line come first and lines second, the reverse of the order in which MakeRecording
    // passes them.
    EXPECT_EQ(entries[11], row("Scan Size", "60 X 40"));
    EXPECT_EQ(entries[18], row("Gain", "G4000"));
    for (const QString& entry : entries)
        EXPECT_FALSE(entry.contains(QLatin1Char('\t'))) << entry.toStdString();
    guitest::SpinFor(100);
    dialog.grab().save(guitest::ScreenshotPath("pollenar_file_info_dialog.png"));

    // Esc asks for another recording instead of closing; one that cannot be read is reported
    // and the list stays.
    const fs::path bad = dir.Path() / "bad.raw";
    std::ofstream(bad) << "not a recording";
    dialogs.openPaths = {bad.string()};
    PressEscape(&dialog);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialogs.filters.size(), 1u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(dialog.Entries(), entries);
    // The close box ends it as Done does.
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    // Closing this dialog counts as accepted, unlike the layer dialog, where the close box gives
    // Rejected.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    // An empty path at the start shows an empty list.
    FileInfoDlg empty(dialogs, nullptr);
    empty.OnInitDialog();
    EXPECT_EQ(empty.List()->count(), 0);
}

// ---- configuration dialogs and About ------------------------------------------------------------

TEST_F(Commands, ViewConfigurationIsSavedAsSeventeenBytesAndReadBack)
{
    std::vector<std::string> reports;
    {
        CfgDlg dialog([&](const std::string& t) { reports.push_back(t); });
        dialog.show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.isVisible(); }));
        const struct {
            int id;
            double value;
        } typed[] = {{1023, 300.7}, {1027, 200.0}, {1024, 255}, {1025, 128}, {1026, 1}, {1028, 10},
                     {1029, 20},    {1030, 30},    {1031, 40},  {1032, 50},  {1033, 60}};
        // Values with fractions or above 255 are typed on purpose, to see what the one-byte fields
        // of the record make of them.
        for (const auto& t : typed)
            dialog.Field(t.id)->SetValue(t.value);
        guitest::SpinFor(50);
        dialog.grab().save(guitest::ScreenshotPath("pollenar_cfg_dialog.png"));
        dialog.findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(reports.empty());
    }
    const fs::path file = config_records::RecordPath(kRuveCfgName, kConfigRecordExtension);
    EXPECT_EQ(fs::file_size(file), 17u);
    CfgDlg again(nullptr);
    // 300.7 is cut to 300, and 300 - 256 leaves 44. The new dialog has read this from the file
    // when it was constructed, with no other call needed.
    EXPECT_FLOAT_EQ(float{again.Record().lowCutoff}, 44.0f);  // 300 truncated, low 8 bits
    EXPECT_DOUBLE_EQ(again.Field(1023)->Value(), 44.0);
    EXPECT_DOUBLE_EQ(again.Field(1027)->Value(), 200.0);
    EXPECT_DOUBLE_EQ(again.Field(1024)->Value(), 255.0);
    EXPECT_DOUBLE_EQ(again.Field(1033)->Value(), 60.0);
    // Typed and not saved: the record's values come back with the next activation.
    again.Field(1025)->SetValue(7);
    // Activation reads the record again and overwrites what was typed, so an unsaved 7 gives way
    // to the saved 128.
    again.OnActivate();
    EXPECT_DOUBLE_EQ(again.Field(1025)->Value(), 128.0);

    // A save that cannot be written is reported and the dialog stays open.
    fs::remove_all(platform::MapPath(config_records::kFolder));
    again.show();
    again.findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
    ASSERT_EQ(reports.size(), 0u);  // `again` reports nowhere; use one that reports
    CfgDlg failing([&](const std::string& t) { reports.push_back(t); });
    failing.show();
    failing.findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
    ASSERT_EQ(reports.size(), 1u);
    // Only the start of the text is fixed here; what follows it may differ.
    EXPECT_EQ(reports[0].rfind("The view configuration was not saved: ", 0), 0u) << reports[0];
    EXPECT_TRUE(failing.isVisible());
}

TEST_F(Commands, ColourConfigurationIsSavedAsThirtyFourBytesAndAlwaysShowsTheFile)
{
    {
        ColorCFG dialog(nullptr);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Intensity / SNR Color CFG"));
        dialog.show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.isVisible(); }));
        // Cut towards zero, so -12.9 is saved as -12 and not as -13. In the same way 800.5 becomes
        // 800 further down.
        dialog.Field(1027)->SetValue(-12.9);
        dialog.Field(1034)->SetValue(400);
        dialog.Field(1041)->SetValue(800.5);
        dialog.Field(1045)->SetValue(255);
        dialog.Field(1048)->SetValue(3);
        guitest::SpinFor(50);
        dialog.grab().save(guitest::ScreenshotPath("pollenar_colorcfg_dialog.png"));
        dialog.OnSave();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    const fs::path file = config_records::RecordPath(kColorCfgName, kConfigRecordExtension);
    ASSERT_EQ(fs::file_size(file), 34u);
    ColorCFG again(nullptr);
    EXPECT_EQ(int32_t{again.Record().lowThreshold}, -12);
    EXPECT_EQ(int32_t{again.Record().highThreshold}, 800);
    EXPECT_EQ(+again.Record().saturation.red, 255);
    EXPECT_EQ(+again.Record().pointSize, 3);
    EXPECT_DOUBLE_EQ(again.Field(1034)->Value(), 400.0);
    // The file deleted behind its back: the next activation shows zeros.
    fs::remove(file);
    // The file is read on each activation and the earlier values are not kept as a fallback: a
    // missing file shows as zeros, even in fields that held 400 and 255 a moment ago.
    again.OnActivate();
    EXPECT_DOUBLE_EQ(again.Field(1034)->Value(), 0.0);
    EXPECT_DOUBLE_EQ(again.Field(1045)->Value(), 0.0);
}

TEST_F(Commands, AboutShowsTheProductAndItsVersion)
{
    CAboutDlg about;
    about.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return about.isVisible(); }));
    // The exact text is compared, so a change of the version has to be made here too.
    EXPECT_EQ(about.findChild<QLabel*>(QStringLiteral("product"))->text(), QStringLiteral("Pollenar, Version 4.02"));
    guitest::SpinFor(50);
    about.grab().save(guitest::ScreenshotPath("pollenar_about_dialog.png"));
    about.findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

// ---- the Saturated box ------------------------------------------------------------------------

TEST_F(Commands, TheSaturatedBoxHidesAndShowsTheLayersSaturatedPoints)
{
    StoppableJob job;
    Start(job);
    LayerStore& store = app->Store();
    std::vector<ProcessedPoint> points = {Point(1, 1, 1, 10), Point(2, 2, 2, 800), Point(3, 3, 3, 20)};
    // Only the middle point is saturated, so the layer shows three points with the box on and two
    // with it off.
    points[1].saturated = 1;
    store.Points(0)->SetCount(0);
    store.Points(0)->Append(points);
    pollenar::LayerSettings& layer = *store.GetLayer(0);
    layer.stored.Enabled = 1;
    layer.stored.ShowSaturated = 1;
    layer.stored.PointSize = 3;
    layer.loaded = true;
    // The points were put into the store directly and not through a load, so the renderer has to
    // be told to take them. Its count follows later, hence the wait.
    app->Recolour(0);
    ASSERT_TRUE(guitest::WaitUntil([&] { return app->Renderer().GetDisplayedCount(0) == 3; }));

    // Off comes first because the layer starts with saturated points shown. The second round
    // proves that hiding them had not removed the point from the store.
    for (const bool show : {false, true}) {
        WhenModal("layerDlg", [show](QWidget* modal) {
            modal->findChild<QCheckBox*>(QStringLiteral("1005"))->setChecked(show);
            Click(modal, 1069);  // Update row 1
        });
        app->OnOpenLayerFile();
        EXPECT_EQ(+layer.stored.ShowSaturated, show ? 1 : 0);
        EXPECT_TRUE(guitest::WaitUntil([&] { return app->Renderer().GetDisplayedCount(0) == (show ? 3 : 2); })) << show;
    }
}

// ---- the frame's menus and toolbar reach the commands ------------------------------------------

TEST_F(Commands, MenuAndToolbarCommandsOpenTheirDialogs)
{
    ASSERT_FALSE(Program("make_synthetic_raw").empty());
    const fs::path raw = MakeRecording(dir.Path());
    StoppableJob job;
    Start(job);
    app->Loads().SetLoadPath(raw.string());  // what the application loaded last
    CMainFrame& frame = *app->Frame();

    // Copied out while the dialog is open, since it is not at hand any more once trigger() has
    // returned.
    QStringList listed;
    WhenModal("FileInfoDlg", [&](QWidget* modal) {
        // The cast relies on WhenModal, which calls this only for a dialog whose object name is
        // "FileInfoDlg".
        listed = static_cast<FileInfoDlg*>(modal)->Entries();
        modal->findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
    });
    frame.Action(32810)->trigger();  // toolbar: File Info
    ASSERT_EQ(listed.size(), 30);
    EXPECT_EQ(listed[2].toStdString(), raw.string());

    bool about = false;
    WhenModal("CAboutDlg", [&](QWidget* modal) {
        about = true;
        modal->findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
    });
    frame.Action(57664)->trigger();  // Help > about
    EXPECT_TRUE(about);

    // Both commands have to reach the same dialog. Esc closes it each time, so nothing is loaded
    // between the rounds.
    for (const int command : {32773, 32806}) {  // File > Open layer file, toolbar: Layers
        bool layers = false;
        WhenModal("layerDlg", [&](QWidget* modal) {
            layers = true;
            PressEscape(modal);
        });
        frame.Action(command)->trigger();
        EXPECT_TRUE(layers) << command;
    }

    // File > Layer Averages with no layer enabled shows nothing.
    frame.Action(32847)->trigger();
    EXPECT_TRUE(messages.empty());

    // The view's keys for them: ctrl-o opens the layer dialog, ctrl-a the averages.
    bool layers = false;
    WhenModal("layerDlg", [&](QWidget* modal) {
        layers = true;
        PressEscape(modal);
    });
    // The text is the control character the key combination stands for: O is the 15th letter, so
    // 0x0f, and A below is the first, so 0x01. The event goes to the view, as that is where these
    // keys are handled.
    QKeyEvent ctrlO(QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier, QStringLiteral("\x0f"));
    QApplication::sendEvent(frame.View(), &ctrlO);
    EXPECT_TRUE(layers);
    // Enabled only now, because the menu command above had to find no enabled layer. Being enabled
    // is enough for a report, even with no points loaded.
    app->Store().GetLayer(0)->stored.Enabled = 1;
    QKeyEvent ctrlA(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, QStringLiteral("\x01"));
    QApplication::sendEvent(frame.View(), &ctrlA);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("LAYER ", 0), 0u) << messages[0];
}

TEST_F(Commands, ALayerFileThatCannotBeWrittenIsReported)
{
    StoppableJob job;
    Start(job);
    // Update on a row that is not loaded cancels the dialog, and the command would then not come
    // to write the file.
    app->Store().GetLayer(0)->loaded = true;
    // A folder where the layer file should be: the folder itself is made when missing, so only
    // a place that cannot take the file makes the write fail.
    const fs::path folder = platform::MapPath(config_records::kFolder);
    fs::remove_all(folder);
    fs::create_directories(folder / "layers.lcfg");
    WhenModal("layerDlg", [](QWidget* modal) {
        modal->findChild<QCheckBox*>(QStringLiteral("1001"))->setChecked(true);
        Click(modal, 1069);  // Update row 1
    });
    app->OnOpenLayerFile();
    // Just the first message is fixed, so further ones after it do not fail the test.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "The layer settings were not saved (layers.lcfg)");
}
