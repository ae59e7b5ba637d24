/*
 * Carries out file and reporting work on the layers: it loads files, writes the shown points to
 * LAS or XYZ, computes statistics and words the hint for a black view. An opened file is first
 * matched to a loader by its extension, then handed to the builder, and only after a successful
 * open is the store changed. Exports and the extent share one walk over the valid points of
 * enabled layers, so they agree on what is shown. That walk takes no lock of its own, while the
 * two loading functions lock the store themselves.
 */
#include "ruve/LayerCommands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "utils/AtomicFileWriter.h"
#include "processing/KlrFormat.h"
#include "utils/NumberText.h"

namespace ruve {

namespace {

// Converts only A to Z, so the result does not depend on the locale and other bytes pass through
// unchanged.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
}

// The first n bytes of the file; fewer when it is shorter or cannot be read.
std::string FirstBytes(const std::filesystem::path& path, std::size_t n)
{
    std::string bytes(n, '\0');
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    // Cutting the string to the count actually read keeps padding zeros out of the comparison, so
    // a three-byte file can never equal a four-byte signature.
    bytes.resize(std::fread(bytes.data(), 1, n, f));
    std::fclose(f);
    return bytes;
}

// Visits points in layer order and, within a layer, in stored order. The visitor cannot stop the
// walk, so callers that may fail keep a flag and skip the remaining points themselves.
template <class Visit>
void ForEachShown(const LayerStore& store, Visit visit)
{
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        for (const DisplayPoint& p : store.Points(layer).Points())
            if (p.valid)
                visit(p);
    }
}

}  // namespace

FileKind DetectFileKind(const std::filesystem::path& path, std::string* message)
{
    const std::string ext = Lower(path.extension().string());
    auto refuse = [&](std::string why) {
        if (message)
            *message = "Cannot open " + path.string() + ": " + why;
        return FileKind::Unsupported;
    };
    if (ext == ".las") {
        if (FirstBytes(path, 4) != "LASF")
            return refuse("not a LAS file (it does not begin with \"LASF\")");
        return FileKind::Las;
    }
    if (ext == ".klr") {
        const std::string head = FirstBytes(path, 4);
        uint16_t word = 0, version = 0;
        // Both words are copied in the host's byte order, and memcpy avoids any alignment demand
        // on the string's buffer. A file shorter than four bytes leaves both at 0.
        if (head.size() == 4) {
            std::memcpy(&word, head.data(), 2);
            std::memcpy(&version, head.data() + 2, 2);
        }
        if (word != kKlrFormatWord || version != kKlrFormatVersion)
            return refuse("not a KLR point file");
        return FileKind::Klr;
    }
    if (ext == ".raw")
        return FileKind::Raw;
    return refuse("unsupported file type (open a .las, .KLR or .raw file)");
}

OpenResult OpenFileIntoLayer(LayerStore& store, PointCloudBuilder& builder, unsigned layer,
                             const std::filesystem::path& path, std::string* message)
{
    const FileKind kind = DetectFileKind(path, message);
    if (kind == FileKind::Unsupported)
        return OpenResult::Unsupported;
    builder.SetFilePath(path);
    // The file is opened before the store is touched, so a failed open leaves the selected layer
    // and its file name as they were.
    const bool opened = kind == FileKind::Las   ? builder.OpenLasFile()
                        : kind == FileKind::Klr ? builder.OpenKlrFile()
                                                : builder.OpenRawFile();
    if (!opened)
        return OpenResult::OpenFailed;
    {
        // The lock covers only the selection and the file name; it is released at the end of this
        // block, before the build is started.
        std::lock_guard hold(store.Lock());
        store.SelectLayer(layer);
        // The name goes to the layer the store reports as selected, which is also the one given to
        // StartBuild, so the name and the build cannot end up on different layers.
        store.SetFileName(store.SelectedLayer(), path.string());
    }
    builder.StartBuild(store.SelectedLayer());
    return OpenResult::Started;
}

LasExtent GetExtent(const LayerStore& store)
{
    // Each bound starts from the LasExtent default and is only widened from there. With no visible
    // point the defaults come back unchanged, so callers should look at the count before using the
    // bounds.
    LasExtent e;
    ForEachShown(store, [&](const DisplayPoint& p) {
        e.minX = std::min(e.minX, p.x);
        e.maxX = std::max(e.maxX, p.x);
        e.minY = std::min(e.minY, p.y);
        e.maxY = std::max(e.maxY, p.y);
        e.minZ = std::min(e.minZ, p.z);
        e.maxZ = std::max(e.maxZ, p.z);
        e.minIntensity = std::min(e.minIntensity, static_cast<double>(p.amplitude));
        e.maxIntensity = std::max(e.maxIntensity, static_cast<double>(p.amplitude));
        ++e.count;
    });
    return e;
}

