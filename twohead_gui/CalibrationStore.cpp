/*
 * Keeps one calibration block per head and copies it in and out whole under the lock, so a reader
 * never gets half a block.
 */
#include "twohead_gui/CalibrationStore.h"

#include <algorithm>

void CalibrationStore::StoreCalibration(std::span<const uint8_t, raa::kCalibrationSize> block, int head)
{
    if (head != 1 && head != 2)
        return;
    std::lock_guard lock(lock_);
    std::copy(block.begin(), block.end(), blocks_[head - 1].begin());
}

raa::CalibrationBlock CalibrationStore::Calibration(int head) const
{
    if (head != 1 && head != 2)
        return {};
    std::lock_guard lock(lock_);
    return blocks_[head - 1];
}
