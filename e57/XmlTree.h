#pragma once
// The XML section: written by us from the tree, parsed into a tree when a file is read. The
// parser (Xerces-C, no DTDs, no external entities) is a library of its own, e57xml, with the
// XML library's many dependencies: a program that reads E57 files links it, and it sets itself
// as the parser at the program's start; a program or module that only writes them links the
// E57 layer alone and maps none of them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e57/NodeImpl.h"

namespace e57 {

std::string WriteXmlTree(const NodeImpl& root, const std::vector<std::pair<std::string, std::string>>& extensions);

// Builds the tree of root under file; extensions receive the root's xmlns:prefix declarations.
// logicalFileLength bounds every fileOffset in the XML.
using XmlTreeParser = void (*)(const std::string& xml, const std::shared_ptr<ImageFileImpl>& file, NodeImpl& root,
                               std::vector<std::pair<std::string, std::string>>& extensions,
                               uint64_t logicalFileLength);

// Parses with the parser set; without one, reading fails with E57_ERROR_XML_PARSER_INIT
// ("E57 reading is not available in this module").
void ParseXmlTree(const std::string& xml, const std::shared_ptr<ImageFileImpl>& file, NodeImpl& root,
                  std::vector<std::pair<std::string, std::string>>& extensions, uint64_t logicalFileLength);

// Sets the parser every later read uses (null: none) and returns the one set before.
// Thread-safe; a module that loads its parser on first need sets its loader here.
XmlTreeParser SetXmlTreeParser(XmlTreeParser parser);

}  // namespace e57
