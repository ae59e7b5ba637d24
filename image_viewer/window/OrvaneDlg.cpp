#include "image_viewer/window/OrvaneDlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "guikit/NumericEdit.h"
#include "guikit/PathText.h"
#include "guikit/ScreenFit.h"
#include "guikit/SlideControl.h"
#include "image_viewer/window/CAboutDlg.h"
#include "image_viewer/window/LayerView.h"

namespace lumetta {

namespace {

constexpr int kTimerMs = 500;
constexpr int kSliderStart = 10;
constexpr int kMaxPathChars = 127;
constexpr int kMaxShownPathChars = 240;

QLabel* AddLine(QVBoxLayout* layout, const QFont& font)
{
    auto* label = new QLabel;
    label->setFont(font);
    label->setMinimumWidth(330);
    layout->addWidget(label);
    return label;
}

// The folder or file name of the selected window, on one line of the dialog's own width: a long
// name is shown with its middle left out ("…", by characters) and whole in the tool tip, so it
// never widens the dialog under the image windows placed beside it.
class PathLabel final : public QLabel {
public:
    void SetPath(const QString& text)
    {
        setText(text);
        setToolTip(text);
        update();
    }
    QString Shown() const
    {
        return fontMetrics().elidedText(text(), Qt::ElideMiddle, std::max(contentsRect().width(), 0));
    }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, Shown());
    }
};

int ScreenHeight()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().height() : 1024;
}

}  // namespace

OrvaneDlg::OrvaneDlg(int screenHeight, QWidget* parent)
    : QDialog(parent), m_imageSize(ImageSizeForScreen(screenHeight > 0 ? screenHeight : ScreenHeight())),
      m_windowPoints(kWindowArrayCapacity)
{
    setWindowTitle(QStringLiteral("Glanceo    Korvalunith    v%1.%2")
                       .arg(kVersionMajor)
                       .arg(kVersionMinor, 2, 10, QLatin1Char('0')));
    m_systemMenu = new QMenu(this);
    m_systemMenu->addSeparator();
    m_systemMenu->addAction(QStringLiteral("&About Lumetta ..."), this, [this] { ShowAbout(); });
    QFont courier(QStringLiteral("Courier"), 10);
    courier.setStyleHint(QFont::Monospace);
    auto* layout = new QVBoxLayout(this);
    m_load = new QPushButton(QStringLiteral("Load File"));
    layout->addWidget(m_load);
    m_folder = new PathLabel;
    m_file = new PathLabel;
    for (QLabel* name : {m_folder, m_file})
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(m_folder);
    layout->addWidget(m_file);
    layout->addWidget(new QLabel(QStringLiteral("Processing Start Dist (m)")));
    m_startDist = new NumericEdit;
    m_startDist->SetRange(0.0, 50.0);
    m_startDist->SetDecimals(2);
    m_startDist->SetValue(ReadStartDistance());
    layout->addWidget(m_startDist);
    m_reprocess = new QPushButton(QStringLiteral("Reprocess"));
    layout->addWidget(m_reprocess);
    layout->addWidget(new QLabel(QStringLiteral("Pixel Fill Size (-1 = auto)")));
    m_fillSize = new NumericEdit;
    m_fillSize->SetRange(-1.0, 50.0);
    m_fillSize->SetDecimals(0);
    m_fillSize->SetValue(-1.0);
    layout->addWidget(m_fillSize);
    m_redraw = new QPushButton(QStringLiteral("Redraw"));
    layout->addWidget(m_redraw);
    m_progress = new SlideControl;
    m_progress->SetAxis(0.0, 100.0);
    m_progress->SetIndicator(true);
    m_progress->SetPointerValue(0.0);
    layout->addWidget(m_progress);
    layout->addWidget(new QLabel(QStringLiteral("File Parameters")));
    m_scanType = AddLine(layout, courier);
    for (int i = 0; i < 7; ++i)
        m_lines[static_cast<std::size_t>(i)] = AddLine(layout, courier);
    layout->addWidget(new QLabel(QStringLiteral("AZ EL Position")));
    m_lines[7] = AddLine(layout, courier);
    m_lines[8] = AddLine(layout, courier);
    m_range = AddLine(layout, courier);
    layout->addSpacing(28);  // the arrow
    layout->addWidget(new QLabel(QStringLiteral("Intensity")));
    m_intensity = new QSlider(Qt::Horizontal);
    m_intensity->setObjectName(QStringLiteral("1010"));
    m_intensity->setRange(0, 70);
    m_intensity->setTickInterval(2);
    m_intensity->setTickPosition(QSlider::TicksBelow);
    m_intensity->setValue(kSliderStart);
    layout->addWidget(m_intensity);
    for (QPushButton* b : {m_load, m_reprocess, m_redraw}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(m_load, &QPushButton::clicked, this, [this] { LoadFile(); });
    connect(m_reprocess, &QPushButton::clicked, this, [this] { Reprocess(); });
    connect(m_redraw, &QPushButton::clicked, this, [this] { Redraw(); });
    // A held thumb's moves come as sliderMoved (and as a SliderMove action, left to it); the
    // slider's position is already the new one when either arrives, its value not yet.
    connect(m_intensity, &QSlider::sliderMoved, this, [this](int position) { SliderDragged(position); });
    connect(m_intensity, &QSlider::actionTriggered, this, [this](int) {
        if (!m_intensity->isSliderDown())
            SliderScrolled(m_intensity->sliderPosition());
    });
    connect(m_intensity, &QSlider::sliderReleased, this, [this] { SliderReleased(m_intensity->sliderPosition()); });
    move(0, 0);
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, [this] { Tick(); });
    m_timer->start(kTimerMs);
}

