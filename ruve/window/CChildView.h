#pragma once
// ruve's OpenGL view: the layers seen from the scanner at the origin towards a look-at point,
// turned, shifted and scaled by mouse drags (ViewCamera), and a double click that picks the
// point under the cursor and shows its values, measures between two points or makes it the
// centre of rotation. Window thread only.
#include "guikit/GlViewBase.h"
#include "ruve/LayerPicking.h"
#include "ruve/ViewCamera.h"

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace ruve {

class LayerRenderer;
class PtCloudDlg;

enum PickMode : int {
    kRulerFirst = 4, kRulerSecond = 5, kTargetFirst = 6, kTargetSecond = 7, kPointInfo = 8, kCentreOfRotation = 9,
};

class CChildView : public GlViewBase {
    Q_OBJECT

public:
    explicit CChildView(QWidget* parent = nullptr);
    ~CChildView() override;

    void SetRenderer(LayerRenderer* renderer)
    {
        renderer_ = renderer;
        RefreshHint();
    }
    void SetDataReady() { dataReady_ = true; }
    void ResetCamera() { camera_.Reset(); }
    void SetMotionMode(MotionMode mode) { camera_.SetMotionMode(mode); }
    void SetPickMode(int mode) { pickMode_ = mode; }
    int PickMode() const { return pickMode_; }
    void SetLookAt(float x, float y, float z) { camera_.SetLookAt(x, y, z); }
    ViewCamera& Camera() { return camera_; }
    // The builder changed the layers: the list is compiled again and the view paints.
    void OnLayersChanged();
    // The line the view writes over the picture when it would otherwise show nothing (no layer
    // loaded, or a layer's range window lets no point through); empty otherwise.
    const QString& Hint() const { return hint_; }
    // Whether the hint stands over the view: only while no enabled layer draws a point (it
    // would cover them); otherwise it is the view's tool tip.
    bool HintShown() const { return hintShown_; }
    void RefreshHint();

    // The running index of the point drawn nearest the window position (9-pixel search).
    std::optional<uint32_t> PickAt(QPoint position);
    // The double click's work: PickAt, then AnswerPick.
    void PickPoint(QPoint position);
    // What the pick mode does with the drawn point of running index n: its values, the centre
    // of rotation, or a measurement (in the target modes from the target's centre when one is
    // found, the picked point moved there).
    void AnswerPick(uint32_t n);

    // Message boxes (text, with Cancel) -> OK; tests answer for the user.
    std::function<bool(const QString& text, bool okCancel)> messageBox;
    // The point information (the four lines); tests look at them instead of a dialog. Unset:
    // the "Point Information" dialog, filled with the point, runs modally.
    std::function<void(const std::array<std::string, 4>& lines)> showPointInfo;
    PtCloudDlg& PointInfoDialog() { return *pointInfo_; }

protected:
    void InitializeScene() override;
    void ResizeScene(int width, int height) override;
    void PaintScene() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void SetupFrame();
    bool Ask(const QString& text, bool okCancel);

    ViewCamera camera_;
    LayerRenderer* renderer_ = nullptr;
    bool dataReady_ = false;
    int pickMode_ = kPointInfo;
    int width_ = 1, height_ = 1;
    double aspect_ = 1.0;
    std::optional<DisplayPoint> first_;
    QString hint_;
    bool hintShown_ = false;
    QLabel* hintLabel_ = nullptr;
    std::unique_ptr<PtCloudDlg> pointInfo_;
};

}  // namespace ruve
