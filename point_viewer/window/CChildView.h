#pragma once
// The viewer's only view: the layers' points drawn with fixed-function OpenGL from an orbiting
// camera (ViewCamera), optionally as a cross-eye stereo pair. Runs on the GUI thread only; the
// renderer and the points belong to the application, the view only draws them.
#include "guikit/GlViewBase.h"
#include "point_viewer/ViewCamera.h"
#include "point_viewer/window/LayerDrawing.h"

#include <GL/gl.h>

namespace pollenar {

class CChildView : public GlViewBase {
    Q_OBJECT

public:
    explicit CChildView(QWidget* parent = nullptr);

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

protected:
    void ResizeScene(int width, int height) override;
    void PaintScene() override { RenderScene(GL_RENDER); }

private:
    void SetupProjection();

    ViewCamera camera_;
    LayerDrawing* renderer_ = nullptr;
    bool layerDrawing_ = false;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    double aspect_ = 1.0;
};

}  // namespace pollenar
