#pragma once
// Float element, single or double precision, with inclusive bounds.
#include "e57/Node.h"

namespace e57 {

class FloatNode : public Node {
public:
    // Single-precision bounds wider than the float range are narrowed to +-FLT_MAX, the widest
    // a single-precision field can hold.
    explicit FloatNode(const ImageFile& imf, double value = 0.0, FloatPrecision precision = E57_DOUBLE,
                       double minimum = E57_DOUBLE_MIN, double maximum = E57_DOUBLE_MAX);
    explicit FloatNode(const Node& node) : Node(node, E57_FLOAT) {}

    double value() const;
    FloatPrecision precision() const;
    double minimum() const;
    double maximum() const;
};

}  // namespace e57
