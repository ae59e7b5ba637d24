/*
 * Answers questions about an element through the node that its handles share. The typed handles
 * pass through the checked constructor here, so their accessors can rely on the node's type.
 */
#include "e57/Node.h"

#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"

namespace e57 {

Node::Node(std::shared_ptr<NodeImpl> impl) : impl_(std::move(impl)) {
    if (!impl_) E57_THROW(E57_ERROR_INTERNAL, "null node");
}

Node::Node(const Node& node, NodeType expected) : impl_(node.impl_) {
    if (impl_->type != expected) {
        E57_THROW(E57_ERROR_BAD_NODE_DOWNCAST, "nodeType=" + std::string(NodeTypeName(impl_->type)) + " expected " +
                                                   NodeTypeName(expected) + " at " + impl_->pathName());
    }
}

NodeType Node::type() const { return impl_->type; }
bool Node::isRoot() const { return impl_->isRoot; }
Node Node::parent() const {
    // The pointer is null for the root and also for a node not yet added to a tree; both return
    // themselves.
    if (!impl_->parent) return *this;
    return Node(impl_->parent->shared_from_this());
}
std::string Node::pathName() const { return impl_->pathName(); }
std::string Node::elementName() const { return impl_->isRoot ? std::string() : impl_->elementName; }
ImageFile Node::destImageFile() const {
    // The link is weak, so holding a node does not keep its file alive.
    auto f = impl_->imf.lock();
    if (!f) E57_THROW(E57_ERROR_IMAGEFILE_NOT_OPEN, "the node's ImageFile no longer exists");
    return ImageFile(f);
}
bool Node::isAttached() const { return impl_->isAttached(); }

}  // namespace e57
