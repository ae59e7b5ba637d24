// E57Interface: the scan header (bounds, limits, pose, times, texts) of the current scan and
// its line-grouping structure.
#include "e57export/E57Interface.h"

#include <algorithm>

#include "utils/MessageSink.h"

using namespace e57;

namespace {

// Floating-point header values end here: the records' float fields widen to double on the way in,
// and the node gets the full double range as its limits, so a finite value cannot fall outside
// them.
void SetDouble(StructureNode& parent, const ImageFile& imf, const char* name, double value) {
    parent.set(name, FloatNode(imf, value, E57_DOUBLE, E57_DOUBLE_MIN, E57_DOUBLE_MAX));
}

// The records' int32_t fields widen to int64_t here. The limits span the whole 64-bit range, so
// they say nothing about the values a field may really hold; CreateGroupsVector builds its nodes
// directly because there the limits matter.
void SetInteger(StructureNode& parent, const ImageFile& imf, const char* name, int64_t value) {
    parent.set(name, IntegerNode(imf, value, E57_INT64_MIN, E57_INT64_MAX));
}

// Moves the caller's record into the empty slot; true when it was taken.
template <typename T>
bool Take(std::unique_ptr<T>& slot, std::unique_ptr<T>* offered) {
    // A filled slot wins: a second record of the same kind is refused and stays with its caller.
    // That also keeps WriteScanHeader from setting the same child twice, which libE57 rejects with
    // an exception.
    if (slot || !offered || !*offered) return false;
    slot = std::move(*offered);
    return true;
}

}  // namespace

