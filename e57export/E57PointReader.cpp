// E57Interface: the points of a scan of an open file, block by block, and the scan-line count.
#include <unordered_set>

#include "e57export/E57Interface.h"

using namespace e57;

// Closing can throw; the exception is swallowed so that the reader is still dropped and the scan
// index still reset, and the next ReadScanData call can open a new reader.
void E57Interface::ReleasePointReader() {
    if (m_pointReader) {
        try {
            m_pointReader->close();
        } catch (const E57Exception&) {
        }
        m_pointReader.reset();
    }
    m_nReaderScan = -1;
}

// Returns the number of points put into the block, or 0 without an open file or for an unknown
// scan. The call that opens the reader binds it to its block and fields; later calls for the same
// scan ignore both arguments and refill that first block, which must stay alive until the reader
// is released.
int32_t E57Interface::ReadScanData(int32_t scan, E57PointBlock& block, uint32_t fields) {
    if (!m_root || !m_imageFile) return 0;
    const StructureNode* scanNode = Scan(scan);
    if (!scanNode) return 0;
    if (m_pointReader && m_nReaderScan != scan) ReleasePointReader();  // a new scan starts afresh
    if (!m_pointReader) {
        CompressedVectorNode points(scanNode->get("points"));
        const StructureNode proto(points.prototype());
        // Scaled-integer coordinates (other writers) come back as raw x scale + offset; the
        // decision is made for each scan, since the scans of a file may be encoded differently.
        const bool scaled = proto.isDefined("cartesianX") && proto.isDefined("cartesianY") && proto.isDefined("cartesianZ") &&
                            proto.get("cartesianX").type() == E57_SCALED_INTEGER &&
                            proto.get("cartesianY").type() == E57_SCALED_INTEGER &&
                            proto.get("cartesianZ").type() == E57_SCALED_INTEGER;
        // One axis of another type is enough for 0. The flag only records the encoding; the
        // scaling itself is done by the coordinate buffers below.
        m_nScaledCoordinates = scaled ? 1 : 0;
        if (scaled) {
            m_coordinateScale = {static_cast<float>(ScaledIntegerNode(proto.get("cartesianX")).scale()),
                                 static_cast<float>(ScaledIntegerNode(proto.get("cartesianY")).scale()),
                                 static_cast<float>(ScaledIntegerNode(proto.get("cartesianZ")).scale())};
        }
        const ImageFile& imf = *m_imageFile;
        const size_t c = kBlockSize;
        // The writer uses the same buffer list, and old entries may point into another block.
        m_pointBuffers.clear();
        // The two flags ask the library to convert the stored type to float and to apply scale and
        // offset. The offsets c and 2 * c match the layout of the block's coordinates array, so
        // kBlockSize has to equal E57PointBlock::kSize.
        m_pointBuffers.emplace_back(imf, "cartesianX", &block.coordinates[0], c, true, true, sizeof(float));
        m_pointBuffers.emplace_back(imf, "cartesianY", &block.coordinates[c], c, true, true, sizeof(float));
        m_pointBuffers.emplace_back(imf, "cartesianZ", &block.coordinates[2 * c], c, true, true, sizeof(float));
        // A field is bound only if it is both asked for and in the prototype, because the library
        // rejects a buffer for an unknown path. An array left unbound keeps its old contents. No
        // call below names the normals, so their bits have no effect here.
        auto add = [&](uint32_t bit, const char* name, auto* base) {
            if ((fields & bit) && proto.isDefined(name)) m_pointBuffers.emplace_back(imf, name, base, c, true, false, sizeof(*base));
        };
        add(kE57RowIndex, "rowIndex", block.rowIndex.data());
        add(kE57ColumnIndex, "columnIndex", block.columnIndex.data());
        add(kE57ReturnCount, "returnCount", block.returnCount.data());
        add(kE57ReturnIndex, "returnIndex", block.returnIndex.data());
        add(kE57TimeStamp, "timeStamp", block.timeStamp.data());
        add(kE57Intensity, "intensity", block.intensity.data());
        add(kE57ColorRed, "colorRed", block.colorRed.data());
        add(kE57ColorGreen, "colorGreen", block.colorGreen.data());
        add(kE57ColorBlue, "colorBlue", block.colorBlue.data());
        add(kE57CartesianInvalidState, "cartesianInvalidState", block.cartesianInvalidState.data());
        add(kE57SphericalInvalidState, "sphericalInvalidState", block.sphericalInvalidState.data());
        add(kE57IsTimeStampInvalid, "isTimeStampInvalid", block.isTimeStampInvalid.data());
        add(kE57IsIntensityInvalid, "isIntensityInvalid", block.isIntensityInvalid.data());
        add(kE57IsColorInvalid, "isColorInvalid", block.isColorInvalid.data());
        std::string uri;
        if (m_imageFile->extensionsLookupPrefix("quorin", uri)) {
            add(kE57ScanAz, "quorin:scanAz", block.scanAz.data());
            add(kE57ScanEl, "quorin:scanEl", block.scanEl.data());
        }
        m_pointReader.emplace(points.reader(m_pointBuffers));
        m_nReaderScan = scan;
    }
    const int32_t n = static_cast<int32_t>(m_pointReader->read());
    // A short block is the end of the scan. With blocks of 100, 250 points come as 100, 100 and
    // 50, while 200 points need a third call that returns 0. One more call after that starts again
    // at the first point.
    if (n < kBlockSize) ReleasePointReader();
    return n;
}

