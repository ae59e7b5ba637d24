/*
 * Turns the scan lines of one head into a picture held in memory, either a profile redrawn for
 * each line or a waterfall that scrolls down one row per line. Attach creates the surface,
 * SetGraphRect sizes it and SetParameters chooses the type and limits; until all three have
 * happened, AddScanLine drops its records. The setters, Clear, Picture and AddScanLine share the
 * surface, row buffers and settings under one lock, and the private drawing steps rely on
 * AddScanLine already holding it. Handlers are copied under the lock and called after it is
 * released, so they may call back into the graph.
 */
#include "twohead_gui/graph/LidarGraph.h"

#include "protocol/ScanLineRecord.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace ysolde {

// Values at or above the top are red in both scales, so saturation shows in the grey picture too.
// Below that the colour scale runs from blue through green to red. With limits 0 and 1000, a value
// of 250 gives f = 0.25, green 127 and blue 128. When the limits are equal or reversed, f stays 0,
// which avoids a division by zero and gives the bottom colour.
GraphColour ScaleColour(double value, double low, double high, bool colourScale)
{
    if (value >= high) return {255, 0, 0};
    // Below the bottom the channels would wrap to their low 8 bits: the bottom colour instead.
    const double f = high > low ? std::max(0.0, (value - low) / (high - low)) : 0.0;
    const auto channel = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
    if (!colourScale) {
        const uint8_t grey = channel(f * 255.0);
        return {grey, grey, grey};
    }
    if (f <= 0.5) {
        const uint8_t green = channel(2.0 * f * 255.0);
        return {0, green, static_cast<uint8_t>(255 - green)};
    }
    const uint8_t red = channel((f - 0.5) * 2.0 * 255.0);
    return {red, static_cast<uint8_t>(255 - red), 0};
}

GraphRotation GraphRotation::Of(float rotationYDeg, float rotationZDeg, bool flip)
{
    constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
    const double a = rotationYDeg * kDegToRad;
    const double b = rotationZDeg * kDegToRad;
    // Kept as float, as the graph stores them.
    return {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), static_cast<float>(std::cos(b)),
            static_cast<float>(std::sin(b)), flip};
}

// Turns the point by the Z angle, then shortens the horizontal result by the cosine of the Y
// angle; the flip mirrors only that horizontal part. With Z at 90 degrees and Y at 0, the point
// (1, 0) comes out as (0, 1).
void GraphRotation::Apply(double x, double y, double& xOut, double& yOut) const
{
    const double s = flip ? -1.0 : 1.0;
    yOut = sinB * x + cosB * y;
    xOut = s * cosA * (cosB * x - sinB * y);
}

// The angle limits start reversed, so the first accepted return sets both of them. The Unset type
// keeps AddScanLine from drawing before a real type is given.
LidarGraph::LidarGraph(int head, int borderWidth, int borderHeight)
    : head_(head), frameX_(borderWidth), frameY_(2 * borderHeight), borderHeight_(borderHeight),
      angleMin_(FLT_MAX), angleMax_(-FLT_MAX)
{
    params_.type = GraphType::Unset;
    params_.colourScale = 0xFF;
}

void LidarGraph::SetScaleLabelsHandler(ScaleLabelsHandler handler)
{
    std::lock_guard guard(lock_);
    scaleLabels_ = std::move(handler);
}

void LidarGraph::SetDrawnHandler(std::function<void()> handler)
{
    std::lock_guard guard(lock_);
    drawn_ = std::move(handler);
}

void LidarGraph::Attach()
{
    std::lock_guard guard(lock_);
    // A second call keeps the existing surface and the picture on it.
    if (!surface_.isNull()) return;
    surface_ = QImage(kSurfaceSize, kSurfaceSize, QImage::Format_RGB32);
    surface_.fill(Qt::black);
}

