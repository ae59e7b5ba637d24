#pragma once
// The processing program's version: its window's title and first log line show it, and its E57
// files name it as their writer.
inline constexpr int kQuillomatVersionMajor = 7;
inline constexpr int kQuillomatVersionMinor = 1;
