// E57Interface: the points of the current scan, in blocks of at most 100, and the scan-line
// table from which the line groups are written when the scan ends.
#include "e57export/E57Interface.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "utils/MessageSink.h"

using namespace e57;

namespace {

// Fields that are only used together: a partial group is left out whole.
uint32_t NormaliseFields(uint32_t fields) {
    // The masked bits are compared with the whole group, not with zero: the row bit alone gives 1
    // against 3 and is cleared, while row and column together give 3 and stay.
    if ((fields & kE57RowColumn) != kE57RowColumn) fields &= ~kE57RowColumn;
    if ((fields & kE57Normals) != kE57Normals) fields &= ~kE57Normals;
    if ((fields & kE57ScanAngles) != kE57ScanAngles) fields &= ~kE57ScanAngles;
    return fields;
}

// Prototype field order of the file; the buffers are bound in the same order.
struct FieldSpec {
    uint32_t bit;
    const char* name;
};
// A new field needs a row here, a case in BindPointBuffers and a line in CreatePointPrototype. A
// field in the prototype without a buffer makes the library refuse to open the writer.
constexpr FieldSpec kOptionalFields[] = {
    {kE57RowIndex, "rowIndex"},
    {kE57ColumnIndex, "columnIndex"},
    {kE57ReturnIndex, "returnIndex"},
    {kE57ReturnCount, "returnCount"},
    {kE57TimeStamp, "timeStamp"},
    {kE57Intensity, "intensity"},
    {kE57ColorRed, "colorRed"},
    {kE57ColorGreen, "colorGreen"},
    {kE57ColorBlue, "colorBlue"},
    {kE57CartesianInvalidState, "cartesianInvalidState"},
    {kE57SphericalInvalidState, "sphericalInvalidState"},
    {kE57IsTimeStampInvalid, "isTimeStampInvalid"},
    {kE57IsIntensityInvalid, "isIntensityInvalid"},
    {kE57IsColorInvalid, "isColorInvalid"},
    {kE57NormalX, "nor:normalX"},
    {kE57NormalY, "nor:normalY"},
    {kE57NormalZ, "nor:normalZ"},
    {kE57ScanAz, "quorin:scanAz"},
    {kE57ScanEl, "quorin:scanEl"},
};

}  // namespace

