/*
 * Colours layer points, uploads the drawn ones into one vertex buffer per layer, and draws either
 * those buffers or a pass of picking colours. Visibility sets a point's valid flag, colouring
 * reads the flag and writes the colour, and BuildDisplayLists copies the result into the buffers
 * of enabled layers that are dirty or not built. Neither visibility nor colouring marks a layer
 * dirty, so MarkDirty must be called before a filled buffer shows their result. The picking pass,
 * FindDisplayedPoint and the displayed-point table walk layers in the same order with the same
 * Drawn test, so an index means the same point in all three.
 */
#include "point_viewer/window/LayerRenderer.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace pollenar {

namespace {

// Channel 0 is the lowest byte: 0x00804020 gives red 0x20, green 0x40 and blue 0x80.
uint8_t Channel(uint32_t colour, int channel) { return static_cast<uint8_t>(colour >> (8 * channel)); }

// The unsigned order of the keys is the order of the values: negative values have their bits
// turned over, the others their sign bit set. The two zeros are one value; NaN sorts past the
// ends instead of breaking the order.
uint32_t SortKey(float value)
{
    // Minus zero compares equal to zero and is replaced by plus zero here; otherwise the two would
    // get different keys and sort apart.
    if (value == 0.0f)
        value = 0.0f;
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // 1.0f (0x3F800000) becomes 0xBF800000 and -1.0f (0xBF800000) becomes 0x407FFFFF, so the
    // negative value has the smaller key.
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

bool IsMarker(const Color& c)
{
    return c.Red() == LayerRenderer::kMarker[0] && c.Green() == LayerRenderer::kMarker[1] &&
           c.Blue() == LayerRenderer::kMarker[2];
}

// The buffer-object calls of the current context; null when none is current.
QOpenGLFunctions* CurrentGl()
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? context->functions() : nullptr;
}

}  // namespace

// Members are initialised in the order the header declares them, so each room count must stay
// declared ahead of the arrays sized from it. The arrays start with unset contents and must be
// written before they are read.
LayerRenderer::LayerRenderer(LayerStore& store)
    : store_(store),
      sortRoom_(store.Capacity()),
      sortBuffer_(std::make_unique_for_overwrite<SortPair[]>(sortRoom_)),
      sortScratch_(std::make_unique_for_overwrite<SortPair[]>(sortRoom_)),
      entryOf_(std::make_unique_for_overwrite<uint8_t[]>(sortRoom_)),
      stagingRoom_(store.Capacity()),
      staging_(std::make_unique_for_overwrite<Vertex[]>(stagingRoom_)),
      displayedTableRoom_(static_cast<std::size_t>(store.Capacity()) * kLayerCount),
      displayedTable_(std::make_unique_for_overwrite<ProcessedPoint*[]>(displayedTableRoom_))
{
    dirty_.fill(true);
}

void LayerRenderer::MarkDirty(int layer)
{
    // A layer past the last one is ignored; only negative numbers mean all layers.
    if (layer < 0)
        dirty_.fill(true);
    else if (InRange(layer))
        dirty_[layer] = true;
}

bool LayerRenderer::IsBuilt(int layer) const { return InRange(layer) && built_[layer]; }

bool LayerRenderer::IsEnabled(int layer) const
{
    const LayerSettings* s = store_.GetLayer(layer);
    return s && s->stored.Enabled != 0;
}

void LayerRenderer::SetEnabled(int layer, bool enabled)
{
    // Only the stored flag changes. The buffer and its marks stay, so a layer switched off and on
    // again is drawn without a refill unless it was marked dirty meanwhile.
    if (LayerSettings* s = store_.GetLayer(layer))
        s->stored.Enabled = enabled ? 1 : 0;
}

void LayerRenderer::ClearBuilt(int layer)
{
    // Shown turns false at once, so counts, picking and extents leave the layer out before its
    // buffer is released. If the layer is still enabled and has an array, the next render pass
    // releases the buffer and fills a new one straight away.
    if (InRange(layer))
        built_[layer] = false;
}