void LidarGraph::SetGraphRect(int width, int height)
{
    std::lock_guard guard(lock_);
    // The limits keep the row copies of the waterfall and the cut-out in Picture inside the fixed
    // surface.
    width_ = std::clamp(width, 0, kSurfaceSize);
    height_ = std::clamp(height, 0, kSurfaceSize);
    drawableWidth_ = std::max(0, width_ - 2 * frameX_);
    drawableHeight_ = std::max(0, height_ - 2 * borderHeight_);
    // One entry per drawable column: DrawWaterfall indexes these buffers by x - frameX_ up to
    // drawableWidth_, so their size must change together with it. A width of 400 with a frame of 4
    // gives 392 entries.
    rowValues_.assign(static_cast<size_t>(drawableWidth_), kEmpty);
    rowIntensities_.assign(static_cast<size_t>(drawableWidth_), 0);
}

void LidarGraph::SetGuiConfig(const GuiConfiguration& config)
{
    std::lock_guard guard(lock_);
    gui_ = config;
    // Either source can switch the mirroring on, and both together still mirror once.
    // SetParameters combines them the same way, so the order of the two calls does not matter.
    const bool guiFlip = (head_ == 1 ? config.head1Flip : config.head2Flip) != 0;
    rotation_ = GraphRotation::Of(head_ == 1 ? config.head1RotationY : config.head2RotationY,
                                  head_ == 1 ? config.head1RotationZ : config.head2RotationZ, guiFlip || params_.flipX);
}

void LidarGraph::SetParameters(const LidarGraphParameters& parameters)
{
    ScaleLabelsHandler labels;
    {
        std::lock_guard guard(lock_);
        params_ = parameters;
        parametersSet_ = true;
        const bool guiFlip = (head_ == 1 ? gui_.head1Flip : gui_.head2Flip) != 0;
        rotation_.flip = guiFlip || parameters.flipX;
        labels = scaleLabels_;
    }
    if (!labels) return;
    // A profile has a range axis to label. In the waterfalls the vertical direction is successive
    // lines, so kEmpty is passed in place of the range limits.
    if (parameters.type == GraphType::Profile)
        labels(head_, parameters.widthMin, parameters.widthMax, parameters.rangeMin, parameters.rangeMax);
    else if (parameters.type == GraphType::Range || parameters.type == GraphType::Intensity)
        labels(head_, parameters.widthMin, parameters.widthMax, kEmpty, kEmpty);
}

void LidarGraph::SetXyMapping(bool on)
{
    std::lock_guard guard(lock_);
    xyMapping_ = on;
}

LidarGraphParameters LidarGraph::Parameters() const
{
    std::lock_guard guard(lock_);
    return params_;
}

void LidarGraph::FillBlack()
{
    surface_.fill(Qt::black);
}

void LidarGraph::SetPixel(int x, int y, GraphColour colour)
{
    if (x < 0 || y < 0 || x >= kSurfaceSize || y >= kSurfaceSize) return;
    reinterpret_cast<QRgb*>(surface_.scanLine(y))[x] = qRgb(colour.r, colour.g, colour.b);
}

// Empties the picture and the row buffers; the parameters and the angle span gathered so far stay.
void LidarGraph::Clear()
{
    std::lock_guard guard(lock_);
    if (!surface_.isNull()) FillBlack();
    std::fill(rowValues_.begin(), rowValues_.end(), kEmpty);
    std::fill(rowIntensities_.begin(), rowIntensities_.end(), uint16_t{0});
}

QImage LidarGraph::Picture() const
{
    std::lock_guard guard(lock_);
    if (surface_.isNull() || width_ == 0 || height_ == 0) return {};
    // The copy is a deep one, so the caller can use it while later lines change the surface.
    return surface_.copy(0, 0, width_, height_);
}

void LidarGraph::AddScanLine(const ScanLineRecord& record)
{
    std::function<void()> drawn;
    {
        std::lock_guard guard(lock_);
        if (surface_.isNull() || !parametersSet_ || width_ == 0 || height_ == 0) return;
        switch (params_.type) {
        case GraphType::Profile: DrawProfile(record); break;
        case GraphType::Range:
        case GraphType::Intensity: DrawWaterfall(record); break;
        default: return;
        }
        drawn = drawn_;
    }
    if (drawn) drawn();
}

