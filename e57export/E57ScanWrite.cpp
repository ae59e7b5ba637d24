// E57Interface: one processed point array as a complete one-scan E57 file.
#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

#include "e57export/E57Interface.h"
#include "processing/ProcessingSettings.h"
#include "processing/PtArray.h"
#include "utils/MessageSink.h"

namespace {

constexpr float kFullScale = 780.0f;  // digitizer counts of a saturated sample

bool Selected(const ProcessedPoint& p, int32_t selection) {
    return p.valid != 0 && (selection == 0 ? p.saturated != 0 : p.saturated == 0);
}

// What the file will describe: only the points it receives.
struct ScanSummary {
    uint32_t written = 0;       // points selected
    uint32_t writtenLines = 0;  // lines holding a selected point
    int32_t rowMaximum = 0;     // largest position in a line of a selected point
    int32_t columnMaximum = 0;  // largest line number of a selected point
    E57CartesianBounds bounds{FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX};
    float azMin = FLT_MAX, azMax = -FLT_MAX, elMin = FLT_MAX, elMax = -FLT_MAX;
    std::array<uint8_t, 16> digest{};  // of the selected points' written fields and places
};

// Two of a point's values as one word of its digest.
uint64_t Pair(float a, float b) {
    return static_cast<uint64_t>(std::bit_cast<uint32_t>(b)) << 32 | std::bit_cast<uint32_t>(a);
}

using Float4 = float __attribute__((vector_size(16)));
static_assert(offsetof(ProcessedPoint, y) == offsetof(ProcessedPoint, x) + 4 && offsetof(ProcessedPoint, z) == offsetof(ProcessedPoint, x) + 8 &&
              offsetof(ProcessedPoint, scanAz) == offsetof(ProcessedPoint, x) + 12);

// Walks the points from the last to the first: the conversion that follows starts at the
// first, so the head of the array is still in the cache when it begins instead of the tail.
// The result is the forward walk's, bit for bit: a line is a run of equal line numbers
// counted from the first point, and among equal extremes (0 and -0) the first point's value
// is kept, as a forward std::min/std::max keeps it.
ScanSummary Summarise(std::span<const ProcessedPoint> points, int32_t selection, float azOffset, float elOffset) {
    ScanSummary s;
    const size_t n = points.size();
    if (n == 0) return s;
    uint32_t written = 0, writtenLines = 0;
    int64_t rowMaximum = 0;
    int64_t runs = 1;                // lines met so far, the one being walked included
    int64_t lastWrittenRun = -1;     // the last selected point's line, counted from the end
    int64_t runLastSelected = -1;    // index of the walked line's last selected point
    uint16_t lineNum = points[n - 1].lineNum;
    // x, y, z and the azimuth side by side: one compare and one select for the four of them.
    Float4 lo = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}, hi = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    float elMin = FLT_MAX, elMax = -FLT_MAX;
    // The digest is taken in this walk, which reads the points anyway: a pass of its own would
    // read the whole array from memory once more.
    StripeDigest digest;
    // A line starting at `first` ends: the position of its last selected point is a row.
    auto endLine = [&](size_t first) {
        if (runLastSelected < 0) return;
        ++writtenLines;
        rowMaximum = std::max(rowMaximum, runLastSelected - static_cast<int64_t>(first));
        runLastSelected = -1;
    };
    for (size_t i = n; i-- > 0;) {
        const ProcessedPoint& p = points[i];
        if (p.lineNum != lineNum) {
            endLine(i + 1);
            ++runs;
            lineNum = p.lineNum;
        }
        if (!Selected(p, selection)) continue;
        ++written;
        digest.Add(Pair(p.x, p.y), Pair(p.z, p.scanAz), Pair(p.scanEl, p.intensity),
                   static_cast<uint64_t>(i) << 16 | p.lineNum);
        if (runLastSelected < 0) {
            runLastSelected = static_cast<int64_t>(i);
            if (lastWrittenRun < 0) lastWrittenRun = runs - 1;
        }
        // Replacing on equal keeps the first point's value of equal extremes, as above.
        // A NaN compares false both ways and never becomes an extreme, as in the forward walk.
        Float4 v;
        std::memcpy(&v, reinterpret_cast<const char*>(&p) + offsetof(ProcessedPoint, x), sizeof v);
        v[3] = azOffset + p.scanAz;
        lo = v <= lo ? v : lo;
        hi = v >= hi ? v : hi;
        const float el = elOffset + p.scanEl;
        elMin = el <= elMin ? el : elMin;
        elMax = el >= elMax ? el : elMax;
    }
    endLine(0);
    s.written = written;
    s.writtenLines = writtenLines;
    s.rowMaximum = static_cast<int32_t>(rowMaximum);
    s.columnMaximum = lastWrittenRun < 0 ? 0 : static_cast<int32_t>(runs - 1 - lastWrittenRun);
    s.bounds = {lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]};
    s.azMin = lo[3];
    s.azMax = hi[3];
    s.elMin = elMin;
    s.elMax = elMax;
    // Where the points land in the file's rows and columns also rests on the points left out.
    ContentDigest places;
    places.AddValue(digest.Value());
    for (int64_t v : {static_cast<int64_t>(n), runs, lastWrittenRun, rowMaximum}) places.AddValue(v);
    s.digest = places.Value();
    return s;
}

