// Tarnwick, the operator's window of the single-sensor scanner: one running instance per user,
// the laser safety certification, then the main window until the operator exits.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QFile>
#include <QScrollBar>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "guikit/AudioToneSink.h"
#include "guikit/CLabel.h"
#include "guikit/WindowSystemCheck.h"
#include "utils/CommandLineRefusal.h"
#include "sensor_gui/window/TarnwickDialogs.h"
#include "sensor_gui/window/SingleInstanceGuard.h"
#include "sensor_gui/window/StopKey.h"
#include "sensor_gui/window/TarnwickDlg.h"
#include "sensor_gui/window/TarnwickWidgets.h"

namespace {

// For the tests that drive the program from outside, through the X server, as an operator does:
// they find a control by where it is on the screen, and only the program knows that. With
// TARNWICK_WIDGET_MAP naming a file, the controls of every window on view are written there a
// few times a second, one a line: the window's title, the control's class ("button", "entry",
// "list" for a drop-down list's box, "menu"), its text or name, its place in the window
// (x y width height) and the part of that on view (0 0 0 0 when scrolled out of sight); the
// laser indicator, a window's refusal line ("refusal", its text) and the scroll bars of a
// window's controls that have something to scroll are listed too, and what the operator reads:
// each readout and caption ("label", its text), each entry's and list's text ("value", its name, a
// space and the text), Manual Mode's gain note ("note", its text) and a tool tip on view ("tool
// tip", its text), line breaks and tabs as spaces.
// Nothing of the program reads it.
class WidgetMap final : public QObject {
public:
    explicit WidgetMap(QString path) : path_(std::move(path))
    {
        connect(&timer_, &QTimer::timeout, this, &WidgetMap::Write);
        timer_.start(100);
    }

private:
    void Write()
    {
        QString text;
        auto place = [](const QRect& r) {
            return QString("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        };
        // `at` in `w`'s window, and the part of it on view (none when scrolled out of sight).
        auto line = [&](QWidget& window, const char* kind, QString name, const QRect& at, const QWidget& w) {
            const QRect seen = w.visibleRegion().boundingRect().translated(w.mapTo(&window, QPoint(0, 0))).intersected(at);
            name.replace('\n', ' ').replace('\t', ' ');
            text += QString("%1\t%2\t%3\t%4\t%5\n").arg(window.windowTitle(), kind, name, place(at), place(seen));
        };
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible())
                continue;
            if (auto* tip = qobject_cast<QLabel*>(window); tip && window->windowType() == Qt::ToolTip)
                line(*window, "tool tip", tip->text(), window->rect(), *window);
            for (QWidget* w : window->findChildren<QWidget*>()) {
                if (w->window() != window || !w->isVisible() || !w->isEnabled())
                    continue;
                const QRect at(w->mapTo(window, QPoint(0, 0)), w->size());
                if (auto* button = qobject_cast<QAbstractButton*>(w))
                    line(*window, "button", button->text().isEmpty() ? w->objectName() : button->text(), at, *w);
                else if (auto* list = qobject_cast<QComboBox*>(w)) {
                    line(*window, "list", w->objectName(), at, *w);
                    line(*window, "value", w->objectName() + " " + list->currentText(), at, *w);
                } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
                    line(*window, "entry", w->objectName(), at, *w);
                    line(*window, "value", w->objectName() + " " + spin->text(), at, *w);
                } else if (auto* edit = qobject_cast<QLineEdit*>(w);
                           edit && !qobject_cast<QAbstractSpinBox*>(w->parentWidget()) &&
                           !qobject_cast<QComboBox*>(w->parentWidget())) {
                    line(*window, "entry", w->objectName(), at, *w);
                    // As shown: a password field's masks, never its text.
                    line(*window, "value", w->objectName() + " " + edit->displayText(), at, *w);
                } else if (auto* label = qobject_cast<CLabel*>(w); label && !label->text().isEmpty())
                    line(*window, "label", label->text(), at, *w);
                else if (auto* bar = qobject_cast<QMenuBar*>(w))
                    for (QAction* action : bar->actions())
                        line(*window, "menu", action->text(), bar->actionGeometry(action).translated(at.topLeft()), *w);
                else if (qobject_cast<LaserIndicator*>(w))
                    line(*window, "indicator", "laser", at, *w);
                else if (auto* label = qobject_cast<QLabel*>(w); label && w->objectName() == "refusal")
                    line(*window, "refusal", label->text().simplified(), at, *w);
                else if (auto* label = qobject_cast<QLabel*>(w); label && w->objectName() == "gainNote")
                    line(*window, "note", label->text().simplified(), at, *w);
                else if (auto* scroll = qobject_cast<QScrollBar*>(w); scroll && scroll->maximum() > scroll->minimum()) {
                    // A part of the window's own controls out of view (a list's scroll bar is its own).
                    const WholeScrollArea* area = nullptr;
                    for (QWidget* up = w->parentWidget(); up && !area; up = up->parentWidget())
                        area = qobject_cast<WholeScrollArea*>(up);
                    if (area)
                        line(*window, "scroll bar",
                             area->objectName() + (scroll->orientation() == Qt::Horizontal ? " horizontal" : " vertical"), at, *w);
                }
            }
        }
        // Only when it changed, and never synced: a reader wants the latest map whole (the
        // rename puts it in place at once), not a lasting one, and a sync ten times a second on
        // the window's own thread stalls the window whenever the disk is busy.
        if (text == written_)
            return;
        const QString part = path_ + ".part";
        const QByteArray bytes = text.toUtf8();
        QFile file(part);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return;
        file.close();
        if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path_).constData()) == 0)
            written_ = text;
    }

    QString path_;
    QString written_;
    QTimer timer_;
};

}  // namespace

