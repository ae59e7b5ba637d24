/*
 * Keeps an ordered list of children in impl_ and names each new one by its position. append()
 * checks the node, and in a homogeneous vector its type, before addChild() changes the list. The
 * getters then find children by index or by path.
 */
#include "e57/VectorNode.h"

#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"

namespace e57 {

VectorNode::VectorNode(const ImageFile& imf, bool allowHeteroChildren) : Node(MakeNode(E57_VECTOR, imf)) {
    impl_->allowHeteroChildren = allowHeteroChildren;
}

bool VectorNode::allowHeteroChildren() const { return impl_->allowHeteroChildren; }
int64_t VectorNode::childCount() const { return static_cast<int64_t>(impl_->children.size()); }
bool VectorNode::isDefined(const std::string& pathName) const { return impl_->lookup(pathName) != nullptr; }

Node VectorNode::get(int64_t index) const {
    if (index < 0 || index >= childCount()) {
        E57_THROW(E57_ERROR_CHILD_INDEX_OUT_OF_BOUNDS, "index=" + std::to_string(index) + " of " + impl_->pathName());
    }
    return Node(impl_->children[static_cast<size_t>(index)]);
}

Node VectorNode::get(const std::string& pathName) const {
    auto n = impl_->lookup(pathName);
    if (!n) E57_THROW(E57_ERROR_PATH_UNDEFINED, "pathName=" + pathName + " under " + impl_->pathName());
    return Node(n);
}

void VectorNode::append(const Node& node) {
    CheckAdoptable(*impl_, node.impl());
    // The first child passes this test whatever its type and fixes the type for the rest. The node
    // type alone is compared, so two Structures with different members can share a homogeneous
    // vector.
    if (!impl_->allowHeteroChildren && !impl_->children.empty() && impl_->children.front()->type != node.type()) {
        E57_THROW(E57_ERROR_HOMOGENEOUS_VIOLATION, "vector " + impl_->pathName() + " holds " +
                                                       NodeTypeName(impl_->children.front()->type) + " children");
    }
    // The size before insertion is the new name: with three children present, the next becomes
    // "3".
    impl_->addChild(node.impl(), std::to_string(impl_->children.size()));
}

}  // namespace e57