// A scan's GUID as the combining of part files numbers it: the GUID, '_' and the scan's number.
std::string NumberedGuid(const ContentDigest& content, int n) {
    char role[16], text[64];
    std::snprintf(role, sizeof role, "scan %d", n);
    std::snprintf(text, sizeof text, "%s_%03d", ContentGuidString(content, role).c_str(), n);
    return text;
}

}  // namespace

ContentDigest E57Interface::DigestOfContent(std::initializer_list<std::string_view> names,
                                            std::initializer_list<std::array<uint8_t, 16>> scans, const double* dateTime,
                                            bool normals) const {
    ContentDigest d;
    d.AddText(m_versionText);
    for (std::string_view name : names) d.AddText(name);
    for (const std::array<uint8_t, 16>& scan : scans) d.AddValue(scan);
    const bool dated = dateTime != nullptr;
    d.AddValue(dated);
    if (dated) d.AddValue(*dateTime);
    d.AddValue(normals);
    for (float v : {m_fRangeStart, m_fRangeEnd, m_fClutter, m_fSnr, m_fAzOffset, m_fElOffset}) d.AddValue(v);
    d.AddValue(m_nPeaks);
    return d;
}

void E57Interface::SetProcessingSettings(const ProcessingSettings* settings) {
    if (!settings) {
        m_fRangeStart = m_fRangeEnd = m_fClutter = m_fSnr = 0.0f;
        m_nPeaks = 0;
        return;
    }
    m_fRangeStart = settings->MinRange;
    m_fRangeEnd = settings->MaxRange;
    m_fClutter = settings->ClutterFilterOn ? static_cast<float>(settings->ClutterMinDistance) : 0.0f;
    m_fSnr = static_cast<float>(settings->LowIntensityLevel);
    m_nPeaks = settings->PointsPerPulse;
}

void E57Interface::PutSettings(E57QuorinFields& q) const {
    q.rangeStart = m_fRangeStart;
    q.rangeEnd = m_fRangeEnd;
    q.clutter = m_fClutter;
    q.snr = m_fSnr;
    q.peaks = m_nPeaks;
}

void E57Interface::ClearPointBuffers(E57PointBlock& block) {
    block.coordinates.fill(0.0f);
    block.intensity.fill(0.0f);
    block.rowIndex.fill(0);
    block.columnIndex.fill(0);
    block.scanAz.fill(0.0f);
    block.scanEl.fill(0.0f);
}

