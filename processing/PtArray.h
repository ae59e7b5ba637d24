#pragma once
// The processing pipeline's point array: a PointArray of its ProcessedPoint records. A class of
// its own (not an alias) so headers can declare it ahead.
#include "processing/PointArray.h"
#include "processing/ProcessedPoint.h"

class PtArray final : public PointArray<ProcessedPoint> {};
