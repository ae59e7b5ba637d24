#pragma once
// Reads the records of one compressed vector into the bound buffers, a block at a time. Any
// subset of the fields may be bound; packets of any size and index or empty packets from
// other writers are accepted; every length in the file is checked before use.
#include <cstddef>
#include <memory>
#include <vector>

namespace e57 {

struct NodeImpl;
class SourceDestBuffer;
class CompressedVectorNode;

class CompressedVectorReader {
public:
    CompressedVectorReader(const std::shared_ptr<NodeImpl>& cv, const std::vector<SourceDestBuffer>& dbufs);

    // Fills up to the buffers' capacity; returns the number of records, 0 at the end.
    unsigned read();
    void close();
    bool isOpen() const;
    CompressedVectorNode compressedVectorNode() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace e57
