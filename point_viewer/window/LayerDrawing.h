#pragma once
// What the point view asks of whoever draws the layers: the display lists in a normal frame, the
// identification colours in a picking frame (renderMode GL_RENDER or GL_SELECT). The layer
// renderer is the real one; tests hand the view a small drawing of their own.
#include <GL/gl.h>

namespace pollenar {

class LayerDrawing {
public:
    virtual ~LayerDrawing() = default;
    virtual void Draw(GLenum renderMode) = 0;
};

}  // namespace pollenar
