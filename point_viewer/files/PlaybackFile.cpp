#include "point_viewer/files/PlaybackFile.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace pollenar {

PlaybackFile::PlaybackFile(MessageSink* messages) : ::PlaybackFile(messages)
{
    RawReadLimits limits;
    limits.MaxPoints = kMaxLineEntries;
    limits.MaxWaveforms = kMaxLineEntries;
    limits.MaxSamplesPerLine = kMaxSamplesPerLine;
    limits.MaxRecordSize = kMaxLineRecordSize;
    Reader().SetLimits(limits);
}

bool PlaybackFile::CheckLine(uint32_t line, bool bowTie)
{
    if (Layout().IsBowTie() && !bowTie)
        return Fail("ERROR, playback file: lines of scan mode 4 are read only by the scan-mode-4 reads");
    if (!Layout().IsBowTie() && bowTie)
        return Fail("ERROR, playback file: the recording is of scan mode " + std::to_string(Layout().ScanMode) +
                    ", not 4");
    if (line >= LinesInFile())
        return Fail("ERROR, playback file: line " + std::to_string(line) + " lies beyond the " +
                    std::to_string(LinesInFile()) + " whole lines of the file");
    return true;
}

namespace {

template <typename T>
std::span<uint8_t> Bytes(std::span<T> values)
{
    const auto bytes = std::as_writable_bytes(values);
    return {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()};
}

template <typename T>
std::span<uint8_t> Bytes(T& value)
{
    return Bytes(std::span<T>(&value, 1));
}

}  // namespace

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
    const std::span<uint8_t> parts[] = {markers,           Bytes(time),       Bytes(lineAngle),
                                        Bytes(lineFloats.first(n)), Bytes(timeOffsets.first(w)),
                                        Bytes(values.first(w)),     Bytes(samples.first(sw))};
    if (!Reader().ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + Reader().Error());
    return true;
}

bool PlaybackFile::ReadLineRecords(uint32_t first, uint32_t count, std::span<uint8_t> buffer)
{
    if (first > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return Fail("ERROR, playback file: line " + std::to_string(first) + " does not exist");
    return ReadLines(static_cast<int32_t>(first), count, buffer);
}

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

bool PlaybackFile::ReadWaveform(uint32_t waveform, uint32_t line, std::span<int16_t> samples, double& timeOffset,
                                float& value, float& lineAngle)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line))
        return false;
    const RawLineLayout& layout = Layout();
    const std::size_t n = layout.Points;
    const std::size_t w = layout.Waveforms;
    if (waveform >= w)
        return Fail("ERROR, playback file: waveform " + std::to_string(waveform) + " of a line of " +
                    std::to_string(w) + " waveforms");
    if (samples.size() < layout.Samples)
        return Fail("ERROR, playback file: a sample buffer smaller than the recording's waveforms");
    // Head (18), line angle (4), n per-line floats, W time offsets, W values: all bounded by
    // the limits Open checked (n, W <= 1500), so they fit the object's arrays.
    constexpr std::size_t kHead = 18;
    m_head.resize(kHead + 4 + 4 * n + 12 * w);
    if (!Reader().ReadRecordPart(line, 0, m_head))
        return Fail("ERROR, playback file: " + Reader().Error());
    const uint8_t* cursor = m_head.data() + kHead;
    auto take = [&cursor](void* out, std::size_t bytes) {
        std::memcpy(out, cursor, bytes);
        cursor += bytes;
    };
    take(&lineAngle, sizeof lineAngle);
    take(m_lineFloats.data(), n * sizeof(float));
    take(m_timeOffsets.data(), w * sizeof(double));
    take(m_waveformValues.data(), w * sizeof(float));
    timeOffset = m_timeOffsets[waveform];
    value = m_waveformValues[waveform];
    const uint64_t waveformBytes = uint64_t{layout.Samples} * sizeof(int16_t);
    const auto bytes = std::as_writable_bytes(samples.first(layout.Samples));
    if (!Reader().ReadRecordPart(line, m_head.size() + waveform * waveformBytes,
                                 {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}))
        return Fail("ERROR, playback file: " + Reader().Error());
    return true;
}

bool PlaybackFile::ReadLineFloats(uint32_t line, std::span<float> lineFloats, float& lineAngle)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line))
        return false;
    const std::size_t n = Layout().Points;
    if (lineFloats.size() < n)
        return Fail("ERROR, playback file: a per-line float buffer smaller than the recording's lines");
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
    const RawLineLayout& layout = Layout();
    const std::size_t m = layout.Waveforms;  // 4n, at most 1500 (checked at Open)
    if (waveform >= m)
        return Fail("ERROR, playback file: waveform " + std::to_string(waveform) + " of a line of " +
                    std::to_string(m) + " waveforms");
    if (samples.size() < layout.Samples)
        return Fail("ERROR, playback file: a sample buffer smaller than the recording's waveforms");
    uint8_t head[18];
    const std::span<uint8_t> parts[] = {head, Bytes(std::span(m_lineFloats).first(m)),
                                        Bytes(std::span(m_secondLineFloats).first(m)),
                                        Bytes(std::span(m_timeOffsets).first(m)),
                                        Bytes(std::span(m_waveformValues).first(m))};
    if (!Reader().ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + Reader().Error());
    timeOffset = m_timeOffsets[waveform];
    value = m_waveformValues[waveform];
    const uint64_t waveformBytes = uint64_t{layout.Samples} * sizeof(int16_t);
    const uint64_t samplesAt = sizeof head + 20 * uint64_t{m};
    if (!Reader().ReadRecordPart(line, samplesAt + waveform * waveformBytes, Bytes(samples.first(layout.Samples))))
        return Fail("ERROR, playback file: " + Reader().Error());
    return true;
}

bool PlaybackFile::ReadLineRecordMode4(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets,
                                       std::span<float> values, TimeTag& time)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line, true))
        return false;
    const RawLineLayout& layout = Layout();
    const std::size_t m = layout.Waveforms;
    const std::size_t sm = m * layout.Samples;  // bounded by the limits Open checked
    if (samples.size() < sm || timeOffsets.size() < m || values.size() < m)
        return Fail("ERROR, playback file: line buffers smaller than the recording's lines");
    uint8_t markers[4];
    const std::span<uint8_t> parts[] = {markers,
                                        Bytes(time),
                                        Bytes(std::span(m_lineFloats).first(m)),
                                        Bytes(std::span(m_secondLineFloats).first(m)),
                                        Bytes(timeOffsets.first(m)),
                                        Bytes(values.first(m)),
                                        Bytes(samples.first(sm))};
    if (!Reader().ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + Reader().Error());
    return true;
}

bool PlaybackFile::ReadLineFloatArrays(uint32_t line, std::span<float> first, std::span<float> second)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen() || !CheckLine(line, true))
        return false;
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
