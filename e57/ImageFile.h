#pragma once
// An E57 file opened for writing ("w") or reading ("r"). Handles are shared: copies name the
// same open file. Releasing the last handle of a file being written without close() cancels
// it (the incomplete file is removed).
#include <memory>
#include <string>

namespace e57 {

class ImageFileImpl;
class StructureNode;

class ImageFile {
public:
    ImageFile(const std::string& fileName, const std::string& mode, const std::string& configuration = "");
    explicit ImageFile(std::shared_ptr<ImageFileImpl> impl) : impl_(std::move(impl)) {}

    StructureNode root() const;
    void close();
    void cancel();
    bool isOpen() const;
    bool isWritable() const;
    std::string fileName() const;
    int writerCount() const;
    int readerCount() const;

    void extensionsAdd(const std::string& prefix, const std::string& uri);
    bool extensionsLookupPrefix(const std::string& prefix, std::string& uri) const;
    bool extensionsLookupUri(const std::string& uri, std::string& prefix) const;
    size_t extensionsCount() const;
    std::string extensionsPrefix(size_t index) const;
    std::string extensionsUri(size_t index) const;

    bool operator==(const ImageFile& other) const { return impl_ == other.impl_; }
    bool operator!=(const ImageFile& other) const { return impl_ != other.impl_; }

    const std::shared_ptr<ImageFileImpl>& impl() const { return impl_; }

private:
    std::shared_ptr<ImageFileImpl> impl_;
};

}  // namespace e57
