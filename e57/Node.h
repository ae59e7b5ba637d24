#pragma once
// Generic handle of one element of an E57 tree. The typed handles (StructureNode, ...) derive
// from it; constructing a typed handle from a Node of another type throws
// E57_ERROR_BAD_NODE_DOWNCAST.
#include <memory>
#include <string>

#include "e57/E57Types.h"

namespace e57 {

struct NodeImpl;
class ImageFile;

class Node {
public:
    explicit Node(std::shared_ptr<NodeImpl> impl);

    NodeType type() const;
    bool isRoot() const;
    Node parent() const;  // the root is its own parent
    std::string pathName() const;
    std::string elementName() const;
    ImageFile destImageFile() const;
    bool isAttached() const;

    bool operator==(const Node& other) const { return impl_ == other.impl_; }
    bool operator!=(const Node& other) const { return impl_ != other.impl_; }

    const std::shared_ptr<NodeImpl>& impl() const { return impl_; }

protected:
    Node(const Node& node, NodeType expected);  // checked downcast
    std::shared_ptr<NodeImpl> impl_;
};

}  // namespace e57