int32_t LayerRenderer::GetDisplayedCount(int layer) const
{
    if (!InRange(layer))
        return -1;
    // The count dates from the last fill, so later visibility changes show in it only after a
    // rebuild.
    return Shown(layer) ? static_cast<int32_t>(displayed_[layer]) : 0;
}

uint32_t LayerRenderer::GetTotalPointCount() const
{
    uint32_t total = 0;
    for (int layer = 0; layer < kLayerCount; ++layer)
        if (Shown(layer))
            total += store_.GetPointCount(layer);
    return total;
}

uint32_t LayerRenderer::GetLayerPointCount(int layer) const { return store_.GetPointCount(layer); }

// ---- colouring --------------------------------------------------------------------------------

void LayerRenderer::Paint(ProcessedPoint& point, int entry) const
{
    point.colour.Set(tables_[0][entry], tables_[1][entry], tables_[2][entry]);
}

// The tables are shared by all layers and hold the ramp of the latest call, so tables and points
// are done together here. A layer without settings or array leaves the earlier tables in place.
void LayerRenderer::BuildColorTables(int layer)
{
    LayerSettings* settings = store_.GetLayer(layer);
    PtArray* points = store_.Points(layer);
    if (!settings || !points)
        return;
    const ::LayerSettings stored = settings->stored;
    for (int channel = 0; channel < 3; ++channel) {
        const float start = Channel(stored.StartColour, channel);
        const float end = Channel(stored.EndColour, channel);
        const float step = (end - start) / 255.0f;
        // Entry i is one step further than i - 1, starting one step past the start colour, so
        // entry 254 is the end colour.
        float v = start;
        for (int i = 0; i < 256; ++i) {
            // The loop takes 256 steps of a 255th each, so it ends one step past the end colour.
            // From 0 to 255, entry 0 is 1, entry 254 is 255, and entry 255 would be 256 without
            // the clamp, which does not fit a byte.
            v = std::clamp(v + step, 0.0f, 255.0f);
            tables_[channel][i] = static_cast<uint8_t>(v);
        }
    }
    // Held until the colouring is done; ColourEqualised and ColourByRange take no lock themselves
    // and rely on this one.
    std::lock_guard lock(points->Mutex());
    if (stored.ColourMode == 2 || stored.ColourMode == 3)
        ColourEqualised(*points, stored.ColourMode == 2);
    else
        ColourByRange(*points, stored);
}

// Ranks the valid, unsaturated points by value with a radix sort and colours them by rank, so each
// table entry serves about the same number of points however unevenly the values are spread.
void LayerRenderer::ColourEqualised(PtArray& points, bool bySnr)
{
    // Three digits of 11, 11 and 10 bits; the counts of all three come from the walk that
    // gathers the values, so the sort itself is three plain scatters.
    constexpr int kDigitBits[3] = {0, 11, 22};
    constexpr uint32_t kBuckets = 2048;
    std::array<std::array<uint32_t, kBuckets>, 3> counts{};

    std::span<ProcessedPoint> records = points.Points();
    const std::size_t room = sortRoom_;
    uint32_t n = 0;
    for (ProcessedPoint& p : records) {
        // Saturated points are red whether valid or not and take no part in the ranking. This red
        // differs from kMarker in its blue byte, so they are not drawn as markers.
        if (p.saturated) {
            p.colour.Set(255, 0, 0);
            continue;
        }
        // Points beyond the room of the sort arrays keep the colour they had.
        if (!p.valid || n >= room)
            continue;
        const uint32_t key = SortKey(bySnr ? p.snr : p.amplitude);
        // The index is the place among the gathered points, not in the array; the last loop counts
        // the same way to find its way back.
        sortBuffer_[n] = {key, n};
        ++counts[0][key & 0x7FF];
        ++counts[1][(key >> 11) & 0x7FF];
        ++counts[2][key >> 22];
        ++n;
    }
    // Least significant digit first, each scatter keeping the order of equal digits: equal
    // values end in the order they were gathered, which is array order.
    SortPair* from = sortBuffer_.get();
    SortPair* to = sortScratch_.get();
    for (int digit = 0; digit < 3; ++digit) {
        std::array<uint32_t, kBuckets>& count = counts[digit];
        // A digit every value shares moves nothing.
        if (std::find(count.begin(), count.end(), n) != count.end())
            continue;
        uint32_t at = 0;
        // Turns counts into start positions: 3, 0, 2 becomes 0, 3, 3. Each start then moves up by
        // one as the scatter places a pair.
        for (uint32_t& c : count)
            at += std::exchange(c, at);
        const int shift = kDigitBits[digit];
        for (uint32_t j = 0; j < n; ++j) {
            const SortPair pair = from[j];
            to[count[(pair.key >> shift) & 0x7FF]++] = pair;
        }
        // From holds the newest order after each pass. As passes can be skipped, the result may
        // end in either array and must be read through from.
        std::swap(from, to);
    }
    // Runs of equal length share a table entry: the scale is equalised over the points.
    const auto run = static_cast<uint32_t>(static_cast<float>(std::floor(static_cast<double>(n) / 256.0 + 0.5) + 1.0));
    for (uint32_t j = 0; j < n; ++j)
        entryOf_[from[j].index] = static_cast<uint8_t>(std::min<uint32_t>(j / run, 255));
    // The same walk as the gathering, so the k-th gathered point takes the k-th entry.
    uint32_t k = 0;
    for (ProcessedPoint& p : records) {
        // Stops before valid points that found no room in the sort, for which entryOf_ holds
        // nothing.
        if (k == n)
            break;
        if (!p.saturated && p.valid)
            Paint(p, entryOf_[k++]);
    }
}

