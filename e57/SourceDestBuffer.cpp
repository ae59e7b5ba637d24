/*
 * Records where a caller's array lies, what its element type is and how it is to be used, after
 * checking that the description is usable. Each constructor handles one element type: it stores
 * the arguments, notes the type in rep_ and passes the element size to init. init throws on a bad
 * argument, and the constructor with it, so no object with an unchecked description comes into
 * being. The array itself is neither read nor written here.
 */
#include "e57/SourceDestBuffer.h"

#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"

namespace e57 {

// Runs after the member initializers, because the checks and their messages use the stored
// members. A closed file is reported first, whatever else is wrong.
void SourceDestBuffer::init(const ImageFile& imf, size_t elementSize) {
    if (!imf.impl() || !imf.impl()->isOpen()) E57_THROW(E57_ERROR_IMAGEFILE_NOT_OPEN, "pathName=" + pathName_);
    // A plain address that does not keep the file object alive.
    fileId_ = imf.impl().get();
    if (pathName_.empty()) E57_THROW(E57_ERROR_BAD_PATH_NAME, "empty pathName");
    if (!base_) E57_THROW(E57_ERROR_BAD_BUFFER, "pathName=" + pathName_ + ": buffer is null");
    if (capacity_ == 0) E57_THROW(E57_ERROR_BAD_BUFFER, "pathName=" + pathName_ + ": capacity is 0");
    // A smaller stride would make neighbouring elements overlap, and a stride of 0 is refused by
    // the same test. A larger one picks a field out of an array of structs: for a struct of three
    // doubles, base points at the wanted member of the first struct and stride is 24.
    if (stride_ < elementSize) {
        E57_THROW(E57_ERROR_BAD_BUFFER, "pathName=" + pathName_ + ": stride " + std::to_string(stride_) +
                                            " is smaller than the element");
    }
}

// The cast to char* drops the element type, so rep_ is the one record of it. Each overload must
// pair its pointer type with the matching rep_ value and sizeof.
SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, int8_t* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_INT8), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(int8_t));
}

// Differs from the int8_t overload in rep_ alone. An array of plain char matches neither without a
// cast, since char is a type of its own.
SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, uint8_t* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_UINT8), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(uint8_t));
}

SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, int16_t* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_INT16), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(int16_t));
}

SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, uint16_t* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_UINT16), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(uint16_t));
}

SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, int32_t* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_INT32), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(int32_t));
}

SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, uint32_t* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_UINT32), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(uint32_t));
}

// Pointer types must match exactly: where int64_t is long, as on 64-bit Linux, a long long array
// needs a cast.
SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, int64_t* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_INT64), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(int64_t));
}

// float and int32_t are both 4 bytes, so the stride check cannot tell them apart; rep_ does.
SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, float* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_REAL32), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(float));
}

SourceDestBuffer::SourceDestBuffer(const ImageFile& imf, const std::string& pathName, double* base, size_t capacity,
                                   bool doConversion, bool doScaling, size_t stride)
    : pathName_(pathName), rep_(E57_REAL64), base_(reinterpret_cast<char*>(base)), capacity_(capacity),
      doConversion_(doConversion), doScaling_(doScaling), stride_(stride) {
    init(imf, sizeof(double));
}

}  // namespace e57
