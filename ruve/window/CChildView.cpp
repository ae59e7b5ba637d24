/*
 * Draws the layers through the camera and answers double-clicks on points. PaintScene and PickAt
 * share SetupFrame and differ in the draw mode: a pick draws in GL_SELECT mode, reads back a small
 * square of pixels and searches it for a point's running index. AnswerPick looks that index up in
 * the layer store and acts by the pick mode, which moves from a first to a second point for ruler
 * and target. The store is read under its lock, and message boxes open after the lock is released.
 */
#include "ruve/window/CChildView.h"

#include "ruve/window/LayerRenderer.h"
#include "ruve/window/MessageText.h"
#include "ruve/window/PtCloudDlg.h"

#include <GL/glu.h>

#include <QMessageBox>
#include <QMouseEvent>
#include <QLabel>

#include <mutex>

#include "ruve/LayerCommands.h"

namespace ruve {

CChildView::CChildView(QWidget* parent) : GlViewBase(parent), pointInfo_(std::make_unique<PtCloudDlg>())
{
    camera_.Reset();
}

// Defined here, where PtCloudDlg is a complete type, as the unique_ptr needs to delete it.
CChildView::~CChildView() = default;

// Nothing to prepare once: SetupFrame sets the GL state it needs for every drawing.
void CChildView::InitializeScene() {}

void CChildView::ResizeScene(int width, int height)
{
    if (hintLabel_)
        hintLabel_->setGeometry(20, 20, std::max(200, this->width() - 40), 80);
    width_ = std::max(width, 1);
    // At least 1, so the aspect ratio below never divides by zero.
    height_ = std::max(height, 1);
    aspect_ = static_cast<double>(width_) / height_;
    glViewport(0, 0, width_, height_);
    camera_.UpdateDirectionTerms();
}

// Projection, look-at and the model transform, all on the projection matrix; the model-view
// matrix stays the identity.
void CChildView::SetupFrame()
{
    glEnable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_POINT_SMOOTH);
    glDisable(GL_DITHER);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glViewport(0, 0, width_, height_);
    gluPerspective(ViewCamera::kFieldOfView, aspect_, ViewCamera::kNearPlane, ViewCamera::kFarPlane);
    const auto& c = camera_.LookAt();
    gluLookAt(0, 0, 0, c[0], c[1], c[2], 0, 0, 1);
    // Saves the projection without the model transform. Whoever calls SetupFrame must pop it after
    // drawing with GL_PROJECTION current; otherwise the small projection stack overflows after a
    // few frames.
    glPushMatrix();
    const auto m = camera_.ModelTransform();
    glMultMatrixd(m.data());
}

void CChildView::PaintScene()
{
    SetupFrame();
    if (dataReady_ && renderer_)
        renderer_->Draw(GL_RENDER);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glFlush();
}

void CChildView::OnLayersChanged()
{
    // The compiled list would go on showing the old points if only a repaint were asked for.
    if (renderer_)
        renderer_->MarkForRebuild();
    RefreshHint();
    update();
}

