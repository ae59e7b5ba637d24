/*
 * Carries the description of one caller-owned array, fixed at construction, to the code that moves
 * the records. The overloaded constructors derive the element type from the pointer, and the
 * getters hand the stored settings out unchanged.
 */
#pragma once
// Names a caller's array as the source (writing) or destination (reading) of one field of a
// compressed vector's records. stride is the distance in bytes between consecutive elements.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "e57/E57Types.h"

namespace e57 {

// Declarations are enough here, as this header uses both classes through references and pointers.
class ImageFile;
class ImageFileImpl;

// Copying an object copies the description and not the elements, so copies refer to the same
// memory.
class SourceDestBuffer {
public:
    // The default stride equals the element size, which describes a tightly packed array. A
    // literal nullptr as base does not compile, being ambiguous between the overloads.
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, int8_t* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(int8_t));
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, uint8_t* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(uint8_t));
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, int16_t* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(int16_t));
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, uint16_t* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(uint16_t));
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, int32_t* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(int32_t));
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, uint32_t* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(uint32_t));
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, int64_t* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(int64_t));
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, float* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(float));
    SourceDestBuffer(const ImageFile& imf, const std::string& pathName, double* base, size_t capacity,
                     bool doConversion = false, bool doScaling = false, size_t stride = sizeof(double));

    const std::string& pathName() const { return pathName_; }
    MemoryRepresentation memoryRepresentation() const { return rep_; }
    size_t capacity() const { return capacity_; }
    bool doConversion() const { return doConversion_; }
    bool doScaling() const { return doScaling_; }
    size_t stride() const { return stride_; }
    // Untyped: element i starts i * stride() bytes further on and has to be accessed as the type
    // that memoryRepresentation() names.
    char* base() const { return base_; }
    const ImageFileImpl* fileId() const { return fileId_; }

private:
    // Shared by the constructors; throws if the file is not open or the path, base, capacity or
    // stride is unusable.
    void init(const ImageFile& imf, size_t elementSize);

    std::string pathName_;
    MemoryRepresentation rep_;
    // Neither allocated nor freed by this class; the caller keeps the array alive while the object
    // is in use.
    char* base_;
    size_t capacity_;
    // This flag and the next are stored and handed out; nothing in this class acts on them.
    bool doConversion_;
    bool doScaling_;
    size_t stride_;
    // Set by init, hence the null default until the constructor body runs.
    const ImageFileImpl* fileId_ = nullptr;
};

}  // namespace e57
