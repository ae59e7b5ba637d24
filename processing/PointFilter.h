#pragma once
// The point filters answer one question per point: keep it or not. Applying a filter only ever
// clears `valid` of the points it does not keep; points are never moved, deleted or revived, so
// a point dropped by an earlier filter stays dropped (a re-filter marks all points valid first).
//
// Filters run on the controller thread while it holds the main array's lock.
#include <cstdint>

#include "processing/PtArray.h"

// Clears `valid` of every valid point that `filter.Keep` refuses; returns how many it cleared.
template <class Filter>
uint32_t ApplyFilter(PtArray& points, const Filter& filter)
{
    uint32_t dropped = 0;
    for (ProcessedPoint& p : points.Points()) {
        if (p.valid && !filter.Keep(p)) {
            p.valid = 0;
            ++dropped;
        }
    }
    return dropped;
}