// May be called repeatedly for one scan with partial sets, as WriteScanBounds does, or once with
// everything; either pointer may be null. With no current scan or no image file it returns before
// taking a record, so the caller still owns them all.
void E57Interface::WriteScanHeader(E57ScanLimits* limits, E57ScanInfo* info) {
    const StructureNode* scanNode = Scan(m_nCurrentScan);
    if (!scanNode || !m_imageFile) return;
    // libE57 nodes are handles to shared data, so this copy refers to the same scan node and
    // whatever is set through it reaches the file's tree.
    StructureNode scan = *scanNode;
    const ImageFile& imf = *m_imageFile;
    E57ScanLimits& myLimits = m_scanLimits[static_cast<size_t>(m_nCurrentScan)];
    E57ScanInfo& myInfo = m_scanInfo[static_cast<size_t>(m_nCurrentScan)];

    if (Take(myInfo.environment, info ? &info->environment : nullptr)) {
        const E57Environment& r = *myInfo.environment;
        SetDouble(scan, imf, "temperature", r.temperature);
        SetDouble(scan, imf, "relativeHumidity", r.relativeHumidity);
        SetDouble(scan, imf, "atmosphericPressure", r.atmosphericPressure);
    }
    // Has to be taken before CreatePointGrouping is called, which gives up when the scan has no
    // index bounds.
    if (Take(myLimits.indexBounds, limits ? &limits->indexBounds : nullptr)) {
        const E57IndexBounds& r = *myLimits.indexBounds;
        StructureNode s(imf);
        // Attaching the still empty structure first works because s stays a handle to the attached
        // node; the children set below appear under the scan.
        scan.set("indexBounds", s);
        SetInteger(s, imf, "rowMinimum", r.rowMinimum);
        SetInteger(s, imf, "rowMaximum", r.rowMaximum);
        SetInteger(s, imf, "columnMinimum", r.columnMinimum);
        SetInteger(s, imf, "columnMaximum", r.columnMaximum);
        SetInteger(s, imf, "returnMinimum", r.returnMinimum);
        SetInteger(s, imf, "returnMaximum", r.returnMaximum);
    }
    if (Take(myLimits.intensityLimits, limits ? &limits->intensityLimits : nullptr)) {
        const E57IntensityLimits& r = *myLimits.intensityLimits;
        StructureNode s(imf);
        scan.set("intensityLimits", s);
        SetDouble(s, imf, "intensityMaximum", r.intensityMaximum);
        SetDouble(s, imf, "intensityMinimum", r.intensityMinimum);
    }
    if (Take(myLimits.colorLimits, limits ? &limits->colorLimits : nullptr)) {
        const E57ColorLimits& r = *myLimits.colorLimits;
        StructureNode s(imf);
        scan.set("colorLimits", s);
        SetInteger(s, imf, "colorRedMaximum", r.colorRedMaximum);
        SetInteger(s, imf, "colorRedMinimum", r.colorRedMinimum);
        SetInteger(s, imf, "colorGreenMaximum", r.colorGreenMaximum);
        SetInteger(s, imf, "colorGreenMinimum", r.colorGreenMinimum);
        SetInteger(s, imf, "colorBlueMaximum", r.colorBlueMaximum);
        SetInteger(s, imf, "colorBlueMinimum", r.colorBlueMinimum);
    }
    if (Take(myLimits.cartesianBounds, limits ? &limits->cartesianBounds : nullptr)) {
        const E57CartesianBounds& r = *myLimits.cartesianBounds;
        StructureNode s(imf);
        scan.set("cartesianBounds", s);
        SetDouble(s, imf, "xMinimum", r.xMinimum);
        SetDouble(s, imf, "xMaximum", r.xMaximum);
        SetDouble(s, imf, "yMinimum", r.yMinimum);
        SetDouble(s, imf, "yMaximum", r.yMaximum);
        SetDouble(s, imf, "zMinimum", r.zMinimum);
        SetDouble(s, imf, "zMaximum", r.zMaximum);
    }
    if (Take(myLimits.sphericalBounds, limits ? &limits->sphericalBounds : nullptr)) {
        const E57SphericalBounds& r = *myLimits.sphericalBounds;
        StructureNode s(imf);
        scan.set("sphericalBounds", s);
        SetDouble(s, imf, "rangeMinimum", r.rangeMinimum);
        SetDouble(s, imf, "rangeMaximum", r.rangeMaximum);
        SetDouble(s, imf, "elevationMinimum", r.elevationMinimum);
        SetDouble(s, imf, "elevationMaximum", r.elevationMaximum);
        SetDouble(s, imf, "azimuthStart", r.azimuthStart);
        SetDouble(s, imf, "azimuthEnd", r.azimuthEnd);
    }
    // Rotation and translation each get their own structure because both have children named x, y
    // and z; the record tells them apart as x, y, z and tx, ty, tz.
    if (Take(myInfo.pose, info ? &info->pose : nullptr)) {
        const E57Pose& r = *myInfo.pose;
        StructureNode pose(imf);
        scan.set("pose", pose);
        StructureNode rotation(imf);
        pose.set("rotation", rotation);
        SetDouble(rotation, imf, "w", r.w);
        SetDouble(rotation, imf, "x", r.x);
        SetDouble(rotation, imf, "y", r.y);
        SetDouble(rotation, imf, "z", r.z);
        StructureNode translation(imf);
        pose.set("translation", translation);
        SetDouble(translation, imf, "x", r.tx);
        SetDouble(translation, imf, "y", r.ty);
        SetDouble(translation, imf, "z", r.tz);
    }
    if (Take(myInfo.acquisition, info ? &info->acquisition : nullptr)) {
        const E57Acquisition& r = *myInfo.acquisition;
        StructureNode start(imf);
        scan.set("acquisitionStart", start);
        SetDouble(start, imf, "dateTimeValue", r.startDateTime);
        SetInteger(start, imf, "isAtomicClockReferenced", r.startAtomicClock);
        StructureNode end(imf);
        scan.set("acquisitionEnd", end);
        SetDouble(end, imf, "dateTimeValue", r.endDateTime);
        SetInteger(end, imf, "isAtomicClockReferenced", r.endAtomicClock);
    }
    // Only the description goes into the tree here; the record's name is just kept in the slot. An
    // empty description is still written, as an empty string.
    if (Take(myInfo.text, info ? &info->text : nullptr)) {
        scan.set("description", StringNode(imf, myInfo.text->description));
    }
    if (Take(myInfo.sensor, info ? &info->sensor : nullptr)) {
        const E57SensorInfo& r = *myInfo.sensor;
        scan.set("sensorVendor", StringNode(imf, r.vendor));
        scan.set("sensorModel", StringNode(imf, r.model));
        scan.set("sensorSerialNumber", StringNode(imf, r.serialNumber));
        scan.set("sensorHardwareVersion", StringNode(imf, r.hardwareVersion));
        scan.set("sensorSoftwareVersion", StringNode(imf, r.softwareVersion));
        scan.set("sensorFirmwareVersion", StringNode(imf, r.firmwareVersion));
    }
    // Scale factors add nothing to the header; they only replace m_coordinateScale.
    if (Take(myInfo.scaleFactors, info ? &info->scaleFactors : nullptr)) {
        m_coordinateScale = {myInfo.scaleFactors->x, myInfo.scaleFactors->y, myInfo.scaleFactors->z};
    }
    // Runs after scaleFactors, so when one call brings both, these values are the ones left in
    // m_coordinateScale.
    if (Take(myInfo.scaleFactorsAlt, info ? &info->scaleFactorsAlt : nullptr)) {
        m_coordinateScale = {myInfo.scaleFactorsAlt->x, myInfo.scaleFactorsAlt->y, myInfo.scaleFactorsAlt->z};
    }
}

