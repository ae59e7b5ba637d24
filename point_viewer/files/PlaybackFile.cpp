/*
 * Reads line records of an open raw recording and hands out their parts: whole lines, one
 * waveform, or only the per-line floats. The constructor gives the underlying reader its size
 * limits, and a recording must be open before a read can succeed. Reads that split a numbered line
 * take the line lock, then check that a recording is open, then that the line can be read in the
 * layout asked for, before they touch a buffer. Single-waveform reads and the scan-mode-4 record
 * read leave the line's shared data in member arrays, which the next such read overwrites.
 */
#include "point_viewer/files/PlaybackFile.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace pollenar {

PlaybackFile::PlaybackFile(MessageSink* messages) : ::PlaybackFile(messages)
{
    // Set here so that they are in force before the first Open, which checks a recording against
    // them. The reads below rely on this: n, W and S x W stay within the member arrays, and the
    // size products cannot overflow.
    RawReadLimits limits;
    limits.MaxPoints = kMaxLineEntries;
    limits.MaxWaveforms = kMaxLineEntries;
    limits.MaxSamplesPerLine = kMaxSamplesPerLine;
    limits.MaxRecordSize = kMaxLineRecordSize;
    Reader().SetLimits(limits);
}

// Scan-mode-4 reads pass bowTie as true, the others leave it false; a recording of the other
// layout is refused.
bool PlaybackFile::CheckLine(uint32_t line, bool bowTie)
{
    return CheckLineOfLayout(line, bowTie, "scan-mode-4 reads");
}

bool PlaybackFile::ReadLineRecord(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets,
                                  std::span<float> values, std::span<float> lineFloats, float& lineAngle, TimeTag& time)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line))
        return false;
    const RawLineLayout& layout = Layout();
    const std::size_t n = layout.Points;
    const std::size_t w = layout.Waveforms;
    const std::size_t sw = w * layout.Samples;  // bounded by the limits Open checked
    if (samples.size() < sw || timeOffsets.size() < w || values.size() < w || lineFloats.size() < n)
        return Fail("ERROR, playback file: line buffers smaller than the recording's lines");
    // Straight from the file into the outputs: the line is not copied through a buffer of its
    // own. The two marker words are read and dropped (a foreign first word is tolerated).
    uint8_t markers[4];
    // The parts stand in file order, and first() trims larger caller buffers, so the sizes add up
    // to exactly one record: 22 + 4n + 12W + 2SW bytes. With n = W = 1500 and S = 1790 that is
    // 5,394,022.
    const std::span<uint8_t> parts[] = {markers,           Bytes(time),       Bytes(lineAngle),
                                        Bytes(lineFloats.first(n)), Bytes(timeOffsets.first(w)),
                                        Bytes(values.first(w)),     Bytes(samples.first(sw))};
    if (!Reader().ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + Reader().Error());
    return true;
}

bool PlaybackFile::ReadLineRecords(uint32_t first, uint32_t count, std::span<uint8_t> buffer)
{
    // ReadLines takes a signed line number; a value above 2,147,483,647 would turn negative in the
    // cast below, so it is refused first.
    if (first > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return Fail("ERROR, playback file: line " + std::to_string(first) + " does not exist");
    return ReadLines(static_cast<int32_t>(first), count, buffer);
}

// The bytes are already in memory, so there is no line number to check. A recording must still be
// open, because its layout tells where each part begins and ends.
bool PlaybackFile::SplitLineRecord(std::span<const uint8_t> record, std::span<int16_t> samples,
                                   std::span<double> timeOffsets, std::span<float> values, std::span<float> lineFloats,
                                   float& lineAngle, TimeTag& time)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen())
        return false;
    if (!SplitLine(Layout(), record, samples, timeOffsets, values, lineFloats, lineAngle, time))
        return Fail("ERROR, playback file: a line record of " + std::to_string(record.size()) +
                    " bytes, or line buffers smaller than the recording's lines");
    return true;
}

// The second float array is passed empty because only scan mode 4 has one. LineFloats, TimeOffsets
// and WaveformValues describe this line afterwards.
bool PlaybackFile::ReadWaveform(uint32_t waveform, uint32_t line, std::span<int16_t> samples, double& timeOffset,
                                float& value, float& lineAngle)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line))
        return false;
    // n and W are bounded by the limits Open checked (1500), so the line fits the object's arrays.
    return ReadOneWaveform(line, waveform, samples, {m_lineFloats, {}, m_timeOffsets, m_waveformValues}, timeOffset,
                           value, &lineAngle);
}

bool PlaybackFile::ReadLineFloats(uint32_t line, std::span<float> lineFloats, float& lineAngle)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line))
        return false;
    const std::size_t n = Layout().Points;
    if (lineFloats.size() < n)
        return Fail("ERROR, playback file: a per-line float buffer smaller than the recording's lines");
    // The line angle and the floats are adjacent, so one read fetches both: 4 + 4n bytes, 6004 for
    // n = 1500. Offset 18 skips the marker words and the time tag. Copying only after the read
    // leaves the outputs unchanged when it fails.
    m_head.resize(4 + 4 * n);
    if (!Reader().ReadRecordPart(line, 18, m_head))
        return Fail("ERROR, playback file: " + Reader().Error());
    std::memcpy(&lineAngle, m_head.data(), sizeof lineAngle);
    std::memcpy(lineFloats.data(), m_head.data() + 4, n * sizeof(float));
    return true;
}

bool PlaybackFile::ReadWaveformMode4(uint32_t waveform, uint32_t line, std::span<int16_t> samples,
                                     double& timeOffset, float& value)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line, true))
        return false;
    // This layout stores no line angle, hence the null pointer.
    return ReadOneWaveform(line, waveform, samples, {m_lineFloats, m_secondLineFloats, m_timeOffsets, m_waveformValues},
                           timeOffset, value, nullptr);
}

bool PlaybackFile::ReadLineRecordMode4(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets,
                                       std::span<float> values, TimeTag& time)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line, true))
        return false;
    return ReadBowTieRecord(line, m_lineFloats, m_secondLineFloats, timeOffsets, values, samples, time);
}

bool PlaybackFile::ReadLineFloatArrays(uint32_t line, std::span<float> first, std::span<float> second)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line, true))
        return false;
    // Both arrays hold one entry per waveform, not per point: with n = 375, m is 1500, the read
    // takes 12,000 bytes and the second array starts at byte 6000.
    const std::size_t m = Layout().Waveforms;
    if (first.size() < m || second.size() < m)
        return Fail("ERROR, playback file: per-line float buffers smaller than the recording's lines");
    // Both arrays lie back to back from offset 18: one read, split.
    m_head.resize(8 * m);
    if (!Reader().ReadRecordPart(line, 18, m_head))
        return Fail("ERROR, playback file: " + Reader().Error());
    std::memcpy(first.data(), m_head.data(), m * sizeof(float));
    std::memcpy(second.data(), m_head.data() + 4 * m, m * sizeof(float));
    return true;
}

}  // namespace pollenar
