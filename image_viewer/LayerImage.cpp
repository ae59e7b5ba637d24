#include "image_viewer/LayerImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumetta {

int ImageSizeForScreen(int screenHeight)
{
    if (screenHeight < 900)
        return 700;
    if (screenHeight < 1080)
        return 800;
    return 955;
}

LayerImage::LayerImage(int width, int height)
    : m_w(std::max(width, 1)), m_h(std::max(height, 1)), m_wd(m_w), m_hd(m_h),
      m_intensity(static_cast<std::size_t>(m_w) * m_h, kEmptyCell), m_range(m_intensity.size(), 0.0f),
      m_display(m_intensity.size(), 0), m_angles(m_intensity.size() * 2, 0.0f), m_levels(65536, 0)
{
}

void LayerImage::SetAspect(const ScannerCFG& scanner)
{
    m_scanner = scanner;
    m_wd = m_w;
    m_hd = m_h;
    m_col0 = 0;
    m_row0 = 0;
    const float azSpan = std::fabs(float{scanner.AzStart} - float{scanner.AzStop});
    const float elSpan = std::fabs(float{scanner.ElStart} - float{scanner.ElStop});
    if (scanner.ScanMode == 2 || azSpan == elSpan || elSpan == 0.0f || azSpan == 0.0f)
        return;
    const float s = azSpan / elSpan;
    const float window = static_cast<float>(m_w) / static_cast<float>(m_h);
    if (window > s) {
        m_wd = std::clamp(static_cast<int>(s * static_cast<float>(m_w) / window), 1, m_w);
        m_col0 = static_cast<int>(static_cast<float>(m_w - m_wd) * 0.5f);
    } else {
        m_hd = std::clamp(static_cast<int>(window * static_cast<float>(m_h) / s), 1, m_h);
        m_row0 = static_cast<int>(static_cast<float>(m_h - m_hd) * 0.5f);
    }
}

void LayerImage::Build(std::span<const ProcessedPoint> points)
{
    std::fill(m_intensity.begin(), m_intensity.end(), kEmptyCell);
    std::fill(m_display.begin(), m_display.end(), uint8_t{0});
    std::fill(m_range.begin(), m_range.end(), 0.0f);
    m_minRange = 50.0f;
    m_maxRange = 0.0f;
    m_maxIntensity = -32765;
    m_minIntensity = 32765;
    const float az0 = -float{m_scanner.AzStart};
    const float az1 = -float{m_scanner.AzStop};
    m_azMin = std::min(az0, az1);
    m_azMax = std::max(az0, az1);
    m_elMin = std::min(float{m_scanner.ElStart}, float{m_scanner.ElStop});
    m_elMax = std::max(float{m_scanner.ElStart}, float{m_scanner.ElStop});
    // A scan of no extent in one direction puts every point in the first column or row.
    const float azSpan = m_azMax - m_azMin != 0.0f ? m_azMax - m_azMin : 1.0f;
    const float elSpan = m_elMax - m_elMin != 0.0f ? m_elMax - m_elMin : 1.0f;
    const float wd = static_cast<float>(m_wd);
    const float hd = static_cast<float>(m_hd);
    // Locals, not members, in the loop: the grids' stores could otherwise alias them.
    const float azMin = m_azMin;
    const float elMin = m_elMin;
    const int w = m_w;
    const int h = m_h;
    const int wdCells = m_wd;
    const int row0 = m_row0;
    const int col0 = m_col0;
    int16_t* intensity = m_intensity.data();
    float* ranges = m_range.data();
    float* angles = m_angles.data();
    const float azSum = m_azMin + m_azMax;
    int16_t minI = m_minIntensity;
    int16_t maxI = m_maxIntensity;
    float minR = m_minRange;
    float maxR = m_maxRange;
    uint32_t valid = 0;
    uint32_t nonFinite = 0;
    uint32_t placed = 0;
    for (const ProcessedPoint& p : points) {
        if (!p.valid)
            continue;
        ++valid;
        // A NaN has no pixel (its conversion to a column would be undefined); an infinity
        // would only pile up on the picture's edge.
        if (!std::isfinite(p.imageAz) || !std::isfinite(p.imageEl) || !std::isfinite(p.range) ||
            !std::isfinite(p.refractedAz) || !std::isfinite(p.refractedEl)) {
            ++nonFinite;
            continue;
        }
        const float a = (-p.imageAz - azMin) / azSpan * wd;
        const float b = (p.imageEl - elMin) / elSpan * hd;
        // Far outside values saturate before the conversion instead of overflowing it.
        const int column = std::clamp(wdCells - static_cast<int>(std::clamp(a + 0.5f, -1e6f, 1e6f)) - 1, 0, w - 1);
        const int row = std::clamp(static_cast<int>(std::clamp(b - 0.5f, -1e6f, 1e6f)), 0, h - 1);
        const int r = std::min(row + row0, h - 1);
        const int c = std::min(column + col0, w - 1);
        const std::size_t cell = static_cast<std::size_t>(r) * w + c;
        if (intensity[cell] != kEmptyCell)
            continue;
        ++placed;
        if (p.intensity < kRedIntensity) {
            minI = std::min(minI, p.intensity);
            maxI = std::max(maxI, p.intensity);
        }
        minR = std::min(minR, p.range);
        maxR = std::max(maxR, p.range);
        ranges[cell] = p.range;
        intensity[cell] = p.intensity;
        angles[cell * 2] = azSum - p.refractedAz;
        angles[cell * 2 + 1] = p.refractedEl;
    }
    m_minIntensity = minI;
    m_maxIntensity = maxI;
    m_minRange = minR;
    m_maxRange = maxR;
    m_validPoints = valid;
    m_nonFinitePoints = nonFinite;
    m_placedPoints = placed;
    ComputeDisplay();
    m_ready = true;
    m_autoFillPending = true;
}

