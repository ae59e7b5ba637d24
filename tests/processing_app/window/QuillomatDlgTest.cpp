// The main dialog on Qt's offscreen platform with a stand-in controller: settings at start-up,
// Start Processing and its refusal, the progress texts during a job (screenshot), the range
// rule on Enter, the suffix clean-up, the exit question, and a script job whose pattern lines
// reach the dialog's controls on the dialog's own thread.
#include "processing_app/window/CQuillomatDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <fstream>
#include <optional>

#include "e57export/E57FileManager.h"
#include "guikit/CColorListBox.h"
#include "platform/PathMap.h"
#include "processing_app/window/CNumSpinCtrl.h"
#include "processing_app/window/CScriptToolDlg.h"
#include "processing_app/ScriptFiles.h"
#include "processing_app/window/StatusThreadPump.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/FullFileSystem.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr JobThreadTiming kFast{50, 5, 5};

struct DialogRig {
    DialogRig()
        : dialog([this](StatusThread&, E57FileManager& manager) {
              auto controller = std::make_unique<jobtest::FakeController>(&manager);
              fake = controller.get();
              return controller;
          },
          kFast)
    {
        dialog.messageBox = [this](const QString& text) { boxes << text; };
        dialog.askYesNo = [this](const QString& text) {
            questions << text;
            return answer;
        };
    }

    ScopedKvdRoot root;
    jobtest::FakeController* fake = nullptr;
    QStringList boxes;
    QStringList questions;
    bool answer = false;
    CQuillomatDlg dialog;
};

