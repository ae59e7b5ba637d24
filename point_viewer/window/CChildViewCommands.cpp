// The point view's own commands: pictures of the view, fitting it to the data, the vertical pan,
// the layer switches and the resets, reached from the hot keys, the menus and the toolbar.
#include "point_viewer/window/CChildView.h"

#include "point_viewer/layers/LayerStore.h"
#include "point_viewer/view/ViewControls.h"
#include "point_viewer/window/CaptureImage.h"

#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pollenar {

namespace {

// PanVertical compares its argument with this id and takes every other value as down, so OnViewKey
// can pass 0 for the downward pan.
constexpr int kPanUpCommand = 32839;
// Puts the camera 11 percent farther off than the plain size / tan(angle) distance, which leaves a
// border around fitted data.
constexpr double kFitMargin = 1.11;
constexpr double kVerticalPanGain = 0.64;
constexpr double kShiftPanGain = 2.3;

// The camera keeps its angle in degrees while std::tan wants radians: 45 degrees becomes about
// 0.785. FitView and PanVertical both go through here.
double FieldOfViewRadians(const ViewCamera& camera)
{
    return camera.fieldOfView * std::numbers::pi / 180.0;
}

}  // namespace

// Returns true when the id was handled and false when it was not, so the caller can try it
// elsewhere. Commands that have a hot key are replayed through OnChar with the letter, Ctrl and
// Shift that the key would give, so a menu entry and its key share one path; the others call their
// method directly.
bool CChildView::OnCommand(int commandId)
{
    switch (commandId) {
    case 32845:
    case 32825: SaveViewAsBmp(); return true;
    case 32827: SaveViewToBmp(); return true;
    case 57670:
    case 32815: ShowViewingControlsHelp(); return true;
    // OnChar tells case apart: 'r' ends in FitViewLastLayer, 'R' in FitViewAll, and 'r' with Ctrl
    // in ResetView. Letter and flags must therefore be changed together.
    case 32843: OnChar('r', false, false); return true;
    case 32844: OnChar('R', false, true); return true;
    case 32852:
    case 32801: OnChar('r', true, false); return true;
    case 32851: OnChar('u', false, false); return true;
    case 32849: OnChar('U', false, true); return true;
    case 32855: OnChar('t', false, false); return true;
    case 32856: OnChar('T', false, true); return true;
    case 32857: OnChar('f', false, false); return true;
    case 32858: OnChar('F', false, true); return true;
    case 32816:
    case 32821: ToggleGrid(0); return true;
    case 32818:
    case 32822: ToggleMarker(4); return true;
    case 32820:
    case 32826: ToggleLayersOverlay(); return true;
    case 32819:
    case 32824: ToggleDiagnosticsOverlay(); return true;
    // The mode asked for may not be the one set: SetDblClickMode turns a second-point mode into
    // its first-point mode while no first point exists.
    case 32807: SetDblClickMode(kSetPoi); return true;
    case 32794: SetDblClickMode(kRuler1); return true;
    case 32808: SetDblClickMode(kRuler2); return true;
    case 32811: SetDblClickMode(kLeicaRuler1); return true;
    case 32812: SetDblClickMode(kLeicaRuler2); return true;
    case 32796: SetDblClickMode(kPointInfo); return true;
    default: return false;
    }
}

// Carries out the view's share of the commands that OnChar emits as keyCommand. The meaning of
// argument depends on the command: a layer, grid or marker number, a direction for the pan, or
// nothing at all. Cases that change decorations_ directly ask for the redraw themselves; the
// called methods do it on their own.
void CChildView::OnViewKey(ViewKey command, int argument)
{
    switch (command) {
    case ViewKey::SaveViewAsBmp: SaveViewAsBmp(); break;
    case ViewKey::SaveViewToBmp: SaveViewToBmp(); break;
    case ViewKey::FitViewLastLayer: FitView(false); break;
    case ViewKey::FitViewAll: FitView(true); break;
    case ViewKey::ResetView: ResetView(); break;
    // The key's argument is 1 for up and 0 for down, while PanVertical expects a command id, so it
    // is translated here.
    case ViewKey::PanVertical: PanVertical(argument == 1 ? kPanUpCommand : 0); break;
    case ViewKey::ToggleLayer: ToggleLayerVisibility(argument); break;
    case ViewKey::ToggleLayerGroup: AToggleLayerGroups(argument); break;
    case ViewKey::ToggleGrid: ToggleGrid(argument); break;
    case ViewKey::ToggleMarker: ToggleMarker(argument); break;
    // OnChar sends 0 for 't', which steps the POI marker, and 1 for 'T', which steps the LAP
    // marker.
    case ViewKey::MarkerStyle:
        if (argument == 0)
            decorations_.StepPoiMarkerStyle();
        else
            decorations_.StepLapMarkerStyle();
        Redraw();
        break;
    case ViewKey::WcoGridAtPoi:
        // The height is read when the key is pressed; moving the POI later needs the command again
        // for the grid to follow.
        decorations_.WcoGridToHeight(camera_.poi[2]);
        Redraw();
        break;
    case ViewKey::WcoGridRaise:
        decorations_.ToggleWcoGridRaised();
        Redraw();
        break;
    case ViewKey::LayersOverlay: ToggleLayersOverlay(); break;
    case ViewKey::DiagnosticsOverlay: ToggleDiagnosticsOverlay(); break;
    case ViewKey::ModeLines:
        decorations_.modeLinesForced = !decorations_.modeLinesForced;
        Redraw();
        break;
    case ViewKey::OverlayFont:
        decorations_.StepOverlayFont();
        Redraw();
        break;
    case ViewKey::CameraDiagnostic:
        decorations_.cameraDiagnosticShown = !decorations_.cameraDiagnosticShown;
        Redraw();
        break;
    default: break;  // the application's commands
    }
}

