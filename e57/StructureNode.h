#pragma once
// Structure element: named children kept in insertion order (the file keeps that order).
#include <cstdint>
#include <string>

#include "e57/Node.h"

namespace e57 {

class StructureNode : public Node {
public:
    explicit StructureNode(const ImageFile& imf);
    explicit StructureNode(const Node& node) : Node(node, E57_STRUCTURE) {}

    int64_t childCount() const;
    // Paths are relative ("a/b", "quorin:peaks") or absolute ("/data3D/0").
    bool isDefined(const std::string& pathName) const;
    Node get(int64_t index) const;
    Node get(const std::string& pathName) const;  // throws E57_ERROR_PATH_UNDEFINED when absent
    void set(const std::string& elementName, const Node& node);
};

}  // namespace e57
