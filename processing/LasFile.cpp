/*
 * Turns the fixed 20-byte records of a LAS file into ProcessedPoint values and hands writing over
 * to the split-file writer. A read goes through OpenRead, CountRecords and ReadRecords; the
 * records carry their elevation code in lineNum until RenumberScanLines, run over the whole loaded
 * array, replaces the codes with line numbers. The open file, the kept header, the counters and
 * the one block buffer are shared state under m_lock. CountRecords has to come before
 * RenumberScanLines for the file's record count to limit the walk.
 */
#include "processing/LasFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "processing/PointFileFormats.h"
#include "processing/PtArray.h"
#include "utils/MessageSink.h"

namespace fs = std::filesystem;

namespace {

// 1e-5 as the single-precision value the files have always carried (9.999999747378752e-06).
constexpr double kScale = static_cast<double>(1e-5f);

}  // namespace

LasFile::LasFile(MessageSink* sink, PointScale scale)
    : m_sink(sink), m_scale(scale), m_xScale(kScale), m_yScale(kScale), m_zScale(kScale), m_records(kLasReadBlock * kLasRecordSize)
{
}

LasFile::~LasFile() = default;

bool LasFile::WriteLasFiles(const fs::path& outputName, const PtArray& points, uint32_t selector,
                            const fs::path& sourceFolder, const fs::path& targetFolder)
{
    // m_scale plays no part here: it only affects how intensities are read back.
    return WriteSplitPointFiles(outputName, sourceFolder, targetFolder, ".las", selector, points.Points(),
                                RawFileHeader{}, kProcessingPointScale, m_sink);
}

bool LasFile::OpenRead(const fs::path& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A file already open is closed here, and the state below is cleared even when the new file
    // fails to open.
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
    // The stream position is put back after the length is taken; ReadRecords does not depend on
    // it, since pread is given its own offset.
    const off_t here = ::ftello(f);
    if (::fseeko(f, 0, SEEK_END) != 0)
        return 0;
    const int64_t length = ::ftello(f);
    ::fseeko(f, here, SEEK_SET);
    // The division drops a partial last record: 2,345 bytes give (2345 - 297) / 20 = 102 records.
    // A file shorter than 297 bytes gives zero or a negative number, which becomes 0 below.
    const int64_t records = (length - static_cast<int64_t>(kLasPointOffset)) / kLasRecordSize;
    m_nRecordCount = records <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(records, UINT32_MAX));
    m_nFileLength = length < 0 ? 0 : static_cast<uint64_t>(length);
    // Only the copy in memory changes; the file is open for reading only.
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
            // The cast brings back the sign: index 64051 is code -1485, so -1.0 degree.
            angle[v] = static_cast<float>(static_cast<int16_t>(v) / 1485.0);
            intensity[v] = static_cast<float>(v / 65535.0 * 780.0);
        }
    }
};

const ReadTables& Tables()
{
    // Built once, on the first call; the language makes concurrent first calls wait for it. The
    // two tables take 512 KB.
    static const ReadTables tables;
    return tables;
}

}  // namespace

bool LasFile::ReadRecords(std::span<ProcessedPoint> out, uint32_t first, uint32_t count)
{
    // A larger request is shortened without notice, so the caller has to advance by the same
    // minimum.
    const size_t n = std::min<size_t>({count, kLasReadBlock, out.size()});
    const ReadTables& tables = Tables();
    const bool ownScale = m_scale.fullScale == kProcessingPointScale.fullScale;  // the table's
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_readFile)
        return false;
    // Widened to 64 bits before multiplying, so a high record index cannot overflow. Record 100
    // starts at 297 + 2000 = 2297.
    const int64_t offset = kLasPointOffset + static_cast<int64_t>(kLasRecordSize) * first;
    const size_t want = n * kLasRecordSize;
    size_t got = 0;
    // pread may deliver less than asked, so it is repeated until the block is full. Conversion
    // starts only after that, so a failed read leaves `out` untouched.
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
        p.intensity = ownScale ? tables.intensity[intensity]
                               : static_cast<float>(intensity / 65535.0 * static_cast<double>(m_scale.fullScale));
        p.strength = static_cast<float>(intensity);
        p.valid = 1;
        p.lineNum = el;  // the elevation code, until the lines are renumbered
        p.scanAz = tables.angle[az];
        p.scanEl = tables.angle[el];
        // The record stores no range; it is the distance from the origin, taken from the rounded
        // coordinates.
        p.range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        out[k] = p;
    }
    return true;
}

uint32_t LasFile::RenumberScanLines(PtArray& points)
{
    // Points beyond the limit keep the lineNum they have. The lock covers only the limit, not the
    // walk over the caller's array.
    uint32_t limit = points.Count();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_readFile && m_counted)
            limit = std::min(limit, m_nRecordCount);
    }
    std::span<ProcessedPoint> records = points.Points().first(limit);
    uint32_t runs = 0;
    for (size_t i = 0; i < records.size();) {
        // Saved before the loop overwrites it. Runs are numbered, not distinct codes: 7, 7, 9, 7
        // becomes 0, 0, 1, 2.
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