// Fixes the fields and value ranges for all points of the current scan. WriteScanData calls it on
// the first block, with a mask already passed through NormaliseFields. The checks at the top
// refuse before anything is changed, so the scan stays pending.
bool E57Interface::CreatePointPrototype(uint32_t fields) {
    const StructureNode* scanNode = Scan(m_nCurrentScan);
    const E57IndexBounds* bounds = CurrentIndexBounds();
    if (!scanNode || !m_imageFile) return false;
    // The index bounds become the ranges of the row and column fields, so these two cannot be
    // declared without them. The lines below use the pointer without another test and rely on this
    // one.
    if ((fields & kE57RowColumn) && !bounds) {
        Log(m_logger, kLevelError, "ERROR - E57 scan %d has no index bounds for its points", m_nCurrentScan);
        return false;
    }
    const ImageFile& imf = *m_imageFile;
    StructureNode proto(imf);
    auto single = [&](const char* name, double lo, double hi) { proto.set(name, FloatNode(imf, 0.0, E57_SINGLE, lo, hi)); };
    auto integer = [&](const char* name, int64_t value, int64_t lo, int64_t hi) { proto.set(name, IntegerNode(imf, value, lo, hi)); };
    single("cartesianX", E57_FLOAT_MIN, E57_FLOAT_MAX);
    single("cartesianY", E57_FLOAT_MIN, E57_FLOAT_MAX);
    single("cartesianZ", E57_FLOAT_MIN, E57_FLOAT_MAX);
    // A maximum below the minimum would be an invalid range; std::max turns 5..0 into 5..5.
    if (fields & kE57RowIndex) integer("rowIndex", 0, bounds->rowMinimum, std::max(bounds->rowMinimum, bounds->rowMaximum));
    if (fields & kE57ColumnIndex) integer("columnIndex", 0, bounds->columnMinimum, std::max(bounds->columnMinimum, bounds->columnMaximum));
    // Both ranges hold a single value, so each point must carry return index 0 and return count 1.
    // A fresh block holds 0 in returnCount, so the caller has to fill that array when the field is
    // in use.
    if (fields & kE57ReturnIndex) integer("returnIndex", 0, 0, 0);
    if (fields & kE57ReturnCount) integer("returnCount", 1, 1, 1);
    // A single-precision field cannot carry the double range; the layer narrows the bound.
    if (fields & kE57TimeStamp) single("timeStamp", 0.0, E57_DOUBLE_MAX);
    if (fields & kE57Intensity) single("intensity", 0.0, 65535.0);
    // The block keeps colours as 32-bit integers, but the library enforces the declared range: a
    // value of 256 makes the write of its block fail.
    if (fields & kE57ColorRed) integer("colorRed", 0, 0, 255);
    if (fields & kE57ColorGreen) integer("colorGreen", 0, 0, 255);
    if (fields & kE57ColorBlue) integer("colorBlue", 0, 0, 255);
    if (fields & kE57CartesianInvalidState) integer("cartesianInvalidState", 0, 0, 2);
    if (fields & kE57SphericalInvalidState) integer("sphericalInvalidState", 0, 0, 2);
    if (fields & kE57IsTimeStampInvalid) integer("isTimeStampInvalid", 0, 0, 1);
    if (fields & kE57IsIntensityInvalid) integer("isIntensityInvalid", 0, 0, 1);
    if (fields & kE57IsColorInvalid) integer("isColorInvalid", 0, 0, 1);
    std::string uri;
    const bool hasNor = imf.extensionsLookupPrefix("nor", uri);
    const bool hasQuorin = imf.extensionsLookupPrefix("quorin", uri);
    // Without the extension prefix in the file the normals are left out with no error.
    // BindPointBuffers finds them missing from the prototype and skips them too, so the scan is
    // still written.
    if ((fields & kE57Normals) && hasNor) {
        single("nor:normalX", E57_FLOAT_MIN, E57_FLOAT_MAX);
        single("nor:normalY", E57_FLOAT_MIN, E57_FLOAT_MAX);
        single("nor:normalZ", E57_FLOAT_MIN, E57_FLOAT_MAX);
    }
    if ((fields & kE57ScanAngles) && hasQuorin) {
        single("quorin:scanAz", E57_FLOAT_MIN, E57_FLOAT_MAX);
        single("quorin:scanEl", E57_FLOAT_MIN, E57_FLOAT_MAX);
    }
    m_points.emplace(imf, proto, VectorNode(imf, true));
    // Node objects are handles, so setting a child through this copy changes the scan in the
    // file's tree. The points must be attached there before BindPointBuffers opens a writer on
    // them.
    StructureNode scan = *scanNode;
    scan.set("points", *m_points);
    // Cleared last, so that later blocks of this scan skip the prototype.
    m_prototypePending[static_cast<size_t>(m_nCurrentScan)] = false;
    return true;
}