void LayerRenderer::ColourByRange(PtArray& points, const ::LayerSettings& stored)
{
    const float low = stored.RangeMin;
    const float span = stored.RangeMax - low;
    for (ProcessedPoint& p : points.Points()) {
        if (p.saturated) {
            p.colour.Set(255, 0, 0);
            continue;
        }
        if (!p.valid)
            continue;
        // With a window from 10 to 20, a range of 15 scales to 127.5 and takes entry 127. A point
        // at 25 gives 382, whose low eight bits are 126.
        const double scaled = static_cast<double>(p.range - low) / static_cast<double>(span) * 255.0;
        // Valid points lie inside the window; anything else keeps the low eight bits of its
        // entry, and a window of no width gives entry 0.
        const int64_t entry = std::isfinite(scaled) && std::fabs(scaled) < 1e15 ? static_cast<int64_t>(scaled) : 0;
        Paint(p, static_cast<int>(entry & 0xFF));
    }
}

// Saturated points get no red here: a valid one takes its ramp colour like the others.
void LayerRenderer::ColorWithRamp(int layer, const ColorRamp& ramp)
{
    PtArray* points = store_.Points(layer);
    if (!points)
        return;
    std::lock_guard lock(points->Mutex());
    // The scale always reaches 0: the maximum starts there.
    float low = 9'000'000'000.0f, high = 0.0f;
    for (const ProcessedPoint& p : points->Points())
        if (p.valid) {
            low = std::min(low, p.y);
            high = std::max(high, p.y);
        }
    // Heights from 2 to 10 give a span of 8, so y = 6 lands on entry 127. Heights from -10 to -2
    // are scaled up to 0, so the highest reaches only entry 204.
    const float span = high - low;
    for (ProcessedPoint& p : points->Points()) {
        if (!p.valid)
            continue;
        const double scaled = static_cast<double>(p.y - low) / span * 255.0;
        // When all heights are 0 the span is 0 and the division gives NaN, which must not reach
        // the integer cast; such points take entry 0.
        int k = std::isfinite(scaled) ? static_cast<int>(std::clamp(scaled, 0.0, 256.0)) : 0;
        if (k >= 256)
            k = 255;
        p.colour.Set(ramp.GetRed(k), ramp.GetGreen(k), ramp.GetBlue(k));
    }
}

// ---- visibility -------------------------------------------------------------------------------

