/*
 * Typed handle for integer elements; value and bounds live in the shared node, so copies see the
 * same data.
 */
#pragma once
// Integer element with inclusive bounds.
#include <cstdint>

#include "e57/Node.h"

namespace e57 {

class IntegerNode : public Node {
public:
    explicit IntegerNode(const ImageFile& imf, int64_t value = 0, int64_t minimum = E57_INT64_MIN,
                         int64_t maximum = E57_INT64_MAX);
    // Throws when the node is of another type.
    explicit IntegerNode(const Node& node) : Node(node, E57_INTEGER) {}

    int64_t value() const;
    int64_t minimum() const;
    int64_t maximum() const;
};

}  // namespace e57