OrvaneDlg::~OrvaneDlg()
{
    m_timer->stop();
    for (int slot = 0; slot < kSlots; ++slot)
        DestroyWindow(slot);
}

LayerView* OrvaneDlg::Window(int slot) const
{
    return slot >= 0 && slot < kSlots ? m_windows[static_cast<std::size_t>(slot)].get() : nullptr;
}

int OrvaneDlg::OpenWindows() const
{
    int n = 0;
    for (const auto& w : m_windows)
        n += w != nullptr;
    return n;
}

float OrvaneDlg::StartDistance() const
{
    return static_cast<float>(m_startDist->Value());
}

void OrvaneDlg::SetStartDistance(float metres)
{
    m_startDist->SetValue(metres);
}

int OrvaneDlg::IntensityPosition() const
{
    return m_intensity->value();
}

void OrvaneDlg::SetIntensityPosition(int position)
{
    m_intensity->setValue(position);
}

int OrvaneDlg::Progress() const
{
    return static_cast<int>(m_progress->PointerValue());
}

QString OrvaneDlg::Line(int id) const
{
    switch (id) {
        case 1003: return m_file->text();
        case 1034: return m_folder->text();
        case 1004: return m_scanType->text();
        case 1029: return m_range->text();
        default:
            if (id >= 1014 && id <= 1022)
                return m_lines[static_cast<std::size_t>(id - 1014)]->text();
            return {};
    }
}

QString OrvaneDlg::ShownLine(int id) const
{
    if (id == 1003)
        return static_cast<const PathLabel*>(m_file)->Shown();
    if (id == 1034)
        return static_cast<const PathLabel*>(m_folder)->Shown();
    return Line(id);
}

std::string OrvaneDlg::ChooseFile()
{
    std::string path;
    if (m_choose) {
        path = m_choose();
    } else {
        QFileDialog dialog(this);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilter(QStringLiteral("KVD Files (*.raw)"));
        dialog.setOption(QFileDialog::ReadOnly, true);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        path = dialog.selectedFiles().front().toStdString();
    }
    // The window keeps a path of at most 127 characters; a name in Cyrillic or Greek takes two
    // bytes a letter in UTF-8, so the characters are counted, not the bytes.
    const qsizetype characters = QString::fromStdString(path).toUcs4().size();
    if (characters > kMaxPathChars) {
        // A path of thousands of characters is shown by its beginning and its end, whole folder
        // names, in a box that wraps it at its '/'.
        ShowMessage(QStringLiteral("The path of the recording has %1 characters, more than the %2 a window keeps; "
                                   "move or rename it:\n%3")
                        .arg(characters)
                        .arg(kMaxPathChars)
                        .arg(guikit::ShortenedPath(QString::fromStdString(path), kMaxShownPathChars)));
        return {};
    }
    return path;
}