// Opens the writer on the first block of a scan. While it is open, the block and mask of later
// calls are not looked at here, which is why WriteScanData compares the block beforehand.
bool E57Interface::BindPointBuffers(E57PointBlock& block, uint32_t fields) {
    if (m_pcvWriter) return true;
    if (!m_points || !m_imageFile) return false;
    const ImageFile& imf = *m_imageFile;
    const size_t c = kBlockSize;
    m_pointBuffers.clear();
    m_pointBuffers.emplace_back(imf, "cartesianX", &block.coordinates[0], c, true, true, sizeof(float));
    m_pointBuffers.emplace_back(imf, "cartesianY", &block.coordinates[c], c, true, true, sizeof(float));
    m_pointBuffers.emplace_back(imf, "cartesianZ", &block.coordinates[2 * c], c, true, true, sizeof(float));
    const StructureNode proto(m_points->prototype());
    for (const FieldSpec& f : kOptionalFields) {
        if (!(fields & f.bit) || !proto.isDefined(f.name)) continue;
        // The element type of the array gives both the memory type and the stride, so float and
        // int32_t arrays go through one lambda.
        auto add = [&](auto* base) { m_pointBuffers.emplace_back(imf, f.name, base, c, true, false, sizeof(*base)); };
        switch (f.bit) {
        case kE57RowIndex: add(block.rowIndex.data()); break;
        case kE57ColumnIndex: add(block.columnIndex.data()); break;
        case kE57ReturnIndex: add(block.returnIndex.data()); break;
        case kE57ReturnCount: add(block.returnCount.data()); break;
        case kE57TimeStamp: add(block.timeStamp.data()); break;
        case kE57Intensity: add(block.intensity.data()); break;
        case kE57ColorRed: add(block.colorRed.data()); break;
        case kE57ColorGreen: add(block.colorGreen.data()); break;
        case kE57ColorBlue: add(block.colorBlue.data()); break;
        case kE57CartesianInvalidState: add(block.cartesianInvalidState.data()); break;
        case kE57SphericalInvalidState: add(block.sphericalInvalidState.data()); break;
        case kE57IsTimeStampInvalid: add(block.isTimeStampInvalid.data()); break;
        case kE57IsIntensityInvalid: add(block.isIntensityInvalid.data()); break;
        case kE57IsColorInvalid: add(block.isColorInvalid.data()); break;
        case kE57NormalX: add(block.normalX.data()); break;
        case kE57NormalY: add(block.normalY.data()); break;
        case kE57NormalZ: add(block.normalZ.data()); break;
        case kE57ScanAz: add(block.scanAz.data()); break;
        case kE57ScanEl: add(block.scanEl.data()); break;
        default: break;
        }
    }
    m_pcvWriter.emplace(m_points->writer(m_pointBuffers));
    m_boundBlock = &block;
    // This is the mask asked for, not what the prototype accepted: the bits of normals left out
    // for want of their prefix stay set.
    m_boundFields = fields;
    return true;
}

// Overwrites the normals of the first n points and must run before the write, since the library
// takes the values straight from the block. The point (3, 0, 4) has distance 5 and gets (-0.6, 0,
// -0.8).
void E57Interface::ComputeNormals(int n, E57PointBlock& block) {
    for (int i = 0; i < n; ++i) {
        const double x = block.x(i), y = block.y(i), z = block.z(i);
        const double d = std::sqrt(x * x + y * y + z * z);
        const size_t k = static_cast<size_t>(i);
        // A point at the origin has no direction and would divide by zero. NaN coordinates fail
        // this test as well and get a zero normal.
        if (d > 0) {
            // Unit vector from the point back to the scanner at the origin.
            block.normalX[k] = static_cast<float>(-x / d);
            block.normalY[k] = static_cast<float>(-y / d);
            block.normalZ[k] = static_cast<float>(-z / d);
        } else {
            block.normalX[k] = block.normalY[k] = block.normalZ[k] = 0.0f;
        }
    }
}

int E57Interface::CountNewLines(int n, const E57PointBlock& block) const {
    if (n < 1) return 0;
    // Neighbour against neighbour: nothing is carried from one point to the next.
    int lines = block.columnIndex[0] != m_nLastLineId ? 1 : 0;
    for (size_t k = 1; k < static_cast<size_t>(n); ++k) lines += block.columnIndex[k] != block.columnIndex[k - 1] ? 1 : 0;
    return lines;
}

