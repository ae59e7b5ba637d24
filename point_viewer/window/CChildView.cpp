#include "point_viewer/window/CChildView.h"

#include "point_viewer/window/PointViewDialogs.h"

#include <GL/glu.h>

namespace pollenar {

CChildView::CChildView(QWidget* parent) : GlViewBase(parent)
{
    ResetSelectionState();
    camera_.ResetCamera(false);
    // The view's own commands; the application takes the rest of the keys.
    connect(this, &CChildView::keyCommand, this, &CChildView::OnViewKey);
    setFocusPolicy(Qt::StrongFocus);  // the hot keys
}

void CChildView::SetLookAtPoint(float x, float y, float z)
{
    camera_.SetLookAtPoint(x, y, z);
    Redraw();
}

void CChildView::ResizeScene(int width, int height)
{
    clientWidth_ = width;
    clientHeight_ = height;
    // A minimised window has no height: the last aspect stays, so the camera comes back intact.
    if (height > 0)
        aspect_ = static_cast<double>(width) / height;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glViewport(0, 0, width, height);
    SetupProjection();
}

void CChildView::SetupProjection()
{
    glViewport(0, 0, clientWidth_, clientHeight_);
    gluPerspective(camera_.fieldOfView, aspect_, camera_.nearPlane, camera_.farPlane);
    camera_.UpdateEyePoint();
    const Vec3d& eye = camera_.eye;
    const Vec3d& lap = camera_.lap;
    gluLookAt(eye[0], eye[1], eye[2], lap[0], lap[1], lap[2], 0.0, 0.0, 1.0);
}

void CChildView::RenderScene(GLenum renderMode)
{
    // The overlays' painter of the last frame may have left its own state behind.
    glDepthMask(GL_TRUE);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_DEPTH_TEST);
    // The background is black. Opaque, since Qt composites the view into its window by alpha.
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_LIGHTING);
    glDisable(GL_POINT_SMOOTH);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    const double remembered = camera_.azimuth;
    for (const ViewCamera::Pass& pass : camera_.Passes(clientWidth_, aspect_)) {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glViewport(pass.viewportX, 0, pass.viewportWidth, clientHeight_);
        gluPerspective(camera_.fieldOfView, pass.aspect, camera_.nearPlane, camera_.farPlane);
        camera_.azimuth = pass.azimuth;
        camera_.UpdateEyePoint();
        const Vec3d& eye = camera_.eye;
        const Vec3d& lap = camera_.lap;
        gluLookAt(eye[0], eye[1], eye[2], lap[0], lap[1], lap[2], 0.0, 0.0, 1.0);
        if (layerDrawing_ && renderer_)
            renderer_->Draw(renderMode);
        if (renderMode == GL_RENDER) {
            DrawDecorations();
            DrawGrids();
            DrawPointMarkers();
        }
    }
    // The eye keeps the last pass's position until the next update, as it always has.
    camera_.azimuth = remembered;
}

}  // namespace pollenar
