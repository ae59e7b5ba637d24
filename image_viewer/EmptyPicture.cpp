#include "image_viewer/EmptyPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "processing/RawFileReader.h"
#include "utils/TimeTag.h"

namespace lumetta {

namespace {

std::string Number(double value, const char* format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The header values every range is computed with; the first that is not a finite number.
std::string NonFiniteRangeSetting(const RecordingHeader& header)
{
    // The index as the engines take it: a recording made without CTD values is processed in air.
    ProcessingCFG processing = header.processing;
    RawFileReader::NoCtdMeansAir(processing);
    const struct {
        const char* name;
        double value;
    } settings[] = {
        {"refractive index", processing.RefractiveIndex},
        {"calibration T1", header.calibration.T1},
        {"calibration FF", header.calibration.FF},
    };
    for (const auto& s : settings)
        if (!std::isfinite(s.value))
            return std::string("its ") + s.name + " is " + Number(s.value, "%g");
    return {};
}

std::string Count(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

TimeOffsetCount CountNonFiniteTimeOffsets(const std::filesystem::path& path, const RecordingHeader& header)
{
    TimeOffsetCount count;
    RawFileReader file;
    if (!file.Open(path) || file.Layout().IsBowTie())
        return count;
    // Only the time offsets of each record are read: a whole scan's samples can be gigabytes.
    const RawLineLayout& layout = file.Layout();
    const uint64_t waveforms = layout.Waveforms;
    const uint64_t at = 4 + sizeof(TimeTag) + sizeof(float) + uint64_t{layout.Points} * sizeof(float);
    const uint64_t lines = std::min<uint64_t>(header.scanner.Lines, file.RecordCount());
    std::vector<double> offsets(waveforms);
    for (uint64_t line = 0; line < lines; ++line) {
        if (!file.ReadRecordPart(line, at,
                                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(offsets.data()), waveforms * sizeof(double))))
            return count;
        for (double t : offsets)
            count.nonFinite += !std::isfinite(t);
        count.linesOfSight += waveforms;
    }
    count.read = true;
    return count;
}

namespace {

std::string EmptyPictureReason(const std::filesystem::path& path, const RecordingHeader& header,
                               const LayerImage& image, float start, float end)
{
    const std::string name = path.filename().string();
    const uint64_t linesOfSight =
        uint64_t{header.scanner.Lines} * RawLineLayout::FromBlocks(header.scanner, header.digitizer).Waveforms;
    const uint32_t nonFinitePoints = image.NonFinitePoints();
    if (linesOfSight == 0)
        return "No picture: " + name + " holds no scan lines";
    const std::string every = "No picture: every one of the " + Count(linesOfSight, "line of sight", "lines of sight") +
                              " of " + name + " is dropped: ";
    // A range computed with a value that is not a number is not a number: every return goes.
    if (const std::string setting = NonFiniteRangeSetting(header); !setting.empty())
        return every + setting;
    const TimeOffsetCount offsets = CountNonFiniteTimeOffsets(path, header);
    const uint64_t nonFinite = offsets.nonFinite + nonFinitePoints;
    if (nonFinite >= linesOfSight) {
        if (nonFinitePoints == 0)
            return every + "their time offsets are not finite numbers";
        if (offsets.nonFinite == 0)
            return every + "the angles of their returns are not finite numbers (line angles or angle calibration)";
        return every + Count(offsets.nonFinite, "has a time offset", "have time offsets") + " and " +
               Count(nonFinitePoints, "return has angles", "returns have angles") + " that are not finite numbers";
    }
    std::string text = "No picture: no return of " + name + " between " + Number(start, "%.2f") + " m and " +
                       Number(end, "%.2f") + " m (the start distance and the end of the range window)";
    if (offsets.nonFinite > 0)
        text += "; " + Count(offsets.nonFinite, "line of sight has a time offset", "lines of sight have time offsets") +
                " that are not finite numbers";
    if (nonFinitePoints > 0)
        text += "; " + Count(nonFinitePoints, "return has angles", "returns have angles") +
                " that are not finite numbers";
    return text;
}

}  // namespace

PictureNote DescribePicture(const std::filesystem::path& path, const RecordingHeader& header, const LayerImage& image,
                            float start, float end)
{
    PictureNote note;
    const std::string name = path.filename().string();
    if (image.PlacedPoints() == 0) {
        note.hint = EmptyPictureReason(path, header, image, start, end);
        note.message = note.hint;
        return note;
    }
    // One intensity for every return leaves the grey scale no spread: black, as it always was.
    if (!image.ShowsAnything())
        note.hint = "Black picture: all " + Count(image.PlacedPoints(), "return", "returns") + " of " + name +
                    " have the intensity " + std::to_string(image.SmallestIntensity()) +
                    "; the grey scale needs two different ones";
    if (image.NonFinitePoints() > 0)
        note.message = Count(image.NonFinitePoints(), "return", "returns") + " of " + name +
                       " not shown: angles or range not finite numbers";
    return note;
}

}  // namespace lumetta
