#pragma once
// Bit-pack codec of compressed-vector fields, and the binding of prototype fields to the
// callers' buffers. Integers and scaled integers are stored as (value - minimum) in
// ceil(log2(maximum - minimum + 1)) bits, least significant bit first; floats as raw IEEE.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "e57/E57Exception.h"
#include "e57/NodeImpl.h"
#include "e57/SourceDestBuffer.h"

namespace e57::cv {

inline unsigned BitsFor(int64_t minimum, int64_t maximum) {
    const uint64_t range = static_cast<uint64_t>(maximum) - static_cast<uint64_t>(minimum);
    return range == 0 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(range));
}

// One prototype field: its node, its place in the packets and, if bound, the caller's buffer.
struct Field {
    std::string path;
    std::shared_ptr<NodeImpl> node;
    unsigned bits = 0;         // width of one value in its bytestream
    const SourceDestBuffer* buffer = nullptr;
};

// The prototype's fields in bytestream order with their bit widths; more than `maxFields`
// throws E57_ERROR_BAD_PROTOTYPE with `tooMany` as its context.
inline std::vector<Field> PrototypeFields(const std::shared_ptr<NodeImpl>& prototype, size_t maxFields,
                                          const char* tooMany) {
    std::vector<std::pair<std::string, std::shared_ptr<NodeImpl>>> protoFields;
    CollectFields(prototype, "", protoFields);
    if (protoFields.size() > maxFields) E57_THROW(E57_ERROR_BAD_PROTOTYPE, tooMany);
    std::vector<Field> fields;
    for (auto& [path, n] : protoFields) {
        Field f;
        f.path = path;
        f.node = n;
        f.bits = (n->type == E57_INTEGER || n->type == E57_SCALED_INTEGER) ? BitsFor(n->intMin, n->intMax) : 0;
        fields.push_back(std::move(f));
    }
    return fields;
}