int main(int argc, char** argv)
{
    // Read before the window system is needed: --help and a mistyped option answer on any
    // terminal, with or without a display.
    CTarnwick_TestDlg::Options options;
    std::string params;
    unsigned port = 0;
    CLI::App cli{"Tarnwick, the operator's window of the single-sensor scanner.\n"
                 "Without options: opens the window with C:\\KVD\\CFG\\params_tarnwick.cfg under KVD_ROOT and the sensor\n"
                 "that file names on ports 2000-2002 (kvd_scan_client --write-default-config writes it for the\n"
                 "simulated sensor).\n" +
                 StopKey::HelpLine()};
    cli.add_option("--params", params,
                   "the GUI parameter file (default: C:\\KVD\\CFG\\params_tarnwick.cfg under KVD_ROOT)");
    cli.add_option("--base-port", port, "the controller's first port (status link; data +1, file +2); default 2000")
        ->check(CLI::Range(1, 65533));
    if (const std::optional<int> exit = cmdline::ParseOrRefuse(cli, argc, argv, "Tarnwick"))
        return *exit;
    if (!params.empty())
        options.guiParamFile = params;
    if (port != 0)
        options.comm.basePort = static_cast<uint16_t>(port);

    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Tarnwick");
    QApplication app(argc, argv);
    check.reset();
    QApplication::setApplicationName("Tarnwick");
    SingleInstanceGuard guard;
    if (!guard.Acquired()) {
        const QString text = guard.AnotherInstanceRunning()
                                 ? QString(SingleInstanceGuard::kAlreadyRunningText)
                                 : QString("ERROR!  Cannot check for another running instance of the KVD GUI: %1")
                                       .arg(QString::fromStdString(guard.Error()));
        std::fprintf(stderr, "Tarnwick: %s\n", text.toLocal8Bit().constData());
        QMessageBox::critical(nullptr, "Brennic GUI", text);
        return 1;
    }

    options.tones = std::make_shared<guikit::AudioToneSink>(nullptr);
    options.secondaryDialogs = TarnwickDialogsFactory();
    std::unique_ptr<WidgetMap> map;
    if (const QString path = qEnvironmentVariable("TARNWICK_WIDGET_MAP"); !path.isEmpty())
        map = std::make_unique<WidgetMap>(path);
    CTarnwick_TestDlg dialog(std::move(options));
    dialog.exec();
    return 0;
}
