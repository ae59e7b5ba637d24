#pragma once
// Scaled-integer element: a raw integer with inclusive bounds; value = raw * scale + offset.
#include <cstdint>

#include "e57/Node.h"

namespace e57 {

class ScaledIntegerNode : public Node {
public:
    ScaledIntegerNode(const ImageFile& imf, int64_t rawValue, int64_t minimum, int64_t maximum, double scale = 1.0,
                      double offset = 0.0);
    explicit ScaledIntegerNode(const Node& node) : Node(node, E57_SCALED_INTEGER) {}

    int64_t rawValue() const;
    double scaledValue() const;
    int64_t minimum() const;
    int64_t maximum() const;
    double scaledMinimum() const;
    double scaledMaximum() const;
    double scale() const;
    double offset() const;
};

}  // namespace e57
