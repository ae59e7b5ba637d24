#pragma once
// Part files a job killed while writing a recording's outputs left behind: "<output>.<pid>.part"
// (an output being written) and ".<name>.<pid>-<n>.part" (the scans of an E57 file being
// combined). Nothing else removes them, so the next job on that recording does, holding its
// outputs' lock (OutputsLock): no job that could still be writing them runs then. Parts are
// written only under the lock, and a job that ends in any way but killed lets go of it, so the
// parts are looked for (the outputs' folder listed) only when the lock taken was taken over from a
// job that is gone: a recording's turn in a target of thousands reads no listing of it.
#include <filesystem>
#include <vector>

#include "processing/ProcessingSettings.h"

// Removes the part files of the outputs `job` makes of `recording` (whatever outputs it has
// switched on; each format of the table, by its OutputVariants); returns those removed. Only regular files
// named exactly so are touched: another recording's outputs and parts ("scan_u" beside "scan")
// never are.
std::vector<std::filesystem::path> RemoveLeftParts(const std::filesystem::path& recording,
                                                   const ProcessingSettings& job);
