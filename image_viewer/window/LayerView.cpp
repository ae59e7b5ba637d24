#include "image_viewer/window/LayerView.h"

#include <GL/gl.h>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>

#include "image_viewer/EmptyPicture.h"
#include "image_viewer/OrvaneSettings.h"
#include "image_viewer/window/OrvaneDlg.h"

namespace lumetta {

LayerView::LayerView(int height, int width, OrvaneDlg* dialog, int slot, ControllerOptions options,
                     uint32_t pointCapacity)
    : GlViewBase(nullptr), m_dialog(dialog), m_slot(slot), m_image(width, height)
{
    if (!m_points.Build(pointCapacity))
        throw PtArrayException();
    m_controller = std::make_unique<ImageController>(options);
    m_controller->StartProcessingEngines(m_points);
    const int w = m_image.Width();
    const int h = m_image.Height();
    m_positions.resize(static_cast<std::size_t>(w) * h * 2);
    m_colours.assign(static_cast<std::size_t>(w) * h * 3, 0);
    // Row j, column k at (W - k - 1, H - j - 1): row 0 is the bottom line, columns run from
    // the right so that x grows with the azimuth. The cells are sent last first, so the points
    // go top row first, left to right, the order the rasteriser takes fastest; each cell has a
    // pixel of its own, so the order changes no pixel.
    const std::size_t cells = static_cast<std::size_t>(w) * h;
    for (int j = 0; j < h; ++j)
        for (int k = 0; k < w; ++k) {
            const std::size_t i = (cells - 1 - (static_cast<std::size_t>(j) * w + k)) * 2;
            m_positions[i] = static_cast<float>(w - k - 1);
            m_positions[i + 1] = static_cast<float>(h - j - 1);
        }
    setWindowTitle(QStringLiteral("layer image"));
    setFixedSize(w, h);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_DeleteOnClose, false);
}

LayerView::~LayerView()
{
    // The controller stops and joins its engines before the points go.
    m_controller.reset();
}

bool LayerView::OpenScanFile()
{
    if (!m_dialog)
        return false;
    if (!m_reusePath) {
        const std::string chosen = m_dialog->ChooseFile();
        if (chosen.empty())
            return false;
        m_path = chosen;
    }
    m_reusePath = false;
    m_loadNote.clear();
    setWindowTitle(QString::fromStdString(m_path));
    // From here on the recording is the file held open now: its header, its lines and what
    // becomes of it while it is processed are all told of this one file.
    if (!m_recording.Open(m_path)) {
        m_dialog->ShowMessage(QString::fromStdString(HeaderMessage(HeaderRead::CannotOpen, m_path)));
        return false;
    }
    const HeaderRead read = ReadRecordingHeader(m_recording.ReadPath(), m_header);
    if (read != HeaderRead::Ok) {
        m_recording.Close();
        m_dialog->ShowMessage(QString::fromStdString(HeaderMessage(read, m_path)));
        return false;
    }
    // A recording cut short is read as far as it goes, and the user hears so once, in the box
    // that follows its picture: a box now would stand before any window and hold the processing
    // back until it is closed.
    const std::string cut = TakeLinesTheFileHolds(m_path, m_recording.SizeAtOpen(), m_header);
    const ParameterLines lines = MakeParameterLines(m_header);
    m_dialog->SetScanTypeLine(QString::fromStdString(lines.scanType));
    if (!IsSupportedScanType(m_header.scanner.ScanMode)) {
        m_recording.Close();
        m_dialog->ClearParameterLines();
        m_dialog->ShowMessage(QString::fromLatin1(kInvalidScanTypeMessage));
        return false;
    }
    // A recording the engines or the window cannot hold whole is refused before any reading.
    const std::string fits = CheckRecordingFits(m_header, m_points.Capacity() ? m_points.Capacity() - 1 : 0);
    if (!fits.empty()) {
        m_recording.Close();
        m_dialog->ClearParameterLines();
        m_dialog->ShowMessage(QString::fromStdString(fits));
        return false;
    }
    m_dialog->SetParameterLines(lines);
    m_loadNote = cut;
    m_image.SetAspect(m_header.scanner);
    m_headerShown = true;
    m_active = true;
    return true;
}

void LayerView::ShowHeaderLines()
{
    if (!m_headerShown || !m_dialog)
        return;
    m_active = true;
    m_dialog->SetParameterLines(MakeParameterLines(m_header));
}

void LayerView::StartProcessing(float start)
{
    m_start = start;
    m_hint.clear();
    // A recording not loaded through OpenScanFile (or already handed over) is opened now.
    m_processing = m_recording.IsOpen() ? m_controller->ProcessFile(std::move(m_recording), start, kEndDistance)
                                        : m_controller->ProcessFile(m_path, start, kEndDistance);
    m_recording.Close();
    update();
}

