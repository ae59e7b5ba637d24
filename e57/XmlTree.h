#pragma once
// The XML section: written by us from the tree, parsed (Xerces-C, no DTDs, no external
// entities) into a tree when a file is read.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e57/NodeImpl.h"

namespace e57 {

std::string WriteXmlTree(const NodeImpl& root, const std::vector<std::pair<std::string, std::string>>& extensions);

// Builds the tree of root under file; extensions receive the root's xmlns:prefix declarations.
// logicalFileLength bounds every fileOffset in the XML.
void ParseXmlTree(const std::string& xml, const std::shared_ptr<ImageFileImpl>& file, NodeImpl& root,
                  std::vector<std::pair<std::string, std::string>>& extensions, uint64_t logicalFileLength);

}  // namespace e57
