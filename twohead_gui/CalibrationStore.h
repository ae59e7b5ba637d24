#pragma once
// The latest 450-byte calibration block of each head, as the control links fetch them before a
// start; the archive writes both into every file header. Its own lock, so a control thread
// storing a block never waits for a file write.
#include "twohead_gui/RaaFormat.h"

#include <array>
#include <mutex>

class CalibrationStore {
public:
    // head 1 or 2; other heads are ignored.
    void StoreCalibration(std::span<const uint8_t, raa::kCalibrationSize> block, int head);
    // Zero bytes until the head's first block arrived.
    raa::CalibrationBlock Calibration(int head) const;

private:
    mutable std::mutex lock_;
    std::array<raa::CalibrationBlock, 2> blocks_{};
};