void Type(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

TEST(QuillomatDlg, StartsWithTheDefaultsAndTheTitle)
{
    DialogRig rig;
    EXPECT_EQ(rig.dialog.windowTitle(), "Vantorel     version 7.01");
    EXPECT_EQ(rig.dialog.Controls(), DefaultControls());
    // A first start (no settings file) ticks no output.
    EXPECT_FALSE(rig.dialog.Controls().las);
    EXPECT_FALSE(rig.dialog.Controls().klr);
    EXPECT_FALSE(rig.dialog.Controls().e57);
    rig.dialog.show();
    guitest::SpinFor(200);
    EXPECT_EQ(rig.dialog.StatusText(0), "Idle") << "no job yet";
    EXPECT_TRUE(rig.dialog.grab().save(guitest::ScreenshotPath("quillomat_dialog_first_start.png")));
    EXPECT_EQ(rig.dialog.findChild<CNumSpinCtrl*>("maxRange")->text(), "30");
    EXPECT_EQ(rig.dialog.findChild<CNumSpinCtrl*>("minRange")->text(), "2.5");
    rig.dialog.Pump()->PumpNow();
    ASSERT_GE(rig.dialog.MessageWindow()->GetCount(), 1);
    EXPECT_EQ(rig.dialog.MessageWindow()->GetText(0), "Korvalunith, Vantorel Quillomat, version 7.01");
}

TEST(QuillomatDlg, StartProcessingRefusesEmptyFoldersAndLeavesTheSettingsFile)
{
    DialogRig rig;
    SettingsControls controls = DefaultControls();
    controls.sourceFolder = "/somewhere";
    rig.dialog.SetControls(controls);
    rig.dialog.OnStartProcessing();
    EXPECT_EQ(rig.boxes, QStringList{"Invalid processing folders specified!"});
    EXPECT_FALSE(fs::exists(QuillomiCfgPath())) << "nothing saved";

    // Folders, but no output ticked (as on a first start): nothing to do, and the operator is
    // told so instead of a job that would queue nothing.
    controls.targetFolder = "/elsewhere";
    rig.dialog.SetControls(controls);
    rig.boxes.clear();
    rig.dialog.OnStartProcessing();
    EXPECT_EQ(rig.boxes, QStringList{"No output selected: tick LAS, KLR or E57 format before Start Processing."});
    EXPECT_FALSE(fs::exists(QuillomiCfgPath())) << "nothing saved";
    EXPECT_EQ(rig.dialog.JobThread(), nullptr) << "no job handed over";
}

TEST(QuillomatDlg, HelpSaysWhereTheManualIsWhenItCannotBeShown)
{
    DialogRig rig;
    const fs::path manual = platform::MapPath("C:\\KVD\\doc\\Vantorel_v7_01.pdf");
    QStringList opened;
    rig.dialog.openDocument = [&](const QString& path) {
        opened << path;
        return false;
    };
    rig.dialog.OnHelp();
    EXPECT_EQ(rig.boxes, QStringList{QString::fromStdString("The manual is not installed; it belongs at " + manual.string())});
    EXPECT_TRUE(opened.isEmpty());

    fs::create_directories(manual.parent_path());
    std::ofstream(manual) << "%PDF-1.4";
    rig.boxes.clear();
    rig.dialog.OnHelp();
    EXPECT_EQ(opened, QStringList{QString::fromStdString(manual.string())});
    EXPECT_EQ(rig.boxes, QStringList{QString::fromStdString("No viewer could open the manual; it is at " + manual.string())});

    rig.boxes.clear();
    rig.dialog.openDocument = [](const QString&) { return true; };
    rig.dialog.OnHelp();
    EXPECT_TRUE(rig.boxes.isEmpty());
}

TEST(QuillomatDlg, AProcessingEngineThatCannotBeCreatedIsLogged)
{
    ScopedKvdRoot root;
    CQuillomatDlg dialog([](StatusThread&, E57FileManager&) -> std::unique_ptr<JobController> {
        throw std::runtime_error("no threads left");
    });
    dialog.CreateJobThread();
    EXPECT_EQ(dialog.JobThread(), nullptr);
    dialog.Pump()->PumpNow();
    bool found = false;
    for (int i = 0; i < dialog.MessageWindow()->GetCount(); ++i)
        found = found || dialog.MessageWindow()->GetText(i) == "Error Creating Processing Engine!";
    EXPECT_TRUE(found);
}

TEST(QuillomatDlg, FolderJobShowsItsProgress)
{
    DialogRig rig;
    const fs::path in = rig.root.Path() / "in", out = rig.root.Path() / "out";
    fs::create_directories(in);
    for (const char* name : {"0315_1200.raw", "0315_1300.raw", "0315_1400.raw"})
        ASSERT_TRUE(jobtest::WriteRecording(in / name));
    fs::create_directories(QuillomiCfgPath().parent_path());

    SettingsControls controls = DefaultControls();
    controls.sourceFolder = in.string();
    controls.targetFolder = out.string();
    controls.las = controls.klr = controls.e57 = true;
    controls.clutterOn = true;
    rig.dialog.SetControls(controls);
    rig.dialog.show();
    rig.dialog.CreateJobThread();
    ASSERT_NE(rig.fake, nullptr);
    rig.fake->hold = true;
    rig.dialog.OnStartProcessing();
    EXPECT_EQ(fs::file_size(QuillomiCfgPath()), 798u) << "saved before the hand-over";
    // The job counts as running once the controller has taken the file, a step after the call
    // the fake records: the timer shows the file's progress only from then on.
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return rig.fake->Calls().size() == 1 && rig.dialog.JobThread()->IsJobActive(); }, 60000));

    rig.dialog.OnTimer();
    EXPECT_EQ(rig.dialog.StatusText(0), "3 raw files found, 3 queued for processing");
    EXPECT_EQ(rig.dialog.StatusText(1), QString::fromStdString("Processing: " + (in / "0315_1200.raw").string() + " ..."));
    EXPECT_EQ(rig.dialog.StatusText(3), "total: 30 sec");
    EXPECT_EQ(rig.dialog.StatusText(4), "remaining: 15 sec");
    EXPECT_TRUE(rig.dialog.StatusText(2).startsWith("total remaining all files: "));
    EXPECT_EQ(rig.dialog.ProgressValue(), 50);
    guitest::SpinFor(300);  // the logger's pump shows the job's lines
    EXPECT_TRUE(rig.dialog.grab().save(guitest::ScreenshotPath("quillomat_dialog_job.png")));

    // The exit question while busy: No keeps the dialog and the job; the settings were saved.
    fs::remove(QuillomiCfgPath());
    rig.answer = false;
    EXPECT_FALSE(rig.dialog.ExitQuestion());
    EXPECT_EQ(rig.questions, QStringList{"Are you sure you want to exit the Vantorel - processing still busy?"});
    EXPECT_TRUE(fs::exists(QuillomiCfgPath()));
    EXPECT_NE(rig.dialog.JobThread(), nullptr);

    auto* button = rig.dialog.findChild<QPushButton*>("startProcessing");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Stop") << "while a job runs the button stops it";

    // Between recordings the pane shows the job and what it has done, never "Idle".
    rig.fake->hold = false;
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.fake->Calls().size() == 3; }, 60000));
    const QString summary = "Folder job: 3 recordings processed, 3000 points, 15 files, 0 failed; looking for new recordings";
    ASSERT_TRUE(guitest::WaitUntil([&] {
        rig.dialog.OnTimer();
        return rig.dialog.StatusText(0) == summary;
    }, 60000)) << rig.dialog.StatusText(0).toStdString();
    EXPECT_EQ(rig.dialog.StatusText(3), "");
    EXPECT_EQ(rig.dialog.ProgressValue(), 0);
    EXPECT_EQ(button->text(), "Stop");
    EXPECT_TRUE(fs::exists(out / "0315_1400_u.KLR"));
    guitest::SpinFor(300);
    EXPECT_TRUE(rig.dialog.grab().save(guitest::ScreenshotPath("quillomat_dialog_job_waiting.png")));

    // Stop: the job ends and its summary stays.
    button->click();
    EXPECT_EQ(rig.dialog.StatusText(0), "Stopped: 3 recordings processed, 3000 points, 15 files, 0 failed");
    EXPECT_EQ(button->text(), "Start Processing");
    EXPECT_FALSE(rig.dialog.JobThread()->IsJobRunning());
    // A recording arriving now is left alone.
    ASSERT_TRUE(jobtest::WriteRecording(in / "0315_1500.raw"));
    guitest::SpinFor(300);
    EXPECT_EQ(rig.fake->Calls().size(), 3u);
    EXPECT_TRUE(rig.dialog.grab().save(guitest::ScreenshotPath("quillomat_dialog_job_stopped.png")));

    // Start again: the new recording is processed.
    button->click();
    EXPECT_EQ(button->text(), "Stop");
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.fake->Calls().size() == 4; }, 60000));
}

