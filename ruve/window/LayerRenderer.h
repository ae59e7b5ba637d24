#pragma once
// Draws the enabled layers: one display list of the visible points in their colours (compiled
// again when marked for rebuild), or, for picking, every drawn point in the colour of its
// running index + 1. Window thread only; the store's points are read under its lock, so a
// builder filling a layer is never seen half way.
#include <GL/gl.h>

#include <array>

#include "ruve/LayerColouring.h"
#include "ruve/LayerPicking.h"
#include "ruve/LayerStore.h"

namespace ruve {

class LayerRenderer {
public:
    // A point coloured exactly this is a target centre (FindTarget): drawn 8 pixels wide.
    static constexpr std::array<uint8_t, 3> kMarker = kTargetMarker;

    explicit LayerRenderer(LayerStore& store) : store_(store) {}
    LayerStore& Store() { return store_; }

    void MarkForRebuild() { rebuild_ = true; }
    // GL_RENDER: the display list; GL_SELECT: the pick colours. Needs the view's context.
    void Draw(GLenum mode);
    // Takes the store's lock.
    void BuildColorTables(unsigned layer);
    void UpdateLayerVisibility(unsigned layer);
    LayerColouring& Colouring() { return colouring_; }

private:
    void BuildDisplayList();

    LayerStore& store_;
    LayerColouring colouring_;
    GLuint list_ = 0;
    bool rebuild_ = true;
};

}  // namespace ruve
