/*
 * Builds an integer element with a value inside its bounds and reads it back. The fields are
 * stored only after the range check, so a failed constructor yields no handle.
 */
#include "e57/IntegerNode.h"

#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"

namespace e57 {

IntegerNode::IntegerNode(const ImageFile& imf, int64_t value, int64_t minimum, int64_t maximum)
    : Node(MakeNode(E57_INTEGER, imf)) {
    // Both bounds are inclusive, so minimum, value and maximum may all be equal.
    if (minimum > maximum || value < minimum || value > maximum) {
        E57_THROW(E57_ERROR_VALUE_OUT_OF_BOUNDS, "value=" + std::to_string(value) + " minimum=" + std::to_string(minimum) +
                                                     " maximum=" + std::to_string(maximum));
    }
    impl_->intValue = value;
    impl_->intMin = minimum;
    impl_->intMax = maximum;
}

int64_t IntegerNode::value() const { return impl_->intValue; }
int64_t IntegerNode::minimum() const { return impl_->intMin; }
int64_t IntegerNode::maximum() const { return impl_->intMax; }

}  // namespace e57
