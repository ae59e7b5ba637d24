/*
 * Turns the store's points into OpenGL drawing calls. The colouring methods run under the store's
 * lock and only set a flag, so they need no GL context; the next normal Draw compiles the display
 * list again and then calls it. A select Draw bypasses the list and sends the points directly.
 */
#include "ruve/window/LayerRenderer.h"

#include <mutex>

#include "ruve/LayerPicking.h"

namespace ruve {

void LayerRenderer::BuildColorTables(unsigned layer)
{
    std::lock_guard hold(store_.Lock());
    colouring_.BuildColorTables(store_, layer);
    rebuild_ = true;
}

void LayerRenderer::UpdateLayerVisibility(unsigned layer)
{
    std::lock_guard hold(store_.Lock());
    colouring_.UpdateLayerVisibility(store_, layer);
    rebuild_ = true;
}

void LayerRenderer::BuildDisplayList()
{
    if (list_)
        glDeleteLists(list_, 1);
    // A result of 0 means no list was made. Draw tests list_ as well as the flag, so it tries
    // again at the next paint.
    list_ = glGenLists(1);
    if (list_) {
        glNewList(list_, GL_COMPILE);
        std::lock_guard hold(store_.Lock());
        for (unsigned layer = 0; layer < kLayerCount; ++layer) {
            const ::LayerSettings& s = store_.GetSettings(layer).stored;
            if (!s.Enabled)
                continue;
            const float size = s.PointSize;
            glPointSize(size);
            glBegin(GL_POINTS);
            for (const DisplayPoint& p : store_.Points(layer).Points()) {
                if (!p.valid)
                    continue;
                const bool marker = p.red == kMarker[0] && p.green == kMarker[1] && p.blue == kMarker[2];
                // The point size cannot change between glBegin and glEnd, so a marker closes the
                // batch, draws alone and reopens it at the layer's size.
                if (marker) {
                    glEnd();
                    glPointSize(8.0f);
                    glBegin(GL_POINTS);
                }
                glColor3ub(p.red, p.green, p.blue);
                glVertex3f(p.x, p.y, p.z);
                if (marker) {
                    glEnd();
                    glPointSize(size);
                    glBegin(GL_POINTS);
                }
            }
            glEnd();
        }
        glEndList();
    }
    rebuild_ = false;
}

void LayerRenderer::Draw(GLenum mode)
{
    if (mode == GL_SELECT) {
        std::lock_guard hold(store_.Lock());
        // The index runs on across layers and counts only valid points of enabled layers, so
        // whatever turns a colour back into a point must skip the same ones.
        uint32_t k = 0;
        for (unsigned layer = 0; layer < kLayerCount; ++layer) {
            const ::LayerSettings& s = store_.GetSettings(layer).stored;
            if (!s.Enabled)
                continue;
            glPointSize(s.PointSize);
            glBegin(GL_POINTS);
            for (const DisplayPoint& p : store_.Points(layer).Points()) {
                if (!p.valid)
                    continue;
                const auto c = PickColour(k++);
                glColor3ub(c[0], c[1], c[2]);
                glVertex3f(p.x, p.y, p.z);
            }
            glEnd();
        }
        return;
    }
    if (!list_ || rebuild_)
        BuildDisplayList();
    glCallList(list_);
    glFlush();
}

}  // namespace ruve