void LayerRenderer::UpdatePointVisibility(int layer, ProcessedPoint& point) const
{
    const LayerSettings* s = store_.GetLayer(layer);
    // Hidden is the default, so each early way out leaves the point hidden. No lock is taken here;
    // UpdateLayerVisibility holds the array's lock around its calls.
    point.valid = 0;
    if (!s || (point.saturated && !s->stored.ShowSaturated))
        return;
    const ::LayerSettings stored = s->stored;
    // Inclusive bounds; NaN fails every comparison and stays hidden.
    if (point.range >= stored.RangeMin && point.range <= stored.RangeMax && point.snr >= stored.SnrLimit)
        point.valid = 1;
}

void LayerRenderer::UpdateLayerVisibility(int layer)
{
    // A layer not built yet is left alone, so its valid flags are not refreshed by this call.
    if (!Shown(layer))
        return;
    PtArray* points = store_.Points(layer);
    std::lock_guard lock(points->Mutex());
    for (ProcessedPoint& p : points->Points())
        UpdatePointVisibility(layer, p);
}

// Reads the settings without a null test, so ask only for a layer that IsEnabled or Shown has
// accepted.
bool LayerRenderer::ShowsSaturated(int layer) const { return store_.GetLayer(layer)->stored.ShowSaturated != 0; }

// ---- drawing ----------------------------------------------------------------------------------

// A layer's drawn points, in array order, go into its vertex buffer once per change instead of
// into a display list: Mesa's list compiler spends a hash lookup and an allocation on every
// vertex, which made a full layer's rebuild some sixty times dearer than the upload.
void LayerRenderer::BuildDisplayLists()
{
    // Without a current context the marks stay as they are, and the next pass does the work.
    QOpenGLFunctions* gl = CurrentGl();
    if (!gl)
        return;
    for (int layer = 0; layer < kLayerCount; ++layer) {
        // The release comes before the refill test, so a layer that was cleared and is still
        // enabled gets a fresh buffer in the same pass.
        if (!built_[layer] && buffers_[layer] != 0) {
            gl->glDeleteBuffers(1, &buffers_[layer]);
            buffers_[layer] = 0;
            runs_[layer].clear();
        }
        // A disabled layer keeps its dirty mark, which puts its refill off until it is enabled
        // again.
        if (!IsEnabled(layer) || !store_.Points(layer) || (built_[layer] && !dirty_[layer]))
            continue;
        BuildLayerBuffer(layer);
    }
}

void LayerRenderer::BuildLayerBuffer(int layer)
{
    QOpenGLFunctions& gl = *CurrentGl();
    PtArray& points = *store_.Points(layer);
    const bool showSaturated = ShowsSaturated(layer);
    std::vector<Run>& runs = runs_[layer];
    runs.clear();
    if (buffers_[layer] == 0)
        gl.glGenBuffers(1, &buffers_[layer]);
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffers_[layer]);
    uint32_t count = 0;
    {
        // The lock covers only the copy into staging_, so a thread refilling the array does not
        // wait for the upload. The upload copies staging_ in turn, which lets the next layer reuse
        // it.
        std::lock_guard lock(points.Mutex());
        for (const ProcessedPoint& p : points.Points()) {
            if (!Drawn(p, showSaturated) || count >= stagingRoom_)
                continue;
            const bool marker = IsMarker(p.colour);
            // Two plain points, a marker and a plain point give three runs, starting at 0, 2 and 3
            // with counts 2, 1 and 1. Array order is kept, at the price of one draw call per run.
            if (runs.empty() || runs.back().marker != marker)
                runs.push_back({count, 0, marker});
            ++runs.back().count;
            staging_[count++] = {p.x, p.y, p.z, {p.colour.Red(), p.colour.Green(), p.colour.Blue(), 255}};
            lastColour_[layer] = p.colour;
        }
    }
    // The old contents go at once, so the driver never waits for a frame still drawing them.
    gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(Vertex)), staging_.get(), GL_STATIC_DRAW);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    // A new point size reaches the normal drawing only through a refill, while the picking pass
    // reads the setting directly.
    builtSize_[layer] = store_.GetLayer(layer)->stored.PointSize;
    dirty_[layer] = false;
    built_[layer] = true;
    displayed_[layer] = count;
}