void OrvaneDlg::ShowMessage(const QString& text)
{
    if (m_show)
        m_show(text);
    else
        QMessageBox::information(this, windowTitle(), guikit::WrappableText(text));
}

void OrvaneDlg::SetScanTypeLine(const QString& text)
{
    m_scanType->setText(text);
}

void OrvaneDlg::SetParameterLines(const ParameterLines& lines)
{
    m_scanType->setText(QString::fromStdString(lines.scanType));
    for (std::size_t i = 0; i < 7; ++i)
        m_lines[i]->setText(QString::fromStdString(lines.lines[i]));
}

void OrvaneDlg::ClearParameterLines()
{
    for (QLabel* l : m_lines)
        l->clear();
}

void OrvaneDlg::ClearFileParameters()
{
    m_scanType->clear();
    ClearParameterLines();
    m_progress->SetPointerValue(0.0);
}

void OrvaneDlg::SetReadout(const ReadoutLines& lines)
{
    m_lines[7]->setText(QString::fromStdString(lines.az));
    m_lines[8]->setText(QString::fromStdString(lines.el));
    m_range->setText(QString::fromStdString(lines.range));
}

void OrvaneDlg::SelectWindow(int slot)
{
    if (!Window(slot))
        return;
    m_selected = slot;
    const std::string& path = m_paths[static_cast<std::size_t>(slot)];
    const std::size_t cut = path.find_last_of("/\\");
    static_cast<PathLabel*>(m_file)->SetPath(
        QString::fromStdString(cut == std::string::npos ? path : path.substr(cut + 1)));
    static_cast<PathLabel*>(m_folder)->SetPath(
        QString::fromStdString(cut == std::string::npos ? std::string() : path.substr(0, cut)));
}

void OrvaneDlg::DestroyWindow(int slot)
{
    auto& window = m_windows[static_cast<std::size_t>(slot)];
    if (!window)
        return;
    window->hide();
    window.reset();
    m_paths[static_cast<std::size_t>(slot)].clear();
    if (m_selected == slot)
        m_selected = -1;
    if (m_processingSlot == slot)
        m_processingSlot = -1;
}

void OrvaneDlg::WindowClosed(int slot)
{
    if (slot >= 0 && slot < kSlots)
        DestroyWindow(slot);
}

void OrvaneDlg::ShowAsMainWindow()
{
    // Run modally (exec), the dialog would block every other window of the program: the image
    // windows could then be neither clicked, typed into, moved nor closed.
    setModal(false);
    setWindowModality(Qt::NonModal);
    show();
}

void OrvaneDlg::LoadFile()
{
    for (int slot = 0; slot < kSlots; ++slot)
        if (!Window(slot)) {
            LoadFileIntoSlot(slot);
            return;
        }
    ShowMessage(QStringLiteral("SORRY, out of image-window slots (please close one or more existing windows)"));
}

