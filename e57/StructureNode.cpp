/*
 * Reaches a structure's children by position or by path and adds new ones by name, all on the
 * state held in impl_. Path reads go through lookup(), whose null result means absent. set() runs
 * its checks before addChild(), so a refused node does not become a child.
 */
#include "e57/StructureNode.h"

#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"

namespace e57 {

StructureNode::StructureNode(const ImageFile& imf) : Node(MakeNode(E57_STRUCTURE, imf)) {}

int64_t StructureNode::childCount() const { return static_cast<int64_t>(impl_->children.size()); }

bool StructureNode::isDefined(const std::string& pathName) const { return impl_->lookup(pathName) != nullptr; }

Node StructureNode::get(int64_t index) const {
    // Tested while still signed: a negative index cast to size_t would become a huge position.
    if (index < 0 || index >= childCount()) {
        E57_THROW(E57_ERROR_CHILD_INDEX_OUT_OF_BOUNDS, "index=" + std::to_string(index) + " of " + impl_->pathName());
    }
    return Node(impl_->children[static_cast<size_t>(index)]);
}

Node StructureNode::get(const std::string& pathName) const {
    auto n = impl_->lookup(pathName);
    if (!n) E57_THROW(E57_ERROR_PATH_UNDEFINED, "pathName=" + pathName + " under " + impl_->pathName());
    return Node(n);
}

void StructureNode::set(const std::string& elementName, const Node& node) {
    auto f = impl_->file(true);
    f->checkElementName(elementName);
    // A name can be set once and not replaced: a second set of "a" throws and the first child
    // stays.
    if (impl_->childIndex.count(elementName)) {
        E57_THROW(E57_ERROR_SET_TWICE, "elementName=" + elementName + " under " + impl_->pathName());
    }
    CheckAdoptable(*impl_, node.impl());
    impl_->addChild(node.impl(), elementName);
}

}  // namespace e57