// Walks the points twice: GetExtent runs first because OpenWrite takes the extent, then the second
// walk writes the points. The layers must not change in between, or the extent and count passed at
// the start would no longer describe the points written.
bool ExportLas(const LayerStore& store, const std::filesystem::path& path, std::string* error)
{
    LasFile las;
    bool ok = las.OpenWrite(path, GetExtent(store));
    if (ok)
        ForEachShown(store, [&](const DisplayPoint& p) {
            // After the first failed write the short circuit skips the file for all the points
            // that follow.
            ok = ok && las.WritePoint(p.x, p.y, p.z, p.amplitude, false, 1.0, 1.0);
        });
    // Close stands on the left so that it runs even when an earlier step failed, and its own
    // failure still turns the result false.
    ok = las.Close() && ok;
    if (!ok && error)
        *error = "ERROR: Writing LAS file " + path.string() + ": " + las.Error();
    return ok;
}

// Collects the lines in memory and writes them in large pieces. The file is committed only when
// the open and every write succeeded; otherwise it is abandoned.
bool ExportXyz(const LayerStore& store, const std::filesystem::path& path, std::string* error)
{
    AtomicFileWriter file;
    bool ok = file.Open(path);
    std::string text;
    auto flush = [&] {
        ok = ok && file.Write(text.data(), text.size());
        text.clear();
    };
    if (ok)
        ForEachShown(store, [&](const DisplayPoint& p) {
            std::array<char, 64> buf;
            for (float v : {p.x, p.y, p.z}) {
                // The buffer cannot overflow: the largest float needs 39 digits before the point,
                // so with sign, point and six decimals it takes 47 characters of the 64.
                const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<double>(v),
                                             std::chars_format::fixed, 6);
                text.append(buf.data(), r.ptr);
                text.push_back(' ');
            }
            // Each number was followed by a space, and the last one becomes the line end: 1, 2.5
            // and -3 give "1.000000 2.500000 -3.000000".
            text.back() = '\n';
            // Checked after whole lines only, so the text can pass 65,536 bytes by at most one
            // line before it is written and cleared.
            if (text.size() > (1u << 16))
                flush();
        });
    // Writes the lines left since the last full piece; without it the end of the file would be
    // lost. After a failed open it writes nothing.
    flush();
    ok = ok && file.Commit();
    if (!ok) {
        if (error)
            *error = "ERROR: Writing XYZ file " + path.string() + ": " + file.Error();
        file.Abandon();
    }
    return ok;
}

std::filesystem::path ProposedExportName(const std::filesystem::path& current, const char* extension)
{
    std::filesystem::path p = current;
    // With ".xyz", "scan.raw" becomes "scan.xyz"; a name without an extension gets one added.
    p.replace_extension(extension);
    return p;
}

// Takes two passes: the first sums the values and keeps the ranges, the second needs the finished
// mean range to sum the squared deviations.
std::string LayerStatistics(const LayerStore& store)
{
    if (!store.GetSettings(0).stored.Enabled)
        return {};
    const auto points = store.Points(0).Points();
    const std::size_t n = points.size();
    // With 100,000 points the averages start at index 80,000 and cover the last 20,000; with 1,000
    // they start at index 500. Exactly 80,000 points still count as a smaller layer and start at
    // 40,000.
    const std::size_t first = n > 80'000 ? 80'000 : n / 2;
    double el = 0, az = 0, range = 0, peak = 0;
    std::vector<float> ranges;
    for (const DisplayPoint& p : points.subspan(first)) {
        if (!p.valid)
            continue;
        el += p.elevation;
        az += p.azimuth;
        range += p.range;
        peak += p.peakPosition;
        ranges.push_back(p.range);
    }
    const std::size_t count = ranges.size();
    // Returning here keeps the divisions below from dividing by zero, both for an empty layer and
    // for one whose tail is entirely hidden.
    if (count == 0)
        return "Layer 1 has no visible points to average.";
    el /= count;
    az /= count;
    range /= count;
    peak /= count;
    double sd = 0.0;
    if (count > 1) {
        double sq = 0.0;
        for (float r : ranges)
            sq += (r - range) * (r - range);
        // Ranges 10, 12 and 14 have the mean 12 and squared deviations summing to 8; 8 / 2 is 4,
        // so the deviation is 2.
        sd = std::sqrt(sq / static_cast<double>(count - 1));
    }
    return "Ave:  EL:" + numtext::Fixed(el, 4) + ", AZ:" + numtext::Fixed(az, 4) + ", Peak Cnt:" + numtext::Fixed(peak, 4) +
           ", Rng:" + numtext::Fixed(range, 4) + " m, StdDev Rng: " + numtext::Fixed(sd, 4);
}

}  // namespace ruve

