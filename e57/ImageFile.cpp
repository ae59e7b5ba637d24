/*
 * Checks arguments and passes the calls on to the ImageFileImpl that copies of a handle share. The
 * constructor opens the file, root() leads into the element tree, and the extension list is read
 * by position. The implementation object outlives close(), so fileName() and isOpen() still answer
 * afterwards.
 */
#include "e57/ImageFile.h"

#include "e57/E57Exception.h"
#include "e57/ImageFileImpl.h"
#include "e57/StructureNode.h"

namespace e57 {

ImageFile::ImageFile(const std::string& fileName, const std::string& mode, const std::string& configuration) {
    // The arguments are checked before anything touches the disk, so a mistyped mode cannot create
    // a file.
    if (mode != "w" && mode != "r") E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "mode=\"" + mode + "\" (use \"r\" or \"w\")");
    if (!configuration.empty()) E57_THROW(E57_ERROR_BAD_CONFIGURATION, "configuration=\"" + configuration + "\"");
    if (fileName.empty()) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "empty fileName");
    // Two steps, because construct() calls shared_from_this(), which works only once a shared_ptr
    // owns the object.
    impl_ = std::make_shared<ImageFileImpl>(fileName, mode == "w");
    impl_->construct();
}

StructureNode ImageFile::root() const {
    if (!impl_->isOpen()) E57_THROW(E57_ERROR_IMAGEFILE_NOT_OPEN, "fileName=" + impl_->fileName());
    return StructureNode(Node(impl_->root()));
}
void ImageFile::close() { impl_->close(); }
void ImageFile::cancel() { impl_->cancel(); }
bool ImageFile::isOpen() const { return impl_->isOpen(); }
bool ImageFile::isWritable() const { return impl_->isWritable(); }
std::string ImageFile::fileName() const { return impl_->fileName(); }
int ImageFile::writerCount() const { return impl_->writerCount; }
int ImageFile::readerCount() const { return impl_->readerCount; }

void ImageFile::extensionsAdd(const std::string& prefix, const std::string& uri) { impl_->extensionsAdd(prefix, uri); }
bool ImageFile::extensionsLookupPrefix(const std::string& prefix, std::string& uri) const {
    return impl_->extensionsLookupPrefix(prefix, uri);
}
bool ImageFile::extensionsLookupUri(const std::string& uri, std::string& prefix) const {
    return impl_->extensionsLookupUri(uri, prefix);
}
size_t ImageFile::extensionsCount() const { return impl_->extensions().size(); }
std::string ImageFile::extensionsPrefix(size_t index) const {
    // The vector's operator[] does no range check, so an index equal to the count must be stopped
    // here.
    if (index >= impl_->extensions().size()) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "index=" + std::to_string(index));
    return impl_->extensions()[index].first;
}
std::string ImageFile::extensionsUri(size_t index) const {
    if (index >= impl_->extensions().size()) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "index=" + std::to_string(index));
    return impl_->extensions()[index].second;
}

}  // namespace e57
