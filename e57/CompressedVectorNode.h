#pragma once
// Compressed vector element: recordCount records laid out by the prototype, stored in a binary
// section of the file (bit-pack codec). Data moves through CompressedVectorWriter/Reader.
#include <cstdint>
#include <vector>

#include "e57/Node.h"

namespace e57 {

class VectorNode;
class SourceDestBuffer;
class CompressedVectorWriter;
class CompressedVectorReader;

class CompressedVectorNode : public Node {
public:
    CompressedVectorNode(const ImageFile& imf, const Node& prototype, const VectorNode& codecs);
    explicit CompressedVectorNode(const Node& node) : Node(node, E57_COMPRESSED_VECTOR) {}

    int64_t childCount() const;  // the number of records
    Node prototype() const;
    VectorNode codecs() const;
    // The node must be attached to the file's tree first; one writer per file at a time.
    CompressedVectorWriter writer(std::vector<SourceDestBuffer>& sbufs);
    CompressedVectorReader reader(const std::vector<SourceDestBuffer>& dbufs);
};

}  // namespace e57