// Call once per scan, after WriteScanHeader has taken the index bounds. On failure nothing is
// added to the tree and m_groupingByLine is left as it was.
bool E57Interface::CreatePointGrouping() {
    const StructureNode* scanNode = Scan(m_nCurrentScan);
    if (!scanNode || !m_imageFile) return false;
    if (!CurrentIndexBounds()) {
        Log(m_logger, kLevelError, "ERROR - E57 scan %d has no index bounds; no line grouping", m_nCurrentScan);
        return false;
    }
    StructureNode scan = *scanNode;
    const ImageFile& imf = *m_imageFile;
    StructureNode schemes(imf);
    scan.set("pointGroupingSchemes", schemes);
    StructureNode byLine(imf);
    schemes.set("groupingByLine", byLine);
    // Names the point field that identifies a group. WriteScanPoints stores the line number in
    // columnIndex, so each scan line forms one group.
    byLine.set("idElementName", StringNode(imf, "columnIndex"));
    // Its last child, the groups vector, follows when the scan ends (WriteGroupingRecords).
    m_groupingByLine = byLine;
    return true;
}

// The groups vector of the current scan. Its bounds come from the scan's indexBounds (R rows,
// C columns): start 0..C*R-1, id 0..C-1 (the line's columnIndex value), count 0..R; lines of
// other writers' files that do not fit those bounds widen them instead of losing the groups.
void E57Interface::CreateGroupsVector() {
    // Does nothing without a grouping structure from CreatePointGrouping, or when the vector
    // already exists, so a repeated call is harmless.
    if (!m_groupingByLine || !m_imageFile || m_groups) return;
    const E57IndexBounds* bounds = CurrentIndexBounds();
    // Widening before the +1 keeps INT32_MAX from overflowing, and the floor of 1 keeps the maxima
    // below from going negative. With rowMaximum 9 and columnMaximum 4 there are 10 rows and 5
    // columns, giving idMax 4, startMax 49 and countMax 10. Without bounds both are 1, giving 0, 0
    // and 1.
    int64_t rows = bounds ? std::max<int64_t>(int64_t{bounds->rowMaximum} + 1, 1) : 1;
    int64_t columns = bounds ? std::max<int64_t>(int64_t{bounds->columnMaximum} + 1, 1) : 1;
    // A negative columnMinimum lowers the limit, a positive one does not raise it. Zero therefore
    // stays within idMin..idMax, as the prototype's initial value of 0 requires.
    int64_t idMin = bounds ? std::min<int64_t>(0, bounds->columnMinimum) : 0;
    int64_t idMax = columns - 1, startMax = columns * rows - 1, countMax = rows;
    // The line arrays must be filled by now, since the limits cannot grow once the prototype is
    // built. A group of 12 points in a scan of 10 rows raises countMax to 12. The clamp makes a
    // negative line count mean no lines instead of a huge unsigned one.
    for (size_t l = 0; l < static_cast<size_t>(std::max(m_nScanLineCount, 0)); ++l) {
        idMin = std::min(idMin, m_groupId[l]);
        idMax = std::max(idMax, m_groupId[l]);
        startMax = std::max<int64_t>(startMax, m_groupStart[l]);
        countMax = std::max<int64_t>(countMax, m_groupCount[l]);
    }
    const ImageFile& imf = *m_imageFile;
    StructureNode proto(imf);
    // The prototype fixes the range of each field for all records of the vector; libE57 refuses to
    // write a value outside it.
    proto.set("startPointIndex", IntegerNode(imf, 0, 0, startMax));
    proto.set("idElementValue", IntegerNode(imf, 0, idMin, idMax));
    proto.set("pointCount", IntegerNode(imf, 0, 0, countMax));
    m_groups.emplace(imf, proto, VectorNode(imf, true));
    // The vector has to hang in the file's tree before libE57 lets a writer be opened on it.
    m_groupingByLine->set("groups", *m_groups);
}