bool E57Interface::GrowGroupingTables(size_t lines) {
    // The tables grow with the lines a scan writes, doubling, up to the most a scan may hold:
    // room for the largest scan up front would be written (zeroed) in every program that
    // makes an interface, before a single point exists.
    constexpr size_t kFirstRoom = 4096;
    const size_t room = std::min<size_t>(kMaxScanLines, std::max({lines, kFirstRoom, 2 * m_groupId.size()}));
    try {
        m_groupId.resize(room);
        m_groupStart.resize(room);
        m_groupCount.resize(room);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Records each run of equal column values as a line with its first point and length; a column that
// returns later is a new line. From an empty scan, columns 5, 5, 5, 6 give starts 0 and 3 with
// counts 3 and 1. If the next block is 6, 6, no line is added and the second count becomes 6 - 3 =
// 3.
bool E57Interface::UpdateLineIndex(int n, const E57PointBlock& block) {
    // The counters live in locals while the block is walked: stores into the tables could
    // otherwise alias them, and every point would reload and store them.
    int32_t lines = m_nScanLineCount;
    int64_t last = m_nLastLineId;
    const uint32_t first = m_nRunningPointCount;  // the block's first point in the scan
    for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
        const int64_t id = block.columnIndex[k];
        if (id == last) continue;
        const size_t l = static_cast<size_t>(lines);
        if (lines >= kMaxScanLines || (l >= m_groupId.size() && !GrowGroupingTables(l + 1))) {
            // Refused before the block was written; the counters stop at this point.
            m_nScanLineCount = lines;
            m_nRunningPointCount = first + static_cast<uint32_t>(k) + 1;
            m_nLastLineId = last;
            return false;
        }
        const uint32_t start = first + static_cast<uint32_t>(k);
        m_groupId[l] = id;
        m_groupStart[l] = start;
        // A line's length is known only when the next one begins, so the previous entry is
        // completed here.
        if (lines > 0) m_groupCount[l - 1] = start - m_groupStart[l - 1];
        ++lines;
        last = id;
    }
    m_nScanLineCount = lines;
    m_nRunningPointCount = first + static_cast<uint32_t>(n);
    m_nLastLineId = last;
    // The open line gets its length so far after each block, so the tables are complete whenever
    // the scan ends.
    if (lines > 0) {
        const size_t l = static_cast<size_t>(lines - 1);
        m_groupCount[l] = m_nRunningPointCount - m_groupStart[l];
    }
    // Keeps the highest number of entries used; a scan with fewer lines does not lower it.
    m_nGroupEntriesUsed = std::max(m_nGroupEntriesUsed, static_cast<size_t>(lines));
    return true;
}

// Writes the first n points of the block to the current scan. The first block creates the
// prototype and opens the writer, which fixes the fields for the whole scan; the masks of later
// calls do not change them. An n of 0 or above kBlockSize is refused.
bool E57Interface::WriteScanData(int n, E57PointBlock& block, uint32_t fields) {
    if (!m_imageFile || m_nCurrentScan < 0 || m_nCurrentScan >= kMaxScans || n < 1 || n > kBlockSize) return false;
    if (m_bWriteFailed) return false;  // said once already
    fields = NormaliseFields(fields);
    const size_t scan = static_cast<size_t>(m_nCurrentScan);
    if (m_prototypePending[scan]) {
        if (!CreatePointPrototype(fields)) return false;
        m_nFirstBlockCount = static_cast<uint32_t>(n);
    }
    // The writer's buffers hold addresses inside the first block, so points in another one would
    // never reach the file. The test comes before ComputeNormals so that a refused block is not
    // altered.
    if (m_pcvWriter && m_boundBlock != &block) {
        Report("ERROR - E57 points of one scan must come through one point block");
        return false;
    }
    // The mask of the open writer decides, not that of this call. If a later call left out the
    // normal bits, the bound arrays would otherwise be written with the normals of the previous
    // block.
    const uint32_t bound = m_pcvWriter ? m_boundFields : fields;
    if ((bound & kE57Normals) == kE57Normals) ComputeNormals(n, block);
    if (!BindPointBuffers(block, fields)) return false;
    const bool grouped = (m_boundFields & kE57ColumnIndex) != 0;
    // A block brings at most one new line a point: only near the limit are they counted.
    if (grouped && m_nScanLineCount + n > kMaxScanLines && m_nScanLineCount + CountNewLines(n, block) > kMaxScanLines) {
        // Refused before the write, so neither the points in the file nor the line counters have
        // moved. A block that stays in the current column gets past this even at the limit, since
        // CountNewLines gives 0.
        Report("!!!!! ERROR - INCREASE MAX SCAN LINE COUNT IN E57INTERFACE CLASS !!!!!");
        return false;
    }
    try {
        m_pcvWriter->write(static_cast<size_t>(n));
    } catch (const E57Exception& e) {
        // On true nothing more is reported here; otherwise the version message and the exception
        // follow. Either way the point and line counters keep their values from before this block.
        if (ReportWriteFailure(e)) return false;
        char text[100];
        std::snprintf(text, sizeof text, "Data not compatible with version %s", m_versionText.c_str());
        Report(text);
        ReportException(e, "E57Interface::WriteScanData");
        return false;
    }
    // UpdateLineIndex advances the running point count itself. Adding n here too would shift the
    // start of each later line.
    if (grouped) return UpdateLineIndex(n, block);
    m_nRunningPointCount += static_cast<uint32_t>(n);
    return true;
}