// Bytes of one bytestream not yet consumed (reading) or not yet packed (writing). Keeps 16
// spare bytes after the data so 128-bit windows never read past the allocation.
class ByteQueue {
public:
    size_t size() const { return end_ - begin_; }
    const unsigned char* data() const { return buf_.data() + begin_; }
    unsigned char* grow(size_t n) {
        if (end_ + n + 16 > buf_.size()) {
            if (begin_ > 0) {  // reclaim consumed space first
                std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            if (end_ + n + 16 > buf_.size()) buf_.resize(std::max(buf_.size() * 2, end_ + n + 16));
        }
        unsigned char* p = buf_.data() + end_;
        end_ += n;
        return p;
    }
    void consume(size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    void truncate(size_t newSize) { end_ = begin_ + newSize; }

private:
    std::vector<unsigned char> buf_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

template <typename T>
constexpr MemoryRepresentation RepOf() {
    if constexpr (std::is_same_v<T, int8_t>) return E57_INT8;
    else if constexpr (std::is_same_v<T, uint8_t>) return E57_UINT8;
    else if constexpr (std::is_same_v<T, int16_t>) return E57_INT16;
    else if constexpr (std::is_same_v<T, uint16_t>) return E57_UINT16;
    else if constexpr (std::is_same_v<T, int32_t>) return E57_INT32;
    else if constexpr (std::is_same_v<T, uint32_t>) return E57_UINT32;
    else if constexpr (std::is_same_v<T, int64_t>) return E57_INT64;
    else if constexpr (std::is_same_v<T, float>) return E57_REAL32;
    else return E57_REAL64;
}

inline bool IsFloating(MemoryRepresentation r) { return r == E57_REAL32 || r == E57_REAL64; }

// Calls f(T{}) with T the element type of the representation.
template <typename F>
decltype(auto) WithType(MemoryRepresentation rep, F&& f) {
    switch (rep) {
    case E57_INT8: return f(int8_t{});
    case E57_UINT8: return f(uint8_t{});
    case E57_INT16: return f(int16_t{});
    case E57_UINT16: return f(uint16_t{});
    case E57_INT32: return f(int32_t{});
    case E57_UINT32: return f(uint32_t{});
    case E57_INT64: return f(int64_t{});
    case E57_REAL32: return f(float{});
    case E57_REAL64: break;
    }
    return f(double{});
}

// Conversion a field/buffer pair needs beyond plain copying.
inline void CheckConversion(const Field& f) {
    const SourceDestBuffer& b = *f.buffer;
    const bool floating = IsFloating(b.memoryRepresentation());
    bool needs = false;
    switch (f.node->type) {
    case E57_INTEGER: needs = floating; break;
    case E57_SCALED_INTEGER: needs = b.doScaling() ? !floating : floating; break;
    case E57_FLOAT: needs = !floating; break;
    case E57_STRING:
        E57_THROW(E57_ERROR_NOT_IMPLEMENTED, "pathName=" + f.path + ": String fields in compressed vectors");
    default: E57_THROW(E57_ERROR_BAD_PROTOTYPE, "pathName=" + f.path);
    }
    if (needs && !b.doConversion()) {
        E57_THROW(E57_ERROR_CONVERSION_REQUIRED, "pathName=" + f.path + ": buffer type differs from the field's type");
    }
}

// Binds each buffer to the field of its path (a leading '/' allowed). Every buffer must belong
// to `file`, have the first buffer's capacity, name a field of the prototype and name it once.
// With `checkEach` the conversion each pair needs is checked as it is bound (a reader's order
// of errors). Returns the common capacity; `buffers` must not be empty.
inline size_t BindBuffers(std::vector<Field>& fields, const std::vector<SourceDestBuffer>& buffers,
                          const ImageFileImpl* file, bool checkEach) {
    const size_t capacity = buffers.front().capacity();
    std::set<std::string> seen;
    for (const auto& b : buffers) {
        if (b.fileId() != file) E57_THROW(E57_ERROR_DIFFERENT_DEST_IMAGEFILE, "pathName=" + b.pathName());
        if (b.capacity() != capacity) E57_THROW(E57_ERROR_BUFFER_SIZE_MISMATCH, "pathName=" + b.pathName());
        std::string p = b.pathName();
        if (!p.empty() && p[0] == '/') p.erase(0, 1);
        if (!seen.insert(p).second) E57_THROW(E57_ERROR_BUFFER_DUPLICATE_PATHNAME, "pathName=" + b.pathName());
        auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.path == p; });
        if (it == fields.end()) E57_THROW(E57_ERROR_PATH_UNDEFINED, "pathName=" + b.pathName() + " is not a field of the prototype");
        it->buffer = &b;
        if (checkEach) CheckConversion(*it);
    }
    return capacity;
}

template <typename T>
[[noreturn]] void NotRepresentable(const Field& f, double v, uint64_t record) {
    E57_THROW(E57_ERROR_VALUE_NOT_REPRESENTABLE,
              "pathName=" + f.path + " record " + std::to_string(record) + " value " + std::to_string(v));
}

// A double into an integer type: truncation toward zero, refusing NaN and values out of range.
template <typename I>
inline bool DoubleToInt(double d, I& out) {
    if (!(d > static_cast<double>(std::numeric_limits<I>::min()) - 1.0 &&
          d < static_cast<double>(std::numeric_limits<I>::max()) + 1.0)) {
        return false;
    }
    // The upper limit of int64 is not a double: 2^63 itself must be refused.
    if constexpr (sizeof(I) == 8) {
        if (d >= 9223372036854775808.0) return false;
    }
    out = static_cast<I>(d);
    return true;
}

template <typename I>
inline bool IntToInt(int64_t v, I& out) {
    if constexpr (std::is_signed_v<I>) {
        if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) || v > static_cast<int64_t>(std::numeric_limits<I>::max())) return false;
    } else {
        if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    }
    out = static_cast<I>(v);
    return true;
}

}  // namespace e57::cv
