#pragma once
// Blob element of a file being read: opaque bytes in a binary section. (Our programs never
// write blobs; reading them lets files of other writers open.)
#include <cstddef>
#include <cstdint>

#include "e57/Node.h"

namespace e57 {

class BlobNode : public Node {
public:
    explicit BlobNode(const Node& node) : Node(node, E57_BLOB) {}

    int64_t byteCount() const;
    void read(uint8_t* buf, int64_t start, size_t count);
};

}  // namespace e57
