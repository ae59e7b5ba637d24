// E57Interface: reading one scan header of an open file into the descriptor sets.
#include "e57export/E57Interface.h"

using namespace e57;

namespace {

// Each child is read only when present; a missing child keeps the field's value.
void ReadFloat(const StructureNode& s, const char* name, float& out) {
    // The library gives a double, narrowed here to the float of the record. A child of another
    // node type makes the FloatNode constructor throw, and the exception passes through to the
    // caller.
    if (s.isDefined(name)) out = static_cast<float>(FloatNode(s.get(name)).value());
}
// Keeps full precision for time values: near 1,000,000,000 seconds neighbouring floats are 64
// seconds apart.
void ReadDouble(const StructureNode& s, const char* name, double& out) {
    if (s.isDefined(name)) out = FloatNode(s.get(name)).value();
}
void ReadInt(const StructureNode& s, const char* name, int32_t& out) {
    if (s.isDefined(name)) out = static_cast<int32_t>(IntegerNode(s.get(name)).value());
}
void ReadText(const StructureNode& s, const char* name, std::string& out) {
    if (s.isDefined(name)) out = StringNode(s.get(name)).value();
}

// Makes the record on first use and otherwise returns the existing one, whose fields keep their
// old values wherever the file has no child for them.
template <typename T>
T& Ensure(std::unique_ptr<T>& slot) {
    if (!slot) slot = std::make_unique<T>();
    return *slot;
}

}  // namespace

// Fills only the outputs that are not null. Records the scan lacks are left as they were, so a
// caller that reuses the sets for another scan has to clear them first, with EmptyScanRecords or
// ZeroScanRecords, or values of the earlier scan remain.
void E57Interface::ReadScanHeader(int32_t i, std::string* name, std::string* guid, E57ScanLimits* limits,
                                  E57ScanInfo* info) {
    const StructureNode* scan = Scan(i);
    if (!scan) return;  // a scan the open did not take: nothing to read
    // Set even when the caller does not ask for the name. For a scan without one, the caller's
    // string is unchanged and this flag is the only sign.
    m_bNoName = !scan->isDefined("name");
    if (!m_bNoName && name) *name = StringNode(scan->get("name")).value();
    // The format requires a guid, so it is fetched without a test; if it is missing, get throws
    // before any record is filled.
    if (guid) *guid = StringNode(scan->get("guid")).value();
    if (limits) {
        ReadCartesianBounds(i, limits->cartesianBounds);
        ReadSphericalBounds(i, limits->sphericalBounds);
        ReadIndexBounds(i, limits->indexBounds);
        ReadIntensityLimits(i, limits->intensityLimits);
        ReadColorLimits(i, limits->colorLimits);
    }
    if (info) {
        ReadPose(i, info->pose);
        ReadAcquisitionTimes(i, info->acquisition);
        ReadNameAndDescription(i, info->text);
        ReadSensorInfo(i, info->sensor);
        ReadEnvironment(i, info->environment);
        // Unlike the other records, the scale factors are filled only if the caller already made
        // them. Their values do not come from this header: ReadScanData sets them when it opens a
        // scan with scaled coordinates.
        if (info->scaleFactors) *info->scaleFactors = {m_coordinateScale[0], m_coordinateScale[1], m_coordinateScale[2]};
        if (info->scaleFactorsAlt) *info->scaleFactorsAlt = {m_coordinateScale[0], m_coordinateScale[1], m_coordinateScale[2]};
    }
}

// If the structure is missing, the slot is not touched, so a slot that was empty stays empty and
// tells the caller that the scan has no such bounds. The other readers of limits below follow the
// same pattern.
void E57Interface::ReadCartesianBounds(int32_t i, std::unique_ptr<E57CartesianBounds>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan || !scan->isDefined("cartesianBounds")) return;
    E57CartesianBounds& r = Ensure(slot);
    const StructureNode s(scan->get("cartesianBounds"));
    ReadFloat(s, "xMinimum", r.xMinimum);
    ReadFloat(s, "xMaximum", r.xMaximum);
    ReadFloat(s, "yMinimum", r.yMinimum);
    ReadFloat(s, "yMaximum", r.yMaximum);
    ReadFloat(s, "zMinimum", r.zMinimum);
    ReadFloat(s, "zMaximum", r.zMaximum);
}

