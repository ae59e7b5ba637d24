/*
 * Builds a float element whose value is known to fit its bounds and precision, then reads it back.
 * The constructor makes the node first and stores the fields only after the checks pass.
 */
#include "e57/FloatNode.h"

#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"

#include <cfloat>
#include <cmath>

namespace e57 {

FloatNode::FloatNode(const ImageFile& imf, double value, FloatPrecision precision, double minimum, double maximum)
    : Node(MakeNode(E57_FLOAT, imf)) {
    if (precision != E57_SINGLE && precision != E57_DOUBLE) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "precision");
    // Comparisons with NaN are false, so a NaN bound would slip through the range check below.
    if (std::isnan(minimum) || std::isnan(maximum)) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "NaN bound");
    if (precision == E57_SINGLE) {
        minimum = std::max(minimum, -static_cast<double>(FLT_MAX));
        maximum = std::min(maximum, static_cast<double>(FLT_MAX));
        // Tells a precision problem from a range problem: 1e39 is reported here as not
        // representable, while infinity skips this test and fails the bounds check, since it
        // exceeds the narrowed maximum.
        if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
            E57_THROW(E57_ERROR_VALUE_NOT_REPRESENTABLE, "value=" + std::to_string(value) + " in single precision");
        }
    }
    if (minimum > maximum || value < minimum || value > maximum) {
        E57_THROW(E57_ERROR_VALUE_OUT_OF_BOUNDS, "value=" + std::to_string(value) + " minimum=" + std::to_string(minimum) +
                                                     " maximum=" + std::to_string(maximum));
    }
    impl_->floatValue = value;
    impl_->precision = precision;
    impl_->floatMin = minimum;
    impl_->floatMax = maximum;
}

double FloatNode::value() const { return impl_->floatValue; }
FloatPrecision FloatNode::precision() const { return impl_->precision; }
double FloatNode::minimum() const { return impl_->floatMin; }
double FloatNode::maximum() const { return impl_->floatMax; }

}  // namespace e57
