#pragma once
// Node kinds, precisions and value limits of the E57 element tree.
#include <cfloat>
#include <cstdint>

namespace e57 {

enum NodeType {
    E57_STRUCTURE = 1,
    E57_VECTOR = 2,
    E57_COMPRESSED_VECTOR = 3,
    E57_INTEGER = 4,
    E57_SCALED_INTEGER = 5,
    E57_FLOAT = 6,
    E57_STRING = 7,
    E57_BLOB = 8,
};

enum FloatPrecision { E57_SINGLE = 1, E57_DOUBLE = 2 };

// Element types a SourceDestBuffer can point at.
enum MemoryRepresentation {
    E57_INT8 = 1,
    E57_UINT8 = 2,
    E57_INT16 = 3,
    E57_UINT16 = 4,
    E57_INT32 = 5,
    E57_UINT32 = 6,
    E57_INT64 = 7,
    E57_REAL32 = 8,
    E57_REAL64 = 9,
};

constexpr int64_t E57_INT64_MIN = INT64_MIN;
constexpr int64_t E57_INT64_MAX = INT64_MAX;
constexpr int32_t E57_INT32_MIN = INT32_MIN;
constexpr int32_t E57_INT32_MAX = INT32_MAX;
constexpr uint32_t E57_UINT32_MAX = UINT32_MAX;
constexpr double E57_FLOAT_MIN = -FLT_MAX;
constexpr double E57_FLOAT_MAX = FLT_MAX;
constexpr double E57_DOUBLE_MIN = -DBL_MAX;
constexpr double E57_DOUBLE_MAX = DBL_MAX;

// Default namespace of every E57 v1.0 file, as the standard and other writers spell it.
inline constexpr const char* E57_V1_0_URI = "http://www.astm.org/COMMIT/E57/2010-e57-v1.0";

constexpr int E57_FORMAT_MAJOR = 1;
constexpr int E57_FORMAT_MINOR = 0;
inline constexpr const char* E57_LIBRARY_ID = "kvd-e57-1.0";

}  // namespace e57
