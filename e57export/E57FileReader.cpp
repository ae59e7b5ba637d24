// E57Interface: opening an existing file, its scan headers and its file-level values.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "e57export/E57Interface.h"
#include "utils/MessageSink.h"

using namespace e57;

// An object without a data3D vector has no scans, so the result is 0 rather than an error. The
// count is capped at kMaxScans because the per-scan arrays have that many slots: a file with 130
// scans gives 100, and each index below the result fits them.
int32_t E57Interface::ScanCount() const {
    if (!m_data3D) return 0;
    return static_cast<int32_t>(std::min<int64_t>(m_data3D->childCount(), kMaxScans));
}

// Opens the file, then reads the scan headers, then notes which optional root elements exist. Both
// helpers must succeed before m_root is used here. Exceptions of the E57 layer are not caught and
// reach the caller.
bool E57Interface::OpenExistingFile(const std::string& path) {
    m_fileName = path;
    m_nCurrentScan = 0;
    if (!OpenImageFile(path)) return false;
    if (!ReadScanHeaders()) return false;
    const StructureNode& root = *m_root;
    // These flags are what ReadFileConfig later goes by for the same elements, so this method has
    // to run before it.
    m_bHasLibraryVersion = root.isDefined("e57LibraryVersion");
    m_bHasCoordinateMetadata = root.isDefined("coordinateMetadata");
    if (root.isDefined("creationDateTime")) {
        const StructureNode dt(root.get("creationDateTime"));
        m_bHasDateTimeValue = dt.isDefined("dateTimeValue");
        m_bHasAtomicClock = dt.isDefined("isAtomicClockReferenced");
    }
    return true;
}

// Returns true when both the data3D and the images2D vector were found. After a false result from
// that last test the file stays held until Reset.
bool E57Interface::OpenImageFile(const std::string& path) {
    if (!std::ifstream(path, std::ios::binary).is_open()) {
        Log(m_logger, kLevelError, "***** ERROR - File does not exist *****\n%s", path.c_str());
        return false;
    }
    // An object holds one file at a time; Reset has to come between two opens.
    if (m_imageFile) return false;
    m_imageFile.emplace(path, "r", "");
    m_root.emplace(m_imageFile->root());
    // get throws on an undefined path, so each vector is tested first and its member stays empty
    // when absent.
    if (m_root->isDefined("/data3D")) m_data3D.emplace(m_root->get("/data3D"));
    if (m_root->isDefined("/images2D")) {
        m_images2D.emplace(m_root->get("/images2D"));
        m_nImageCount = m_images2D->childCount();
    }
    return m_data3D && m_images2D;
}

bool E57Interface::ReadScanHeaders() {
    if (!m_data3D || m_data3D->childCount() < 1) return false;
    const int64_t count = m_data3D->childCount();
    // Exactly 100 scans give no warning; 101 do, and the loop below then stops after index 99.
    if (count > kMaxScans && m_logger) {
        m_logger->LogMessageLevel(kLevelWarning, "Warning: %s holds %lld scans; only the first %d are read", m_fileName.c_str(),
                                  static_cast<long long>(count), kMaxScans);
    }
    int32_t read = 0;
    for (int32_t i = 0; i < ScanCount(); ++i) {
        // The node is stored before its header is read, so Scan(i) already finds it.
        m_scans[static_cast<size_t>(i)] = StructureNode(m_data3D->get(i));
        ReadScanHeader(i, &m_scanNames[static_cast<size_t>(i)], &m_scanGuids[static_cast<size_t>(i)],
                       &m_scanLimits[static_cast<size_t>(i)], &m_scanInfo[static_cast<size_t>(i)]);
        ++read;
    }
    // The line count describes the first scan; counting it once serves every header.
    CountScanLines();
    return read > 0;
}

// An absent element leaves the caller's value in c as it was. False means that at least one quorin
// float could not be read; the remaining fields are still filled in.
bool E57Interface::ReadFileConfig(E57FileConfig& c) {
    bool result = true;
    if (!m_root) return true;
    const StructureNode& root = *m_root;
    if (root.isDefined("formatName")) c.formatName = StringNode(root.get("formatName")).value();
    if (root.isDefined("guid")) c.guid = StringNode(root.get("guid")).value();
    if (root.isDefined("versionMajor")) c.versionMajor = static_cast<uint32_t>(IntegerNode(root.get("versionMajor")).value());
    if (root.isDefined("versionMinor")) c.versionMinor = static_cast<uint32_t>(IntegerNode(root.get("versionMinor")).value());

    struct FloatField {
        const char* name;
        float* dest;
    };
    E57QuorinFields& q = c.quorin;
    const FloatField floats[] = {
        {"quorin:scanAzMin", &q.scanAzMin}, {"quorin:scanAzMax", &q.scanAzMax}, {"quorin:scanElMin", &q.scanElMin},
        {"quorin:scanElMax", &q.scanElMax}, {"quorin:rangeStart", &q.rangeStart}, {"quorin:rangeEnd", &q.rangeEnd},
        {"quorin:clutter", &q.clutter},     {"quorin:snr", &q.snr},
    };
    const FloatField pose[] = {
        {"quorin:rotateX", &q.rotateX}, {"quorin:rotateY", &q.rotateY}, {"quorin:rotateZ", &q.rotateZ},
        {"quorin:transX", &q.transX},   {"quorin:transY", &q.transY},   {"quorin:transZ", &q.transZ},
    };
    auto readFloat = [&](const FloatField& f) {
        // A node of another type makes the FloatNode conversion throw. Catching it per field costs
        // that field alone, which becomes 0, and the loop goes on with the next.
        try {
            if (root.isDefined(f.name)) *f.dest = static_cast<float>(FloatNode(root.get(f.name)).value());
        } catch (const E57Exception& e) {
            *f.dest = 0.0f;
            result = false;
            e.report("E57Interface", __LINE__, "E57Interface::ReadFileConfig", std::cout);
        }
    };
    for (const auto& f : floats) readFloat(f);
    try {
        if (root.isDefined("quorin:peaks")) q.peaks = static_cast<uint8_t>(IntegerNode(root.get("quorin:peaks")).value());
    } catch (const E57Exception& e) {
        q.peaks = 5;  // the usual points per pulse when the file does not say
        e.report("E57Interface", __LINE__, "E57Interface::ReadFileConfig", std::cout);
    }
    for (const auto& f : pose) readFloat(f);

    // From here on no exception is caught: an element of the wrong type ends the call, with the
    // fields above already filled in.
    if (m_bHasLibraryVersion) c.libraryVersion = StringNode(root.get("e57LibraryVersion")).value();
    if (m_bHasCoordinateMetadata) c.coordinateMetadata = StringNode(root.get("coordinateMetadata")).value();
    if (root.isDefined("creationDateTime")) {
        const StructureNode dt(root.get("creationDateTime"));
        if (m_bHasDateTimeValue) c.creationDateTime = FloatNode(dt.get("dateTimeValue")).value();
        if (m_bHasAtomicClock) c.atomicClock = static_cast<uint32_t>(IntegerNode(dt.get("isAtomicClockReferenced")).value());
    }
    // Scan(0) is null until a scan header has been read, and the count then keeps its value.
    // childCount takes the number of points from the vector without reading any of them.
    if (const StructureNode* scan0 = Scan(0)) {
        c.firstScanPointCount = static_cast<uint32_t>(CompressedVectorNode(scan0->get("points")).childCount());
    }
    return result;
}
