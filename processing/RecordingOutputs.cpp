/*
 * Answers questions about a recording's outputs by walking kRecordingOutputs. OutputEndings
 * combines the settings' switches, OutputParts and PartMark into the file endings to expect, and
 * OutputFileCount is the length of that list, so names and count agree. OutputSwitches holds the
 * same switches by name, and its other conversions go through On.
 */
#include "processing/RecordingOutputs.h"

#include <cctype>

namespace {

bool SameText(const std::string& a, const char* b)
{
    const std::string other = b;
    if (a.size() != other.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i])))
            return false;
    return true;
}

}  // namespace

std::string OutputNameList(const char* last)
{
    std::string names;
    for (std::size_t i = 0; i < std::size(kRecordingOutputs); ++i) {
        // With three formats, i = 1 puts ", " before the second name and i = 2 puts `last` between
        // spaces before the third.
        if (i != 0)
            names += i + 1 == std::size(kRecordingOutputs) ? std::string(" ") + last + " " : std::string(", ");
        names += kRecordingOutputs[i].name;
    }
    return names;
}

const RecordingOutput* OutputOfFile(const std::filesystem::path& file)
{
    // The extension includes its dot and is only the last one, so "a_u.LAS" finds LAS and a name
    // without an extension finds nothing.
    const std::string extension = file.extension().string();
    for (const RecordingOutput& output : kRecordingOutputs)
        if (SameText(extension, output.extension))
            return &output;
    return nullptr;
}

bool AnyOutputOn(const ProcessingSettings& settings)
{
    for (const RecordingOutput& output : kRecordingOutputs)
        if (OutputOn(settings, output))
            return true;
    return false;
}

void SwitchAllOutputs(ProcessingSettings& settings, bool on)
{
    for (const RecordingOutput& output : kRecordingOutputs)
        settings.*output.on = on ? 1 : 0;
}

// Returns a reference, so Of can assign through it while Any and Into read through the const
// overload.
bool& OutputSwitches::On(OutputKind kind)
{
    switch (kind) {
    case OutputKind::Las: return las;
    case OutputKind::Klr: return klr;
    case OutputKind::E57: return e57;
    }
    // Reached only by a value that is none of the named kinds.
    return las;
}

bool OutputSwitches::Any() const
{
    for (const RecordingOutput& output : kRecordingOutputs)
        if (On(output.kind))
            return true;
    return false;
}

void OutputSwitches::Into(ProcessingSettings& settings) const
{
    for (const RecordingOutput& output : kRecordingOutputs)
        settings.*output.on = On(output.kind) ? 1 : 0;
}

OutputSwitches OutputSwitches::Of(const ProcessingSettings& settings)
{
    OutputSwitches switches;
    for (const RecordingOutput& output : kRecordingOutputs)
        switches.On(output.kind) = OutputOn(settings, output);
    return switches;
}

std::vector<OutputPart> OutputParts(const RecordingOutput& output, uint32_t variants)
{
    // Value 2 gives the unsaturated part alone even for a combined format. Value 3 gives E57 one
    // file but LAS two.
    switch (variants) {
    case 0: return {OutputPart::All};
    case 1: return {OutputPart::Unsaturated, OutputPart::Saturated};
    case 2: return {OutputPart::Unsaturated};
    default:
        if (output.combined)
            return {OutputPart::All};
        return {OutputPart::Unsaturated, OutputPart::Saturated};
    }
}

const char* PartMark(OutputPart part)
{
    switch (part) {
    case OutputPart::All: return "";
    case OutputPart::Unsaturated: return "_u";
    case OutputPart::Saturated: return "_s";
    }
    return "";
}

std::vector<OutputEnding> OutputEndings(const ProcessingSettings& settings)
{
    std::vector<OutputEnding> endings;
    for (const RecordingOutput& output : kRecordingOutputs) {
        if (!OutputOn(settings, output))
            continue;
        // With LAS and E57 on, OutputVariants 1 gives "_u.las", "_s.las", "_u.e57" and "_s.e57"; 3
        // gives "_u.las", "_s.las" and ".e57".
        for (OutputPart part : OutputParts(output, settings.OutputVariants))
            endings.push_back({&output, part, std::string(PartMark(part)) + output.extension});
    }
    return endings;
}

int OutputFileCount(const ProcessingSettings& settings)
{
    return static_cast<int>(OutputEndings(settings).size());
}
