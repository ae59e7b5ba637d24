/*
 * Turns the scanner and digitizer settings into the array sizes and byte size of a line record,
 * which the reader, writer and record class all share.
 */
#include "processing/RawFormat.h"

RawLineLayout RawLineLayout::FromBlocks(const ScannerCFG& scanner, const DigitizerCFG& digitizer) {
    RawLineLayout layout;
    layout.ScanMode = scanner.ScanMode;
    layout.Samples = digitizer.NumSamples;
    const uint32_t points = scanner.PointsPerLine;
    switch (layout.ScanMode) {
        case SCAN_MODE_SINGLE_LINE:
            layout.Points = 1;
            layout.Waveforms = digitizer.NumWaveforms;
            break;
        case SCAN_MODE_MOVING_RASTER:
            layout.Points = points;
            layout.Waveforms = points;
            break;
        case SCAN_MODE_BOW_TIE:
            layout.Points = 0;
            layout.Waveforms = 4u * points;
            break;
        default:
            layout.Points = points;
            layout.Waveforms = digitizer.NumWaveforms;
            break;
    }
    return layout;
}

RawLineLayout RawLineLayout::FromHeader(const RawFileHeader& header) {
    return FromBlocks(header.Scanner, header.Digitizer);
}

// Each waveform costs 8 bytes of position and 4 of time stamp, plus 8 of read-backs in the bow-tie
// layout. For n = W = 1500 and S = 1000: 22 + 6000 + 18000 + 3000000 = 3024022.
uint64_t RawLineLayout::RecordSize() const {
    const uint64_t w = Waveforms;
    const uint64_t s = Samples;
    if (IsBowTie()) return 18 + 20 * w + 2 * w * s;
    return 22 + 4 * static_cast<uint64_t>(Points) + 12 * w + 2 * w * s;
}
