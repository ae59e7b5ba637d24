#pragma once
// The viewer's only view: the layers' points drawn with fixed-function OpenGL from an orbiting
// camera (ViewCamera), optionally as a cross-eye stereo pair. Runs on the GUI thread only; the
// renderer and the points belong to the application, the view only draws them.
#include "guikit/GlViewBase.h"
#include "point_viewer/view/PointPicking.h"
#include "point_viewer/view/ViewCamera.h"
#include "point_viewer/view/ViewControls.h"
#include "point_viewer/view/ViewDecorations.h"
#include "point_viewer/window/LayerDrawing.h"
#include "point_viewer/window/LayerInfo.h"

#include <GL/gl.h>

#include <QDateTime>
#include <QImage>

#include <functional>
#include <memory>
#include <optional>

namespace pollenar {

class PtCloudDlg;
class ViewControlsHelpDlg;

// Keys whose work belongs to the application's layer and view commands: the view only says
// which was pressed (with the layer, grid or marker number where there is one).
enum class ViewKey {
    LayerAverages,      // ctrl-a
    OpenLayers,         // ctrl-o
    SaveViewAsBmp,      // k
    SaveViewToBmp,      // K
    FitViewLastLayer,   // r
    FitViewAll,         // R, Home
    ResetView,          // ctrl-r
    PanVertical,        // ctrl-w (1 up), ctrl-s (0 down)
    ToggleLayer,        // 1..5 (0..4)
    ToggleLayerGroup,   // ! @ # $ % (0..4)
    ToggleGrid,         // g 2, G 1, ctrl-g 0
    ToggleMarker,       // b 2, B 3, ctrl-b 0, ctrl-B 1
    MarkerStyle,        // t 0 (POI marker), T 1 (LAP marker)
    WcoGridAtPoi,       // u
    WcoGridRaise,       // U
    LayersOverlay,      // h
    DiagnosticsOverlay, // H
    ModeLines,          // ctrl-h
    OverlayFont,        // Enter
    CameraDiagnostic,   // shift-Enter
};

// One end pair of a ruler: positions copied when picked, so a reload of the layer can never
// leave a ruler pointing at a point that is gone.
struct RulerState {
    bool firstSet = false;
    bool lineShown = false;
    Vec3d first{};
    Vec3d second{};
};

class CChildView : public GlViewBase {
    Q_OBJECT

public:
    explicit CChildView(QWidget* parent = nullptr);
    ~CChildView() override;

    void SetRenderer(LayerDrawing* renderer) { renderer_ = renderer; }
    // Layers are drawn only once the application has finished starting up.
    void EnableLayerDrawing() { layerDrawing_ = true; }
    bool LayerDrawingEnabled() const { return layerDrawing_; }
    // A layer finished loading: look at its centroid from where the eye is.
    void SetLookAtPoint(float x, float y, float z);

    ViewCamera& Camera() { return camera_; }
    const ViewCamera& Camera() const { return camera_; }

    // One frame into the back buffer on the current context (GL_RENDER or GL_SELECT); the
    // camera's azimuth is the same afterwards.
    void RenderScene(GLenum renderMode);
    // Draws at once: every change of what the view shows ends here.
    void Redraw() { update(); }

    int ClientWidth() const { return clientWidth_; }
    int ClientHeight() const { return clientHeight_; }
    double AspectRatio() const { return aspect_; }

    // --- the operator's controls ---
    ViewControls& Controls() { return controls_; }
    // Space and Tab as the view tracked them, Shift and Ctrl as the window system has them.
    ModifierKeys Keys() const;
    // For tests: as if these keys were held.
    void SetHeldKeys(const ModifierKeys& keys) { heldOverride_ = keys; }
    void ClearHeldKeys() { heldOverride_.reset(); }

    // The hot keys (also the menu commands' way in).
    void OnChar(QChar character, bool ctrl, bool shift);
    void RotateLeft() { controls_.RotateLeft(Keys()); Redraw(); }
    void RotateRight() { controls_.RotateRight(Keys()); Redraw(); }

    // --- picking and measuring ---
    int DblClickMode() const { return dblClickMode_; }
    // A second-point mode before its first point falls back to the first-point mode.
    void SetDblClickMode(int mode);
    int GetEffectiveDblClickMode(int storedMode) const { return EffectiveDblClickMode(storedMode, Keys()); }
    // The running index of the point drawn under the window position, searched in rings of up
    // to 9 pixels; nothing over background.
    std::optional<uint32_t> PickAt(QPoint position);
    // The double click: pick, then do what the effective mode says.
    void DoubleClickAt(QPoint position);
    const RulerState& Ruler() const { return ruler_; }
    const RulerState& LeicaRuler() const { return leica_; }
    std::optional<Vec3d> PointInfoPoint() const { return pointInfoPoint_; }

    // Message boxes: the text, whether it has Cancel; true for OK. Tests answer for the operator.
    std::function<bool(const QString& text, bool okCancel)> messageBox;
    // Shows the point information modally (tests look at it instead).
    std::function<void(PtCloudDlg&)> showPointInfo;
    PtCloudDlg& PointInfoDialog();
    ViewControlsHelpDlg& HelpDialog();
    void ShowHelp();
    void ShowViewingControlsHelp() { ShowHelp(); }

