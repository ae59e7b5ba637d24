/*
 * Runs the life of an open E57 file: construct() creates or reads it, close() completes a written
 * one and cancel() abandons it. When writing, space for the header is reserved first, sections
 * follow, and close() adds the XML text of the tree before it patches the header. When reading,
 * the header leads to the XML, which is parsed into the root node and the extension list. The
 * open_ flag guards these steps, so a second close() or cancel() does nothing.
 */
#include "e57/ImageFileImpl.h"

#include <cstring>

#include "e57/E57Exception.h"
#include "e57/E57Format.h"
#include "e57/XmlTree.h"

namespace e57 {

ImageFileImpl::ImageFileImpl(std::string fileName, bool writable) : fileName_(std::move(fileName)), writable_(writable) {}

ImageFileImpl::~ImageFileImpl() {
    // A writer that was never closed leaves no half-made file behind.
    try {
        // An exception leaving a destructor would end the program, hence the catch-all around this
        // call.
        if (open_ && writable_) cancel();
    } catch (...) {
    }
}

void ImageFileImpl::construct() {
    root_ = std::make_shared<NodeImpl>(E57_STRUCTURE, shared_from_this());
    root_->isRoot = true;
    if (writable_) {
        pagedWriter_ = std::make_unique<PagedWriter>(fileName_);
        pagedWriter_->appendZeros(format::kFileHeaderSize);  // filled in by close()
        // Set only after the writer exists and has its header space, so a failed creation leaves
        // nothing for the destructor to cancel.
        open_ = true;
        return;
    }
    pagedReader_ = std::make_unique<PagedReader>(fileName_);
    // Set before parsing because NodeImpl::file() and MakeNode() refuse a file that is not open;
    // the catch block takes it back if reading fails.
    open_ = true;
    try {
        readFile();
    } catch (...) {
        open_ = false;
        pagedReader_.reset();
        throw;
    }
}

void ImageFileImpl::readFile() {
    const auto& h = pagedReader_->header();
    const uint64_t logicalLength = pagedReader_->logicalLength();
    const uint64_t xmlLogical = format::PhysicalToLogical(h.xmlPhysicalOffset);
    // The order of the tests matters: once xmlLogical is known not to exceed logicalLength, the
    // subtraction cannot wrap. With 2040 logical bytes and XML at 1020, a length up to 1020
    // passes. A physical offset of 1023 is refused, as it lies in a page checksum.
    if (!format::IsValidPhysical(h.xmlPhysicalOffset) || xmlLogical < format::kFileHeaderSize ||
        xmlLogical > logicalLength || h.xmlLogicalLength > logicalLength - xmlLogical || h.xmlLogicalLength == 0) {
        E57_THROW(E57_ERROR_BAD_FILE_LENGTH, "fileName=" + fileName_ + " the XML section (offset " +
                                                 std::to_string(h.xmlPhysicalOffset) + ", length " +
                                                 std::to_string(h.xmlLogicalLength) + ") lies outside the file");
    }
    std::string xml(static_cast<size_t>(h.xmlLogicalLength), '\0');
    pagedReader_->read(xmlLogical, xml.data(), xml.size());
    try {
        ParseXmlTree(xml, shared_from_this(), *root_, extensions_, logicalLength);
    } catch (const E57Exception& e) {
        // Adds the file name to the context but keeps the code and the place of the first throw.
        throw E57Exception(e.errorCode(), "fileName=" + fileName_ + " " + e.context(), e.sourceFileName(),
                           e.sourceLineNumber(), e.sourceFunctionName());
    }
}

void ImageFileImpl::writeEmptySections(const std::shared_ptr<NodeImpl>& node) {
    if (node->type == E57_COMPRESSED_VECTOR && !node->hasSection) WriteEmptyCvSection(*this, *node);
    for (const auto& c : node->children) writeEmptySections(c);
}

void ImageFileImpl::close() {
    if (!open_) return;
    if (!writable_) {
        pagedReader_.reset();
        open_ = false;
        return;
    }
    // Thrown before the try block, so the file stays open and close() can be called again once the
    // writer is closed.
    if (writerCount > 0) {
        E57_THROW(E57_ERROR_WRITER_OPEN, "fileName=" + fileName_ + ": close the CompressedVectorWriter first");
    }
    try {
        // A compressed vector nobody wrote still needs a valid (empty) section for readers.
        writeEmptySections(root_);
        PagedWriter& w = *pagedWriter_;
        const std::string xml = WriteXmlTree(*root_, extensions_);
        // Taken after the empty sections are appended and before the XML is, so it marks the exact
        // start of the XML.
        const uint64_t xmlLogical = w.logicalSize();
        w.append(xml.data(), xml.size());
        // Rounds up to whole pages: 1020 logical bytes need one page, 1021 need two, which makes a
        // physical length of 2048.
        const uint64_t pages = (w.logicalSize() + format::kPagePayload - 1) / format::kPagePayload;
        format::FileHeader h{};
        std::memcpy(h.signature, "ASTM-E57", 8);
        h.majorVersion = E57_FORMAT_MAJOR;
        h.minorVersion = E57_FORMAT_MINOR;
        h.filePhysicalLength = pages * format::kPageSize;
        h.xmlPhysicalOffset = format::LogicalToPhysical(xmlLogical);
        h.xmlLogicalLength = xml.size();
        h.pageSize = format::kPageSize;
        // The header comes last because its lengths and the XML offset are known only now. It has
        // to go in before finish() ends the file.
        w.patch(0, &h, sizeof h);
        w.finish();
    } catch (...) {
        cancel();
        throw;
    }
    pagedWriter_.reset();
    open_ = false;
}

void ImageFileImpl::cancel() {
    if (!open_) return;
    if (pagedWriter_) {
        pagedWriter_->discard();
        pagedWriter_.reset();
    }
    pagedReader_.reset();
    open_ = false;
}

void ImageFileImpl::extensionsAdd(const std::string& prefix, const std::string& uri) {
    if (!open_) E57_THROW(E57_ERROR_IMAGEFILE_NOT_OPEN, "fileName=" + fileName_);
    if (!writable_) E57_THROW(E57_ERROR_FILE_IS_READ_ONLY, "fileName=" + fileName_);
    if (!IsValidPrefix(prefix)) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "prefix=\"" + prefix + "\" is not an XML name");
    // Setting bit 0x20 turns an ASCII capital into its small letter, so \"XML\", \"xml\" and
    // \"Xmlfoo\" are all caught.
    if (prefix.size() >= 3 && (prefix[0] | 0x20) == 'x' && (prefix[1] | 0x20) == 'm' && (prefix[2] | 0x20) == 'l') {
        E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "prefix=\"" + prefix + "\" is reserved by XML");
    }
    if (uri.empty()) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "an extension needs a namespace URI");
    std::string dummy;
    // Both directions must stay unique, since the lookups return the first match and would hide a
    // second one.
    if (extensionsLookupPrefix(prefix, dummy)) E57_THROW(E57_ERROR_DUPLICATE_NAMESPACE_PREFIX, "prefix=" + prefix);
    if (extensionsLookupUri(uri, dummy)) E57_THROW(E57_ERROR_DUPLICATE_NAMESPACE_URI, "uri=" + uri);
    extensions_.emplace_back(prefix, uri);
}

bool ImageFileImpl::extensionsLookupPrefix(const std::string& prefix, std::string& uri) const {
    for (const auto& e : extensions_) {
        if (e.first == prefix) {
            uri = e.second;
            return true;
        }
    }
    return false;
}

bool ImageFileImpl::extensionsLookupUri(const std::string& uri, std::string& prefix) const {
    for (const auto& e : extensions_) {
        if (e.second == uri) {
            prefix = e.first;
            return true;
        }
    }
    return false;
}

void ImageFileImpl::checkElementName(const std::string& name) const {
    if (!IsValidElementName(name)) E57_THROW(E57_ERROR_BAD_PATH_NAME, "elementName=\"" + name + "\"");
    const size_t colon = name.find(':');
    std::string uri;
    // For \"ext:speed\" the part before the colon, \"ext\", must be declared; a name without a
    // colon needs no lookup.
    if (colon != std::string::npos && !extensionsLookupPrefix(name.substr(0, colon), uri)) {
        E57_THROW(E57_ERROR_BAD_PATH_NAME, "elementName=\"" + name + "\": prefix \"" + name.substr(0, colon) +
                                               "\" is not declared with extensionsAdd");
    }
}

}  // namespace e57