bool OrvaneDlg::LoadFileIntoSlot(int slot)
{
    if (slot < 0 || slot >= kSlots)
        return false;
    m_loading = true;
    bool abandoned = false;
    for (int s = 0; s < kSlots; ++s) {
        LayerView* w = Window(s);
        if (!w || !w->Controller().IsBusy())
            continue;
        const QString question =
            QStringLiteral("LayerView %1 Processing is currently Active\ndo you wish to stop processing and continue?").arg(s);
        const bool yes = m_ask ? m_ask(question)
                               : QMessageBox::question(this, windowTitle(), question) == QMessageBox::Yes;
        if (yes) {
            m_stopRequested = true;
            m_progress->SetPointerValue(0.0);
            // The controller's stop ends the engines' work and waits for them.
            w->Controller().Stop();
            m_processingStarted = false;
            m_stopRequested = false;
            DestroyWindow(s);
        } else {
            abandoned = true;
        }
    }
    if (abandoned) {
        m_loading = false;
        return false;
    }
    bool made = false;
    auto& window = m_windows[static_cast<std::size_t>(slot)];
    if (!window) {
        const QRect frame = frameGeometry();
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->geometry() : QRect(0, 0, 1280, 1024);
        // The window manager's frame as the dialog's own shows it; without one (or before it is
        // known) room for a usual frame is kept all the same, a window manager may yet add it.
        const QRect inner = geometry();
        const int border = std::max((frame.width() - inner.width()) / 2, guikit::kFrameWidth / 2);
        const int caption =
            std::max(inner.top() - frame.top() - border, guikit::kFrameHeight - guikit::kFrameWidth);
        // Beside the dialog, never over its controls: a screen too narrow for the picture the
        // screen's height asks for gets a smaller one.
        const int size = ImageSizeBesideDialog(m_imageSize, frame.left(), frame.right() + 1, area.width(),
                                               area.height(), border, caption);
        try {
            window = std::make_unique<LayerView>(size, size, this, slot, m_options, m_windowPoints);
        } catch (const PtArrayException&) {
            ShowMessage(QStringLiteral("SORRY, Point Array memory-allocation failed"));
            m_loading = false;
            return false;
        }
        made = true;
        const WindowPlace place =
            PlaceImageWindow(frame.left(), frame.top(), frame.right() + 1, area.width(), size, border, caption);
        window->move(place.x, place.y);
    }
    LayerView& view = *window;
    view.Image().SetFillSize(static_cast<int>(m_fillSize->Value()));
    view.Image().ClearFilled();
    view.ComputeDisplay();
    // The start distance is kept whether or not the load succeeds; a file that cannot be
    // replaced (a full disk) keeps its earlier value, and the operator is told.
    if (const std::string unsaved = WriteStartDistance(StartDistance()); !unsaved.empty())
        ShowMessage(QStringLiteral("%1; the start distance %2 m is used for this picture but not kept")
                        .arg(QString::fromStdString(unsaved))
                        .arg(static_cast<double>(StartDistance()), 0, 'f', 2));
    if (view.OpenScanFile()) {
        m_path = view.Path();
        m_paths[static_cast<std::size_t>(slot)] = m_path;
        m_selected = slot;
        SelectWindow(slot);
        m_intensity->setRange(0, 70);
        m_intensity->setValue(kSliderStart);
        view.Image().SetGain(255.0f);
        view.ComputeDisplay();
        view.show();
        view.update();
        m_processingSlot = slot;
        view.StartProcessing(StartDistance());
        DrainMessages(view);
        m_processingStarted = true;
        m_loading = false;
        return true;
    }
    ClearFileParameters();
    if (made)
        DestroyWindow(slot);
    m_loading = false;
    return false;
}

void OrvaneDlg::DrainMessages(LayerView& view)
{
    std::string text;
    while (view.Controller().TakeMessage(text))
        ShowMessage(QString::fromStdString(text));
}

void OrvaneDlg::Reprocess()
{
    LayerView* w = Window(m_selected);
    if (!w || w->Controller().IsBusy())
        return;
    if (w->ImageReady())
        w->SetReusePath(true);
    LoadFileIntoSlot(m_selected);
}

void OrvaneDlg::Redraw()
{
    LayerView* w = Window(m_selected);
    if (!w || w->Controller().IsBusy())
        return;
    w->Image().SetFillSize(static_cast<int>(m_fillSize->Value()));
    w->ComputeDisplay();
    w->DrawImage();
    w->show();
}

