#pragma once
// The GUI message stores keep their texts in the shared ring of utils/.
#include "utils/TextRing.h"

namespace guikit {
using MessageRing = ::TextRing;
}  // namespace guikit
