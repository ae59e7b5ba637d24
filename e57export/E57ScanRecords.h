#pragma once
// The descriptor sets in which a scan header travels: filled by the scan header reader from
// one file, written by the scan header writer into another. Each slot is empty or owns one
// record. Handing a set to E57Interface::WriteScanHeader moves every record whose slot in the
// interface is still empty into the interface; records it does not take stay in the set.
#include <cstdint>
#include <memory>
#include <string>

struct E57IntensityLimits {
    float intensityMinimum = 0.0f;
    float intensityMaximum = 0.0f;
};

struct E57ColorLimits {
    int32_t colorRedMinimum = 0, colorRedMaximum = 0;
    int32_t colorGreenMinimum = 0, colorGreenMaximum = 0;
    int32_t colorBlueMinimum = 0, colorBlueMaximum = 0;
};

struct E57IndexBounds {
    int32_t rowMinimum = 0, rowMaximum = 0;
    int32_t columnMinimum = 0, columnMaximum = 0;
    int32_t returnMinimum = 0, returnMaximum = 0;
};

struct E57CartesianBounds {  // metres
    float xMinimum = 0.0f, xMaximum = 0.0f;
    float yMinimum = 0.0f, yMaximum = 0.0f;
    float zMinimum = 0.0f, zMaximum = 0.0f;
};

struct E57SphericalBounds {
    float rangeMinimum = 0.0f, rangeMaximum = 0.0f;
    float elevationMinimum = 0.0f, elevationMaximum = 0.0f;
    float azimuthStart = 0.0f, azimuthEnd = 0.0f;
};

struct E57Pose {  // rotation quaternion, translation in metres
    float w = 0.0f, x = 0.0f, y = 0.0f, z = 0.0f;
    float tx = 0.0f, ty = 0.0f, tz = 0.0f;
};

struct E57ScaleFactors {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct E57TextInfo {
    std::string name;
    std::string description;
};

struct E57Acquisition {
    double startDateTime = 0.0;
    int32_t startAtomicClock = 0;
    double endDateTime = 0.0;
    int32_t endAtomicClock = 0;
};

struct E57SensorInfo {
    std::string vendor, model, serialNumber, hardwareVersion, softwareVersion, firmwareVersion;
};

struct E57Environment {
    float temperature = 0.0f, relativeHumidity = 0.0f, atmosphericPressure = 0.0f;
};

struct E57ScanLimits {
    std::unique_ptr<E57IntensityLimits> intensityLimits;
    std::unique_ptr<E57ColorLimits> colorLimits;
    std::unique_ptr<E57IndexBounds> indexBounds;
    std::unique_ptr<E57CartesianBounds> cartesianBounds;
    std::unique_ptr<E57SphericalBounds> sphericalBounds;
};

struct E57ScanInfo {
    std::unique_ptr<E57Pose> pose;
    std::unique_ptr<E57ScaleFactors> scaleFactors;
    std::unique_ptr<E57ScaleFactors> scaleFactorsAlt;
    std::unique_ptr<E57TextInfo> text;
    std::unique_ptr<E57Acquisition> acquisition;
    std::unique_ptr<E57SensorInfo> sensor;
    std::unique_ptr<E57Environment> environment;
};
