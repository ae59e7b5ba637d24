#pragma once
// Internal state of an open E57 file: the element tree, the extensions, the paged file and
// the bookkeeping of open compressed-vector writers and readers.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e57/NodeImpl.h"
#include "e57/PagedReader.h"
#include "e57/PagedWriter.h"

namespace e57 {

class ImageFileImpl : public std::enable_shared_from_this<ImageFileImpl> {
public:
    ImageFileImpl(std::string fileName, bool writable);
    ~ImageFileImpl();
    void construct();  // opens/creates the file; separate so shared_from_this works

    bool isOpen() const { return open_; }
    bool isWritable() const { return writable_; }
    const std::string& fileName() const { return fileName_; }
    const std::shared_ptr<NodeImpl>& root() const { return root_; }

    void close();
    void cancel();

    void extensionsAdd(const std::string& prefix, const std::string& uri);
    bool extensionsLookupPrefix(const std::string& prefix, std::string& uri) const;
    bool extensionsLookupUri(const std::string& uri, std::string& prefix) const;
    const std::vector<std::pair<std::string, std::string>>& extensions() const { return extensions_; }
    // A prefixed element name is only allowed once its prefix is declared.
    void checkElementName(const std::string& name) const;

    PagedWriter& writer() { return *pagedWriter_; }
    PagedReader& reader() { return *pagedReader_; }
    int writerCount = 0;
    int readerCount = 0;

private:
    void readFile();
    void writeEmptySections(const std::shared_ptr<NodeImpl>& node);

    std::string fileName_;
    bool writable_;
    bool open_ = false;
    std::unique_ptr<PagedWriter> pagedWriter_;
    std::unique_ptr<PagedReader> pagedReader_;
    std::shared_ptr<NodeImpl> root_;
    std::vector<std::pair<std::string, std::string>> extensions_;
};

// Appends an empty compressed-vector section for a node that never got a writer.
void WriteEmptyCvSection(ImageFileImpl& file, NodeImpl& cv);

}  // namespace e57