namespace ruve {

bool LoadLasIntoLayer(LayerStore& store, unsigned layer, const std::filesystem::path& path, std::string* error)
{
    LasFile las;
    // A file that cannot be opened returns before the reset, so the layer keeps its points.
    if (!las.OpenRead(path)) {
        if (error)
            *error = las.Error();
        return false;
    }
    std::vector<DisplayPoint> block(4096);
    // Held until the function returns, so other users of the lock never see the layer half filled.
    // The caller must not already hold it unless the lock can be taken twice by one thread.
    std::lock_guard hold(store.Lock());
    store.ResetLayer(layer);
    PtArray& points = store.Points(layer);
    while (std::size_t n = las.ReadPoints(block, static_cast<uint8_t>(layer))) {
        for (std::size_t i = 0; i < n; ++i) {
            DisplayPoint& p = points.NextSlot();
            p = block[i];
            // Set after the copy, which would otherwise overwrite it: a point at 3, 4, 12 gets the
            // range 13. The point has to be complete before it is accumulated and committed.
            p.range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            store.AccumulatePoint(layer, p, p.range);
            points.Commit();
        }
        // A block that is not full is taken as the end of the file, which saves one more read.
        if (n < block.size())
            break;
    }
    // An error met while reading does not make the load fail: the points read so far stay, and the
    // caller gets true together with the error text. Callers should therefore look at the text on
    // success too.
    if (!las.Error().empty() && error)
        *error = las.Error();
    return true;
}

namespace {

// Both ends of the colour ramp black: every point but the saturated ones is drawn in the view's
// own black.
bool BlackRamp(const ::LayerSettings& s) { return (s.StartColour & 0xFFFFFFu) == 0 && (s.EndColour & 0xFFFFFFu) == 0; }

}  // namespace

// Stops at the first point that is both valid and not black. A saturated point painted red counts,
// even when the layer's colour ramp is black.
bool AnyLayerDrawn(const LayerStore& store)
{
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        const auto points = store.Points(layer).Points();
        if (std::any_of(points.begin(), points.end(), [](const DisplayPoint& p) {
                return p.valid != 0 && (p.red != 0 || p.green != 0 || p.blue != 0);
            }))
            return true;
    }
    return false;
}

