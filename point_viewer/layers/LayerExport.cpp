/*
 * Turns the enabled layers of a store into a LAS file, a comma-separated text file or a table of
 * averages. All three skip points whose valid flag is clear and hold a layer's mutex while walking
 * its points. The LAS export makes two passes, since the bounds must be known when the file is
 * opened and the records follow. Both file exports write under a temporary name until the closing
 * step succeeds, so their error texts are rewritten to name the file the operator chose.
 */
#include "point_viewer/layers/LayerExport.h"

#include "utils/AtomicFileWriter.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

namespace pollenar {

namespace {

// Keeps the last message of the LAS writer so the command can show why it failed.
class LastMessage final : public MessageSink {
public:
    // Each message replaces the one before, so the text is empty only if nothing was reported.
    std::string text;

protected:
    void PostText(std::string_view t) override { text.assign(t); }
    void PostTextLevel(uint8_t, std::string_view t) override { text.assign(t); }
};

// True also guarantees that store.Points(layer) is not null, which is why the loops below use the
// pointer unchecked.
bool Exported(LayerStore& store, int layer)
{
    const LayerSettings* s = store.GetLayer(layer);
    return s && s->stored.Enabled && store.Points(layer);
}

// "%.<decimals>f" into `at`, locale-free; the buffer holds any double's digits.
char* PutFixed(char* at, char* end, double value, int decimals)
{
    // to_chars writes no terminating zero; the returned pointer is where the next character goes.
    return std::to_chars(at, end, value, std::chars_format::fixed, decimals).ptr;
}

// The longest fixed text of a float with six decimals is 1 + 39 + 1 + 6 characters; four of
// them with separators stay well below this.
constexpr std::size_t kLineRoom = 256;

// The values 1.5, -2, 0.25 and 300 give "1.500000,-2.000000,0.250000,300.00" and a line feed. The
// separators are stored without a check against end, so the caller must provide the room
// beforehand.
char* PutXyzLine(char* at, char* end, double x, double y, double z, double intensity)
{
    at = PutFixed(at, end, x, 6);
    *at++ = ',';
    at = PutFixed(at, end, y, 6);
    *at++ = ',';
    at = PutFixed(at, end, z, 6);
    *at++ = ',';
    at = PutFixed(at, end, intensity, 2);
    *at++ = '\n';
    return at;
}

constexpr const char* kAveragesHeader = "LAYER    AZ [deg]     EL [deg]               Range [m]    Peak Cnt [m]";

// A writer's reason names its temporary file; the operator chose another name and is told that
// one (the temporary is gone by now).
std::string NamingTheTarget(std::string text, const std::filesystem::path& path)
{
    // Every mention of the temporary name is replaced, and the search resumes at the replacement.
    // A text that names no file gets the target in front.
    const std::string temporary = TemporaryPathOf(path).string();
    for (std::size_t at = text.find(temporary); at != std::string::npos; at = text.find(temporary, at))
        text.replace(at, temporary.size(), path.string());
    if (text.find(path.string()) == std::string::npos)
        text = path.string() + ": " + text;
    return text;
}

}  // namespace

LasExtent ComputeLayerBounds(LayerStore& store)
{
    LasExtent all;
    for (int layer = 0; layer < kLayerCount; ++layer) {
        if (!Exported(store, layer))
            continue;
        PtArray* points = store.Points(layer);
        LasExtent e;
        {
            // The lock covers only the walk over this layer's points; merging into the total works
            // on the local copy.
            std::lock_guard lock(points->Mutex());
            e = LasFile::ComputeBounds<ProcessedPoint>(points->Points());
        }
        if (e.count == 0)
            continue;
        all.minX = e.minX < all.minX ? e.minX : all.minX;
        all.maxX = e.maxX > all.maxX ? e.maxX : all.maxX;
        all.minY = e.minY < all.minY ? e.minY : all.minY;
        all.maxY = e.maxY > all.maxY ? e.maxY : all.maxY;
        all.minZ = e.minZ < all.minZ ? e.minZ : all.minZ;
        all.maxZ = e.maxZ > all.maxZ ? e.maxZ : all.maxZ;
        all.count += e.count;
    }
    // Nothing to export: the header's bounds are 0, not the search's start values.
    return all.count > 0 ? all : LasExtent{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0};
}

bool OpenWriteLayers(LasFile& file, const std::filesystem::path& path, LayerStore& store)
{
    return file.OpenWrite(path, ComputeLayerBounds(store));
}

ExportResult ExportLas(LayerStore& store, const std::filesystem::path& path)
{
    ExportResult result;
    LastMessage messages;
    LasFile file(&messages);
    if (!OpenWriteLayers(file, path, store)) {
        result.error = messages.text.empty() ? "cannot create " + path.string() : NamingTheTarget(messages.text, path);
        return result;
    }
    bool written = true;
    // The break below leaves only the inner loop, so the flag is tested here to keep later layers
    // from being tried after a failure.
    for (int layer = 0; layer < kLayerCount && written; ++layer) {
        if (!Exported(store, layer))
            continue;
        PtArray* points = store.Points(layer);
        // Held while the whole layer is written, so other users of this mutex wait for the
        // encoding and any disk writes.
        std::lock_guard lock(points->Mutex());
        for (const ProcessedPoint& p : points->Points()) {
            if (!p.valid)
                continue;
            if (!file.WritePoint(p.x, p.y, p.z, p.amplitude, false, p.scanAngle, p.lineAngle, p.saturated != 0)) {
                written = false;
                break;
            }
            ++result.points;
        }
    }
    // Close reports and removes a failed file; a failed record write fails the close too.
    result.ok = file.Close() && written;
    if (!result.ok)
        result.error = messages.text.empty() ? "cannot write " + path.string() : NamingTheTarget(messages.text, path);
    return result;
}

std::string XyzLine(double x, double y, double z, double intensity)
{
    std::array<char, kLineRoom> line;
    char* end = PutXyzLine(line.data(), line.data() + line.size(), x, y, z, intensity);
    return std::string(line.data(), end);
}

ExportResult ExportXyz(LayerStore& store, const std::filesystem::path& path)
{
    ExportResult result;
    AtomicFileWriter out;
    if (!out.Open(path)) {
        result.error = NamingTheTarget(out.Error(), path);
        return result;
    }
    constexpr std::size_t kChunk = 1 << 16;
    std::array<char, kChunk> chunk;
    char* at = chunk.data();
    char* const end = chunk.data() + chunk.size();
    for (int layer = 0; layer < kLayerCount && !out.Failed(); ++layer) {
        if (!Exported(store, layer))
            continue;
        PtArray* points = store.Points(layer);
        std::lock_guard lock(points->Mutex());
        for (const ProcessedPoint& p : points->Points()) {
            if (!p.valid)
                continue;
            // Flushes while a full line still fits. Three coordinates of at most 47 characters, an
            // intensity of at most 43 and four separators make 188, below the 256 kept free.
            if (static_cast<std::size_t>(end - at) < kLineRoom) {
                if (!out.Write(chunk.data(), static_cast<std::size_t>(at - chunk.data())))
                    break;
                at = chunk.data();
            }
            at = PutXyzLine(at, end, p.x, p.y, p.z, p.amplitude);
            ++result.points;
        }
    }
    // Writes the lines gathered since the last flush. The result is not tested here, because
    // Commit decides whether the export succeeded.
    if (!out.Failed() && at != chunk.data())
        out.Write(chunk.data(), static_cast<std::size_t>(at - chunk.data()));
    result.ok = out.Commit();
    if (!result.ok)
        result.error = out.Error().empty() ? "cannot write " + path.string() : NamingTheTarget(out.Error(), path);
    return result;
}

std::string LayerAverages(LayerStore& store)
{
    std::string text;
    for (int layer = 0; layer < kLayerCount; ++layer) {
        const LayerSettings* s = store.GetLayer(layer);
        PtArray* points = store.Points(layer);
        if (!s || !s->stored.Enabled)
            continue;
        double az = 0.0, el = 0.0, range = 0.0, peak = 0.0;
        uint32_t count = 0;
        // Unlike the exports, the table keeps a row for an enabled layer without a point array;
        // its count stays 0.
        if (points) {
            std::lock_guard lock(points->Mutex());
            // A first pass finds the spread of the peak positions, because the averaging window
            // depends on both ends.
            float low = 9.0e9f, high = -9.0e9f;
            for (const ProcessedPoint& p : points->Points()) {
                if (!p.valid)
                    continue;
                low = p.peakPosition < low ? p.peakPosition : low;
                high = p.peakPosition > high ? p.peakPosition : high;
            }
            // Cuts a tenth of the spread off each end: peaks from 10 to 20 average only those from
            // about 11 to 19. If all peaks are equal, d is 0 and every valid point counts; with
            // just two different peaks both fall outside and the count is 0.
            const double d = static_cast<double>(high - low) * static_cast<double>(0.1f);
            const double lower = low + d;
            const double upper = high - d;
            for (const ProcessedPoint& p : points->Points()) {
                if (!p.valid || !(p.peakPosition >= lower && p.peakPosition <= upper))
                    continue;
                az += p.scanAngle;
                el += p.lineAngle;
                range += p.range;
                peak += p.peakPosition;
                ++count;
            }
        }
        // The heading is added with the first enabled layer, so the result is empty when none is
        // enabled.
        if (text.empty())
            text = std::string(kAveragesHeader) + "\n";
        std::string row = "  " + std::to_string(layer + 1);
        // Also keeps the divisions below from dividing by zero.
        if (count == 0) {
            text += row + "     no points in the averaging window\n";
            continue;
        }
        // Each value ends where its heading ends, in a fixed-pitch font.
        const double n = count;
        const std::string header = kAveragesHeader;
        const double values[] = {az / n, el / n, range / n, peak / n};
        const char* const headings[] = {"AZ [deg]", "EL [deg]", "Range [m]", "Peak Cnt [m]"};
        for (int c = 0; c < 4; ++c) {
            const std::size_t end = header.find(headings[c]) + std::strlen(headings[c]);
            const std::string value = numtext::Fixed(values[c], 3);
            // The AZ heading ends at column 17, so after "  1" the value 12.345 starts at 11,
            // behind eight spaces. A value too wide for its column follows after a single space,
            // so neighbours never run together.
            const std::size_t at = end > row.size() + value.size() ? end - value.size() : row.size() + 1;
            row.append(at - row.size(), ' ');
            row += value;
        }
        text += row + "\n";
    }
    return text;
}

}  // namespace pollenar