// Each line replaces the whole picture. All returns inside the width and range window are drawn;
// Accepted is not consulted, so the intensity filter and the points allowance have no effect here.
void LidarGraph::DrawProfile(const ScanLineRecord& record)
{
    FillBlack();
    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    const double widthSpan = double{params_.widthMax} - params_.widthMin;
    const double rangeSpan = double{params_.rangeMax} - params_.rangeMin;
    if (widthSpan <= 0.0 || rangeSpan <= 0.0) return;
    const int half = params_.pixelSize / 2;
    for (uint32_t i = 0; i < los; ++i) {
        for (uint32_t j = 0; j < points; ++j) {
            float azimuth, range, x, y;
            uint16_t intensity;
            if (!record.GetPoint(i, j, azimuth, range, intensity, x, y)) continue;
            double xr, yr;
            rotation_.Apply(x, y, xr, yr);
            if (xr < params_.widthMin || xr > params_.widthMax || yr < params_.rangeMin || yr > params_.rangeMax)
                continue;
            const int px = static_cast<int>((xr - params_.widthMin) / widthSpan * width_) + frameX_;
            // Ranges grow downwards, with rangeMin on row frameY_.
            const int py = static_cast<int>((yr - params_.rangeMin) / rangeSpan * height_) + frameY_;
            const GraphColour colour =
                ScaleColour(intensity, params_.intensityMin, params_.intensityMax, params_.colourScale != 0);
            // The block is centred on the point: size 3 covers px - 1 to px + 1, size 4 covers px
            // - 2 to px + 1. SetPixel drops what falls off the surface.
            for (int dy = 0; dy < params_.pixelSize; ++dy)
                for (int dx = 0; dx < params_.pixelSize; ++dx) SetPixel(px - half + dx, py - half + dy, colour);
        }
    }
}

bool LidarGraph::Accepted(float range, float intensity) const
{
    if (params_.intensityFilter && intensity < params_.minIntensity) return false;
    return range >= params_.rangeMin && range <= params_.rangeMax;
}

// Places returns by their rotated horizontal position, up to pointsPerLos accepted ones per line
// of sight. Where several land in one column, the last one written stays.
void LidarGraph::FillRowByPosition(const ScanLineRecord& record)
{
    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    const double span = double{params_.widthMax} - params_.widthMin;
    const int rowWidth = static_cast<int>(rowValues_.size());
    if (span <= 0.0 || rowWidth == 0) return;
    for (uint32_t i = 0; i < los; ++i) {
        int accepted = 0;
        for (uint32_t j = 0; j < ScanLineRecord::kMaxPoints; ++j) {
            float azimuth, range, x, y;
            uint16_t intensity;
            if (!record.GetPoint(i, j, azimuth, range, intensity, x, y)) break;
            if (accepted >= params_.pointsPerLos || !Accepted(range, intensity)) continue;
            ++accepted;
            double xr, yr;
            rotation_.Apply(x, y, xr, yr);
            // Accepted returns outside the width window use up the allowance all the same.
            if (xr < params_.widthMin || xr > params_.widthMax) continue;
            // The cast cuts towards zero, so both window edges stay inside the row. With 100
            // columns, the left edge gives -0.5 and column 0, the middle 49.5 and column 49, the
            // right edge 99.5 and column 99.
            const int c = static_cast<int>((xr - params_.widthMin) / span * rowWidth - 1 + 0.5);
            if (c < 0 || c >= rowWidth) continue;
            if (params_.type == GraphType::Range)
                rowValues_[static_cast<size_t>(c)] = static_cast<float>(yr);
            else
                rowIntensities_[static_cast<size_t>(c)] = intensity;
        }
    }
}

