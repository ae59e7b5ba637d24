#pragma once
// What a processed recording makes: the one table of its output formats, read by whatever
// writes, names, counts, checks, clears or offers a recording's outputs (the writers behind
// PointOutput, RecordingFiles, LeftParts, OutputFileCheck, the job thread, the settings and
// script files, the dialog and quillomat_cli). A format the table lacks is made by no one and
// looked for by no one; one in it is looked for by all, so a recording whose writer is missing
// is never taken as done.
//
// Each format makes one file or two of a recording, by the settings' OutputVariants: 0 one file
// of every valid point (".las"), 2 the unsaturated points alone ("_u.las"), 1 the unsaturated and
// the saturated ones in a file each ("_u.las", "_s.las"), and any other value the same two files,
// except for a format that combines them: its two parts are combined into the one file of both
// (".e57"), and the parts are then its writer's temporary files.
//
// A new format is its entry here and its writer. Every switch over OutputKind names each kind
// and has no default, and the files that hold one are built with -Werror=switch, so each place
// that must decide something for a format (the pipeline's writer, the file sink, the output
// check, the dialog's and options' switch) stops the build until it does; everything else reads
// the table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "processing/ProcessingSettings.h"

enum class OutputKind : uint8_t { Las, Klr, E57 };

// Which points one file of a format holds.
enum class OutputPart : uint8_t {
    All,          // every valid point: no mark
    Unsaturated,  // "_u"
    Saturated,    // "_s"
};

struct RecordingOutput {
    OutputKind kind;
    const char* name;       // "LAS": in messages and the dialog's "LAS format" box
    const char* option;     // "las": the programs' option --no-las
    const char* extension;  // ".las", as the checks spell it: outputs are looked for in any letter case
    const char* written;    // ".las", as the writer spells it (the KLR writer has always written ".KLR")
    const char* leftOut;    // what quillomat_cli's --no-<option> leaves out of a recording: "LAS files"
    uint8_t ProcessingSettings::*on;  // the settings' switch of the format
    bool combined;          // its two parts are combined into one file of both (see above)
    uint8_t boxRow;         // its box's row in the dialog's "File Output" group
    // Its files in a script job's aggregation folder are temporary: removed with it when the
    // job deletes the temporary aggregation files.
    bool aggregationTemporary;
};

// In the order the controller hands the points to the outputs; an entry stands at its kind's value.
inline constexpr RecordingOutput kRecordingOutputs[] = {
    {OutputKind::Las, "LAS", "las", ".las", ".las", "LAS files", &ProcessingSettings::WriteLas, false, 0, true},
    {OutputKind::Klr, "KLR", "klr", ".klr", ".KLR", "KLR files", &ProcessingSettings::WriteKlr, false, 2, false},
    {OutputKind::E57, "E57", "e57", ".e57", ".e57", "the E57 file", &ProcessingSettings::WriteE57, true, 1, true},
};

static_assert(kRecordingOutputs[static_cast<int>(OutputKind::Las)].kind == OutputKind::Las);
static_assert(kRecordingOutputs[static_cast<int>(OutputKind::Klr)].kind == OutputKind::Klr);
static_assert(kRecordingOutputs[static_cast<int>(OutputKind::E57)].kind == OutputKind::E57);

constexpr const RecordingOutput& OutputOf(OutputKind kind)
{
    return kRecordingOutputs[static_cast<int>(kind)];
}

// The formats' names in the table's order, the last after `last`: "LAS, KLR and E57".
std::string OutputNameList(const char* last);

// The format whose files end in `file`'s extension (any letter case); null when none does.
const RecordingOutput* OutputOfFile(const std::filesystem::path& file);

// The settings ask for the format's files.
inline bool OutputOn(const ProcessingSettings& settings, const RecordingOutput& output)
{
    return settings.*output.on != 0;
}
bool AnyOutputOn(const ProcessingSettings& settings);
// Every format's switch on (or off).
void SwitchAllOutputs(ProcessingSettings& settings, bool on);

// Which formats are switched on where each has a switch of its own by name: the dialog's boxes,
// a script pattern line's columns, the programs' options. The one place that maps a kind to its
// name here is On; a kind it lacks stops the build (-Werror=switch).
struct OutputSwitches {
    bool las = false;
    bool klr = false;
    bool e57 = false;

    bool& On(OutputKind kind);
    bool On(OutputKind kind) const { return const_cast<OutputSwitches*>(this)->On(kind); }
    bool Any() const;
    // Into the settings' switches, and back.
    void Into(ProcessingSettings& settings) const;
    static OutputSwitches Of(const ProcessingSettings& settings);

    bool operator==(const OutputSwitches&) const = default;
};

// The files a format makes of a recording under `variants` (see above), in the order written.
std::vector<OutputPart> OutputParts(const RecordingOutput& output, uint32_t variants);
// The mark of a part in the file's name: "", "_u", "_s".
const char* PartMark(OutputPart part);

struct OutputEnding {
    const RecordingOutput* output;
    OutputPart part;
    std::string ending;  // replaces the recording's ".raw": "_u.las" (as the checks spell it)
    // The format's file of both parts, combined from a file of each (their endings: the same
    // with the part's mark).
    bool Combined() const { return output->combined && part == OutputPart::All; }
};

// The files the settings ask of one recording: each switched-on format's parts under the
// settings' OutputVariants, format by format in the table's order.
std::vector<OutputEnding> OutputEndings(const ProcessingSettings& settings);
// How many files that is.
int OutputFileCount(const ProcessingSettings& settings);