void CChildView::RefreshHint()
{
    if (!renderer_)
        return;
    std::string hint;
    bool drawn = false;
    {
        // One lock covers both questions, so the hint and the drawn flag describe the same state
        // of the store.
        std::lock_guard hold(renderer_->Store().Lock());
        hint = ViewHint(renderer_->Store());
        drawn = AnyLayerDrawn(renderer_->Store());
    }
    hint_ = QString::fromStdString(hint);
    // Over points another layer draws, the text of an empty layer would hide them: it stands
    // over the view only while the view is black, and is the view's tool tip otherwise.
    hintShown_ = !hint_.isEmpty() && !drawn;
    setToolTip(drawn ? hint_ : QString());
    if (!hintLabel_) {
        // A label over the picture: light text on the black view, in its top left corner.
        hintLabel_ = new QLabel(this);
        hintLabel_->setWordWrap(true);
        hintLabel_->setStyleSheet("color: rgb(224, 224, 224); background: transparent;");
        // Without this the label would swallow drags and double-clicks meant for the view beneath
        // it.
        hintLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    hintLabel_->setText(hint_);
    // The same place as in ResizeScene, needed here too because the label may be made after the
    // last resize. A view 800 wide gives a label of 760; a very narrow one keeps 200.
    hintLabel_->setGeometry(20, 20, std::max(200, width() - 40), 80);
    hintLabel_->setVisible(hintShown_);
}

std::optional<uint32_t> CChildView::PickAt(QPoint position)
{
    if (!renderer_ || !dataReady_)
        return std::nullopt;
    // A pick runs outside painting, so the GL context must be made current before drawing and stay
    // so until the pixels are read.
    makeCurrent();
    SetupFrame();
    renderer_->Draw(GL_SELECT);
    const double ratio = devicePixelRatioF();
    const int x = static_cast<int>(position.x() * ratio);
    // Qt counts logical pixels from the top, GL device pixels from the bottom: y = 100 at ratio
    // 1.5 is 150, and with height_ = 900 the row is 749.
    const int row = height_ - 1 - static_cast<int>(position.y() * ratio);
    // One read of the whole 19 x 19 square, searched in the order of growing squares.
    const int x0 = x - 9, y0 = row - 9;
    const std::vector<uint8_t> px = ReadCurrentPixelsRgb(x0, y0, 19, 19);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glFlush();
    doneCurrent();
    // The pick has drawn its own picture, so the normal one is painted again.
    update();
    // A short read would let the lookup below index past the end.
    if (px.size() < 19 * 19 * 3)
        return std::nullopt;
    return SearchPick(x, row, [&](int px_, int py_) {
        const int ix = px_ - x0, iy = py_ - y0;
        // Pixels outside the square or the view count as black.
        if (ix < 0 || iy < 0 || ix >= 19 || iy >= 19 || px_ < 0 || py_ < 0 || px_ >= width_ || py_ >= height_)
            return std::array<uint8_t, 3>{0, 0, 0};
        // Three bytes a pixel, row by row: the clicked pixel has ix = iy = 9 and starts at byte (9
        // * 19 + 9) * 3 = 540.
        const std::size_t at = (static_cast<std::size_t>(iy) * 19 + ix) * 3;
        return std::array<uint8_t, 3>{px[at], px[at + 1], px[at + 2]};
    });
}

// True means OK. A messageBox callback, when set, answers in place of the real box.
bool CChildView::Ask(const QString& text, bool okCancel)
{
    if (messageBox)
        return messageBox(text, okCancel);
    const auto buttons = okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok;
    return QMessageBox::information(this, "ruve", WrappableText(text), buttons) == QMessageBox::Ok;
}

void CChildView::PickPoint(QPoint position)
{
    if (const std::optional<uint32_t> n = PickAt(position))
        AnswerPick(*n);
}

void CChildView::AnswerPick(uint32_t n)
{
    if (!renderer_)
        return;
    const bool target = pickMode_ == kTargetFirst || pickMode_ == kTargetSecond;
    bool known = false, targetFound = false;
    DisplayPoint p;
    {
        // Messages wait until the lock is free: a modal box must not hold up the builder.
        std::lock_guard hold(renderer_->Store().Lock());
        // The index comes from a picture drawn earlier; the layers may have changed since, so the
        // lookup can fail.
        if (const DisplayPoint* found = FindPointByRunningIndex(renderer_->Store(), n)) {
            known = true;
            // The picked point moves to the target's centre when one is found; else it stays.
            if (target && FindTarget(renderer_->Store(), n)) {
                targetFound = true;
                renderer_->MarkForRebuild();
            }
            // Copied after FindTarget, so p has the moved position, and before the lock ends,
            // since the builder may change the store afterwards.
            p = *found;
        }
    }
    if (!known) {
        Ask("Error retrieving point information, please try again!", false);
        return;
    }
    if (target) {
        // Only a notice: the pick goes on with the point where it was.
        if (!targetFound)
            Ask("Unable to find target!", false);
        update();
    }
    switch (pickMode_) {
    case kCentreOfRotation:
        SetLookAt(p.x, p.y, p.z);
        ResetCamera();
        update();
        break;
    case kPointInfo: {
        const auto lines = PointInfoLines(p);
        if (showPointInfo) {
            showPointInfo(lines);
        } else {
            pointInfo_->SetPoint(p);
            pointInfo_->exec();
        }
        break;
    }
    case kRulerFirst:
    case kTargetFirst:
        // Cancel keeps the mode, so the next double-click chooses the first point again.
        if (Ask(QString::fromStdString(FirstPointText(p)), true)) {
            first_ = p;
            // Relies on each second mode being numbered directly after its first.
            pickMode_ += 1;
        }
        break;
    case kRulerSecond:
    case kTargetSecond:
        // The answer is ignored and the mode stays, so further double-clicks are compared with the
        // same first point.
        if (first_)
            Ask(QString::fromStdString(SecondPointText(p, *first_)), true);
        break;
    default:
        break;
    }
}

void CChildView::mousePressEvent(QMouseEvent* e)
{
    const QPoint at = e->position().toPoint();
    if (e->button() == Qt::LeftButton)
        camera_.ButtonDown(MouseButton::Left, at.x(), at.y());
    else if (e->button() == Qt::RightButton)
        camera_.ButtonDown(MouseButton::Right, at.x(), at.y());
}

// Releasing either button ends both drags.
void CChildView::mouseReleaseEvent(QMouseEvent*) { camera_.ButtonUp(); }

void CChildView::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint at = e->position().toPoint();
    if (camera_.Move(at.x(), at.y()))
        update();
}

// Qt sends this in place of the second press, so no drag starts with it.
void CChildView::mouseDoubleClickEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton)
        PickPoint(e->position().toPoint());
}

}  // namespace ruve