uint8_t LayerImage::Level(std::size_t cell) const
{
    const int16_t v = m_intensity[cell];
    if (v == kEmptyCell || m_range[cell] < m_minRange)
        return 0;
    return LevelOf(v);
}

uint8_t LayerImage::LevelOf(int16_t v) const
{
    if (v >= kRedIntensity)
        return kRedLevel;
    const int spread = int{m_maxIntensity} - int{m_minIntensity};
    if (spread == 0)
        return 0;
    const float level = static_cast<float>(v - m_minIntensity + 1) / static_cast<float>(spread) * m_gain;
    return static_cast<uint8_t>(std::clamp(static_cast<int>(std::clamp(level, -1.0f, 1000.0f)), 0, 254));
}

void LayerImage::ComputeDisplay()
{
    // Every cell of one intensity gets the same level: the levels of all intensities are
    // computed once, by the same arithmetic, and the cells look theirs up.
    for (int v = -32768; v <= 32767; ++v)
        m_levels[static_cast<uint16_t>(v)] = LevelOf(static_cast<int16_t>(v));
    m_levels[static_cast<uint16_t>(kEmptyCell)] = 0;
    const std::size_t n = m_display.size();
    const int16_t* intensity = m_intensity.data();
    const float* range = m_range.data();
    uint8_t* display = m_display.data();
    const float minRange = m_minRange;
    for (std::size_t cell = 0; cell < n; ++cell) {
        const uint8_t level = m_levels[static_cast<uint16_t>(intensity[cell])];
        display[cell] = range[cell] < minRange ? uint8_t{0} : level;
    }
    m_filled = false;
}

bool LayerImage::ShowsAnything() const
{
    return std::any_of(m_display.begin(), m_display.end(), [](uint8_t level) { return level != 0; });
}

int LayerImage::AutomaticFillSize() const
{
    const int points = m_scanner.PointsPerLine;
    return points > 0 && points < m_wd ? m_wd / points + 1 : 1;
}

