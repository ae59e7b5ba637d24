// E57Interface: the object, creation of a file with its root and extensions, scan entries,
// the line-grouping records written when a scan ends, and closing.
#include "e57export/E57Interface.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "utils/MessageSink.h"

using namespace e57;

namespace {

// Namespace of the published E57 surface-normals extension.
constexpr const char* kNormalsUri = "http://www.libe57.org/E57_NOR_surface_normals.txt";
// The maker's extension: the text other tools of the maker expect, kept as it is although it
// is no URI.
constexpr const char* kQuorinUri = "unique fields for Korvalunith implementation";
constexpr const char* kFormatName = "ASTM E57 3D Imaging Data File";

// Stores the value in double precision with the full double range as its bounds, so a float passed
// in is widened without loss. A name with a prefix needs its extension registered in the file
// beforehand.
void SetDouble(StructureNode& parent, const ImageFile& imf, const char* name, double value) {
    parent.set(name, FloatNode(imf, value, E57_DOUBLE, E57_DOUBLE_MIN, E57_DOUBLE_MAX));
}

}  // namespace

// The digest is taken by value, so adding the role leaves the caller's digest unchanged and one
// content digest can serve several roles. The same content and role give the same text.
std::string ContentGuidString(ContentDigest content, std::string_view role) {
    content.AddText(role);
    std::array<uint8_t, 16> b = content.Value();
    // Version 8 (RFC 9562's custom layout) and the RFC variant: the GUID says it is neither
    // random nor time-based.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x80);
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF, 0x12 becomes
    // 0x92. The fourth group therefore starts with 8, 9, A or B.
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char text[64];
    // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) and a terminator, which fits
    // the buffer of 64.
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Reset gives the members their starting state, including m_prototypePending, whose initializer
// leaves it false while a fresh object needs true. The logger is borrowed and must outlive the
// object.
E57Interface::E57Interface(std::string versionText, MessageSink* logger)
    : m_logger(logger), m_versionText(std::move(versionText)) {
    Reset();
}

E57Interface::~E57Interface() { Reset(); }

// Handles are let go from the innermost outwards: writer and reader, buffers, nodes, then the file
// itself. The constructor, CreateNewFile, CloseFile and the destructor all rely on it, so it has
// to work on an object that holds nothing.
void E57Interface::Reset() {
    // Readers and writers first: they hold the file.
    m_pcvWriter.reset();
    ReleasePointReader();
    m_pointBuffers.clear();
    m_groupBuffers.clear();
    // With no bound block, buffers tied to an earlier block object cannot be taken for current
    // ones.
    m_boundBlock = nullptr;
    m_boundFields = 0;
    m_points.reset();
    m_groups.reset();
    m_groupingByLine.reset();
    for (auto& s : m_scans) s.reset();
    m_data3D.reset();
    m_images2D.reset();
    m_root.reset();
    if (m_imageFile) {
        // A file still being written is abandoned: only CloseFile completes a file.
        try {
            // After a successful CloseFile the file is no longer open, so the finished file is not
            // cancelled. An exception is swallowed because this also runs from the destructor.
            if (m_imageFile->isOpen()) m_imageFile->cancel();
        } catch (const E57Exception&) {
        }
        m_imageFile.reset();
    }
    for (auto& l : m_scanLimits) l = E57ScanLimits{};
    for (auto& i : m_scanInfo) i = E57ScanInfo{};
    m_nCoordinateMode = 1;
    m_nScaledCoordinates = 0;
    m_prototypePending.fill(true);
    m_coordinateScale = {0.0f, 0.0f, 0.0f};
    m_bNormals = true;
    m_nCurrentScan = 0;
    m_nImageCount = 0;
    m_nFirstBlockCount = 0;
    ClearGroupingTables();
    m_nScanLineCount = 0;
    m_nRunningPointCount = 0;
    m_bHasLibraryVersion = m_bHasCoordinateMetadata = m_bHasDateTimeValue = m_bHasAtomicClock = false;
    // -1 stands for no line entered yet.
    m_nLastLineId = -1;
    m_bScanEnded = false;
    m_bWriteFailed = false;
}

void E57Interface::ClearGroupingTables() {
    // Only entries below the high-water mark were ever written; the tables are cleared for
    // every scan and every reset, and keep the room they grew to for the next scan.
    const auto used = static_cast<std::ptrdiff_t>(m_nGroupEntriesUsed);
    // With 300 entries used in tables grown to 1000, 300 are zeroed. The mark must not exceed the
    // size of any of the three tables, or the fill runs past the end.
    std::fill(m_groupId.begin(), m_groupId.begin() + used, int64_t{0});
    std::fill(m_groupStart.begin(), m_groupStart.begin() + used, 0u);
    std::fill(m_groupCount.begin(), m_groupCount.begin() + used, 0u);
    m_nGroupEntriesUsed = 0;
}

void E57Interface::Report(const char* text) const {
    // The text goes in as an argument and not as the format, so a percent sign in it is printed as
    // it stands.
    Log(m_logger, kLevelError, "%s", text);
}

// True tells the caller that the failure has been dealt with and needs no further message. Once a
// write failure is noted, any later exception gives true as well, until Reset clears the flag.
bool E57Interface::ReportWriteFailure(const E57Exception& e) {
    if (m_bWriteFailed) return true;
    if (e.errorCode() != E57_ERROR_WRITE_FAILED) return false;
    // Every later block and the close meet the same failure: it is said once, as what it is.
    m_bWriteFailed = true;
    if (!m_logger) return true;
    // A full disk is recognised by the system's own text for ENOSPC inside the exception's
    // context, so the context has to carry that text unchanged.
    if (e.context().find(std::strerror(ENOSPC)) != std::string::npos)
        m_logger->LogMessageLevel(kLevelError, "ERROR - disk full: E57 file %s cannot be written", NameInMessages().c_str());
    else
        m_logger->LogMessageLevel(kLevelError, "ERROR - E57 file %s cannot be written: %s", NameInMessages().c_str(),
                                  e.context().c_str());
    return true;
}

// The logger gets the short text and standard output the detailed report. __LINE__ is the line of
// this call, so the function argument is what tells where the exception was caught.
void E57Interface::ReportException(const E57Exception& e, const char* function) const {
    Log(m_logger, kLevelError, "     %s", e.what());
    e.report("E57Interface", __LINE__, function, std::cout);
}

// Gives null both for an index outside 0 to 99 and for a slot without a scan, so callers may pass
// m_nCurrentScan while it is -1. The pointer leads into m_scans and ends with the next Reset.
const StructureNode* E57Interface::Scan(int32_t scan) const {
    if (scan < 0 || scan >= kMaxScans) return nullptr;
    const auto& s = m_scans[static_cast<size_t>(scan)];
    return s ? &*s : nullptr;
}

// The bounds stay owned by m_scanLimits. Null means that the current scan has no row and column
// bounds, which EndPointsOfScan uses to choose the point fields.
E57IndexBounds* E57Interface::CurrentIndexBounds() const {
    if (m_nCurrentScan < 0 || m_nCurrentScan >= kMaxScans) return nullptr;
    return m_scanLimits[static_cast<size_t>(m_nCurrentScan)].indexBounds.get();
}

// Builds the root, adds the first scan through AddScan and leaves the file open for points. Only
// the opening of the file is guarded; an exception from a later step reaches the caller with the
// file still held, and Reset or the destructor then abandons it.
bool E57Interface::CreateNewFile(const std::string& fileName, const std::string& scanName, const std::string& fileGuid,
                                 const std::string& scanGuid, bool normals, const E57RootFields& fields) {
    m_fileName = fileName;
    // Abandons any file still being written. The new file name may be set before this because
    // Reset leaves it alone.
    Reset();
    m_nCoordinateMode = 1;
    m_nScaledCoordinates = 0;
    m_coordinateScale = {0.0f, 0.0f, 0.0f};
    m_bNormals = normals;
    try {
        m_imageFile.emplace(fileName, "w", "");
    } catch (const E57Exception& e) {
        m_imageFile.reset();
        Report("***** ERROR - unable to create file in Target folder! *****");
        Log(m_logger, kLevelError, "     %s", fileName.c_str());
        ReportException(e, "E57Interface::CreateNewFile");
        return false;
    }
    ImageFile& imf = *m_imageFile;
    // A prefix has to be registered before an element that carries it is set, so the extensions
    // come ahead of the root elements.
    if (normals) imf.extensionsAdd("nor", kNormalsUri);
    if (fields.quorin) imf.extensionsAdd("quorin", kQuorinUri);
    m_root.emplace(imf.root());
    StructureNode& root = *m_root;

    root.set("formatName", StringNode(imf, kFormatName));
    root.set("guid", StringNode(imf, fileGuid));
    int major = 0, minor = 0;
    std::string libraryId;
    E57Utilities().getVersions(major, minor, libraryId);
    // A version given by the caller wins; otherwise the numbers reported by the E57 library are
    // written.
    root.set("versionMajor", IntegerNode(imf, fields.versionMajor.value_or(major), E57_INT64_MIN, E57_INT64_MAX));
    root.set("versionMinor", IntegerNode(imf, fields.versionMinor.value_or(minor), E57_INT64_MIN, E57_INT64_MAX));
    if (fields.quorin) {
        const E57QuorinFields& q = *fields.quorin;
        SetDouble(root, imf, "quorin:scanAzMin", q.scanAzMin);
        SetDouble(root, imf, "quorin:scanAzMax", q.scanAzMax);
        SetDouble(root, imf, "quorin:scanElMin", q.scanElMin);
        SetDouble(root, imf, "quorin:scanElMax", q.scanElMax);
        SetDouble(root, imf, "quorin:rangeStart", q.rangeStart);
        SetDouble(root, imf, "quorin:rangeEnd", q.rangeEnd);
        SetDouble(root, imf, "quorin:clutter", q.clutter);
        SetDouble(root, imf, "quorin:snr", q.snr);
        root.set("quorin:peaks", IntegerNode(imf, q.peaks, E57_INT64_MIN, E57_INT64_MAX));
        SetDouble(root, imf, "quorin:rotateX", q.rotateX);
        SetDouble(root, imf, "quorin:rotateY", q.rotateY);
        SetDouble(root, imf, "quorin:rotateZ", q.rotateZ);
        SetDouble(root, imf, "quorin:transX", q.transX);
        SetDouble(root, imf, "quorin:transY", q.transY);
        SetDouble(root, imf, "quorin:transZ", q.transZ);
        if (fields.quorinVersion) root.set("quorin:version", StringNode(imf, *fields.quorinVersion));
    }
    // An empty text is written rather than leaving the element out, so a reader finds it defined.
    root.set("e57LibraryVersion", StringNode(imf, fields.e57LibraryVersion.value_or("")));
    root.set("coordinateMetadata", StringNode(imf, fields.coordinateMetadata.value_or("")));
    StructureNode dateTime(imf);
    // The node is attached while still empty. The handle refers to the same node afterwards, so
    // the values set below end up in the file.
    root.set("creationDateTime", dateTime);
    SetDouble(dateTime, imf, "dateTimeValue", fields.creationDateTime.value_or(0.0));
    dateTime.set("isAtomicClockReferenced",
                 IntegerNode(imf, fields.isAtomicClockReferenced.value_or(0), E57_INT64_MIN, E57_INT64_MAX));
    m_data3D.emplace(imf, true);
    root.set("data3D", *m_data3D);

    // AddScan counts up from here, so the first scan gets index 0. With the 0 left by Reset it
    // would try to end a scan that does not exist and put the new one at index 1.
    m_nCurrentScan = -1;
    const bool added = AddScan(scanName, scanGuid);
    if (added) WriteScanHeader(nullptr, nullptr);
    // Written even though it has no children: OpenImageFile fails on a file without images2D.
    m_images2D.emplace(imf, true);
    root.set("images2D", *m_images2D);
    return added;
}

// Ends the scan before, takes the next slot and clears the state that belongs to a single scan.
// The header and the points of the new scan are left to later calls.
bool E57Interface::AddScan(const std::string& scanName, const std::string& scanGuid) {
    if (!m_imageFile || !m_data3D) return false;
    // The scan before is finished first, so no scan of the file is left without its points.
    if (m_nCurrentScan >= 0 && !m_bScanEnded) WritePointGrouping();
    // With scan 99 current, 99 + 1 reaches the limit and the scan is refused. The scan before has
    // been ended by then, and m_nCurrentScan still points to it.
    if (m_nCurrentScan + 1 >= kMaxScans) {
        if (m_logger) {
            m_logger->LogMessageLevel(kLevelError, "ERROR - an E57 file holds at most %d scans; scan %s not added", kMaxScans,
                                      scanName.c_str());
        }
        return false;
    }
    ++m_nCurrentScan;
    const ImageFile& imf = *m_imageFile;
    StructureNode scan(imf);
    m_scans[static_cast<size_t>(m_nCurrentScan)] = scan;
    // The entry is appended while empty; scan is a handle to the same node, so the elements set
    // afterwards belong to the appended entry.
    m_data3D->append(scan);
    scan.set("name", StringNode(imf, scanName));
    scan.set("guid", StringNode(imf, scanGuid));
    if (m_bNormals) scan.set("nor", FloatNode(imf, 0.0, E57_SINGLE, E57_FLOAT_MIN, E57_FLOAT_MAX));
    scan.set("quorin", FloatNode(imf, 0.0, E57_SINGLE, E57_FLOAT_MIN, E57_FLOAT_MAX));
    // The handles of the previous scan are dropped, so the new scan gets its own points and groups
    // vectors.
    m_points.reset();
    m_groups.reset();
    m_groupingByLine.reset();
    m_boundBlock = nullptr;
    m_pointBuffers.clear();
    ClearGroupingTables();
    m_nScanLineCount = 0;
    m_nRunningPointCount = 0;
    // Every scan starts its own lines: a first line that happens to carry the previous scan's
    // last column index must still be entered.
    m_nLastLineId = -1;
    m_bScanEnded = false;
    return true;
}

// Writes one record per scan line from the three grouping tables, in a single block. The points
// writer must be closed before this, because m_pcvWriter is used again here.
void E57Interface::WriteGroupingRecords() {
    CreateGroupsVector();
    if (!m_groups || !m_imageFile) return;
    // A scan without lines keeps its groups vector empty; the layer writes an empty section.
    if (m_nScanLineCount <= 0) return;
    const ImageFile& imf = *m_imageFile;
    const size_t lines = static_cast<size_t>(m_nScanLineCount);
    m_groupBuffers.clear();
    // The buffers point straight into the tables, with the element size as the stride. The tables
    // must not grow or be cleared until the writer is closed.
    m_groupBuffers.emplace_back(imf, "startPointIndex", m_groupStart.data(), lines, true, false, sizeof(uint32_t));
    m_groupBuffers.emplace_back(imf, "idElementValue", m_groupId.data(), lines, true, false, sizeof(int64_t));
    m_groupBuffers.emplace_back(imf, "pointCount", m_groupCount.data(), lines, true, false, sizeof(uint32_t));
    m_pcvWriter.emplace(m_groups->writer(m_groupBuffers));
    try {
        m_pcvWriter->write(lines);
    } catch (const E57Exception& e) {
        // A write failure has been reported by the helper already; any other exception is logged
        // here as incompatible data. Neither is passed on, and the writer is closed in both cases.
        if (!ReportWriteFailure(e)) {
            char text[100];
            std::snprintf(text, sizeof text, "Data not compatible with version %s", m_versionText.c_str());
            Report(text);
            ReportException(e, "E57Interface::WritePointGrouping");
        }
    }
    m_pcvWriter->close();
    m_pcvWriter.reset();
}

// Ends the points of the current scan: closes its writer, or, when no block came, gives the
// scan an empty points vector so the file stays valid E57.
void E57Interface::EndPointsOfScan() {
    // The writer is there only if a block of points was written, and it has to be closed before
    // the grouping records need the same member.
    if (m_pcvWriter) {
        m_pcvWriter->close();
        m_pcvWriter.reset();
    }
    const StructureNode* scan = Scan(m_nCurrentScan);
    // A missing points element shows that no block came. The empty vector gets intensity, validity
    // and scan angles, plus row and column when the scan has index bounds and normals when the
    // file has them.
    if (scan && !scan->isDefined("points")) {
        uint32_t fields = kE57Intensity | kE57CartesianInvalidState | kE57ScanAngles;
        if (CurrentIndexBounds()) fields |= kE57RowColumn;
        if (m_bNormals) fields |= kE57Normals;
        CreatePointPrototype(fields);
    }
    // The clamp keeps the index valid when no scan is current: -1 becomes 0.
    m_prototypePending[static_cast<size_t>(std::clamp(m_nCurrentScan, 0, kMaxScans - 1))] = false;
}

// A second call for the same scan does nothing. The points end first and the records follow; the
// tables are cleared last, since the record buffers read from them.
void E57Interface::WritePointGrouping() {
    if (!m_imageFile) return;
    if (m_bScanEnded) return;
    EndPointsOfScan();
    WriteGroupingRecords();
    ClearGroupingTables();
    m_nRunningPointCount = 0;
    // Set after everything else, so a step that throws leaves the scan marked as not ended.
    m_bScanEnded = true;
}

// Failures of the E57 layer in ending the scan or closing the file are caught and give false.
// Either way the object is empty afterwards and ready for another file.
bool E57Interface::CloseFile() {
    bool written = false;
    if (m_imageFile) {
        try {
            // A scan already ended by WritePointGrouping is not written twice. The tables need no
            // clearing here because Reset does it.
            if (m_nCurrentScan >= 0 && !m_bScanEnded) {
                EndPointsOfScan();
                WriteGroupingRecords();
            }
            m_imageFile->close();
            // Reached only when close has returned without an exception.
            written = true;
        } catch (const E57Exception& e) {
            if (!ReportWriteFailure(e)) {
                Log(m_logger, kLevelError, "ERROR - E57 file %s could not be completed", NameInMessages().c_str());
                ReportException(e, "E57Interface::CloseFile");
            }
        }
    }
    // Cleared after the messages above, which may name the file by it; Reset itself would keep it.
    // If closing failed and the file is still open, Reset then cancels it.
    m_fileName.clear();
    Reset();
    return written;
}
