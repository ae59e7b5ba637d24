// The point view's keyboard and mouse: hot keys, camera drags and the wheel, and the double
// click that picks and measures.
#include "point_viewer/window/CChildView.h"

#include "point_viewer/targets/TargetFinder.h"
#include "point_viewer/window/PointViewDialogs.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QWheelEvent>

#include <GL/glu.h>

#include <cmath>

namespace pollenar {

// Defined here, where the dialog header is included, because destroying the owned dialogs needs
// their complete types.
CChildView::~CChildView() = default;

// Ctrl and Shift are asked of the system at the moment of the call. Space and Tab are no modifiers
// to Qt, so the key events track them in spaceHeld_ and tabHeld_. A set heldOverride_ replaces all
// four.
ModifierKeys CChildView::Keys() const
{
    if (heldOverride_)
        return *heldOverride_;
    const Qt::KeyboardModifiers mods = QGuiApplication::queryKeyboardModifiers();
    return {mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::ShiftModifier), spaceHeld_, tabHeld_};
}

// True means OK. MeasureFirst acts on the answer; the other callers here use the box only to tell
// something. When messageBox is set it answers instead of a real box.
bool CChildView::Ask(const QString& text, bool okCancel)
{
    if (messageBox)
        return messageBox(text, okCancel);
    const auto buttons = okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok;
    return QMessageBox::information(this, "Pollenar", text, buttons) == QMessageBox::Ok;
}

// Built on first use and then reused. pointInfo_ owns the dialog although the view is also its Qt
// parent: the member is destroyed before the QWidget base deletes its children, so it is deleted
// once.
PtCloudDlg& CChildView::PointInfoDialog()
{
    if (!pointInfo_)
        pointInfo_ = std::make_unique<PtCloudDlg>(this);
    return *pointInfo_;
}

ViewControlsHelpDlg& CChildView::HelpDialog()
{
    // Created without a parent, so it is a window of its own and help_ alone decides how long it
    // lives.
    if (!help_)
        help_ = std::make_unique<ViewControlsHelpDlg>(nullptr);
    return *help_;
}

// Opens without blocking, so the view can be used while the help is up; raise brings an already
// open window to the front.
void CChildView::ShowHelp()
{
    ViewControlsHelpDlg& help = HelpDialog();
    help.SetShown(true);
    help.show();
    help.raise();
}

// --- keys -------------------------------------------------------------------------------------

bool CChildView::event(QEvent* event)
{
    // Tab would move the focus before keyPressEvent saw it: it is a modifier of this view.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab) {
        // Returning true after the direct call ends the handling here, before the base class could
        // use Tab to move the focus.
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return GlViewBase::event(event);
}

// Sorts keys in three steps: fixed keys first, then Ctrl with a letter, then whatever printable
// text the key produced. The last two, and some of the fixed keys, end in OnChar.
void CChildView::keyPressEvent(QKeyEvent* event)
{
    // A held key sends repeated presses. Space, Tab and Shift redraw only on the first, since
    // nothing changes after it.
    const bool repeat = event->isAutoRepeat();
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Space:
        spaceHeld_ = true;
        if (!repeat)
            Redraw();  // the mode lines show the new centre
        return;
    case Qt::Key_Tab:
        tabHeld_ = true;
        if (!repeat)
            Redraw();
        return;
    // No flag is kept for Shift because Keys() asks for it live; the redraw is what matters here.
    case Qt::Key_Shift:
        if (!repeat)
            Redraw();
        return;
    case Qt::Key_Home: emit keyCommand(ViewKey::FitViewAll, 1); return;
    case Qt::Key_Left: RotateLeft(); return;
    case Qt::Key_Right: RotateRight(); return;
    // Up and Down travel as '&' and '(', which OnChar treats like 'w' and 's'. With Ctrl these
    // characters match no case there, so nothing happens.
    case Qt::Key_Up: OnChar('&', ctrl, shift); return;
    case Qt::Key_Down: OnChar('(', ctrl, shift); return;
    case Qt::Key_F1: ShowHelp(); return;
    case Qt::Key_Return:
    case Qt::Key_Enter: OnChar('\r', ctrl, shift); return;
    default: break;
    }
    // With Ctrl held, event->text() usually gives a control character, so the letter is built from
    // the key code. Key_G lies 6 after Key_A and gives 'g', or 'G' with Shift.
    if (ctrl && event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z) {
        const char letter = static_cast<char>((shift ? 'A' : 'a') + (event->key() - Qt::Key_A));
        OnChar(QChar(letter), true, shift);
        return;
    }
    // The text already reflects Shift and the keyboard layout, which is how '!' or 'R' reach
    // OnChar as themselves.
    const QString text = event->text();
    if (!text.isEmpty() && text[0].isPrint())
        OnChar(text[0], false, shift);
    else
        GlViewBase::keyPressEvent(event);
}

