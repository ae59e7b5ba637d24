#pragma once
// Writes the records of one compressed vector, in blocks, from the bound buffers. Records are
// bit-packed into one bytestream per field and leave in data packets of at most 64 KiB.
// Releasing the last handle closes an open writer.
#include <cstddef>
#include <memory>
#include <vector>

namespace e57 {

struct NodeImpl;
class SourceDestBuffer;
class CompressedVectorNode;

class CompressedVectorWriter {
public:
    CompressedVectorWriter(const std::shared_ptr<NodeImpl>& cv, const std::vector<SourceDestBuffer>& sbufs);

    // Takes the first recordCount elements of every buffer. A value outside its field's bounds
    // throws E57_ERROR_VALUE_OUT_OF_BOUNDS and nothing of the block is written.
    void write(size_t recordCount);
    void close();
    bool isOpen() const;
    CompressedVectorNode compressedVectorNode() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace e57