int LayerImage::Fill()
{
    if (m_filled)
        return 0;
    int n = m_fillSize;
    if (n == -1 || m_autoFillPending) {
        n = AutomaticFillSize();
        m_autoFillPending = false;
    }
    m_filled = true;
    if (n <= 0)
        return 0;
    // The cells holding a return, summed over every rectangle from the drawn area's corner: how
    // many lie in a square around a pixel is then four look-ups. A pixel searches only the ring
    // at which its square first holds one, the ring the search below would have found it in, so
    // a sparse or empty picture costs no more than a full one (searching every ring of every
    // empty pixel of an empty picture took most of a picture's time).
    const std::size_t stride = static_cast<std::size_t>(m_wd) + 1;
    m_held.assign(stride * (static_cast<std::size_t>(m_hd) + 1), 0);
    for (int r = 0; r < m_hd; ++r) {
        uint32_t row = 0;
        for (int c = 0; c < m_wd; ++c) {
            row += m_intensity[Cell(r + m_row0, c + m_col0)] != kEmptyCell;
            m_held[(r + 1) * stride + c + 1] = m_held[r * stride + c + 1] + row;
        }
    }
    const auto heldAround = [&](int r, int c, int k) {
        const std::size_t r0 = static_cast<std::size_t>(std::max(r - k, 0));
        const std::size_t c0 = static_cast<std::size_t>(std::max(c - k, 0));
        const std::size_t r1 = static_cast<std::size_t>(std::min(r + k, m_hd - 1)) + 1;
        const std::size_t c1 = static_cast<std::size_t>(std::min(c + k, m_wd - 1)) + 1;
        return m_held[r1 * stride + c1] - m_held[r0 * stride + c1] - m_held[r1 * stride + c0] +
               m_held[r0 * stride + c0];
    };
    // Searched rows and columns are those of the drawn area, where the returns lie.
    for (int r = 0; r < m_hd; ++r) {
        for (int c = 0; c < m_wd; ++c) {
            const std::size_t target = Cell(r + m_row0, c + m_col0);
            if (m_display[target] != 0)
                continue;
            int first = 1;
            while (first <= n && heldAround(r, c, first) == 0)
                ++first;
            if (first > n)
                continue;
            // The square of each k was searched empty at k - 1 but for its ring, so the first
            // cell of the square in row order is the first of its ring in row order.
            const auto take = [&](int rr, int cc) {
                if (rr < 0 || rr >= m_hd || cc < 0 || cc >= m_wd)
                    return false;
                const std::size_t source = Cell(rr + m_row0, cc + m_col0);
                if (m_intensity[source] == kEmptyCell)
                    return false;
                m_display[target] = Level(source);
                m_angles[target * 2] = m_angles[source * 2];
                m_angles[target * 2 + 1] = m_angles[source * 2 + 1];
                m_range[target] = m_range[source];
                return true;
            };
            bool found = false;
            for (int k = first; k <= n && !found; ++k) {
                for (int cc = c - k; cc <= c + k && !found; ++cc)
                    found = take(r - k, cc);
                // The pixel itself lies between the ring's sides in the first square.
                for (int rr = r - k + 1; rr <= r + k - 1 && !found; ++rr)
                    found = take(rr, c - k) || (k == 1 && take(rr, c)) || take(rr, c + k);
                for (int cc = c - k; cc <= c + k && !found; ++cc)
                    found = take(r + k, cc);
            }
        }
    }
    return n;
}

ReadoutLines LayerImage::Show(std::size_t cell) const
{
    char az[48];
    char el[48];
    char range[48];
    const float a = m_angles[cell * 2];
    const float e = m_angles[cell * 2 + 1];
    switch (m_scanner.ScanMode) {
        case 0:
        case 3:
            std::snprintf(az, sizeof az, "Az %6.2f deg", double{a});
            std::snprintf(el, sizeof el, "El %6.2f deg", double{e});
            std::snprintf(range, sizeof range, "Range %6.2f m", double{m_range[cell]});
            break;
        case 2:
            std::snprintf(az, sizeof az, "Az %6.2f deg", double{a});
            std::snprintf(el, sizeof el, "scanline %4d", static_cast<int>(std::clamp(e, -1e6f, 1e6f)));
            std::snprintf(range, sizeof range, "Range %6.2f m", double{m_range[cell]});
            break;
        default:
            std::snprintf(az, sizeof az, "UNSUP %d", int{m_scanner.ScanMode});
            std::snprintf(el, sizeof el, "UNSUP %d", int{m_scanner.ScanMode});
            std::snprintf(range, sizeof range, "UNSUP %d", int{m_scanner.ScanMode});
            break;
    }
    return {az, el, range};
}

ReadoutLines LayerImage::Readout(int x, int y) const
{
    const ReadoutLines none{"(no data)", "(no data)", "(no data)"};
    if (!m_ready)
        return none;
    const int row = m_h - y - 1;
    const int column = m_w - x - 1;
    auto inside = [&](int r, int c) { return r >= 0 && r < m_h && c >= 0 && c < m_w; };
    if (inside(row, column) && m_display[Cell(row, column)] != 0)
        return Show(Cell(row, column));
    for (int d = 1; d <= 4; ++d) {
        const int cells[4][2] = {{column - d, row - d}, {column - d, row + d}, {column + d, row - d}, {column + d, row + d}};
        for (const auto& cr : cells) {
            if (inside(cr[1], cr[0]) && m_display[Cell(cr[1], cr[0])] != 0)
                return Show(Cell(cr[1], cr[0]));
        }
    }
    return none;
}

}  // namespace lumetta