void CChildView::keyReleaseEvent(QKeyEvent* event)
{
    // Auto-repeat also sends releases while the key is still down; taking them as real would clear
    // spaceHeld_ or tabHeld_ too early.
    if (event->isAutoRepeat())
        return;
    if (event->key() == Qt::Key_Space)
        spaceHeld_ = false;
    else if (event->key() == Qt::Key_Tab)
        tabHeld_ = false;
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Tab || event->key() == Qt::Key_Shift)
        Redraw();
    GlViewBase::keyReleaseEvent(event);
}

// Turns a character into an action, both for typed keys and for the commands OnCommand replays.
// Plain camera moves are done here and end in the shared Redraw. Most other keys are emitted as
// keyCommand and return at once, leaving the work and the redraw to the receiver.
void CChildView::OnChar(QChar character, bool ctrl, bool shift)
{
    // Ctrl comes from the caller alone, so a replayed menu command is not changed by a Ctrl that
    // happens to be down. Shift counts if either the caller or the keyboard reports it; Space and
    // Tab come from Keys().
    const ModifierKeys keys = [&] {
        ModifierKeys k = Keys();
        k.ctrl = ctrl;
        k.shift = shift || k.shift;
        return k;
    }();
    // Must be set before any keyCommand goes out, because PanVertical reads Shift from it.
    pressedKeys_ = keys;
    // A character outside Latin-1 becomes 0, matches no case and is ignored.
    const char c = character.toLatin1();
    if (ctrl) {
        switch (c) {
        // Shift makes these go farther (or changes nothing), never another command.
        case 'w':
        case 'W': emit keyCommand(ViewKey::PanVertical, 1); return;
        case 's':
        case 'S': emit keyCommand(ViewKey::PanVertical, 0); return;
        case 'r':
        case 'R': emit keyCommand(ViewKey::ResetView, 0); return;
        case 'f':
        case 'F':
            // Ctrl-F drops the POI to height zero; with Shift it is the look-at point instead. The
            // choice follows the Shift state, not the case of the letter.
            if (keys.shift)
                camera_.lap[2] = 0.0;
            else
                camera_.poi[2] = 0.0;
            Redraw();
            return;
        case 'd':
            // Hides both measuring lines but keeps their points, so a second point can still be
            // measured from the stored first one.
            ruler_.lineShown = false;
            leica_.lineShown = false;
            Redraw();
            return;
        case 't':
            if (controls_.userControlMode != 0 && controls_.userControlMode != 1) {
                Ask(QString::asprintf("INTERNAL ERROR -- bogus User Control Mode %d", controls_.userControlMode), true);
                controls_.userControlMode = 0;
            } else {
                controls_.StepUserControlMode();
            }
            Redraw();
            return;
        case 'g': emit keyCommand(ViewKey::ToggleGrid, 0); return;
        case 'b': emit keyCommand(ViewKey::ToggleMarker, 0); return;
        case 'B': emit keyCommand(ViewKey::ToggleMarker, 1); return;
        case 'h': emit keyCommand(ViewKey::ModeLines, 0); return;
        case 'a': emit keyCommand(ViewKey::LayerAverages, 0); return;
        case 'o': emit keyCommand(ViewKey::OpenLayers, 0); return;
        // The close is queued, so it runs after this key event has returned and not in the middle
        // of it.
        case 'X':
            // Only ctrl-X (with Shift): a slip of ctrl-x never closes the program.
            QMetaObject::invokeMethod(window(), "close", Qt::QueuedConnection);
            return;
        default: return;
        }
    }
    switch (c) {
    case 'a': controls_.RotateLeft(keys); break;
    case 'd': controls_.RotateRight(keys); break;
    case 'w':
    case '&': controls_.Tilt(true, keys); break;
    case 's':
    case '(': controls_.Tilt(false, keys); break;
    case '=':
    case 'E': controls_.Zoom(true); break;
    case '-':
    case 'C': controls_.Zoom(false); break;
    // The first argument chooses the direction, true for sideways and false for up and down; the
    // sign of the step chooses the way.
    case 'A': controls_.KeyPan(true, 10, clientWidth_); break;
    case 'D': controls_.KeyPan(true, -10, clientWidth_); break;
    case 'W': controls_.KeyPan(false, 10, clientWidth_); break;
    case 'S': controls_.KeyPan(false, -10, clientWidth_); break;
    case '8': camera_.FrontView(); break;
    case '9': camera_.SideView(); break;
    case '0': camera_.TopView(); break;
    case 'f': camera_.LapToPoi(); break;
    case 'F': camera_.PoiToLap(); break;
    case 'l':
    case 'L': camera_.DemonstrationView(); break;
    case 'v': camera_.stereo = !camera_.stereo; break;
    case 'r': emit keyCommand(ViewKey::FitViewLastLayer, 0); return;
    case 'R': emit keyCommand(ViewKey::FitViewAll, 1); return;
    // Keys count layers from 1, the store from 0: '3' - '1' gives layer 2.
    case '1':
    case '2':
    case '3':
    case '4':
    case '5': emit keyCommand(ViewKey::ToggleLayer, c - '1'); return;
    // The shifted digits are not consecutive characters, so each is spelled out instead of
    // computed. They match Shift-1 to Shift-5 on a US keyboard.
    case '!': emit keyCommand(ViewKey::ToggleLayerGroup, 0); return;
    case '@': emit keyCommand(ViewKey::ToggleLayerGroup, 1); return;
    case '#': emit keyCommand(ViewKey::ToggleLayerGroup, 2); return;
    case '$': emit keyCommand(ViewKey::ToggleLayerGroup, 3); return;
    case '%': emit keyCommand(ViewKey::ToggleLayerGroup, 4); return;
    // Three keys share ToggleGrid and differ in the number: Ctrl-G sends 0, 'G' sends 1 and 'g'
    // sends 2.
    case 'g': emit keyCommand(ViewKey::ToggleGrid, 2); return;
    case 'G': emit keyCommand(ViewKey::ToggleGrid, 1); return;
    case 'b': emit keyCommand(ViewKey::ToggleMarker, 2); return;
    case 'B': emit keyCommand(ViewKey::ToggleMarker, 3); return;
    case 't': emit keyCommand(ViewKey::MarkerStyle, 0); return;
    case 'T': emit keyCommand(ViewKey::MarkerStyle, 1); return;
    case 'u': emit keyCommand(ViewKey::WcoGridAtPoi, 0); return;
    case 'U': emit keyCommand(ViewKey::WcoGridRaise, 0); return;
    case 'h': emit keyCommand(ViewKey::LayersOverlay, 0); return;
    case 'H': emit keyCommand(ViewKey::DiagnosticsOverlay, 0); return;
    case 'k': emit keyCommand(ViewKey::SaveViewAsBmp, 0); return;
    case 'K': emit keyCommand(ViewKey::SaveViewToBmp, 0); return;
    case '\r': emit keyCommand(keys.shift ? ViewKey::CameraDiagnostic : ViewKey::OverlayFont, 0); return;
    default: return;
    }
    // Reached by the cases that end in break, which have changed the camera or its mode directly.
    Redraw();
}

