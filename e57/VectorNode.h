#pragma once
// Vector element: children addressed by index ("0", "1", ...). A homogeneous vector only
// takes children of the type of its first child.
#include <cstdint>
#include <string>

#include "e57/Node.h"

namespace e57 {

class VectorNode : public Node {
public:
    explicit VectorNode(const ImageFile& imf, bool allowHeteroChildren = false);
    explicit VectorNode(const Node& node) : Node(node, E57_VECTOR) {}

    bool allowHeteroChildren() const;
    int64_t childCount() const;
    bool isDefined(const std::string& pathName) const;
    Node get(int64_t index) const;
    Node get(const std::string& pathName) const;
    void append(const Node& node);
};

}  // namespace e57