// Places one return per line of sight, the strongest, by its angle within the span. DrawWaterfall
// must have widened the span with this record first, under the same filter, or angles could fall
// outside the row.
void LidarGraph::FillRowByAngle(const ScanLineRecord& record)
{
    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    const int rowWidth = static_cast<int>(rowValues_.size());
    const uint16_t minimum = params_.intensityFilter ? params_.minIntensity : 0;
    for (uint32_t i = 0; i < los; ++i) {
        TimeTag tag;
        float azimuth, range, intensity;
        if (!record.FindStrongestReturn(i, tag, azimuth, range, intensity, minimum, params_.rangeMin, params_.rangeMax))
            continue;
        if (!Accepted(range, intensity)) continue;
        // Until the accepted angles spread, every line of sight lands in the first column.
        const double spread = double{angleMax_} - angleMin_;
        // With a span of -30 to 30 and 101 columns, angle 0 gives 30 / 60 * 100, column 50. The
        // check below also covers a row without columns.
        const int c = spread > 0.0 ? static_cast<int>((azimuth - angleMin_) / spread * (rowWidth - 1)) : 0;
        if (c < 0 || c >= rowWidth) continue;
        if (params_.type == GraphType::Range)
            rowValues_[static_cast<size_t>(c)] = range;
        else
            rowIntensities_[static_cast<size_t>(c)] = static_cast<uint16_t>(std::clamp(intensity, 0.0f, 65535.0f));
    }
}

// Widens the angle span, fills one row by the chosen mapping, scrolls the picture and draws the
// row. The span is kept up in both mappings, so it is ready when the mapping changes to angles. It
// only widens, and rows already drawn keep the columns they were given.
void LidarGraph::DrawWaterfall(const ScanLineRecord& record)
{
    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    const uint16_t minimum = params_.intensityFilter ? params_.minIntensity : 0;
    for (uint32_t i = 0; i < los; ++i) {
        TimeTag tag;
        float azimuth, range, intensity;
        if (!record.FindStrongestReturn(i, tag, azimuth, range, intensity, minimum, params_.rangeMin, params_.rangeMax))
            continue;
        if (!Accepted(range, intensity)) continue;
        angleMin_ = std::min(angleMin_, azimuth);
        angleMax_ = std::max(angleMax_, azimuth);
    }

    std::fill(rowValues_.begin(), rowValues_.end(), kEmpty);
    std::fill(rowIntensities_.begin(), rowIntensities_.end(), uint16_t{0});
    if (xyMapping_)
        FillRowByPosition(record);
    else
        FillRowByAngle(record);

    // Scroll the picture down one row, blacken the top row, draw the new row at the frame.
    const int rows = std::min(height_, kSurfaceSize) - 1;
    const size_t rowBytes = static_cast<size_t>(std::min(width_, kSurfaceSize)) * sizeof(QRgb);
    // Runs from the bottom up so each row is copied before it is overwritten; the other direction
    // would spread row 0 over the whole picture.
    for (int y = rows; y >= 1; --y) std::memcpy(surface_.scanLine(y), surface_.constScanLine(y - 1), rowBytes);
    std::memset(surface_.scanLine(0), 0, rowBytes);
    for (int x = frameX_; x < frameX_ + drawableWidth_; ++x) {
        const size_t c = static_cast<size_t>(x - frameX_);
        if (params_.type == GraphType::Range) {
            const float v = rowValues_[c];
            // The range test is needed again because FillRowByPosition accepts by measured range
            // but stores the rotated coordinate, which can lie outside the limits.
            if (v == kEmpty || v < params_.rangeMin || v > params_.rangeMax) continue;
            SetPixel(x, frameY_, ScaleColour(v, params_.rangeMin, params_.rangeMax, params_.colourScale != 0));
        } else {
            const uint16_t v = rowIntensities_[c];
            // Zero marks an empty column in the intensity row, so a return of intensity 0 stays
            // black as well.
            if (v == 0) continue;
            SetPixel(x, frameY_, ScaleColour(v, params_.intensityMin, params_.intensityMax, params_.colourScale != 0));
        }
    }
}

}  // namespace ysolde