bool E57Interface::WriteScan(const PtArray& points, E57PointBlock& block, const std::string& fileName,
                             const std::string& scanName, const double* dateTime, int32_t selection, bool normals) {
    const ScanSummary s = Summarise(points.Points(), selection, m_fAzOffset, m_fElOffset);
    if (s.writtenLines > static_cast<uint32_t>(kMaxScanLines)) {
        if (m_logger) {
            m_logger->LogMessageLevel(kLevelError, "!!!!! ERROR - INCREASE MAX SCAN LINE COUNT IN E57INTERFACE CLASS !!!!!");
            m_logger->LogMessageLevel(kLevelError, "     %s: %u lines, at most %d per scan; nothing written", fileName.c_str(),
                                      s.writtenLines, kMaxScanLines);
        }
        return false;
    }
    const ContentDigest content = DigestOfContent({scanName}, {s.digest}, dateTime, normals);
    const std::string fileGuid = ContentGuidString(content, "file");
    const std::string scanGuid = ContentGuidString(content, "scan");
    E57RootFields root;
    if (dateTime) root.creationDateTime = *dateTime;
    E57QuorinFields q;
    // A scan without points has no angle extent; the file says so with the value that stands
    // for a missing angle, as the scan angles of a recording without pan and tilt do.
    const bool anyPoint = s.written > 0;
    q.scanAzMin = anyPoint ? s.azMin : kNoOffset;
    q.scanAzMax = anyPoint ? s.azMax : kNoOffset;
    q.scanElMin = anyPoint ? s.elMin : kNoOffset;
    q.scanElMax = anyPoint ? s.elMax : kNoOffset;
    PutSettings(q);
    root.quorin = q;
    root.isAtomicClockReferenced = 0;
    if (!CreateNewFile(fileName, scanName, fileGuid, scanGuid, normals, root)) return false;

    WriteScanBounds(s.rowMaximum, s.columnMaximum, s.bounds);
    uint32_t lost = 0;
    const uint32_t handed = WriteScanPoints(points, block, selection, normals, lost);
    const std::string shown = m_nameInMessages.empty() ? fileName : m_nameInMessages;
    const bool closed = CloseFile();
    if (lost > 0 && m_logger) {
        m_logger->LogMessageLevel(kLevelError, "ERROR - %u of %u points could not be written to %s", lost, handed,
                                  shown.c_str());
    }
    m_nameInMessages.clear();
    return closed && lost == 0;
}