// The angles are copied as stored; nothing here orders the azimuth start and end.
void E57Interface::ReadSphericalBounds(int32_t i, std::unique_ptr<E57SphericalBounds>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan || !scan->isDefined("sphericalBounds")) return;
    E57SphericalBounds& r = Ensure(slot);
    const StructureNode s(scan->get("sphericalBounds"));
    ReadFloat(s, "rangeMinimum", r.rangeMinimum);
    ReadFloat(s, "rangeMaximum", r.rangeMaximum);
    ReadFloat(s, "elevationMinimum", r.elevationMinimum);
    ReadFloat(s, "elevationMaximum", r.elevationMaximum);
    ReadFloat(s, "azimuthStart", r.azimuthStart);
    ReadFloat(s, "azimuthEnd", r.azimuthEnd);
}

// The same record type supplies the row and column ranges when CreatePointPrototype declares the
// fields of a scan to be written.
void E57Interface::ReadIndexBounds(int32_t i, std::unique_ptr<E57IndexBounds>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan || !scan->isDefined("indexBounds")) return;
    E57IndexBounds& r = Ensure(slot);
    const StructureNode s(scan->get("indexBounds"));
    ReadInt(s, "rowMinimum", r.rowMinimum);
    ReadInt(s, "rowMaximum", r.rowMaximum);
    ReadInt(s, "columnMinimum", r.columnMinimum);
    ReadInt(s, "columnMaximum", r.columnMaximum);
    ReadInt(s, "returnMinimum", r.returnMinimum);
    ReadInt(s, "returnMaximum", r.returnMaximum);
}

void E57Interface::ReadIntensityLimits(int32_t i, std::unique_ptr<E57IntensityLimits>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan || !scan->isDefined("intensityLimits")) return;
    E57IntensityLimits& r = Ensure(slot);
    const StructureNode s(scan->get("intensityLimits"));
    ReadFloat(s, "intensityMinimum", r.intensityMinimum);
    ReadFloat(s, "intensityMaximum", r.intensityMaximum);
}

void E57Interface::ReadColorLimits(int32_t i, std::unique_ptr<E57ColorLimits>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan || !scan->isDefined("colorLimits")) return;
    E57ColorLimits& r = Ensure(slot);
    const StructureNode s(scan->get("colorLimits"));
    ReadInt(s, "colorRedMinimum", r.colorRedMinimum);
    ReadInt(s, "colorRedMaximum", r.colorRedMaximum);
    ReadInt(s, "colorGreenMinimum", r.colorGreenMinimum);
    ReadInt(s, "colorGreenMaximum", r.colorGreenMaximum);
    ReadInt(s, "colorBlueMinimum", r.colorBlueMinimum);
    ReadInt(s, "colorBlueMaximum", r.colorBlueMaximum);
}

// Rotation and translation are optional on their own. A pose with neither still creates the
// record, with the values it starts with.
void E57Interface::ReadPose(int32_t i, std::unique_ptr<E57Pose>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan || !scan->isDefined("pose")) return;
    E57Pose& r = Ensure(slot);
    const StructureNode pose(scan->get("pose"));
    if (pose.isDefined("rotation")) {
        const StructureNode s(pose.get("rotation"));
        ReadFloat(s, "w", r.w);
        ReadFloat(s, "x", r.x);
        ReadFloat(s, "y", r.y);
        ReadFloat(s, "z", r.z);
    }
    // Both structures name their children x, y and z; here they go to tx, ty and tz so that they
    // do not overwrite the rotation.
    if (pose.isDefined("translation")) {
        const StructureNode s(pose.get("translation"));
        ReadFloat(s, "x", r.tx);
        ReadFloat(s, "y", r.ty);
        ReadFloat(s, "z", r.tz);
    }
}

