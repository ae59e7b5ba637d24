/*
 * Connects the output step to the shared point-file code: RawHeaderOf gathers the header blocks
 * from the reader, and the two Write methods pass it on with the points, the folders from the
 * settings and their own scale. LAS and KLR differ in the output kind they look up and in how much
 * of OutputVariants they pass on.
 */
#include "processing/PointOutputs.h"

#include <cstring>
#include <string>

#include "processing/PlaybackFile.h"
#include "processing/PointFileFormats.h"

namespace {

std::string Text(const char* field, std::size_t size)
{
    // The bound lets a field filled to its last byte, with no terminator, be read whole and not
    // beyond.
    return std::string(field, strnlen(field, size));
}

}  // namespace

RawFileHeader RawHeaderOf(const PlaybackFile& file)
{
    const PlaybackHeader& h = file.Header();
    RawFileHeader raw;
    raw.Time = h.StartTime;
    raw.Scanner = h.Scanner;
    raw.Digitizer = h.Digitizer;
    raw.Processing = h.Processing;
    raw.Env = h.Env;
    raw.Calibration = h.Calibration;
    raw.PanTiltPosition = h.PanTilt;
    raw.PitchRoll = h.PitchRoll;
    return raw;
}

bool LasOutput::Write(const OutputContext& context, const PtArray& points)
{
    const ProcessingSettings& s = context.settings;
    return WriteSplitPointFiles(context.outputName, Text(s.SourceFolder, sizeof s.SourceFolder),
                                Text(s.TargetFolder, sizeof s.TargetFolder), OutputOf(OutputKind::Las).written, s.OutputVariants, points.Points(),
                                context.header, m_scale, m_logger);
}

bool KlrOutput::Write(const OutputContext& context, const PtArray& points)
{
    const ProcessingSettings& s = context.settings;
    // The KLR files take the low byte of the variants only, as they always have.
    const uint32_t variants = s.OutputVariants;
    // The mask drops the higher bits: 0x0102 becomes 2, "_u" alone, while LasOutput passes 0x0102
    // unchanged.
    return WriteSplitPointFiles(context.outputName, Text(s.SourceFolder, sizeof s.SourceFolder),
                                Text(s.TargetFolder, sizeof s.TargetFolder), OutputOf(OutputKind::Klr).written, variants & 0xFF, points.Points(),
                                context.header, m_scale, m_logger);
}
