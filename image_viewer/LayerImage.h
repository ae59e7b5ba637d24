#pragma once
// The picture of one image window: four grids of W x H cells (intensity, range, display level,
// azimuth/elevation pair), row-major, row 0 the bottom line of the picture. Every return becomes
// one cell, placed by its azimuth (across) and elevation (up); the first return of a cell keeps
// it. Grey levels scale the intensity between the smallest and largest unsaturated intensity by
// the gain; 850 counts and more show red (level 255). Empty pixels can be filled from the
// nearest return around them, never from filled pixels. Qt-free: the window draws the display
// grid and shows the read-out's lines.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image_viewer/ImagePoint.h"
#include "processing/ConfigBlocks.h"

namespace lumetta {

inline constexpr int16_t kEmptyCell = -9999;
inline constexpr int16_t kRedIntensity = 850;
inline constexpr uint8_t kRedLevel = 255;

// Image size for a screen height: 700 below 900 pixels, 800 below 1,080, else 955.
int ImageSizeForScreen(int screenHeight);

struct ReadoutLines {
    std::string az;
    std::string el;
    std::string range;
};

class LayerImage {
public:
    LayerImage(int width, int height);

    int Width() const { return m_w; }
    int Height() const { return m_h; }

    // The drawn area for a scan: one degree the same number of pixels across and up, centred.
    void SetAspect(const ScannerCFG& scanner);
    int DrawnWidth() const { return m_wd; }
    int DrawnHeight() const { return m_hd; }
    int ColumnOffset() const { return m_col0; }
    int RowOffset() const { return m_row0; }

    // Builds the grids from the valid points (in array order, the first for a cell wins), then
    // the display; marks the image ready and the automatic fill pending. A point whose angles
    // or range are not finite numbers has no place in the picture: it is counted, not placed.
    void Build(std::span<const ProcessedPoint> points);
    // Of the last Build: the valid points given, those not finite, those that took a cell.
    uint32_t ValidPoints() const { return m_validPoints; }
    uint32_t NonFinitePoints() const { return m_nonFinitePoints; }
    uint32_t PlacedPoints() const { return m_placedPoints; }
    // Whether any pixel of the display grid is other than black.
    bool ShowsAnything() const;
    // Display levels from the intensity and range grids; clears the filled flag.
    void ComputeDisplay();
    // Fills empty pixels when not filled since the last display computation: n = the fill size,
    // or the automatic size while -1 or pending. Returns the size used.
    int Fill();

    // The read-out at client point (x, y): the cell drawn there, or the nearest diagonal cell
    // with data within four cells; "(no data)" three times when there is none.
    ReadoutLines Readout(int x, int y) const;

    void SetGain(float gain) { m_gain = gain; }
    float Gain() const { return m_gain; }
    void SetFillSize(int n) { m_fillSize = n; }
    int FillSize() const { return m_fillSize; }
    void ClearFilled() { m_filled = false; }
    bool Filled() const { return m_filled; }
    bool Ready() const { return m_ready; }
    // The automatic fill size for the scan's points per line in the drawn width.
    int AutomaticFillSize() const;

    std::span<const uint8_t> Display() const { return m_display; }
    std::span<const int16_t> Intensity() const { return m_intensity; }
    std::span<const float> Range() const { return m_range; }
    uint8_t DisplayAt(int row, int column) const { return m_display[Cell(row, column)]; }
    int16_t IntensityAt(int row, int column) const { return m_intensity[Cell(row, column)]; }
    float RangeAt(int row, int column) const { return m_range[Cell(row, column)]; }
    int16_t SmallestIntensity() const { return m_minIntensity; }
    int16_t LargestIntensity() const { return m_maxIntensity; }

private:
    std::size_t Cell(int row, int column) const { return static_cast<std::size_t>(row) * m_w + column; }
    uint8_t Level(std::size_t cell) const;
    uint8_t LevelOf(int16_t intensity) const;
    ReadoutLines Show(std::size_t cell) const;

    int m_w;
    int m_h;
    int m_wd;
    int m_hd;
    int m_col0 = 0;
    int m_row0 = 0;
    ScannerCFG m_scanner{};
    float m_azMin = 0.0f;
    float m_azMax = 0.0f;
    float m_elMin = 0.0f;
    float m_elMax = 0.0f;
    int16_t m_minIntensity = 32765;
    int16_t m_maxIntensity = -32765;
    float m_minRange = 50.0f;
    float m_maxRange = 0.0f;
    float m_gain = 255.0f;
    int m_fillSize = -1;
    bool m_ready = false;
    bool m_filled = false;
    bool m_autoFillPending = false;
    uint32_t m_validPoints = 0;
    uint32_t m_nonFinitePoints = 0;
    uint32_t m_placedPoints = 0;
    std::vector<int16_t> m_intensity;
    std::vector<float> m_range;
    std::vector<uint8_t> m_display;
    std::vector<float> m_angles;  // azimuth, elevation per cell
    std::vector<uint8_t> m_levels;  // display level by intensity (as unsigned 16 bits)
    std::vector<uint32_t> m_held;   // the fill's sums of cells holding a return
};

}  // namespace lumetta
