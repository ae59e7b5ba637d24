#pragma once
// The texts of the main dialog's progress area, from the job thread's time estimates.
#include <string>

// "total: %d sec" below one minute, else "total: %d min" (minutes of the current file).
std::string FileTotalText(double fileMinutes);
// "remaining: %d sec" / "remaining: %d min" of (1 - fraction) x file minutes.
std::string FileRemainingText(double fraction, double fileMinutes);
// "total remaining all files: %d sec", "... %d min" or "... %d hr %d min".
std::string AllFilesText(double allMinutes);
// The progress bar's position (0 to 100) for the fraction done.
int ProgressPosition(double fraction);
