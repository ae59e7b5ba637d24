#pragma once
// The command byte the optics board answers a request with, shared by the optics files.
#include "protocol/BoardFrame.h"

#include <cstdint>

namespace optics_detail {

constexpr uint8_t Answer(uint8_t command)
{
    return static_cast<uint8_t>(command + boardframe::kAnswerOffset);
}

}  // namespace optics_detail
