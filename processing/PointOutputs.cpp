#include "processing/PointOutputs.h"

#include <cstring>
#include <string>

#include "processing/PlaybackFile.h"

namespace {

std::string Text(const char* field, std::size_t size)
{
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
    return m_las.WriteLasFiles(context.outputName, points, s.OutputVariants,
                               Text(s.SourceFolder, sizeof s.SourceFolder), Text(s.TargetFolder, sizeof s.TargetFolder));
}

bool KlrOutput::Write(const OutputContext& context, const PtArray& points)
{
    const ProcessingSettings& s = context.settings;
    m_writer.SetFolders(Text(s.SourceFolder, sizeof s.SourceFolder), Text(s.TargetFolder, sizeof s.TargetFolder));
    const uint32_t variants = s.OutputVariants;
    return m_writer.WriteKlrFiles(context.outputName, context.header, points, static_cast<uint8_t>(variants & 0xFF));
}