// --- mouse ------------------------------------------------------------------------------------

void CChildView::mousePressEvent(QMouseEvent* event)
{
    // Drags are measured from here; without it the first move would jump by the distance from
    // wherever the last drag ended.
    lastMouse_ = event->position().toPoint();
    setFocus(Qt::MouseFocusReason);
    GlViewBase::mousePressEvent(event);
}

void CChildView::mouseReleaseEvent(QMouseEvent* event)
{
    GlViewBase::mouseReleaseEvent(event);
}

void CChildView::mouseMoveEvent(QMouseEvent* event)
{
    const Qt::MouseButtons buttons = event->buttons();
    const bool left = buttons.testFlag(Qt::LeftButton);
    const bool right = buttons.testFlag(Qt::RightButton);
    if (!left && !right)
        return;
    const QPoint now = event->position().toPoint();
    // The difference is old minus new, so moving right gives a negative dx: from (100, 50) to
    // (110, 45) gives dx = -10 and dy = 5.
    const int dx = lastMouse_.x() - now.x();
    const int dy = lastMouse_.y() - now.y();
    lastMouse_ = now;
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    const ModifierKeys keys = Keys();
    // The right button alone rotates. The left button pans, and both together also pan, with the
    // third argument telling MousePan that both are down.
    if (right && !left)
        controls_.MouseRotate(dx, dy, shift, ctrl, clientWidth_, keys);
    else
        controls_.MousePan(dx, dy, left && right, shift, ctrl, clientWidth_, keys);
    Redraw();
}