LayerView* OrvaneDlg::SliderWindow() const
{
    LayerView* w = Window(m_selected);
    return w && !w->Controller().IsBusy() ? w : nullptr;
}

void OrvaneDlg::SliderScrolled(int position)
{
    LayerView* w = SliderWindow();
    if (!w)
        return;
    LayerImage& image = w->Image();
    image.SetFillSize(0);
    image.SetGain(static_cast<float>(position) / 10.0f * 255.0f);
    image.ComputeDisplay();  // clears the filled flag: the drawing fills with size 0, nothing
    w->DrawNow();
}

void OrvaneDlg::SliderDragged(int position)
{
    LayerView* w = SliderWindow();
    if (!w)
        return;
    // The unfilled picture is drawn now, and the filling stays off until the release draws
    // with it. Setting it back here, before the release, would fill any frame Qt draws in the
    // meantime, and Qt holds a repaint back for a moment right after a frame: the held thumb
    // then drew filled pictures, slowly.
    SliderScrolled(position);
}

void OrvaneDlg::SliderReleased(int position)
{
    LayerView* w = SliderWindow();
    if (!w)
        return;
    LayerImage& image = w->Image();
    image.SetFillSize(static_cast<int>(m_fillSize->Value()));
    image.SetGain(static_cast<float>(position) / 10.0f * 255.0f);
    // From the unfilled levels, so the filling starts afresh at this size.
    image.ComputeDisplay();
    w->DrawNow();
}

void OrvaneDlg::Tick()
{
    if (m_stopRequested) {
        m_progress->SetPointerValue(0.0);
        m_processingStarted = false;
        m_stopRequested = false;
    }
    if (m_loading)
        return;
    LayerView* w = Window(m_processingSlot);
    if (!w)
        return;
    DrainMessages(*w);
    if (w->Controller().IsBusy()) {
        float fraction = 0.0f;
        double seconds = 0.0;
        w->Controller().Progress(fraction, seconds);
        m_progress->SetPointerValue(100.0 * fraction);
        return;
    }
    if (m_processingStarted) {
        m_processingStarted = false;
        const QString lost = w->BuildImage();
        m_processingSlot = -1;
        m_progress->SetPointerValue(0.0);
        // The picture (or its hint) stands in the window before a box tells what it left out: a
        // window the window system has not yet let draw shows the box after its first picture.
        const int drawn = w->PictureFramesPainted();
        w->DrawNow();
        if (!lost.isEmpty()) {
            if (w->PictureFramesPainted() > drawn || !w->isVisible())
                ShowMessage(lost);
            else
                w->ShowAfterNextPicture(lost);
        }
    }
}

bool OrvaneDlg::HandleKey(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
        // As Tab: neither key closes a window.
        QWidget* focus = QApplication::focusWidget();
        if (focus && focus->window() == this)
            focusNextChild();
        return true;
    }
    if (!(event->modifiers() & Qt::ControlModifier))
        return false;
    switch (key) {
        case Qt::Key_G:
        case Qt::Key_O: LoadFile(); return true;
        case Qt::Key_I: m_intensity->setValue(kSliderStart); return true;
        case Qt::Key_R: Reprocess(); return true;
        case Qt::Key_W: Redraw(); return true;
        default: return false;
    }
}

void OrvaneDlg::keyPressEvent(QKeyEvent* event)
{
    if (!HandleKey(event))
        QDialog::keyPressEvent(event);
}

void OrvaneDlg::ShowAbout()
{
    CAboutDlg about(this);
    about.exec();
}

void OrvaneDlg::contextMenuEvent(QContextMenuEvent* event)
{
    m_systemMenu->popup(event->globalPos());
    event->accept();
}

void OrvaneDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    // The small downward arrow below the position lines, 20 pixels long.
    QPainter painter(this);
    const int top = m_range->geometry().bottom() + 4;
    painter.drawLine(68, top + 20, 68, top);
    painter.drawLine(68, top + 20, 61, top + 13);
    painter.drawLine(68, top + 20, 75, top + 13);
}

}  // namespace lumetta