QString LayerView::BuildImage()
{
    // A recording the controller refused has already been said to be so; nothing ran to explain.
    const bool ran = m_processing;
    {
        std::lock_guard lock(m_points.Mutex());
        m_image.Build(m_points.Points());
    }
    m_processing = false;
    m_reusePath = false;
    // A picture that shows nothing or only black says why over itself; returns the data lost
    // are told once in a message.
    // Counted from the lines the engines read, the bytes the picture was drawn from: the file may
    // hold other bytes by now.
    const TimeOffsetCount offsets{m_controller->LinesOfSightRead(), m_controller->NonFiniteTimeOffsetsRead()};
    const PictureNote note =
        ran ? DescribePicture(m_path, m_header, offsets, m_image, m_start, kEndDistance) : PictureNote{};
    m_hint = QString::fromStdString(note.hint);
    // A recording cut or changed while the engines read it is told in the same one box, first:
    // it is why the picture lacks lines.
    // A recording already cut short at its load comes before both: its header's lines were never
    // all there.
    std::string message;
    for (const std::string& part : {ran ? m_loadNote : std::string(), ran ? m_controller->ReadNote() : std::string(),
                                    note.message})
        if (!part.empty())
            message += (message.empty() ? "" : "\n\n") + part;
    m_loadNote.clear();
    m_buildMessage = QString::fromStdString(message);
    return m_buildMessage;
}

void LayerView::ComputeDisplay()
{
    m_image.ComputeDisplay();
}

void LayerView::DrawImage()
{
    update();
}

void LayerView::DrawNow()
{
    show();
    repaint();
}

void LayerView::Readout(int x, int y)
{
    if (!m_image.Ready() || !m_active || !m_dialog)
        return;
    m_dialog->SetReadout(m_image.Readout(x, y));
}

void LayerView::FillColours()
{
    const std::span<const uint8_t> display = m_image.Display();
    const std::size_t last = display.size() - 1;
    for (std::size_t i = 0; i < display.size(); ++i) {
        const uint8_t v = display[i];
        uint8_t* c = &m_colours[(last - i) * 3];
        if (v == kRedLevel) {
            c[0] = 255;
            c[1] = 0;
            c[2] = 0;
        } else {
            c[0] = v;
            c[1] = v;
            c[2] = v;
        }
    }
}

void LayerView::InitializeScene()
{
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
}

void LayerView::ResizeScene(int, int)
{
    // The picture keeps its size whatever the window's.
    glViewport(0, 0, m_image.Width(), m_image.Height());
}

void LayerView::PaintScene()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (m_processing || !m_image.Ready()) {
        if (m_processing) {
            QPainter painter(this);
            painter.setPen(QColor(0x40, 0x40, 0x40));
            painter.drawText(25, 25, QStringLiteral("processing ..."));
        }
        return;
    }
    ++m_pictureFrames;
    if (!m_image.Filled())
        m_image.Fill();
    FillColours();
    const int w = m_image.Width();
    const int h = m_image.Height();
    glPolygonMode(GL_FRONT, GL_FILL);
    glPolygonMode(GL_BACK, GL_LINE);
    glEnable(GL_CULL_FACE);
    glFrontFace(GL_CCW);
    glDisable(GL_DEPTH_TEST);
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // x from 0 to W - 1, y from H - 1 at the bottom to 0 at the top, each whole coordinate on
    // a pixel's centre.
    glOrtho(-0.5, w - 0.5, h - 0.5, -0.5, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, m_positions.data());
    glColorPointer(3, GL_UNSIGNED_BYTE, 0, m_colours.data());
    glDrawArrays(GL_POINTS, 0, w * h);
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisable(GL_CULL_FACE);
    if (!m_hint.isEmpty()) {
        QPainter painter(this);
        painter.setPen(QColor(0xd0, 0xd0, 0xd0));
        painter.drawText(rect().adjusted(25, 25, -25, -25), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap,
                         m_hint);
    }
    if (!m_pendingMessage.isEmpty() && !m_messagePosted) {
        // After this frame, not inside it: a box's own event loop must not run within a paint.
        // Pending until the box is shown, so whoever waits for the message finds it told.
        m_messagePosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                const QString text = m_pendingMessage;
                m_pendingMessage.clear();
                m_messagePosted = false;
                if (m_dialog)
                    m_dialog->ShowMessage(text);
            },
            Qt::QueuedConnection);
    }
}

void LayerView::closeEvent(QCloseEvent* event)
{
    event->accept();
    // The dialog destroys the window once its own event is done.
    if (!m_dialog)
        return;
    QMetaObject::invokeMethod(m_dialog, [dialog = m_dialog, slot = m_slot] { dialog->WindowClosed(slot); },
                              Qt::QueuedConnection);
    m_dialog->ClearFileParameters();
}

void LayerView::mousePressEvent(QMouseEvent* event)
{
    // Dragging the picture moves the window.
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
}

void LayerView::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - m_dragOffset);
        return;
    }
    Readout(event->position().toPoint().x(), event->position().toPoint().y());
}

void LayerView::mouseReleaseEvent(QMouseEvent*)
{
    m_dragging = false;
}

void LayerView::keyPressEvent(QKeyEvent* event)
{
    if (!m_dialog || !m_dialog->HandleKey(event))
        GlViewBase::keyPressEvent(event);
}

bool LayerView::event(QEvent* event)
{
    if (!m_dialog) {
        // A window on its own (a benchmark's) has no dialog to tell.
    } else if (event->type() == QEvent::WindowActivate || event->type() == QEvent::FocusIn) {
        m_dialog->SelectWindow(m_slot);
        ShowHeaderLines();
    } else if (event->type() == QEvent::WindowDeactivate) {
        m_active = false;
    }
    return GlViewBase::event(event);
}

}  // namespace lumetta
