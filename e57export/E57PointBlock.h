#pragma once
// One block of at most 100 points on its way to or from an E57 file: one array per field, the
// three coordinates in one array (x in 0..99, y in 100..199, z in 200..299). The E57 buffers of
// a scan stay bound to the block they were first given, so a scan is written (or read) through
// one block object, refilled between calls. Which arrays take part is a mask of E57Field bits.
#include <array>
#include <cstdint>

enum E57Field : uint32_t {
    kE57RowIndex = 1u << 0,
    kE57ColumnIndex = 1u << 1,
    kE57Intensity = 1u << 2,
    kE57ColorRed = 1u << 3,
    kE57ColorGreen = 1u << 4,
    kE57ColorBlue = 1u << 5,
    kE57TimeStamp = 1u << 6,
    kE57ReturnCount = 1u << 7,
    kE57ReturnIndex = 1u << 8,
    kE57CartesianInvalidState = 1u << 9,
    kE57SphericalInvalidState = 1u << 10,
    kE57IsTimeStampInvalid = 1u << 11,
    kE57IsIntensityInvalid = 1u << 12,
    kE57IsColorInvalid = 1u << 13,
    kE57NormalX = 1u << 14,
    kE57NormalY = 1u << 15,
    kE57NormalZ = 1u << 16,
    kE57ScanAz = 1u << 17,
    kE57ScanEl = 1u << 18,
};

// Fields used only together: a mask holding part of a group leaves the whole group out.
constexpr uint32_t kE57RowColumn = kE57RowIndex | kE57ColumnIndex;
constexpr uint32_t kE57Normals = kE57NormalX | kE57NormalY | kE57NormalZ;
constexpr uint32_t kE57ScanAngles = kE57ScanAz | kE57ScanEl;

struct E57PointBlock {
    static constexpr int kSize = 100;

    std::array<float, 3 * kSize> coordinates{};
    std::array<int32_t, kSize> rowIndex{};
    std::array<int32_t, kSize> columnIndex{};
    std::array<float, kSize> intensity{};
    std::array<int32_t, kSize> colorRed{};
    std::array<int32_t, kSize> colorGreen{};
    std::array<int32_t, kSize> colorBlue{};
    std::array<float, kSize> timeStamp{};
    std::array<int32_t, kSize> returnCount{};
    std::array<int32_t, kSize> returnIndex{};
    std::array<int32_t, kSize> cartesianInvalidState{};
    std::array<int32_t, kSize> sphericalInvalidState{};
    std::array<int32_t, kSize> isTimeStampInvalid{};
    std::array<int32_t, kSize> isIntensityInvalid{};
    std::array<int32_t, kSize> isColorInvalid{};
    std::array<float, kSize> normalX{};
    std::array<float, kSize> normalY{};
    std::array<float, kSize> normalZ{};
    std::array<float, kSize> scanAz{};
    std::array<float, kSize> scanEl{};

    float& x(int i) { return coordinates[static_cast<size_t>(i)]; }
    float& y(int i) { return coordinates[static_cast<size_t>(kSize + i)]; }
    float& z(int i) { return coordinates[static_cast<size_t>(2 * kSize + i)]; }
};
