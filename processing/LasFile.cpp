#include "processing/LasFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "processing/AtomicFileWriter.h"
#include "processing/OutputPaths.h"
#include "processing/PtArray.h"
#include "utils/MessageSink.h"

namespace fs = std::filesystem;

namespace {

// 1e-5 as the single-precision value the files have always carried (9.999999747378752e-06).
constexpr double kScale = static_cast<double>(1e-5f);
// Starting extents when a scan has no valid point: 9e12 in single precision.
constexpr double kNoExtent = static_cast<double>(9e12f);
constexpr uint8_t kReturnByte = 0x49;      // return 1 of 1, scan direction flag
constexpr uint8_t kEdgeReturnByte = 0xC9;  // the same with the edge-of-flight-line flag

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutDouble(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
void PutText(uint8_t* p, const char* text) { std::memcpy(p, text, std::strlen(text)); }

// Coordinate / scale rounded to the nearest step (+ 0.5 and down to the next integer: on the
// negative side a truncation toward zero would move the point up to a whole step). Coordinates
// beyond the i32 range (about 21 km) cannot be stored: they saturate instead of overflowing; a
// NaN is written as 0.
int32_t ScaledCoordinate(float value, double scale)
{
    const double v = std::floor(static_cast<double>(value) / scale + 0.5);
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Angle x 1485 truncated toward zero, kept to 16 bits as the files always held them (angles
// beyond +-22.06 degrees wrap around). A NaN is written as 0.
uint16_t AngleCode(float degrees)
{
    const double v = std::trunc(static_cast<double>(degrees) * kLasAngleCodeScale);
    if (!(v == v) || std::fabs(v) >= 2147483648.0)
        return 0;
    return static_cast<uint16_t>(static_cast<int32_t>(v));
}

uint16_t LasIntensity(const ProcessedPoint& p, double scale)
{
    if (p.saturated || p.intensity >= kLasFullScaleCounts)
        return 65535;
    const double v = static_cast<double>(p.intensity) * scale;
    if (v > 65535.0)
        return 65535;
    if (!(v > 0.0))
        return 0;  // negative heights and NaN: no light
    return static_cast<uint16_t>(v);
}

// The extents a file's header gives: those of its stored coordinates, so every reader finds its
// points inside them.
struct StoredExtents {
    int32_t max[3] = {};
    int32_t min[3] = {};
    bool any = false;

    void Add(const int32_t xyz[3])
    {
        for (int a = 0; a < 3; ++a) {
            max[a] = any ? std::max(max[a], xyz[a]) : xyz[a];
            min[a] = any ? std::min(min[a], xyz[a]) : xyz[a];
        }
        any = true;
    }
    // max x, min x, max y, min y, max z, min z in metres; the starting values when none.
    void Metres(const double scale[3], double out[6]) const
    {
        for (int a = 0; a < 3; ++a) {
            out[2 * a] = any ? max[a] * scale[a] : -kNoExtent;
            out[2 * a + 1] = any ? min[a] * scale[a] : kNoExtent;
        }
    }
};

void EncodePoint(uint8_t* r, const ProcessedPoint& p, bool edge, const int32_t xyz[3], double intensityScale)
{
    Put32(r + 0, static_cast<uint32_t>(xyz[0]));
    Put32(r + 4, static_cast<uint32_t>(xyz[1]));
    Put32(r + 8, static_cast<uint32_t>(xyz[2]));
    Put16(r + 12, LasIntensity(p, intensityScale));
    r[14] = edge ? kEdgeReturnByte : kReturnByte;
    r[15] = 0;
    Put16(r + 16, AngleCode(p.scanAz));
    Put16(r + 18, AngleCode(p.scanEl));
}

}  // namespace

LasFile::LasFile(MessageSink* sink)
    : m_sink(sink), m_xScale(kScale), m_yScale(kScale), m_zScale(kScale), m_records(kLasReadBlock * kLasRecordSize)
{
}

LasFile::~LasFile() = default;

void LasFile::BuildHeader(uint8_t* h, uint16_t dayOfYear, uint16_t year, uint32_t count, const double extents[6])
{
    std::memset(h, 0, kLasPointOffset);
    PutText(h + 0, "LASF");
    Put16(h + 4, 0);
    Put16(h + 6, 2);
    Put32(h + 8, 3);
    Put16(h + 12, 13);
    Put16(h + 14, 0);
    PutText(h + 16, "data");
    h[24] = 1;
    h[25] = 3;
    PutText(h + 26, "Korvaluni Sensor Data");
    PutText(h + 58, "Korvaluni mesh v5.0");
    Put16(h + 90, dayOfYear);
    Put16(h + 92, year);
    Put16(h + 94, static_cast<uint16_t>(kLasHeaderSize));
    Put32(h + 96, kLasPointOffset);
    Put32(h + 100, 1);
    h[104] = 0;
    Put16(h + 105, static_cast<uint16_t>(kLasRecordSize));
    Put32(h + kLasHeaderCountOffset, count);
    Put32(h + 111, count);  // points by return: every point is the only return of its pulse
    PutDouble(h + 131, m_xScale);
    PutDouble(h + 139, m_yScale);
    PutDouble(h + 147, m_zScale);
    // 155: offsets 0.0 (zero bytes)
    for (int i = 0; i < 6; ++i)
        PutDouble(h + 179 + 8 * i, extents[i]);
    // Projection record: reserved 0, user id, record id 34735 (GeoKey directory), length 16.
    PutText(h + 229, "LASF_Projection");
    Put16(h + 245, 34735);
    Put16(h + 247, 16);
    PutText(h + 249, "LASF Header");
    Put16(h + 281, 1);
    Put16(h + 283, 1);
    Put16(h + 285, 0);
    Put16(h + 287, 1);
}

bool LasFile::WriteLasFiles(const fs::path& outputName, const PtArray& points, uint32_t selector,
                            const fs::path& sourceFolder, const fs::path& targetFolder)
{
    enum { kS, kU, kPlain, kFiles };
    static constexpr const char* kEndings[kFiles] = {"_s.las", "_u.las", ".las"};
    bool wanted[kFiles] = {false, false, false};
    if (selector == kPlainFile)
        wanted[kPlain] = true;
    else if (selector == kUnsaturatedOnly)
        wanted[kU] = true;
    else
        wanted[kS] = wanted[kU] = true;

    fs::path paths[kFiles];
    for (int f = 0; f < kFiles; ++f)
        if (wanted[f] && !MakeOutputPath(outputName, sourceFolder, targetFolder, kEndings[f], paths[f], m_sink))
            return false;

    AtomicFileWriter files[kFiles];
    uint16_t created[kFiles][2] = {};  // day of year and year of each file's creation
    auto fail = [&](const AtomicFileWriter& file) {
        Log(m_sink, kLevelError, "ERROR: Writing LAS file: %s", file.Error().c_str());
        return false;
    };
    // The header goes in last, once the counts and extents of the one pass over the points are
    // known; until then its place is held.
    const uint8_t placeholder[kLasPointOffset] = {};
    for (int f = 0; f < kFiles; ++f) {
        if (!wanted[f])
            continue;
        m_clock.SetNow();
        created[f][0] = m_clock.GetDayOfYear();
        created[f][1] = m_clock.GetYear();
        if (!files[f].Open(paths[f]) || !files[f].Write(placeholder, sizeof placeholder))
            return fail(files[f]);
    }

    m_intensityScale = 65535.0 / 780.0;
    const double scale[3] = {m_xScale, m_yScale, m_zScale};
    uint32_t counts[kFiles] = {0, 0, 0};
    StoredExtents extents[kFiles];
    const std::span<const ProcessedPoint> records = points.Points();
    const size_t n = records.size();
    for (size_t i = 0; i < n; ++i) {
        const ProcessedPoint& p = records[i];
        if (!p.valid)
            continue;
        const int32_t xyz[3] = {ScaledCoordinate(p.x, scale[0]), ScaledCoordinate(p.y, scale[1]),
                                ScaledCoordinate(p.z, scale[2])};
        const bool edge = i == 0 || i == n - 1;
        for (const int f : {static_cast<int>(kPlain), p.saturated ? static_cast<int>(kS) : static_cast<int>(kU)}) {
            if (!wanted[f])
                continue;
            uint8_t* record = files[f].Reserve(kLasRecordSize);
            if (!record)
                return fail(files[f]);
            EncodePoint(record, p, edge, xyz, m_intensityScale);
            extents[f].Add(xyz);
            ++counts[f];
        }
    }

    // Only when every file is complete does any of them appear under its name.
    uint8_t header[kLasPointOffset];
    for (int f = 0; f < kFiles; ++f) {
        if (!wanted[f])
            continue;
        double ext[6];
        extents[f].Metres(scale, ext);
        BuildHeader(header, created[f][0], created[f][1], counts[f], ext);
        if (!files[f].WriteAt(0, {header, sizeof header}))
            return fail(files[f]);
    }
    for (int f = 0; f < kFiles; ++f)
        if (wanted[f] && !files[f].Commit())
            return fail(files[f]);
    return true;
}

bool LasFile::OpenRead(const fs::path& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_readFile.reset(std::fopen(path.c_str(), "rb"));
    m_header.fill(0);
    m_nRecordCount = 0;
    m_nFileLength = 0;
    m_counted = false;
    if (!m_readFile)
        return false;
    // The projection record and key directory that follow are read past and not kept.
    uint8_t rest[kLasPointOffset - kLasHeaderSize];
    if (std::fread(m_header.data(), 1, m_header.size(), m_readFile.get()) == m_header.size())
        (void)std::fread(rest, 1, sizeof rest, m_readFile.get());
    return true;
}

void LasFile::CloseRead()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_readFile.reset();
    m_counted = false;
}

uint32_t LasFile::CountRecords()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_readFile)
        return 0;
    std::FILE* f = m_readFile.get();
    const off_t here = ::ftello(f);
    if (::fseeko(f, 0, SEEK_END) != 0)
        return 0;
    const int64_t length = ::ftello(f);
    ::fseeko(f, here, SEEK_SET);
    const int64_t records = (length - static_cast<int64_t>(kLasPointOffset)) / kLasRecordSize;
    m_nRecordCount = records <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(records, UINT32_MAX));
    m_nFileLength = length < 0 ? 0 : static_cast<uint64_t>(length);
    std::memcpy(m_header.data() + kLasHeaderCountOffset, &m_nRecordCount, 4);
    m_counted = true;
    return m_nRecordCount;
}

