#pragma once
// The E57 layer's XML parser (library e57xml, on Xerces-C): linking the library sets it as the
// parser of ParseXmlTree at the program's start. A module that loads the parser on first need
// hands this function to the E57 layer of its own (SetXmlTreeParser).
#include "e57/XmlTree.h"

namespace e57 {

void ParseXmlTreeWithXerces(const std::string& xml, const std::shared_ptr<ImageFileImpl>& file, NodeImpl& root,
                            std::vector<std::pair<std::string, std::string>>& extensions, uint64_t logicalFileLength);

}  // namespace e57