bool E57Interface::WriteRecordingScans(const PtArray& points, E57PointBlock& block, const std::string& fileName,
                                       const std::string& saturatedName, const std::string& unsaturatedName,
                                       const double* dateTime) {
    struct Scan {
        const std::string& name;
        int32_t selection;
        ScanSummary summary;
    };
    const std::span<const ProcessedPoint> all = points.Points();
    const Scan scans[] = {{saturatedName, 0, Summarise(all, 0, m_fAzOffset, m_fElOffset)},
                          {unsaturatedName, 1, Summarise(all, 1, m_fAzOffset, m_fElOffset)}};
    for (const Scan& scan : scans) {
        if (scan.summary.writtenLines <= static_cast<uint32_t>(kMaxScanLines)) continue;
        if (m_logger) {
            m_logger->LogMessageLevel(kLevelError, "!!!!! ERROR - INCREASE MAX SCAN LINE COUNT IN E57INTERFACE CLASS !!!!!");
            m_logger->LogMessageLevel(kLevelError, "     %s: %u lines, at most %d per scan; nothing written",
                                      NameInMessages().c_str(), scan.summary.writtenLines, kMaxScanLines);
        }
        return false;
    }
    // The root the combining gives the file: the part files' values, the extents of the points
    // the file holds and the program's version.
    // Each extreme is kept from the first scan that reached it, as the combining of the part
    // files takes them from the points it reads.
    E57AngleExtents angles;
    for (const Scan& scan : scans)
        angles.Add(E57AngleExtents{scan.summary.azMin, scan.summary.azMax, scan.summary.elMin, scan.summary.elMax});
    E57RootFields root;
    root.creationDateTime = dateTime ? *dateTime : 0.0;
    E57QuorinFields q;
    angles.WriteTo(q);
    PutSettings(q);
    root.quorin = q;
    root.e57LibraryVersion = std::string();
    root.coordinateMetadata = std::string();
    root.isAtomicClockReferenced = 0;
    root.quorinVersion = m_versionText;
    const ContentDigest content =
        DigestOfContent({saturatedName, unsaturatedName}, {scans[0].summary.digest, scans[1].summary.digest}, dateTime, false);
    if (!CreateNewFile(fileName, saturatedName, ContentGuidString(content, "file"), NumberedGuid(content, 0), false, root))
        return false;

    const std::string shown = NameInMessages();
    bool complete = true;
    for (int k = 0; k < 2; ++k) {
        const Scan& scan = scans[k];
        if (k > 0 && !AddScan(scan.name, NumberedGuid(content, k))) {
            complete = false;
            break;
        }
        // Every record of the scan's header in one go, in the order the combining writes them.
        const ScanSummary& s = scan.summary;
        E57ScanLimits limits;
        limits.indexBounds = std::make_unique<E57IndexBounds>(E57IndexBounds{0, s.rowMaximum, 0, s.columnMaximum, 0, 0});
        limits.intensityLimits = std::make_unique<E57IntensityLimits>(E57IntensityLimits{0.0f, 65535.0f});
        limits.colorLimits = std::make_unique<E57ColorLimits>(E57ColorLimits{0, 255, 0, 255, 0, 255});
        limits.cartesianBounds = std::make_unique<E57CartesianBounds>(s.bounds);
        E57ScanInfo info;
        info.pose = std::make_unique<E57Pose>(E57Pose{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
        info.text = std::make_unique<E57TextInfo>(E57TextInfo{scan.name, std::string()});
        WriteScanHeader(&limits, &info);
        CreatePointGrouping();
        uint32_t lost = 0;
        const uint32_t handed = WriteScanPoints(points, block, scan.selection, false, lost);
        WritePointGrouping();
        if (lost > 0) {
            complete = false;
            if (m_logger) {
                m_logger->LogMessageLevel(kLevelError, "ERROR - %u of %u points could not be written to %s", lost, handed,
                                          shown.c_str());
            }
        }
    }
    // An incomplete file is abandoned, not completed.
    const bool closed = complete ? CloseFile() : (Reset(), false);
    m_nameInMessages.clear();
    return closed;
}

void E57Interface::WriteScanBounds(int32_t largestPosition, int32_t lastLine, const E57CartesianBounds& bounds) {
    E57ScanLimits index;
    index.indexBounds = std::make_unique<E57IndexBounds>(E57IndexBounds{0, largestPosition, 0, lastLine, 0, 0});
    WriteScanHeader(&index, nullptr);
    E57ScanLimits intensity;
    intensity.intensityLimits = std::make_unique<E57IntensityLimits>(E57IntensityLimits{0.0f, 65535.0f});
    WriteScanHeader(&intensity, nullptr);
    E57ScanLimits color;
    color.colorLimits = std::make_unique<E57ColorLimits>(E57ColorLimits{0, 255, 0, 255, 0, 255});
    WriteScanHeader(&color, nullptr);
    E57ScanLimits cartesian;
    cartesian.cartesianBounds = std::make_unique<E57CartesianBounds>(bounds);
    WriteScanHeader(&cartesian, nullptr);
    E57ScanInfo pose;
    pose.pose = std::make_unique<E57Pose>(E57Pose{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    WriteScanHeader(nullptr, &pose);
    CreatePointGrouping();
}

uint32_t E57Interface::WriteScanPoints(const PtArray& points, E57PointBlock& block, int32_t selection, bool normals,
                                       uint32_t& lostPoints) {
    lostPoints = 0;
    ClearPointBuffers(block);
    const std::span<const ProcessedPoint> all = points.Points();
    if (all.empty()) return 0;
    uint32_t fields = kE57RowColumn | kE57Intensity | kE57CartesianInvalidState | kE57ScanAngles;
    if (normals) fields |= kE57Normals;
    uint32_t handed = 0;
    int b = 0;
    auto flush = [&] {
        m_nCoordinateMode = 1;
        if (!WriteScanData(b, block, fields)) lostPoints += static_cast<uint32_t>(b);
        handed += static_cast<uint32_t>(b);
        // Every slot below b is refilled before the next write, so the arrays need no
        // clearing between blocks; only the first b entries of each are ever written.
        b = 0;
    };
    int32_t line = -1, position = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const ProcessedPoint& p = all[i];
        if (i == 0 || p.lineNum != all[i - 1].lineNum) {
            ++line;
            position = 0;
        } else {
            ++position;
        }
        if (!Selected(p, selection)) continue;
        const size_t k = static_cast<size_t>(b);
        block.rowIndex[k] = position;
        block.columnIndex[k] = line;
        block.x(b) = p.x;
        block.y(b) = p.y;
        block.z(b) = p.z;
        block.scanAz[k] = m_fAzOffset + p.scanAz;
        block.scanEl[k] = m_fElOffset + p.scanEl;
        block.cartesianInvalidState[k] = 0;
        // The file declares intensities 0..65535: a return above full scale reads full, a
        // negative amplitude (baseline below zero) reads 0.
        block.intensity[k] = std::clamp(p.intensity * 65535.0f / kFullScale, 0.0f, 65535.0f);
        if (++b == kBlockSize) {
            // The writer's packing between blocks lets the hardware prefetcher lose the
            // stream: the next block's records are asked for now and arrive while it packs.
            const char* next = reinterpret_cast<const char*>(all.data() + i + 1);
            const char* end = reinterpret_cast<const char*>(all.data() + std::min(all.size(), i + 1 + kBlockSize));
            for (; next < end; next += 64) __builtin_prefetch(next, 0, 2);
            flush();
        }
    }
    if (b > 0) flush();
    return handed;
}
