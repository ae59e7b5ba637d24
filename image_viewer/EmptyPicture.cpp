#include "image_viewer/EmptyPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "processing/RawFileReader.h"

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

namespace {

std::string Window(float start, float end)
{
    return "between " + Number(start, "%.2f") + " m and " + Number(end, "%.2f") +
           " m (the start distance and the end of the range window)";
}

std::string EmptyPictureReason(const std::filesystem::path& path, const RecordingHeader& header,
                               const LayerImage& image, const TimeOffsetCount& offsets, float start, float end)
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
    const uint64_t nonFinite = offsets.nonFinite + nonFinitePoints;
    if (nonFinite == 0)
        return "No picture: no return of " + name + " " + Window(start, end);
    if (nonFinite >= linesOfSight) {
        if (nonFinitePoints == 0)
            return every + "their time offsets are not finite numbers";
        if (offsets.nonFinite == 0)
            return every + "the angles of their returns are not finite numbers (line angles or angle calibration)";
        return every + Count(offsets.nonFinite, "has a time offset", "have time offsets") + " and " +
               Count(nonFinitePoints, "return has angles", "returns have angles") + " that are not finite numbers";
    }
    // Some lines of sight were dropped for values that are not numbers and the others found no
    // return in the window: the values come first, as the first cause the user can mend.
    std::string text = "No picture: nothing of " + name + " is shown: of its " +
                       Count(linesOfSight, "line of sight", "lines of sight") + ", ";
    if (offsets.nonFinite > 0)
        text += Count(offsets.nonFinite, "has a time offset", "have time offsets") + " that are not finite numbers; ";
    if (nonFinitePoints > 0)
        text += Count(nonFinitePoints, "return found has angles", "returns found have angles") +
                " that are not finite numbers (line angles or angle calibration); ";
    const uint64_t others = linesOfSight - nonFinite;
    return text + "the other " + std::to_string(others) + (others == 1 ? " has" : " have") + " no return " +
           Window(start, end);
}

}  // namespace

PictureNote DescribePicture(const std::filesystem::path& path, const RecordingHeader& header,
                            const TimeOffsetCount& offsets, const LayerImage& image, float start, float end)
{
    PictureNote note;
    const std::string name = path.filename().string();
    // Lines of sight without a finite time offset never reach the picture: counted as they were
    // read, whether the picture came out empty or shows the others.
    if (image.PlacedPoints() == 0) {
        note.hint = EmptyPictureReason(path, header, image, offsets, start, end);
        note.message = note.hint;
        return note;
    }
    if (offsets.nonFinite > 0)
        note.message = std::to_string(offsets.nonFinite) + " of the " +
                       Count(offsets.linesOfSight, "line of sight", "lines of sight") + " of " + name +
                       " not shown: time offsets not finite numbers";
    if (image.NonFinitePoints() > 0)
        note.message += (note.message.empty() ? Count(image.NonFinitePoints(), "return", "returns") + " of " + name
                                              : "; " + Count(image.NonFinitePoints(), "return", "returns")) +
                        " not shown: angles or range not finite numbers";
    // One intensity for every return leaves the grey scale no spread: black, as it always was.
    // What the recording lost comes first: it is why so few returns are left to spread.
    if (!image.ShowsAnything()) {
        const uint32_t placed = image.PlacedPoints();
        const std::string intensity = " the intensity " + std::to_string(image.SmallestIntensity()) +
                                      "; the grey scale needs two different ones";
        if (note.message.empty())
            note.hint = "Black picture: " +
                        (placed == 1 ? "the one return of " + name + " has" : "all " + Count(placed, "return", "returns") + " of " + name + " have") +
                        intensity;
        else
            note.hint = "Black picture: " + note.message + ";\n" +
                        (placed == 1 ? "the one return shown has" : "all " + Count(placed, "return", "returns") + " shown have") +
                        intensity;
    }
    return note;
}

}  // namespace lumetta