// Works in two passes. The first looks at every layer to list the switched-off ones that hold
// points and to learn whether anything is drawn; the second returns the message for the first
// enabled layer with a problem. The list must be finished first because any of those messages may
// have it appended.
std::string ViewHint(const LayerStore& store)
{
    static const std::string kWhere =
        "Set \"Range min, max\" of the layer in the Layer Selection Dialog (File > Process Raw / Peak, or the "
        "toolbar's layer button): load the file again, or press Perform Updates.";
    // A layer that holds no point has nothing for Perform Updates to show: only a new load fills it.
    static const std::string kWhereThenLoad =
        "Set \"Range min, max\" of the layer in the Layer Selection Dialog (File > Process Raw / Peak, or the "
        "toolbar's layer button) and load the file again with its layer's Load File button: the layer holds no "
        "points, so Perform Updates alone cannot show any.";
    static const std::string kLoadAgain =
        "Load the file again (its layer's Load File button in the Layer Selection Dialog) to build it under that "
        "window.";
    static const std::string kColours =
        "Choose a Start Color and an End Color the black view can show in the Layer Selection Dialog and press "
        "Perform Updates.";
    // Switched off is not unloaded: a disabled layer keeps its points for the user to switch on.
    std::string off;
    bool anyDrawn = false;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        const uint32_t n = store.GetPointCount(layer);
        if (!store.GetSettings(layer).stored.Enabled) {
            // Builds a list such as "layer 1 holds 1 point, layer 2 holds 300 points"; layers are
            // counted from 1 for the user.
            if (n > 0)
                off += (off.empty() ? "" : ", ") + std::string("layer ") + std::to_string(layer + 1) + " holds " +
                       std::to_string(n) + (n == 1 ? " point" : " points");
            continue;
        }
        const auto points = store.Points(layer).Points();
        anyDrawn = anyDrawn || std::any_of(points.begin(), points.end(), [](const DisplayPoint& p) {
                       return p.valid != 0 && (p.red != 0 || p.green != 0 || p.blue != 0);
                   });
    }
    static const std::string kSwitchOn =
        " Switch a layer on with its Enabled box in the Layer Selection Dialog (File > Process Raw / Peak, or the "
        "toolbar's layer button) and press Perform Updates.";
    // The view is black, yet a switched-off layer holds points: the user is to hear of it, not
    // only of the enabled layer that shows nothing.
    const auto andSwitchedOff = [&](std::string text) {
        // Once some enabled layer draws a point in colour, the view is not black and the
        // switched-off layers go unmentioned.
        if (anyDrawn || off.empty())
            return text;
        return text + "\nSwitched off: " + off + "." + kSwitchOn;
    };
    bool anyEnabled = false;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        const LayerSettings& l = store.GetSettings(layer);
        const ::LayerSettings& s = l.stored;
        if (!s.Enabled)
            continue;
        anyEnabled = true;
        const auto points = store.Points(layer).Points();
        const std::string name = "Layer " + std::to_string(layer + 1);
        const auto visible = std::count_if(points.begin(), points.end(), [](const DisplayPoint& p) { return p.valid != 0; });
        // A layer with visible points is in order unless all of them are black, so the checks
        // below deal only with layers that show nothing.
        if (visible > 0) {
            // Drawn, but in the background's colour.
            const bool allBlack = std::all_of(points.begin(), points.end(), [](const DisplayPoint& p) {
                return !p.valid || (p.red == 0 && p.green == 0 && p.blue == 0);
            });
            if (allBlack)
                return andSwitchedOff(name + "'s " + std::to_string(visible) + (visible == 1 ? " point is" : " points are") +
                       " drawn in black on the black view" +
                       (BlackRamp(s) ? ": its Start Color and End Color are both black. " : ". ") + kColours);
            continue;
        }
        const std::string window = numtext::Fixed(s.RangeMin, 2) + " to " + numtext::Fixed(s.RangeMax, 2) + " m";
        const std::string colours =
            BlackRamp(s) ? " Its Start Color and End Color are both black as well: choose colours there too." : "";
        // The negated comparison also catches a NaN limit. This check comes before the one for
        // hidden points, because no SNR limit or saturation setting matters while the window
        // itself is at fault.
        if (!(s.RangeMax > s.RangeMin))
            return andSwitchedOff(name + " shows no points: its range window is " + window + ", so no return can pass it. " +
                   (points.empty() ? kWhereThenLoad : kWhere) + colours);
        if (!points.empty())
            return andSwitchedOff(name + " shows none of its " + std::to_string(points.size()) +
                   (points.size() == 1 ? " point: it does not lie" : " points: none lies") + " in its range window " + window + " with an SNR of at least " +
                   numtext::Fixed(s.SnrLimit, 1) + (s.ShowSaturated ? "" : " (saturated points hidden)") + ". " + kWhere);
        // No point at all: the load itself gave none.
        if (l.builtFromRecording && !(l.builtRangeMax > l.builtRangeMin))
            return andSwitchedOff(name + " holds no points: it was built under the range window " + numtext::Fixed(l.builtRangeMin, 2) +
                   " to " + numtext::Fixed(l.builtRangeMax, 2) + " m, which no return can pass, and its window is " +
                   window + " now. " + kLoadAgain + colours);
        // The advice to load again is added only when the window has changed since the build,
        // since the stored reason then belongs to the old window.
        if (!l.emptyWhy.empty())
            return andSwitchedOff(name + " holds no points: " + l.emptyWhy + "." +
                   (l.builtFromRecording && (l.builtRangeMin != s.RangeMin || l.builtRangeMax != s.RangeMax)
                        ? " Its window is " + window + " now. " + kLoadAgain
                        : std::string()) +
                   colours);
    }
    // Reached when no enabled layer gave a reason. The hint stays empty unless nothing is drawn
    // and a switched-off layer holds points.
    if (anyEnabled)
        return anyDrawn || off.empty() ? std::string() : andSwitchedOff("No enabled layer shows a point.");
    if (!off.empty())
        return "Every layer is switched off: " + off + "." + kSwitchOn;
    return "No layer is loaded. Open a recording or point file into a layer with File > Process Raw / Peak "
           "(or the toolbar's layer button).";
}

}  // namespace ruve
