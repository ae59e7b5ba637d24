/*
 * Emits the single ProcessedPoint instantiation that the header's extern template declaration
 * relies on.
 */
#include "point_viewer/TargetFinder.h"

namespace pollenar {

template class BasicTargetFinder<ProcessedPoint>;

}  // namespace pollenar
