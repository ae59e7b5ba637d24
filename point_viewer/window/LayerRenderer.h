#pragma once
// Turns the enabled layers into pictures: colours every point by its layer's mode, copies each
// layer's drawn points into one vertex buffer (filled again only when the layer is dirty), draws
// the buffers, or draws the points in identification colours for picking, and answers which
// point the k-th displayed one is. GUI thread only; each layer's array is read and recoloured
// under its own lock, so a processing thread refilling it is never seen half way, and a frame
// draws from the buffers alone.
#include <GL/gl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "point_viewer/layers/LayerStore.h"
#include "point_viewer/view/ColorRamp.h"
#include "point_viewer/window/LayerDrawing.h"
#include "point_viewer/window/LayerInfo.h"

namespace pollenar {

class LayerRenderer : public LayerDrawing {
public:
    // A point coloured exactly this is a marker: drawn at 8 pixels.
    static constexpr uint8_t kMarker[3] = {255, 0, 1};

    // The vertex buffers live as long as the view's context; the renderer leaves them to it.
    explicit LayerRenderer(LayerStore& store);

    // A negative layer marks all five.
    void MarkDirty(int layer);
    bool IsBuilt(int layer) const override;
    // Marked since its buffer was last filled: the next frame fills it again.
    bool IsDirty(int layer) const { return InRange(layer) && dirty_[layer]; }
    bool IsEnabled(int layer) const override;
    void SetEnabled(int layer, bool enabled) override;
    // After a failed load the layer's buffer no longer shows what it holds: the next render
    // pass (the first moment the context is current) releases it.
    void ClearBuilt(int layer);
    // Every point (shown or not) of the layers that are enabled and built.
    uint32_t GetTotalPointCount() const;
    uint32_t GetLayerPointCount(int layer) const;

    // Colour tables from the layer's colours, then the points coloured by its mode.
    void BuildColorTables(int layer);
    // The layer's valid points coloured by height (y) through the ramp.
    void ColorWithRamp(int layer, const ColorRamp& ramp);
    void UpdateLayerVisibility(int layer);
    void UpdatePointVisibility(int layer, ProcessedPoint& point) const;

    // Fills the vertex buffer of every enabled layer that is dirty or not built yet, and
    // releases the buffers of layers dropped since. Needs the view's context current.
    void BuildDisplayLists();
    void Draw(GLenum renderMode) override;
    // The layer's vertex buffer name; 0 when it has none.
    GLuint LayerBuffer(int layer) const { return InRange(layer) ? buffers_[layer] : 0; }

    // The k-th valid point of the enabled, built layers in drawing order (the picking index).
    ProcessedPoint* FindDisplayedPoint(uint32_t k) override;
    void BuildDisplayedPointTable();
    std::span<ProcessedPoint* const> LayerTableOf(uint32_t k, uint32_t& kInLayer) override;
    int LayerOfIndex(uint32_t k) override;
    void MarkAllDirty() override { MarkDirty(-1); }
    ProcessedPoint* GetPointByIndex(uint32_t k) const;

    bool GetExtents(float& xmin, float& xmax, float& ymin, float& ymax, float& zmin, float& zmax, double& imin,
                    double& imax, uint32_t& count) override;
    void GetLayerInfo(std::array<LayerInfo, kLayerCount>& out) const override;
    // -1 outside 0..4; 0 for a layer not enabled or not built; else the points of its buffer.
    int32_t GetDisplayedCount(int layer) const override;

    // The tables BuildColorTables made last (red, green, blue).
    const std::array<uint8_t, 256>& Table(int channel) const { return tables_[channel]; }

private:
    static bool InRange(int layer) { return layer >= 0 && layer < kLayerCount; }
    bool Shown(int layer) const { return IsEnabled(layer) && built_[layer]; }
    // A valid point is drawn and picked unless it is saturated and its layer hides saturated
    // points (the layer dialog's "Saturated" box).
    static bool Drawn(const ProcessedPoint& point, bool showSaturated)
    {
        return point.valid && (showSaturated || !point.saturated);
    }
    bool ShowsSaturated(int layer) const;
    void ColourEqualised(PtArray& points, bool bySnr);
    void ColourByRange(PtArray& points, const ::LayerSettings& stored);
    void Paint(ProcessedPoint& point, int entry) const;

    LayerStore& store_;
    std::array<std::array<uint8_t, 256>, 3> tables_{};
    // A value to sort, as a key whose unsigned order is the value's order, and the place among
    // the sorted points of the point it belongs to.
    struct SortPair {
        uint32_t key;
        uint32_t index;
    };
    // Room for a full layer each, like the staging below: only what a sort writes is read, so
    // their pages are first touched by the first sort, not when the window opens.
    uint32_t sortRoom_;
    std::unique_ptr<SortPair[]> sortBuffer_;
    // The other half of the radix sort, and the table entry each sorted point ends up with.
    std::unique_ptr<SortPair[]> sortScratch_;
    std::unique_ptr<uint8_t[]> entryOf_;
    // One drawn point as the buffer holds it: position, then colour with an opaque alpha.
    struct Vertex {
        float x, y, z;
        uint8_t rgba[4];
    };
    static_assert(sizeof(Vertex) == 16);
    // Consecutive drawn points of one size: marker points at 8 pixels, the others at the
    // layer's point size.
    struct Run {
        uint32_t first;
        uint32_t count;
        bool marker;
    };
    void BuildLayerBuffer(int layer);
    void DrawLayerBuffer(int layer);

    std::array<GLuint, kLayerCount> buffers_{};
    std::array<std::vector<Run>, kLayerCount> runs_;
    // The point size the buffer was filled with, and the colour of its last point: a frame
    // leaves both as the current size and colour, as drawing the points one by one would.
    std::array<float, kLayerCount> builtSize_{};
    std::array<Color, kLayerCount> lastColour_{};
    // A layer's drawn points on their way to its buffer, room for a full layer; its pages are
    // first touched by the first rebuild.
    uint32_t stagingRoom_;
    std::unique_ptr<Vertex[]> staging_;
    std::array<bool, kLayerCount> dirty_{};
    std::array<bool, kLayerCount> built_{};
    std::array<uint32_t, kLayerCount> displayed_{};
    // Room for every layer full; entries past the count are never read.
    std::size_t displayedTableRoom_;
    std::unique_ptr<ProcessedPoint*[]> displayedTable_;
    uint32_t displayedTableCount_ = 0;
    // Where each layer's points begin in the table (the last entry is the table's end).
    std::array<uint32_t, kLayerCount + 1> tableLayerStart_{};
};

}  // namespace pollenar
