/*
 * Builds the default parameter record and copies a record's packed bytes out, either whole or cut
 * to the calibration block.
 */
#include "twohead_controller/HeadParameters.h"

#include <cstring>

HeadParameters DefaultHeadParameters()
{
    HeadParameters record;
    std::memset(&record, 0, sizeof record);
    record.headNumber = 1;
    record.azInputScaleNegative = 1.0f;
    record.azInputScalePositive = 1.0f;
    return record;
}

std::array<uint8_t, sizeof(HeadParameters)> HeadParametersBytes(const HeadParameters& record)
{
    std::array<uint8_t, sizeof(HeadParameters)> bytes{};
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

std::array<uint8_t, kCalibrationBlockSize> CalibrationBlock(const HeadParameters& record)
{
    std::array<uint8_t, kCalibrationBlockSize> block{};
    // The block's size sets the length: the record's last 10 of 460 bytes stay out.
    std::memcpy(block.data(), &record, block.size());
    return block;
}
