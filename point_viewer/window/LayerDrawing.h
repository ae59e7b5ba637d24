#pragma once
// What the point view asks of whoever draws the layers: the layers themselves in a normal frame, the
// identification colours in a picking frame (renderMode GL_RENDER or GL_SELECT). The layer
// renderer is the real one; tests hand the view a small drawing of their own.
#include <GL/gl.h>

#include <array>
#include <cstdint>
#include <span>

namespace pollenar {

struct ProcessedPoint;
struct LayerInfo;

class LayerDrawing {
public:
    virtual ~LayerDrawing() = default;
    virtual void Draw(GLenum renderMode) = 0;

    // The point a picking frame drew in colour k + 1; null when there is none (any more).
    virtual ProcessedPoint* FindDisplayedPoint(uint32_t) { return nullptr; }
    // The displayed points (in drawing order) of the layer that holds running index k, with k's
    // place among them; empty when k names no point.
    virtual std::span<ProcessedPoint* const> LayerTableOf(uint32_t, uint32_t& kInLayer)
    {
        kInLayer = 0;
        return {};
    }
    // The layer that holds running index k; -1 when k names no point.
    virtual int LayerOfIndex(uint32_t) { return -1; }
    // Every layer's picture is made again (points were recoloured).
    virtual void MarkAllDirty() {}

    // The layer switches of the view's commands; a drawing without layers has none built.
    virtual bool IsBuilt(int) const { return false; }
    virtual bool IsEnabled(int) const { return false; }
    virtual void SetEnabled(int, bool) {}
    // The box of the shown points of the enabled, built layers; false when there is none.
    virtual bool GetExtents(float&, float&, float&, float&, float&, float&, double&, double&, uint32_t&)
    {
        return false;
    }
    // The legend rows of the layers overlay; a drawing without layers leaves them as they are.
    virtual void GetLayerInfo(std::array<LayerInfo, 5>&) const {}
    // The points a layer shows (0 when it shows none).
    virtual int32_t GetDisplayedCount(int) const { return 0; }
};

}  // namespace pollenar
