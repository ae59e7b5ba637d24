#include "point_viewer/window/PtCloudApp.h"

#include "guikit/AppMessage.h"
#include "point_viewer/GetCmdLine.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/CfgDlg.h"
#include "point_viewer/window/PasswordDlg.h"
#include "point_viewer/window/ProcGraphDlg.h"
#include "point_viewer/window/layerDlg.h"
#include "utils/NumberText.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace pollenar {

namespace {
// Posted to the application itself: the processing job's messages wait in its queue.
constexpr uint32_t kJobMessages = guikit::kWmApp + 17;
}  // namespace

uint32_t PtCloudApp::LayerCapacityFromEnvironment()
{
    const char* text = std::getenv("KVD_POLLENAR_LAYER_POINTS");
    uint32_t points = 0;
    if (text && *text) {
        const char* end = text + std::strlen(text);
        const auto [at, ec] = std::from_chars(text, end, points);
        if (ec == std::errc() && at == end && points > 0 && points <= kLayerCapacity)
            return points;
    }
    return kLayerCapacity;
}

QString PtCloudApp::Title()
{
    return QString::asprintf("Korvalunith    Pollenar    v.%d.%02d", kVersionMajor, kVersionMinor);
}

PtCloudApp::PtCloudApp(ViewerJob& job, uint32_t layerCapacity)
    : store_(layerCapacity), job_(job), loads_(store_, job_, *this)
{
    showMessage_ = [this](const QString& text) {
        QMessageBox::information(frame_.get(), QStringLiteral("Pollenar"), text);
    };
    showWarning_ = [this](const QString& text) { QMessageBox::warning(frame_.get(), QStringLiteral("Pollenar"), text); };
    // The layer file's colours, modes and windows; a missing file leaves zeroed layers quietly.
    store_.ReadLayerFile(nullptr);
    for (int layer = 0; layer < kLayerCount; ++layer) {
        store_.ClearLayer(layer);
    }
    connect(&poll_, &QTimer::timeout, this, &PtCloudApp::Poll);
    jobMessages_ = std::make_shared<JobMessageRelay>([this] { guikit::PostAppMessage(this, kJobMessages); });
    job_.SetMessageSink(jobMessages_);
}

PtCloudApp::~PtCloudApp()
{
    jobMessages_->Detach();  // the job may outlive the application, or be gone already
    poll_.stop();
}

bool PtCloudApp::InitInstance(const QStringList& arguments)
{
    frame_ = std::make_unique<CMainFrame>();
    frame_->View()->SetRenderer(&renderer_);
    frame_->setWindowTitle(Title());
    // The whole screen also where no window manager carries out the maximising.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        frame_->setGeometry(screen->availableGeometry());
    frame_->showMaximized();
    store_.AllocatePoints();
    loads_.Start();
    job_.SetOutputArray(store_.Points(0));
    poll_.start(kPollMs);
    frame_->View()->EnableLayerDrawing();
    CreateCommandDialogs();
    UpdateRangeNotice();

    GetCmdLine commandLine;
    for (const QString& argument : arguments) {
        const std::string message = commandLine.ParseParam(argument.toStdString());
        if (!message.empty())
            ShowMessage(message);
    }
    if (commandLine.GetCount() > 0)
        loads_.SetCommandLineFile(commandLine.GetArg(0));
    return true;
}

void PtCloudApp::LookAt(float x, float y, float z)
{
    frame_->View()->SetLookAtPoint(x, y, z);
}

QString PtCloudApp::RangeNotice() const
{
    const int layer = static_cast<int>(loads_.CurrentLayer());
    const LayerSettings* settings = store_.GetLayer(layer);
    if (!settings)
        return {};
    if (settings->stored.RangeMax > settings->stored.RangeMin) {
        // Both ends of the colour ramp black: every point is drawn in the background's colour.
        if ((settings->stored.StartColour & 0xFFFFFFu) != 0 || (settings->stored.EndColour & 0xFFFFFFu) != 0)
            return QString::fromStdString(store_.HiddenPointsText(layer));
        return QString::fromStdString("Layer " + std::to_string(layer + 1) +
                                      "'s colours run from black to black, the background's colour: its points "
                                      "cannot be seen.\nSet its Start and End colours in the Layers dialog (the "
                                      "Layers button, or File > Open layer file, ctrl-o).");
    }
    return QString::fromStdString("Layer " + std::to_string(layer + 1) + "'s range window is " +
                                  numtext::Fixed(settings->stored.RangeMin, 2) + " to " + numtext::Fixed(settings->stored.RangeMax, 2) +
                                  " m: every point falls outside it and nothing is shown.\nSet its Range Min and "
                                  "Range Max in the Layers dialog (the Layers button, or File > Open layer file, "
                                  "ctrl-o), then load the file again.");
}

std::unique_ptr<QMessageBox> PtCloudApp::NewTableBox(QWidget* parent, const QString& text)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("Pollenar"), text,
                                             QMessageBox::Ok, parent);
    // A message box wraps text wider than about 500 pixels; the table's lines are wider, and a
    // wrapped line breaks its columns apart. The label is given the widest line's width, in the
    // fixed-pitch font it is drawn in.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        label->setFont(fixed);
        const QFontMetrics metrics(fixed);
        int widest = 0;
        for (const QString& line : text.split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        label->setMinimumWidth(widest + 2 * metrics.averageCharWidth());
    }
    return box;
}

void PtCloudApp::UpdateRangeNotice()
{
    if (frame_)
        frame_->View()->SetNotice(RangeNotice());
}

void PtCloudApp::Recolour(int layer)
{
    UpdateRangeNotice();
    renderer_.BuildColorTables(layer);
    renderer_.MarkDirty(layer);
    Redraw();
}

void PtCloudApp::Redraw()
{
    frame_->View()->Redraw();
}

void PtCloudApp::ClearBuilt(int layer)
{
    renderer_.ClearBuilt(layer);
}

void PtCloudApp::SetStatusText(const std::string& text)
{
    frame_->SetStatusText(QString::fromStdString(text));
}

void PtCloudApp::PostProgress(int percent, int remainingSeconds)
{
    frame_->PostProgress(percent, remainingSeconds);
}

void PtCloudApp::LoadStarted(const std::string& path)
{
    UpdateRangeNotice();
    frame_->SetProcessingFile(QString::fromStdString(path));
    guikit::PostAppMessage(frame_.get(), CMainFrame::kProcessingStarted);
}

void PtCloudApp::ShowMessage(const std::string& text)
{
    showMessage_(QString::fromStdString(text));
}

void PtCloudApp::customEvent(QEvent* event)
{
    if (event->type() == guikit::AppMessageEvent::EventType() &&
        static_cast<guikit::AppMessageEvent*>(event)->Message() == kJobMessages)
        loads_.ShowJobMessages();
    else
        QObject::customEvent(event);
}

}  // namespace pollenar