// Looks only at the prototype, so no points are read and a reader in progress keeps its place.
bool E57Interface::HasScanAngles(int32_t scan) const {
    const StructureNode* scanNode = m_imageFile ? Scan(scan) : nullptr;
    if (!scanNode || !scanNode->isDefined("points")) return false;
    std::string uri;
    if (!m_imageFile->extensionsLookupPrefix("quorin", uri)) return false;
    const StructureNode proto(CompressedVectorNode(scanNode->get("points")).prototype());
    return proto.isDefined("quorin:scanAz") && proto.isDefined("quorin:scanEl");
}

// Counts distinct column values of scan 0, not runs of equal ones as UpdateLineIndex does: 5, 5,
// 6, 5 gives 2 here and 3 runs there. Each early return leaves the line count as it was.
void E57Interface::CountScanLines() {
    if (!m_imageFile || !m_root) return;
    const StructureNode* scan = Scan(0);
    if (!scan || !scan->isDefined("points")) return;
    CompressedVectorNode points(scan->get("points"));
    if (!StructureNode(points.prototype()).isDefined("columnIndex")) return;  // no lines to count
    // Column values come from the file: any 64-bit value is counted, none indexes a table.
    std::array<int64_t, kBlockSize> columns{};
    std::vector<e57::SourceDestBuffer> buffers;
    buffers.emplace_back(*m_imageFile, "columnIndex", columns.data(), columns.size(), true, false, sizeof(int64_t));
    CompressedVectorReader reader = points.reader(buffers);
    // One bit for each value in 0..kMaxScanLines - 1; the slower hash set takes only negative or
    // larger values.
    std::vector<bool> seen(kMaxScanLines, false);
    std::unordered_set<int64_t> others;
    int64_t distinct = 0;
    while (const unsigned n = reader.read()) {
        for (unsigned k = 0; k < n; ++k) {
            const int64_t v = columns[k];
            if (v >= 0 && v < kMaxScanLines) {
                if (!seen[static_cast<size_t>(v)]) {
                    seen[static_cast<size_t>(v)] = true;
                    ++distinct;
                }
            } else if (others.insert(v).second) {
                ++distinct;
            }
        }
    }
    reader.close();
    m_nScanLineCount = static_cast<int32_t>(std::min<int64_t>(distinct, INT32_MAX));
}