// Start and end share one record. Ensure is called inside each branch, so a scan with neither
// creates none, and one with only a start leaves the end fields unchanged.
void E57Interface::ReadAcquisitionTimes(int32_t i, std::unique_ptr<E57Acquisition>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan) return;
    if (scan->isDefined("acquisitionStart")) {
        E57Acquisition& r = Ensure(slot);
        const StructureNode s(scan->get("acquisitionStart"));
        ReadDouble(s, "dateTimeValue", r.startDateTime);
        ReadInt(s, "isAtomicClockReferenced", r.startAtomicClock);
    }
    if (scan->isDefined("acquisitionEnd")) {
        E57Acquisition& r = Ensure(slot);
        const StructureNode s(scan->get("acquisitionEnd"));
        ReadDouble(s, "dateTimeValue", r.endDateTime);
        ReadInt(s, "isAtomicClockReferenced", r.endAtomicClock);
    }
}

void E57Interface::ReadNameAndDescription(int32_t i, std::unique_ptr<E57TextInfo>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan) return;
    // ReadText tests for the child as well, but its argument Ensure(slot) is evaluated before the
    // call. Without the outer test a scan with no texts would still get an empty record.
    if (scan->isDefined("name")) ReadText(*scan, "name", Ensure(slot).name);
    if (scan->isDefined("description")) ReadText(*scan, "description", Ensure(slot).description);
}

void E57Interface::ReadSensorInfo(int32_t i, std::unique_ptr<E57SensorInfo>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan) return;
    struct Text {
        const char* name;
        std::string E57SensorInfo::*field;
    };
    // Pairs each child name with the member that receives it, so another text needs only a new
    // row.
    static constexpr Text kTexts[] = {
        {"sensorVendor", &E57SensorInfo::vendor},
        {"sensorModel", &E57SensorInfo::model},
        {"sensorSerialNumber", &E57SensorInfo::serialNumber},
        {"sensorHardwareVersion", &E57SensorInfo::hardwareVersion},
        {"sensorSoftwareVersion", &E57SensorInfo::softwareVersion},
        {"sensorFirmwareVersion", &E57SensorInfo::firmwareVersion},
    };
    for (const Text& t : kTexts) {
        // The member pointer is applied to the record Ensure returns: the row for "sensorModel"
        // writes to its model field. The record is created by the first text found.
        if (scan->isDefined(t.name)) ReadText(*scan, t.name, Ensure(slot).*t.field);
    }
}

// The three values are independent: a scan with only a temperature creates the record and leaves
// the other two at their initial values.
void E57Interface::ReadEnvironment(int32_t i, std::unique_ptr<E57Environment>& slot) {
    const StructureNode* scan = Scan(i);
    if (!scan) return;
    if (scan->isDefined("temperature")) ReadFloat(*scan, "temperature", Ensure(slot).temperature);
    if (scan->isDefined("relativeHumidity")) ReadFloat(*scan, "relativeHumidity", Ensure(slot).relativeHumidity);
    if (scan->isDefined("atmosphericPressure")) ReadFloat(*scan, "atmosphericPressure", Ensure(slot).atmosphericPressure);
}

// Drops the records themselves, so each slot is empty again. ReadScanHeader then creates what the
// file holds, but skips the scale factors, whose slots it never creates.
void E57Interface::EmptyScanRecords(E57ScanLimits& limits, E57ScanInfo& info) {
    limits = E57ScanLimits{};
    info = E57ScanInfo{};
}

// Resets the contents but keeps the records: a filled slot holds the same object with its initial
// values, and an empty slot stays empty. Use this rather than EmptyScanRecords when the choice of
// records, such as the scale factors, must survive. Either set may be null.
void E57Interface::ZeroScanRecords(E57ScanLimits* limits, E57ScanInfo* info) {
    // Generic because each slot holds a different record type; the braces build a fresh value of
    // that type.
    auto zero = [](auto& slot) {
        if (slot) *slot = {};
    };
    if (limits) {
        zero(limits->intensityLimits);
        zero(limits->colorLimits);
        zero(limits->indexBounds);
        zero(limits->cartesianBounds);
        zero(limits->sphericalBounds);
    }
    if (info) {
        zero(info->pose);
        zero(info->scaleFactors);
        zero(info->scaleFactorsAlt);
        zero(info->text);
        zero(info->acquisition);
        zero(info->sensor);
        zero(info->environment);
    }
}
