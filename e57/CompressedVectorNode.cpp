/*
 * Builds a compressed vector node from a prototype and a codecs vector, and opens readers and
 * writers on it. The constructor checks both parts before it links them in, so a refused call
 * leaves them free for other use. Writer and reader share the node's NodeImpl, through which the
 * record count and the section's place pass.
 */
#include "e57/CompressedVectorNode.h"

#include "e57/CompressedVectorReader.h"
#include "e57/CompressedVectorWriter.h"
#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"
#include "e57/VectorNode.h"

namespace e57 {

CompressedVectorNode::CompressedVectorNode(const ImageFile& imf, const Node& prototype, const VectorNode& codecs)
    : Node(MakeNode(E57_COMPRESSED_VECTOR, imf)) {
    for (const auto& part : {prototype.impl(), codecs.impl()}) {
        if (part->imfId != impl_->imfId) E57_THROW(E57_ERROR_DIFFERENT_DEST_IMAGEFILE, "prototype/codecs of another file");
        if (part->parent || part->isRoot) E57_THROW(E57_ERROR_ALREADY_HAS_PARENT, "prototype/codecs already in a tree");
    }
    if (prototype.impl() == codecs.impl()) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "prototype and codecs are one node");
    std::vector<std::pair<std::string, std::shared_ptr<NodeImpl>>> fields;
    CollectFields(prototype.impl(), "", fields);  // throws on a prototype holding vectors or blobs
    impl_->prototype = prototype.impl();
    impl_->codecs = codecs.impl();
    // parent is a bare pointer while the vector holds its parts by shared pointer, so no ownership
    // cycle forms. Once set, it also makes the check above refuse these parts for a second vector.
    impl_->prototype->parent = impl_.get();
    impl_->prototype->elementName = "prototype";
    impl_->codecs->parent = impl_.get();
    impl_->codecs->elementName = "codecs";
}

int64_t CompressedVectorNode::childCount() const { return static_cast<int64_t>(impl_->recordCount); }
Node CompressedVectorNode::prototype() const { return Node(impl_->prototype); }
VectorNode CompressedVectorNode::codecs() const { return VectorNode(Node(impl_->codecs)); }

CompressedVectorWriter CompressedVectorNode::writer(std::vector<SourceDestBuffer>& sbufs) {
    return CompressedVectorWriter(impl_, sbufs);
}

CompressedVectorReader CompressedVectorNode::reader(const std::vector<SourceDestBuffer>& dbufs) {
    return CompressedVectorReader(impl_, dbufs);
}

}  // namespace e57
