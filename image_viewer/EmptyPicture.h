#pragma once
// Why an image window's picture shows nothing, or nothing but black: a recording without scan
// lines, returns whose values are not finite numbers (a refractive index, T1 or FF in the
// header, time offsets or angles in the lines), no return between the start distance and the end
// of the range window, or returns that all share one intensity. The engines drop a return whose
// range is not a number as they drop one outside the window, so the two are told apart here, from
// the lines the engines read (their time offsets are counted for every picture).
#include <cstdint>
#include <filesystem>
#include <string>

#include "image_viewer/LayerImage.h"
#include "image_viewer/RecordingHeader.h"

namespace lumetta {

// Lines of sight whose time offset is not a finite number, of `linesOfSight` read: as the engines
// read them (ImageController), so that what a picture says of itself is of the bytes it was drawn
// from, whatever the file holds by the time it is told.
struct TimeOffsetCount {
    uint64_t linesOfSight = 0;
    uint64_t nonFinite = 0;
};

// What a picture built from `image` (after Build) of the recording `path` with `header` (its
// lines as the file holds them) and the time offsets read for it, processed from `start` to `end`
// metres, says about itself:
// `hint`, drawn over a picture that shows nothing or only black, says why, the values that are
// not numbers before the range window; `message`, shown once, tells of lines of sight and
// returns the data lost (all of them: "No picture: ..."; some: how many, and why). Both empty
// for a picture that shows every return.
struct PictureNote {
    std::string hint;
    std::string message;
};
PictureNote DescribePicture(const std::filesystem::path& path, const RecordingHeader& header,
                            const TimeOffsetCount& offsets, const LayerImage& image, float start, float end);

}  // namespace lumetta