void LayerRenderer::DrawLayerBuffer(int layer)
{
    QOpenGLFunctions& gl = *CurrentGl();
    const float size = builtSize_[layer];
    if (!runs_[layer].empty()) {
        gl.glBindBuffer(GL_ARRAY_BUFFER, buffers_[layer]);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_COLOR_ARRAY);
        // While a buffer is bound, the pointer arguments are byte offsets into it, so the bind
        // must come before these two calls.
        glVertexPointer(3, GL_FLOAT, sizeof(Vertex), reinterpret_cast<const void*>(offsetof(Vertex, x)));
        glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(Vertex), reinterpret_cast<const void*>(offsetof(Vertex, rgba)));
        for (const Run& run : runs_[layer]) {
            glPointSize(run.marker ? 8.0f : size);
            glDrawArrays(GL_POINTS, static_cast<GLint>(run.first), static_cast<GLsizei>(run.count));
        }
        glDisableClientState(GL_COLOR_ARRAY);
        glDisableClientState(GL_VERTEX_ARRAY);
        gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
        // What follows sees the colour of the layer's last point, as after sending it alone.
        const Color& last = lastColour_[layer];
        glColor3ub(last.Red(), last.Green(), last.Blue());
    }
    glPointSize(size);
}

void LayerRenderer::Draw(GLenum renderMode)
{
    if (renderMode == GL_RENDER) {
        // Must run before the drawing loop, as it sets the built marks and buffer names the loop
        // tests.
        BuildDisplayLists();
        for (int layer = 0; layer < kLayerCount; ++layer)
            if (Shown(layer) && buffers_[layer] != 0)
                DrawLayerBuffer(layer);
    } else if (renderMode == GL_SELECT) {
        // Every valid point in the colour of its running index plus 1: black is no point.
        uint32_t k = 0;
        // Reads the arrays as they are now, not the buffers. The index runs on across layers and
        // is not reset for each one.
        for (int layer = 0; layer < kLayerCount; ++layer) {
            if (!Shown(layer))
                continue;
            PtArray* points = store_.Points(layer);
            glPointSize(store_.GetLayer(layer)->stored.PointSize);
            glBegin(GL_POINTS);
            const bool showSaturated = ShowsSaturated(layer);
            std::lock_guard lock(points->Mutex());
            for (const ProcessedPoint& p : points->Points()) {
                if (!Drawn(p, showSaturated))
                    continue;
                const uint32_t id = k + 1;
                // The first point has id 1 and colour (0, 0, 1); id 65536 gives (1, 0, 0). Three
                // bytes hold ids up to 16777215.
                glColor3ub(static_cast<GLubyte>(id >> 16), static_cast<GLubyte>(id >> 8), static_cast<GLubyte>(id));
                glVertex3f(p.x, p.y, p.z);
                ++k;
            }
            glEnd();
        }
    }
}

// ---- lookups ----------------------------------------------------------------------------------

ProcessedPoint* LayerRenderer::FindDisplayedPoint(uint32_t k)
{
    // The k wanted here is the picking id less 1. The counter moves only for drawn points, because
    // the test before it cuts the expression short for others.
    uint32_t seen = 0;
    for (int layer = 0; layer < kLayerCount; ++layer) {
        if (!Shown(layer))
            continue;
        PtArray* points = store_.Points(layer);
        const bool showSaturated = ShowsSaturated(layer);
        std::lock_guard lock(points->Mutex());
        for (ProcessedPoint& p : points->Points())
            if (Drawn(p, showSaturated) && seen++ == k)
                return &p;
    }
    return nullptr;
}

void LayerRenderer::BuildDisplayedPointTable()
{
    displayedTableCount_ = 0;
    for (int layer = 0; layer < kLayerCount; ++layer) {
        // Set before the skip, so a layer not shown gets an empty stretch. Layers showing 3, none,
        // 2, none and none points start at 0, 3, 3, 5 and 5, with the end at 5.
        tableLayerStart_[layer] = displayedTableCount_;
        if (!Shown(layer))
            continue;
        PtArray* points = store_.Points(layer);
        const bool showSaturated = ShowsSaturated(layer);
        std::lock_guard lock(points->Mutex());
        for (ProcessedPoint& p : points->Points())
            if (Drawn(p, showSaturated) && displayedTableCount_ < displayedTableRoom_)
                displayedTable_[displayedTableCount_++] = &p;
    }
    tableLayerStart_[kLayerCount] = displayedTableCount_;
}