// --- pictures ---------------------------------------------------------------------------------

QString CChildView::AskBmpPath(const QString& initialPath)
{
    // When bmpSaveDialog is set it answers instead of the file dialog. Both ways share one rule:
    // an empty string means that nothing was chosen, and callers then stop without saving.
    if (bmpSaveDialog)
        return bmpSaveDialog(initialPath);
    QFileDialog dialog(this, QString(), initialPath, QStringLiteral("BMP image files (*.bmp)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("bmp"));
    // Switching this "don't" option off keeps Qt's question before an existing file is replaced.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().front();
}

// Asks for a name each time and proposes the last one used. The chosen path then goes to
// SaveViewToBmp, which skips its own naming when it is given a path.
void CChildView::SaveViewAsBmp()
{
    if (bmpFileName_.isEmpty())
        bmpFileName_ = CaptureImage::MakeAutoPath(bmpFolder_, Now());
    const QString chosen = AskBmpPath(bmpFileName_);
    if (chosen.isEmpty())
        return;  // the automatic name stays for the next time
    // Checked before the name and folder are remembered, so a refused path does not become the
    // next proposal.
    if (chosen.size() > CaptureImage::kMaxPathLength) {
        Ask(QStringLiteral("The path is too long for a BMP file name:\n%1").arg(chosen), false);
        return;
    }
    bmpFileName_ = chosen;
    bmpFolder_ = QFileInfo(chosen).absolutePath();
    SaveViewToBmp(chosen);
}

// Returns tightly packed RGBA bytes, four to a pixel, with the bottom row first because the image
// is flipped vertically. An 800 by 600 frame gives 1,920,000 bytes. Width and height come from the
// grabbed image, which on a scaled display can be larger than the widget's logical size.
std::vector<uint8_t> CChildView::GrabFramePixels(int& width, int& height)
{
    // A fresh rendering of the frame as displayed (the same paint, overlays included).
    QImage frame = grabFramebuffer().convertToFormat(QImage::Format_RGBA8888).mirrored(false, true);
    width = frame.width();
    height = frame.height();
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int row = 0; row < height; ++row)
        std::copy_n(frame.constScanLine(row), static_cast<size_t>(width) * 4,
                    pixels.data() + static_cast<size_t>(row) * width * 4);
    return pixels;
}

// An empty path means the name is worked out here: with no name yet the user is asked, later an
// automatic name in the remembered folder is used without a question. Returns true only when the
// picture was written; a cancelled dialog returns false silently, other failures show a message
// first.
bool CChildView::SaveViewToBmp(const QString& path)
{
    QString target = path;
    if (target.isEmpty()) {
        if (bmpFileName_.isEmpty()) {
            bmpFileName_ = CaptureImage::MakeAutoPath(bmpFolder_, Now());
            target = AskBmpPath(bmpFileName_);
            if (target.isEmpty())
                return false;
            // The folder is remembered only for a path that will pass the length check below.
            if (target.size() <= CaptureImage::kMaxPathLength)
                bmpFolder_ = QFileInfo(target).absolutePath();
        } else {
            // The last chosen folder, or the current one before any choice: never the root.
            target = CaptureImage::MakeAutoPath(bmpFolder_, Now());
        }
        if (target.size() > CaptureImage::kMaxPathLength) {
            Ask(QStringLiteral("The path is too long for a BMP file name:\n%1").arg(target), false);
            return false;
        }
        bmpFileName_ = target;
    }
    int width = 0;
    int height = 0;
    const std::vector<uint8_t> pixels = GrabFramePixels(width, height);
    CaptureImage capture(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    // A path handed in by the caller has skipped the length check above, so a refusal here has to
    // be reported as well.
    if (!capture.SetFileName(target)) {
        Ask(QStringLiteral("The path is too long for a BMP file name:\n%1").arg(target), false);
        return false;
    }
    qDebug("CaptureImage::CaptureBmp() saving to file %s", qUtf8Printable(target));
    // The optional holds the error text; an empty one means success. The redraw comes before the
    // message in either case.
    const std::optional<QString> failure = capture.CaptureBmp(pixels.data());
    Redraw();
    if (failure) {
        Ask(*failure, false);
        return false;
    }
    return true;
}

// --- camera -----------------------------------------------------------------------------------

void CChildView::FitView(bool whole)
{
    // With no renderer, no extents or no points the camera stays as it was.
    if (!renderer_)
        return;
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0, zmin = 0, zmax = 0;
    double imin = 0, imax = 0;
    uint32_t count = 0;
    if (!renderer_->GetExtents(xmin, xmax, ymin, ymax, zmin, zmax, imin, imax, count) || count == 0)
        return;
    // The partial fit only moves the look-at point to the centre of mass and keeps the distance.
    // The whole fit centres on the bounding box and also sets the distance.
    if (!whole) {
        camera_.lap = camera_.centreOfMass;
    } else {
        camera_.lap = {(static_cast<double>(xmin) + xmax) / 2.0, (static_cast<double>(ymin) + ymax) / 2.0,
                       (static_cast<double>(zmin) + zmax) / 2.0};
        // The longest side of the box decides the distance. With a side of 10 and a 45 degree
        // field of view the tangent is 1, so the distance is 10 * 1.11 = 11.1.
        const double size = std::max(
            {static_cast<double>(xmax) - xmin, static_cast<double>(ymax) - ymin, static_cast<double>(zmax) - zmin});
        // A single point has no size: the camera's closest distance takes over.
        camera_.distance = size / std::tan(FieldOfViewRadians(camera_)) * kFitMargin;
        camera_.ResetCamera(true);
    }
    camera_.UpdateEyePoint();
    Redraw();
}

// Moves the look-at point along z by an amount that grows with distance and field of view, so a
// step looks alike near and far. At 45 degrees, distance 100 and width 800, the amount is 10 * 1 *
// 100 * 0.64 = 640, and 640 / 800 = 0.8 times kPanFactor is taken from z.
void CChildView::PanVertical(int commandId)
{
    if (clientWidth_ <= 0)
        return;  // no picture yet: nothing to move it across
    const double step = commandId == kPanUpCommand ? 10.0 : -10.0;
    double amount = step * std::tan(FieldOfViewRadians(camera_)) * camera_.distance * kVerticalPanGain;
    // OnChar stores pressedKeys_ before it emits PanVertical, so Shift here belongs to the key
    // that asked for the pan. It turns 640 into 1472.
    if (pressedKeys_.shift)
        amount *= kShiftPanGain;
    // Subtracting for an upward step lowers the look-at point, and the picture moves up.
    camera_.lap[2] -= amount / clientWidth_ * ViewControls::kPanFactor;
    camera_.UpdateEyePoint();
    Redraw();
}

// --- layers and selection -----------------------------------------------------------------------

bool CChildView::ToggleLayerVisibility(int layer)
{
    // False also stands for a layer that is not built, so a caller that must tell this from "now
    // hidden" has to test IsBuilt first, as AToggleLayerGroups does.
    if (!renderer_ || !renderer_->IsBuilt(layer))
        return false;
    const bool enabled = !renderer_->IsEnabled(layer);
    renderer_->SetEnabled(layer, enabled);
    Redraw();
    return enabled;
}

// Toggles one layer and gives every other built layer the opposite state. If layer 2 is hidden,
// the first call shows it and hides the rest; the second hides it and shows the rest.
void CChildView::AToggleLayerGroups(int layer)
{
    qDebug("AToggleLayerGroups() - input layer = %d", layer);
    // Without this test the false returned for an unbuilt layer would read as "hidden" and switch
    // all the other layers on.
    if (!renderer_ || !renderer_->IsBuilt(layer))
        return;
    const bool shown = ToggleLayerVisibility(layer);
    for (int other = 0; other < kLayerCount; ++other)
        if (other != layer && renderer_->IsBuilt(other))
            renderer_->SetEnabled(other, !shown);
    Redraw();
}

// Does not redraw; ResetView does that once at its end.
void CChildView::ResetSelectionState()
{
    controls_.userControlMode = 0;
    decorations_.ResetMarkerStyles();
}

void CChildView::ResetView()
{
    camera_.lap = {0.0, 0.0, 0.0};
    camera_.poi = {0.0, 0.0, 0.0};
    targetCentre_.reset();  // the view's markers go with the view
    decorations_.ResetGridOrigin();
    dblClickMode_ = kSetPoi;
    ResetSelectionState();
    // Moves the look-at point from the origin set above to the centre of mass. With no data
    // FitView returns early and the origin stays, so the zeroing has to come first.
    FitView(false);
    camera_.ResetCamera(false);
    Redraw();
}

}  // namespace pollenar
