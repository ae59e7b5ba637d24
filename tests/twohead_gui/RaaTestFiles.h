/*
 * Makes scan lines with known contents and reads finished archive files back for checking.
 * FillLine gives the archive its input; SecondReader takes in a whole file when constructed, first
 * the 923-byte header, then one record after another, and leaves the results in public fields. A
 * caller must look at `complete` before trusting the records, because reading stops quietly at the
 * first one that does not fit.
 */
#pragma once
// Lines for the archive tests, and a second .raa reader written from the layout table alone
// (literal offsets, nothing of the product's reader), so a file is checked by code that shares
// no mistakes with the writer.
#include "protocol/ScanLineRecord.h"
#include "tests/support/LaserDataPackets.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The record as a head's data link fills it: dimensions and values from the data header, then
// the packed line, which converts.
inline void FillLine(ScanLineRecord& record, uint16_t los, uint8_t points, const TimeTag& wire)
{
    // The same `los` and `points` go into the data header, the dimensions and the packed line,
    // which have to agree for Unpack.
    const NXLaserDataHeader h = DataHeaderFor(los, points, 1);
    record.SetDimensions(los, points, h.elevationFixedDeg, h.azScalePositive, h.azScaleNegative, h.refractiveIndex);
    record.SetLineValues({h.gain, h.digTempC, h.ctdTemperatureC, h.ctdSalinityPsu, h.ctdPressureDbar, h.minRange,
                          h.maxRange});
    record.Unpack(PackedLine(los, points, wire));
}

struct SecondReader {
    struct Los {
        float az, el, azOffset, elOffset, timeOffset;
        std::vector<float> ranges;
        std::vector<uint16_t> intensities;
        std::vector<uint8_t> widths;
    };
    struct Record {
        uint16_t id;
        uint16_t year;
        uint8_t month, day;
        uint16_t hour;
        uint8_t minute, second;
        uint32_t nanoseconds;
        uint8_t gain;
        float values[7];
        uint32_t los;
        std::vector<Los> lines;
    };

    uint16_t fileId = 0, packetId = 0, version = 0, subversion = 0;
    float azStart = 0, azEnd = 0;
    uint16_t los = 0;
    uint8_t points = 0;
    uint16_t head1Lines = 0, head2Lines = 0;
    std::vector<uint8_t> cal1, cal2;
    std::vector<Record> records;
    bool complete = false;  // every byte taken by whole records

    template <typename T>
    static T At(const std::vector<uint8_t>& b, size_t offset)
    {
        // Copying the bytes allows odd offsets such as 19, where a cast pointer would be
        // misaligned. Nothing is checked here: the caller makes sure that the value lies inside
        // the buffer.
        T v;
        std::memcpy(&v, b.data() + offset, sizeof v);
        return v;
    }

    explicit SecondReader(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Without a whole header the fields keep their zeros and `complete` stays false.
        if (b.size() < 923)
            return;
        fileId = At<uint16_t>(b, 0);
        packetId = At<uint16_t>(b, 2);
        version = At<uint16_t>(b, 4);
        subversion = At<uint16_t>(b, 6);
        azStart = At<float>(b, 8);
        azEnd = At<float>(b, 12);
        los = At<uint16_t>(b, 16);
        points = b[18];
        head1Lines = At<uint16_t>(b, 19);
        head2Lines = At<uint16_t>(b, 21);
        cal1.assign(b.begin() + 23, b.begin() + 473);
        cal2.assign(b.begin() + 473, b.begin() + 923);
        size_t o = 923;
        // A record is begun only if its 49 fixed bytes are there.
        while (o + 49 <= b.size()) {
            Record r{};
            r.id = At<uint16_t>(b, o);
            r.year = At<uint16_t>(b, o + 2);
            r.month = b[o + 4];
            r.day = b[o + 5];
            // Bytes 6 and 7 of the record are passed over; the hour is two bytes wide at offset 8.
            r.hour = At<uint16_t>(b, o + 8);
            r.minute = b[o + 10];
            r.second = b[o + 11];
            r.nanoseconds = At<uint32_t>(b, o + 12);
            r.gain = b[o + 16];
            for (int k = 0; k < 7; ++k)
                r.values[k] = At<float>(b, o + 17 + 4 * k);
            r.los = At<uint32_t>(b, o + 45);
            o += 49;
            // The product is taken in size_t, so where that is 64 bits a damaged count cannot wrap
            // round and pass the check. Records already read are kept.
            if (o + size_t{r.los} * (20 + 7 * points) > b.size())
                return;
            for (uint32_t i = 0; i < r.los; ++i) {
                // `o` moves on only after all five floats are read.
                Los l{At<float>(b, o), At<float>(b, o + 4), At<float>(b, o + 8), At<float>(b, o + 12),
                      At<float>(b, o + 16), {}, {}, {}};
                o += 20;
                // The values are grouped by kind, not by point: with 2 points come 8 bytes of
                // ranges, 4 of intensities and 2 of widths, which with the 20 before them make 34.
                for (int p = 0; p < points; ++p, o += 4)
                    l.ranges.push_back(At<float>(b, o));
                for (int p = 0; p < points; ++p, o += 2)
                    l.intensities.push_back(At<uint16_t>(b, o));
                for (int p = 0; p < points; ++p, ++o)
                    l.widths.push_back(b[o]);
                r.lines.push_back(std::move(l));
            }
            records.push_back(std::move(r));
        }
        // A tail shorter than 49 bytes ends the loop but leaves `o` short of the size, so the file
        // does not count as complete.
        complete = o == b.size();
    }
};