namespace {

// The reader's conversions of the 16-bit fields, formed once: angle code / 1485.0 and
// intensity / 65535.0 x 780.0, each in double precision and kept as float, exactly as computed
// per record, without a division per record.
struct ReadTables {
    float angle[65536];      // by the code's bits as u16
    float intensity[65536];
    ReadTables()
    {
        for (uint32_t v = 0; v < 65536; ++v) {
            angle[v] = static_cast<float>(static_cast<int16_t>(v) / 1485.0);
            intensity[v] = static_cast<float>(v / 65535.0 * 780.0);
        }
    }
};

const ReadTables& Tables()
{
    static const ReadTables tables;
    return tables;
}

}  // namespace

bool LasFile::ReadRecords(std::span<ProcessedPoint> out, uint32_t first, uint32_t count)
{
    const size_t n = std::min<size_t>({count, kLasReadBlock, out.size()});
    const ReadTables& tables = Tables();
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_readFile)
        return false;
    const int64_t offset = kLasPointOffset + static_cast<int64_t>(kLasRecordSize) * first;
    const size_t want = n * kLasRecordSize;
    size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(::fileno(m_readFile.get()), m_records.data() + got, want - got, offset + got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    for (size_t k = 0; k < n; ++k) {
        const uint8_t* r = m_records.data() + k * kLasRecordSize;
        int32_t X, Y, Z;
        uint16_t intensity, az, el;
        std::memcpy(&X, r + 0, 4);
        std::memcpy(&Y, r + 4, 4);
        std::memcpy(&Z, r + 8, 4);
        std::memcpy(&intensity, r + 12, 2);
        std::memcpy(&az, r + 16, 2);
        std::memcpy(&el, r + 18, 2);
        ProcessedPoint p{};
        p.x = static_cast<float>(X * m_xScale);
        p.y = static_cast<float>(Y * m_yScale);
        p.z = static_cast<float>(Z * m_zScale);
        p.saturated = intensity == 65535 ? 1 : 0;
        p.intensity = tables.intensity[intensity];
        p.strength = static_cast<float>(intensity);
        p.valid = 1;
        p.lineNum = el;  // the elevation code, until the lines are renumbered
        p.scanAz = tables.angle[az];
        p.scanEl = tables.angle[el];
        p.range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        out[k] = p;
    }
    return true;
}

uint32_t LasFile::RenumberScanLines(PtArray& points)
{
    uint32_t limit = points.Count();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_readFile && m_counted)
            limit = std::min(limit, m_nRecordCount);
    }
    std::span<ProcessedPoint> records = points.Points().first(limit);
    uint32_t runs = 0;
    for (size_t i = 0; i < records.size();) {
        const uint16_t code = records[i].lineNum;
        size_t j = i;
        // Line numbers are 16 bits wide: beyond 65,535 runs they repeat, the count does not.
        for (; j < records.size() && records[j].lineNum == code; ++j)
            records[j].lineNum = static_cast<uint16_t>(runs);
        ++runs;
        i = j;
    }
    points.SetLineCount(runs);
    return runs;
}
