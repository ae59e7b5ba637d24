#pragma once
// String element (UTF-8).
#include <string>

#include "e57/Node.h"

namespace e57 {

class StringNode : public Node {
public:
    // Throws E57_ERROR_BAD_API_ARGUMENT for text XML cannot carry (bad UTF-8, control characters).
    explicit StringNode(const ImageFile& imf, const std::string& value = "");
    explicit StringNode(const Node& node) : Node(node, E57_STRING) {}

    std::string value() const;
};

}  // namespace e57