void CChildView::wheelEvent(QWheelEvent* event)
{
    // Only the sign is used, so one event is one zoom step however large its delta. A purely
    // sideways scroll has a zero y and is ignored.
    const int delta = event->angleDelta().y();
    if (delta == 0)
        return;
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    controls_.Wheel(delta > 0, shift, ctrl, Keys());
    Redraw();
}

// --- picking and measuring --------------------------------------------------------------------

void CChildView::SetDblClickMode(int mode)
{
    // A second point needs a first one to measure from. Asking for kRuler2 with no first point
    // stored therefore sets kRuler1, and the Leica pair follows the same rule.
    if (mode == kRuler2 && !ruler_.firstSet)
        mode = kRuler1;
    if (mode == kLeicaRuler2 && !leica_.firstSet)
        mode = kLeicaRuler1;
    dblClickMode_ = mode;
    Redraw();
}

// Finds the point under the cursor by drawing the scene in select mode, where colours stand for
// point numbers, and reading pixels around the position. Gives no value for background, for a
// position whose search square misses the window, or when the view cannot draw yet.
std::optional<uint32_t> CChildView::PickAt(QPoint position)
{
    if (!isValid() || clientWidth_ <= 0 || clientHeight_ <= 0)
        return std::nullopt;
    // Drawing and reading back need this view's GL context, so it stays current until the pixels
    // are in memory.
    makeCurrent();
    RenderScene(GL_SELECT);
    // Window rows count from the top, the frame's from the bottom.
    const int c0 = position.x();
    // In a window 600 high, row 0 becomes 599 and row 599 becomes 0.
    const int r0 = clientHeight_ - 1 - position.y();
    // One read of the whole searched square, clipped to the window; the rings are searched in
    // memory in the order single-pixel reads would take.
    const int x0 = std::max(0, c0 - (kPickRings - 1));
    const int y0 = std::max(0, r0 - (kPickRings - 1));
    // The upper bounds are exclusive, so an unclipped square is 2 * kPickRings - 1 pixels wide; 3
    // rings would give 5.
    const int x1 = std::min(clientWidth_, c0 + kPickRings);
    const int y1 = std::min(clientHeight_, r0 + kPickRings);
    std::optional<uint32_t> colour;
    if (x1 > x0 && y1 > y0) {
        const std::vector<uint8_t> pixels = ReadCurrentPixelsRgb(x0, y0, x1 - x0, y1 - y0);
        colour = FindPickedColour(PixelBlock{x0, y0, x1 - x0, y1 - y0, pixels.data()}, c0, r0);
    }
    doneCurrent();
    update();  // the normal picture again
    if (!colour)
        return std::nullopt;
    // The colour numbers start at 1, so colour 1 is point index 0.
    return *colour - 1;
}

// Shows the point and stores it only after OK. On Cancel the earlier first point and the mode stay
// as they were, but the old line remains hidden.
void CChildView::MeasureFirst(RulerState& ruler, const Vec3d& point, int nextMode)
{
    ruler.lineShown = false;
    Redraw();
    if (!Ask(QString::fromStdString(FirstPointText(static_cast<float>(point[0]), static_cast<float>(point[1]),
                                                   static_cast<float>(point[2]))),
             true))
        return;
    // Moves on to the second-point mode, so the next double click completes the measurement.
    dblClickMode_ = nextMode;
    ruler.first = point;
    ruler.firstSet = true;
    Redraw();
}