std::span<ProcessedPoint* const> LayerRenderer::LayerTableOf(uint32_t k, uint32_t& kInLayer)
{
    BuildDisplayedPointTable();
    kInLayer = 0;
    if (k >= displayedTableCount_)
        return {};
    int layer = kLayerCount - 1;
    // Walking down stops at the last layer starting at or before k, which passes over empty ones.
    // With starts 0, 3, 3, 5, 5, index 3 gives layer 2, place 0, and a span of two points.
    while (layer > 0 && tableLayerStart_[layer] > k)
        --layer;
    kInLayer = k - tableLayerStart_[layer];
    return {displayedTable_.get() + tableLayerStart_[layer], tableLayerStart_[layer + 1] - tableLayerStart_[layer]};
}

int LayerRenderer::LayerOfIndex(uint32_t k)
{
    BuildDisplayedPointTable();
    if (k >= displayedTableCount_)
        return -1;
    int layer = kLayerCount - 1;
    while (layer > 0 && tableLayerStart_[layer] > k)
        --layer;
    return layer;
}

ProcessedPoint* LayerRenderer::GetPointByIndex(uint32_t k) const
{
    // Uses the table as last built and does not renew it; before the first build the count is 0
    // and the answer is null.
    return k < displayedTableCount_ ? displayedTable_[k] : nullptr;
}

bool LayerRenderer::GetExtents(float& xmin, float& xmax, float& ymin, float& ymax, float& zmin, float& zmax,
                               double& imin, double& imax, uint32_t& count)
{
    constexpr float kFar = 9'000'000'000'000.0f;
    xmin = ymin = zmin = kFar;
    xmax = ymax = zmax = -kFar;
    imin = 9'000'000'000'000.0;
    imax = -9'000'000'000'000.0;
    count = 0;
    for (int layer = 0; layer < kLayerCount; ++layer) {
        if (!Shown(layer))
            continue;
        PtArray* points = store_.Points(layer);
        std::lock_guard lock(points->Mutex());
        for (const ProcessedPoint& p : points->Points()) {
            // Tests valid alone, without the saturation setting that Drawn adds.
            if (!p.valid)
                continue;
            xmin = std::min(xmin, p.x);
            xmax = std::max(xmax, p.x);
            ymin = std::min(ymin, p.y);
            ymax = std::max(ymax, p.y);
            zmin = std::min(zmin, p.z);
            zmax = std::max(zmax, p.z);
            imin = std::min(imin, static_cast<double>(p.amplitude));
            imax = std::max(imax, static_cast<double>(p.amplitude));
            ++count;
        }
    }
    // With no valid point the coordinates become 0, but imin and imax keep their far starting
    // values, so check the result before using them.
    if (count == 0) {
        xmin = xmax = ymin = ymax = zmin = zmax = 0.0f;
        return false;
    }
    return true;
}

void LayerRenderer::GetLayerInfo(std::array<LayerInfo, kLayerCount>& out) const
{
    for (int layer = 0; layer < kLayerCount; ++layer) {
        LayerInfo& info = out[layer];
        const LayerSettings* s = store_.GetLayer(layer);
        info.enabled = IsEnabled(layer) ? 1 : 0;
        info.built = built_[layer] ? 1 : 0;
        // A disabled layer's row keeps the colours and name that out already held, so read enabled
        // first.
        if (!info.enabled)
            continue;
        info.startColour = s->stored.StartColour;
        info.endColour = s->stored.EndColour;
        // Names longer than 259 bytes are cut to leave room for the closing zero.
        const std::size_t n = std::min(s->fileName.size(), sizeof info.fileName - 1);
        std::memcpy(info.fileName, s->fileName.data(), n);
        info.fileName[n] = '\0';
    }
}

}  // namespace pollenar