TEST(QuillomatDlg, EnterMovesOnAndOrdersTheRangeGate)
{
    DialogRig rig;
    rig.dialog.show();
    auto* minRange = rig.dialog.findChild<CNumSpinCtrl*>("minRange");
    auto* maxRange = rig.dialog.findChild<CNumSpinCtrl*>("maxRange");
    maxRange->SetPos(10.0);
    minRange->Buddy()->setText("20");
    minRange->setFocus();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(minRange, &enter);
    EXPECT_EQ(minRange->GetPos(), 9.0) << "a minimum above the maximum becomes the maximum less 1.0";
    EXPECT_TRUE(rig.dialog.isVisible()) << "Enter never closes the dialog";
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&rig.dialog, &escape);
    EXPECT_TRUE(rig.dialog.isVisible()) << "nor does Escape";
    EXPECT_TRUE(rig.questions.isEmpty());

    minRange->Buddy()->setText("9.5");
    QApplication::sendEvent(minRange, &enter);
    EXPECT_EQ(minRange->GetPos(), 9.5);
}

TEST(QuillomatDlg, FileSuffixDropsWhatNoFileNameShouldHold)
{
    DialogRig rig;
    auto* suffix = rig.dialog.findChild<QLineEdit*>("fileSuffix");
    Type(suffix, "ab c/d.e_1-");
    EXPECT_EQ(suffix->text(), "abcde_1-");
}

TEST(QuillomatDlg, ScriptPatternLinesReachTheControlsOnTheDialogsThread)
{
    DialogRig rig;
    fs::create_directories(ScriptFiles::PatternFolder());
    std::ofstream(ScriptFiles::PatternPath("p1")) << "ON,ON,OFF,a,2.5,30,OFF,50,OFF,25,1\n"
                                                      "OFF,ON,OFF,c,4.5,12,ON,80,ON,65,3\n";
    const fs::path in = rig.root.Path() / "in", out = rig.root.Path() / "out";
    fs::create_directories(in);
    ASSERT_TRUE(jobtest::WriteRecording(in / "a.raw"));
    const fs::path script = rig.root.Path() / "s.csv";
    std::ofstream(script) << "p1," << in.string() << "," << out.string() << "\n";

    rig.dialog.CreateJobThread();
    rig.dialog.StartScriptJob(QString::fromStdString(script.string()));
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.fake->Calls().size() == 2; }, 60000));
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.dialog.Controls().fileSuffix == "c"; }, 60000));
    const SettingsControls shown = rig.dialog.Controls();
    EXPECT_FALSE(shown.las);
    EXPECT_TRUE(shown.klr);
    EXPECT_EQ(shown.minRange, 4.5);
    EXPECT_EQ(shown.maxRange, 12.0);
    EXPECT_TRUE(shown.clutterOn);
    EXPECT_EQ(shown.clutterMm, 80.0);
    EXPECT_EQ(shown.lowIntensityLevel, 65.0);
    EXPECT_EQ(shown.pointsPerPulse, 3.0);
    EXPECT_EQ(shown.targetFolder, out.string()) << "the dialog shows the script line's own folders";
    EXPECT_EQ(rig.fake->Calls()[1].flags, 128u);
}

}  // namespace