// Leaves the mode alone on success, so further double clicks measure new distances from the same
// first point. With no first point it says so and returns to the first-point mode.
void CChildView::MeasureSecond(RulerState& ruler, const Vec3d& point, int firstMode, const char* missingText)
{
    if (!ruler.firstSet) {
        Ask(missingText, true);
        dblClickMode_ = firstMode;
        Redraw();
        return;
    }
    ruler.second = point;
    // The line is switched on and a redraw asked for before the message, so it can be seen while
    // the distance is read.
    ruler.lineShown = true;
    Redraw();
    const float distance = RulerDistance(ruler.first, ruler.second);
    Ask(QString::fromStdString(SecondPointText(static_cast<float>(point[0]), static_cast<float>(point[1]),
                                               static_cast<float>(point[2]), distance)),
        true);
}

// Picks the point under the cursor and hands it to the current mode. The mode and the modifiers
// are read first, before the pick and before any box can open.
void CChildView::DoubleClickAt(QPoint position)
{
    const int mode = GetEffectiveDblClickMode(dblClickMode_);
    const ModifierKeys pressed = Keys();
    const std::optional<uint32_t> k = PickAt(position);
    if (!k)
        return;  // background: nothing changes, nothing is said
    // A pick can succeed and still lead to no displayed point; that is reported, unlike a click on
    // the background.
    ProcessedPoint* point = renderer_ ? renderer_->FindDisplayedPoint(*k) : nullptr;
    if (!point) {
        Ask("Error retrieving point information, please try again!", false);
    } else {
        const Vec3d at{point->x, point->y, point->z};
        switch (mode) {
        case kSetPoi:
            camera_.poi = at;
            Redraw();
            break;
        case kSetCov:
            camera_.lap = at;
            // The distance is taken from the present eye position to the new centre, so the stored
            // distance agrees with the new look-at point. The mode then returns to kSetPoi, so
            // this choice lasts for one click.
            camera_.distance = ViewCamera::PointDistance(camera_.eye, at);
            dblClickMode_ = kSetPoi;
            Redraw();
            break;
        case kPointInfo: {
            // Stored before the dialog opens, which blocks until closed, so the view can mark the
            // point meanwhile.
            pointInfoPoint_ = at;
            Redraw();
            PtCloudDlg& dialog = PointInfoDialog();
            dialog.SetPoint(*point);
            if (showPointInfo)
                showPointInfo(dialog);
            else
                dialog.exec();
            break;
        }
        case kRuler1: MeasureFirst(ruler_, at, kRuler2); break;
        case kRuler2: MeasureSecond(ruler_, at, kRuler1, "You must first select the First Ruler Point"); break;
        case kLeicaRuler1:
        case kLeicaRuler2: {
            // With no first point there is nothing to measure, so the target search is skipped and
            // MeasureSecond just gives its message.
            if (mode == kLeicaRuler2 && !leica_.firstSet) {
                MeasureSecond(leica_, at, kLeicaRuler1, "You must first select the First Leica Point");
                break;
            }
            // The target's centre, when one is found, stands in for the picked point: in the
            // view's measurement only, the layer keeps what was scanned.
            Vec3d target = at;
            uint32_t kInLayer = 0;
            // Also fills kInLayer, the point's index within its own layer, which the finder needs
            // together with that layer's table.
            const auto table = renderer_->LayerTableOf(*k, kInLayer);
            std::optional<TargetCentre> centre = TargetFinder(table, kInLayer).Find();
            // When no centre is found, target remains the picked point and an earlier
            // targetCentre_ is left in place.
            if (centre) {
                target = {centre->x, centre->y, centre->z};
                targetCentre_ = target;
                targetCentreLayer_ = renderer_->LayerOfIndex(*k);
            }
            renderer_->MarkAllDirty();
            Redraw();
            // The measurement goes on from the picked point itself; the operator is to know
            // that it is not a target's centre.
            if (!centre)
                Ask(QStringLiteral("Unable to find target!"), false);
            if (mode == kLeicaRuler1)
                MeasureFirst(leica_, target, kLeicaRuler2);
            else
                MeasureSecond(leica_, target, kLeicaRuler1, "You must first select the First Leica Point");
            break;
        }
        default: break;
        }
    }
    // Messages and dialogs may have been open in the meantime. If Shift, Space or Tab differ from
    // the state at the click, the view is drawn again to match.
    const ModifierKeys now = Keys();
    if (now.shift != pressed.shift || now.space != pressed.space || now.tab != pressed.tab)
        Redraw();
}

void CChildView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        DoubleClickAt(event->position().toPoint());
    else
        GlViewBase::mouseDoubleClickEvent(event);
}

}  // namespace pollenar
