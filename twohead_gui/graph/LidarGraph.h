#pragma once
// One head's scan-line picture: a range or intensity waterfall (a pixel row a line, the newest
// at the top) or a profile of the latest line. Lines are drawn on the thread that receives them
// (the head's data thread or the replay thread) into a 2048 x 2048 image; the window takes a
// copy of the shown part when it repaints. One lock serialises drawing with every change of
// parameters, size or surface, so a line is never drawn half with old settings.
#include "twohead_gui/GuiSettingsFile.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class ScanLineRecord;

namespace ysolde {

// A colour as the graphs draw it.
struct GraphColour {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const GraphColour&) const = default;
};

// The colour of `value` on a scale from `low` to `high`: red at or above the top; below it gray
// (f x 255 on every channel) or the colour scale blue, green, red. Values below the bottom get
// the bottom's colour.
GraphColour ScaleColour(double value, double low, double high, bool colourScale);

// A return turned into the picture's frame: Z-axis rotation B in the across/range plane, Y-axis
// rotation A, then the flip of the across axis.
struct GraphRotation {
    double cosA = 1.0, sinA = 0.0, cosB = 1.0, sinB = 0.0;
    bool flip = false;

    static GraphRotation Of(float rotationYDeg, float rotationZDeg, bool flip);
    void Apply(double x, double y, double& xOut, double& yOut) const;
};

enum class GraphType : uint8_t { Range = 0, Intensity = 1, Profile = 2, Unset = 0xFF };

// What the control panel hands each graph (its lidar's scan width and flip).
struct LidarGraphParameters {
    GraphType type = GraphType::Profile;
    uint8_t alignment = 0;
    uint8_t colourScale = 1;
    uint8_t pixelSize = 3;
    float rangeMin = 1.5f, rangeMax = 10.0f;
    uint32_t intensityMin = 0, intensityMax = kIntensityFullScale;
    float widthMin = -5.0f, widthMax = 5.0f;
    uint8_t intensityFilter = 0;
    uint16_t minIntensity = 0;
    uint8_t pointsPerLos = 1;
    uint8_t flipX = 0;
};

class LidarGraph {
public:
    static constexpr int kSurfaceSize = 2048;
    static constexpr float kEmpty = -999.0f;

    // The frame the canvas's border takes: `borderWidth` each side, twice `borderHeight` on top.
    explicit LidarGraph(int head, int borderWidth = 1, int borderHeight = 1);

    // The window's scale labels of this graph: (head, width min, width max, range min, range
    // max), the ranges -999 for the waterfalls. Called under no lock of the graph.
    using ScaleLabelsHandler = std::function<void(int head, float, float, float, float)>;
    void SetScaleLabelsHandler(ScaleLabelsHandler handler);
    // Called after every drawn line, from the drawing thread, with no lock held: the window asks
    // for a repaint there.
    void SetDrawnHandler(std::function<void()> handler);

    // Creates the drawing surface (the window's first paint); lines before it are not drawn.
    void Attach();
    void SetGraphRect(int width, int height);
    void SetGuiConfig(const GuiConfiguration& config);
    void SetParameters(const LidarGraphParameters& parameters);
    // The XY mapping puts waterfall columns by across-track position (this program's setting)
    // instead of by beam angle.
    void SetXyMapping(bool on);

    void AddScanLine(const ScanLineRecord& record);
    // Black again (the window's repaints after the first); the waterfall starts over.
    void Clear();

    // A copy of the part the canvas shows (its client width x height).
    QImage Picture() const;
    LidarGraphParameters Parameters() const;

private:
    void DrawProfile(const ScanLineRecord& record);
    void DrawWaterfall(const ScanLineRecord& record);
    void FillRowByPosition(const ScanLineRecord& record);
    void FillRowByAngle(const ScanLineRecord& record);
    bool Accepted(float range, float intensity) const;
    void SetPixel(int x, int y, GraphColour colour);
    void FillBlack();

    const int head_;
    const int frameX_;
    const int frameY_;
    const int borderHeight_;

    mutable std::mutex lock_;
    QImage surface_;
    int width_ = 0, height_ = 0;
    int drawableWidth_ = 0, drawableHeight_ = 0;
    LidarGraphParameters params_;
    bool parametersSet_ = false;
    bool xyMapping_ = true;
    GuiConfiguration gui_;
    GraphRotation rotation_;
    float angleMin_, angleMax_;
    std::vector<float> rowValues_;
    std::vector<uint16_t> rowIntensities_;
    ScaleLabelsHandler scaleLabels_;
    std::function<void()> drawn_;
};

}  // namespace ysolde
