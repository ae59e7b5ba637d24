/*
 * Copies byte ranges of a blob from the file's paged reader into the caller's memory, checking the
 * range against the node's blob length and the section header before the data is read.
 */
#include "e57/BlobNode.h"

#include <cstring>

#include "e57/E57Exception.h"
#include "e57/E57Format.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"

namespace e57 {

int64_t BlobNode::byteCount() const { return static_cast<int64_t>(impl_->blobLength); }

void BlobNode::read(uint8_t* buf, int64_t start, size_t count) {
    auto f = impl_->file(false);
    if (f->isWritable()) E57_THROW(E57_ERROR_NOT_IMPLEMENTED, "reading a blob of a file being written");
    if (!buf && count > 0) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "null buffer");
    // start is checked first so the subtraction cannot wrap: in a 10-byte blob, start 8 allows a
    // count of up to 2, and start 10 only 0.
    if (start < 0 || static_cast<uint64_t>(start) > impl_->blobLength || count > impl_->blobLength - static_cast<uint64_t>(start)) {
        E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "range outside the blob of " + std::to_string(impl_->blobLength) + " bytes");
    }
    if (count == 0) return;
    format::BlobSectionHeader h{};
    f->reader().read(impl_->sectionLogicalOffset, &h, sizeof h);
    if (h.sectionId != format::kBlobSectionId || h.sectionLogicalLength < sizeof h + impl_->blobLength) {
        E57_THROW(E57_ERROR_BAD_XML_FORMAT, "blob " + impl_->pathName() + " does not point at a blob section");
    }
    f->reader().read(impl_->sectionLogicalOffset + sizeof h + static_cast<uint64_t>(start), buf, count);
}

}  // namespace e57