namespace {

TEST(CScriptToolDlg, InvalidScriptsKeepTheDialogOpenWithTheirErrors)
{
    ScopedKvdRoot root;
    const fs::path bad = root.Path() / "bad.csv", good = root.Path() / "good.csv";
    std::ofstream(bad) << ",," << (root.Path() / "out").string() << "\n";
    std::ofstream(good) << "p1," << (root.Path() / "in").string() << "," << (root.Path() / "out").string() << "\n";

    CScriptToolDlg dialog;
    EXPECT_EQ(dialog.windowTitle(), "Script File Selection");
    QString next = QString::fromStdString(bad.string());
    dialog.chooseFile = [&](QWidget*, const QString& start) {
        EXPECT_EQ(start.toStdString(), ScriptFiles::ScriptFolder().string());
        return next;
    };
    dialog.show();
    dialog.SelectAndRun();
    EXPECT_TRUE(dialog.isVisible()) << "an invalid script keeps the dialog open";
    EXPECT_FALSE(dialog.ScriptValid());
    EXPECT_TRUE(dialog.ErrorLines().contains("   Missing \"pattern file\" data field"));
    EXPECT_TRUE(dialog.grab().save(guitest::ScreenshotPath("quillomat_script_errors.png")));

    next = QString::fromStdString(good.string());
    dialog.SelectAndRun();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.ScriptValid());
    EXPECT_EQ(dialog.ScriptPath(), next);
    EXPECT_TRUE(dialog.ErrorLines().contains("   Missing \"pattern file\" data field")) << "earlier errors stay listed";
    EXPECT_TRUE(fs::is_directory(root.Path() / "in")) << "the check made the missing source folder";
}

// Answers the message boxes the dialog opens itself (the program's own, run modally), keeping
// their texts and a picture of the last; a box is closed as soon as it is seen.
class BoxAnswerer {
public:
    explicit BoxAnswerer(const char* screenshot) : screenshot_(screenshot)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            texts << box->text();
            titles << box->windowTitle();
            box->grab().save(guitest::ScreenshotPath(screenshot_));
            box->button(QMessageBox::Ok)->click();
        });
        timer_.start(20);
    }
    QStringList texts, titles;

private:
    const char* screenshot_;
    QTimer timer_;
};

// A settings file that cannot be saved - a full disk, a folder under its name - is shown to the
// operator in the program's box, naming the file and the reason, as well as in the message
// window; the file saved before stays as it was.
TEST(QuillomatDlg, ASaveThatFailsIsShownInABoxNamingTheFile)
{
    enum class Fault { FullFileSystem, FolderUnderTheName };
    for (const Fault fault : {Fault::FullFileSystem, Fault::FolderUnderTheName}) {
        const bool full = fault == Fault::FullFileSystem;
        SCOPED_TRACE(full ? "a full file system" : "a folder under the name");
        ScopedKvdRoot root;
        const fs::path file = QuillomiCfgPath();
        std::optional<FullFileSystem> small;
        if (full) {
            small.emplace(file.parent_path());
            if (!small->Mounted()) {
                std::printf("%s\n", small->Why().c_str());
                continue;
            }
        }
        fs::create_directories(file.parent_path());
        std::vector<char> earlier;
        if (full) {
            ASSERT_EQ(WriteSettingsFile(file, ProcessingSettings{}), "");
            std::ifstream in(file, std::ios::binary);
            earlier.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            fs::create_directories(file / "inside");
        }
        CQuillomatDlg dialog([](StatusThread&, E57FileManager& manager) -> std::unique_ptr<JobController> {
            return std::make_unique<jobtest::FakeController>(&manager);
        });
        dialog.askYesNo = [](const QString&) { return false; };
        dialog.show();
        if (full)
            ASSERT_TRUE(small->Fill());
        BoxAnswerer boxes(full ? "quillomat_settings_not_saved.png" : "quillomat_settings_not_saved_folder.png");
        EXPECT_FALSE(dialog.ExitQuestion());
        ASSERT_EQ(boxes.texts.size(), 1) << boxes.texts.join("\n").toStdString();
        const std::string said = boxes.texts[0].toStdString();
        EXPECT_EQ(said.rfind(file.string() + " not saved: ", 0), 0u) << said;
        EXPECT_NE(said.find(full ? "No space left on device" : "Is a directory"), std::string::npos) << said;
        EXPECT_NE(said.find("the settings shown are used but not kept"), std::string::npos) << said;
        EXPECT_EQ(boxes.titles[0], "Vantorel");
        dialog.Pump()->PumpNow();
        bool logged = false;
        for (int i = 0; i < dialog.MessageWindow()->GetCount(); ++i)
            logged = logged || dialog.MessageWindow()->GetText(i).toStdString() == "ERROR - " + said;
        EXPECT_TRUE(logged) << "the line in the message window is kept";
        if (full) {
            std::ifstream in(file, std::ios::binary);
            EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), earlier);
        } else {
            EXPECT_TRUE(fs::is_directory(file / "inside"));
        }
    }
}

}  // namespace