    // --- view commands ---
    // The menu and toolbar commands that belong to the view; false for any other id.
    bool OnCommand(int commandId);
    // Save dialog (initial name: the last or an automatic one), then the picture.
    void SaveViewAsBmp();
    // The displayed frame, overlays included, into a BMP file: the given path, else an automatic
    // name in the last chosen folder (the current folder before any choice). False when nothing
    // was written.
    bool SaveViewToBmp(const QString& path = QString());
    // whole: the LAP to the middle of every shown point, from far enough to see them all;
    // otherwise the LAP to the last-loaded layer's centroid.
    void FitView(bool whole);
    // 32839 moves the scene up, anything else down; 2.3 times as far with Shift at the key press.
    void PanVertical(int commandId);
    // Flips a built layer; the new state (false for a layer not built).
    bool ToggleLayerVisibility(int layer);
    // Shows a built layer alone, or, when that turns it off, every other built layer.
    void AToggleLayerGroups(int layer);
    // The user control mode and marker styles to their defaults.
    void ResetSelectionState();
    // ctrl-r: centres, grid and double-click mode to their defaults, then the camera.
    void ResetView();
    // The frame as it is displayed, in OpenGL's read-back order: RGBA bytes, bottom row first.
    std::vector<uint8_t> GrabFramePixels(int& width, int& height);

    const QString& BmpFileName() const { return bmpFileName_; }
    const QString& BmpFolder() const { return bmpFolder_; }
    int LapMarkerStyle() const { return decorations_.lapMarkerStyle; }
    int PoiMarkerStyle() const { return decorations_.poiMarkerStyle; }

    // --- decorations and overlays ---
    ViewDecorations& Decorations() { return decorations_; }
    void ToggleGrid(int selector);
    void ToggleMarker(int selector);
    void ToggleLayersOverlay();
    void ToggleDiagnosticsOverlay();
    // The overlay texts as the last frame drew them, each with its window pixel (origin lower
    // left), for the tests.
    struct OverlayLine {
        int x;
        int y;
        std::string text;
    };
    const std::vector<OverlayLine>& LastOverlay() const { return lastOverlay_; }
    // A line or two the application wants the user to read before anything else (why the view
    // is empty, where to change that), drawn at the top of the view; empty: none.
    void SetNotice(const QString& text);
    const QString& Notice() const { return notice_; }
    // The survey-target centre the finder found last, while it is shown.
    const std::optional<Vec3d>& TargetCentreMarker() const { return targetCentre_; }
    // The save dialog: the initial path in, the chosen path out (empty for Cancel).
    std::function<QString(const QString& initialPath)> bmpSaveDialog;
    // The instant an automatic name is made from (tests fix it).
    std::function<QDateTime()> clock;

signals:
    void keyCommand(ViewKey command, int argument);

protected:
    void ResizeScene(int width, int height) override;
    void PaintScene() override;

    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool) override { return false; }  // Tab is a modifier here
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void SetupProjection();
    void OnViewKey(ViewKey command, int argument);
    QString AskBmpPath(const QString& initialPath);
    QDateTime Now() const { return clock ? clock() : QDateTime::currentDateTimeUtc(); }
    void DrawDecorations();
    void DrawGrids();
    void DrawPointMarkers();
    void DrawCameraDiagnostic();
    void DrawOverlays();
    void DrawNotice();
    void DrawAxesMarker(double x, double y, double z, bool showAxes, bool showSquare, double axisLength,
                        double letterSize, double squareHalfWidth, double r, double g, double b);
    void DrawWireCube(double x, double y, double z, double halfSize, double lineWidth, double r, double g, double b);
    void DrawWireOctahedron(double x, double y, double z, double halfSize, double lineWidth, double r, double g,
                            double b);
    // The grid of cellCount cells of spacing about (cx, cy, cz) in one plane (0 XY, 1 YZ, 2 XZ).
    void DrawGrid(int plane, double cx, double cy, double cz, double spacing, int cellCount, const Vec3d& minor,
                  const Vec3d& major);
    void MeasureFirst(RulerState& ruler, const Vec3d& point, int nextMode);
    void MeasureSecond(RulerState& ruler, const Vec3d& point, int firstMode, const char* missingText);
    bool Ask(const QString& text, bool okCancel);

    ViewCamera camera_;
    ViewControls controls_{camera_};
    bool spaceHeld_ = false;
    bool tabHeld_ = false;
    std::optional<ModifierKeys> heldOverride_;
    QPoint lastMouse_;
    int dblClickMode_ = kSetPoi;
    RulerState ruler_;
    RulerState leica_;
    std::optional<Vec3d> pointInfoPoint_;
    std::optional<Vec3d> targetCentre_;
    int targetCentreLayer_ = -1;  // the layer the centre was found on: the marker goes with it
    std::unique_ptr<PtCloudDlg> pointInfo_;
    std::unique_ptr<ViewControlsHelpDlg> help_;

    // The modifiers as they were at the last key press.
    ModifierKeys pressedKeys_;
    QString bmpFileName_;
    QString bmpFolder_;
    ViewDecorations decorations_;
    std::array<LayerInfo, 5> legend_{};
    std::vector<OverlayLine> lastOverlay_;
    QString notice_;

    LayerDrawing* renderer_ = nullptr;
    bool layerDrawing_ = false;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    double aspect_ = 1.0;
};

}  // namespace pollenar
