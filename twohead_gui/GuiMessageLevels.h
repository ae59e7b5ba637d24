#pragma once
// The message levels Ysolde's message store sorts by: below 3 texts from a sensor, 3 ordinary
// GUI messages, 4 warnings, 5 errors, 6 and 7 the text packets of head 1 and head 2. Lines of
// level kLevelFileOnly go to the day's log file only, never to the message window (the heads'
// periodic status lines).
#include <cstdint>

namespace guilevel {

inline constexpr uint8_t kGui = 3;
inline constexpr uint8_t kWarning = 4;
inline constexpr uint8_t kError = 5;
inline constexpr uint8_t kHead1Text = 6;
inline constexpr uint8_t kHead2Text = 7;
inline constexpr uint8_t kFileOnly = 8;

constexpr uint8_t HeadText(int head) { return head == 1 ? kHead1Text : kHead2Text; }

}  // namespace guilevel
