#pragma once
// The finder's code is being split into sources of their own; until then it lives on in the file
// named for its largest part.
#include "point_viewer/XTargetFinder.cpp"
