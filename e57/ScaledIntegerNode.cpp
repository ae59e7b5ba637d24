/*
 * Builds a scaled integer element by checking the arguments and storing them in the shared node
 * state, from which the getters read. Scaled values are computed on each call and not stored, so
 * raw value, scale and offset stay the single source.
 */
#include "e57/ScaledIntegerNode.h"

#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"

#include <cmath>

namespace e57 {

ScaledIntegerNode::ScaledIntegerNode(const ImageFile& imf, int64_t rawValue, int64_t minimum, int64_t maximum,
                                     double scale, double offset)
    : Node(MakeNode(E57_SCALED_INTEGER, imf)) {
    if (minimum > maximum || rawValue < minimum || rawValue > maximum) {
        E57_THROW(E57_ERROR_VALUE_OUT_OF_BOUNDS, "rawValue=" + std::to_string(rawValue) + " minimum=" +
                                                     std::to_string(minimum) + " maximum=" + std::to_string(maximum));
    }
    // A zero scale would map all raw values to the offset. A negative scale is accepted, and then
    // scaledMinimum is the larger of the two scaled bounds.
    if (scale == 0.0 || !std::isfinite(scale) || !std::isfinite(offset)) {
        E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "scale must be finite and non-zero, offset finite");
    }
    impl_->intValue = rawValue;
    impl_->intMin = minimum;
    impl_->intMax = maximum;
    impl_->scale = scale;
    impl_->offset = offset;
}

int64_t ScaledIntegerNode::rawValue() const { return impl_->intValue; }
// Raw 7 with scale 0.5 and offset 10 gives 13.5. Raw values beyond 2^53 may be rounded by the
// conversion to double.
double ScaledIntegerNode::scaledValue() const { return static_cast<double>(impl_->intValue) * impl_->scale + impl_->offset; }
int64_t ScaledIntegerNode::minimum() const { return impl_->intMin; }
int64_t ScaledIntegerNode::maximum() const { return impl_->intMax; }
double ScaledIntegerNode::scaledMinimum() const { return static_cast<double>(impl_->intMin) * impl_->scale + impl_->offset; }
double ScaledIntegerNode::scaledMaximum() const { return static_cast<double>(impl_->intMax) * impl_->scale + impl_->offset; }
double ScaledIntegerNode::scale() const { return impl_->scale; }
double ScaledIntegerNode::offset() const { return impl_->offset; }

}  // namespace e57
