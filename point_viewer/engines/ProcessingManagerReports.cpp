// Pollenar's processing manager: what a load could not read, and why a layer shows nothing.
#include "point_viewer/engines/ProcessingManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <span>
#include <vector>

#include "platform/Clock.h"
#include "point_viewer/engines/LasLayerLoad.h"
#include "point_viewer/engines/ViewerPoint.h"
#include "point_viewer/files/LasFile.h"
#include "point_viewer/files/PlaybackFile.h"
#include "processing/HousingGeometry.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/ProcessingThread.h"
#include "processing/RawFormat.h"
#include "processing/ScanProcessor.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

namespace pollenar {

// Up to three sentences, each decided on its own counts, so a file that ends early and also holds
// points without a position gets both told. With 500 scan lines in the header and 320 read, the
// text begins "Only 320 of the 500 scan lines". Equal counts add nothing, and an empty result
// means there is nothing to tell.
std::string ProcessingManager::ReportText(const LoadReport& report)
{
    std::string text;
    // The newline goes in front of each sentence but the first, so the text never ends in a blank
    // line.
    const auto add = [&text](const std::string& line) {
        if (!text.empty())
            text += "\n";
        text += line;
    };
    if (report.linesInHeader > report.linesRead)
        add("Only " + std::to_string(report.linesRead) + " of the " + std::to_string(report.linesInHeader) +
            " scan lines of " + report.path + " could be read:\nthe file ends early.");
    if (report.lasDeclared > report.lasRead)
        add("Only " + std::to_string(report.lasRead) + " of the " + std::to_string(report.lasDeclared) +
            " points of " + report.path + " could be read:\nthe file ends early.");
    if (report.nonFinite > 0)
        add(std::to_string(report.nonFinite) + " points of " + report.path +
            " have no finite position\n(the file does not hold what its header says) and are left out.");
    return text;
}

namespace {

// The recording's waveforms, and those without a finite time offset (whose ranges, and so
// points, cannot be had). Reads each line's head only.
void CountTimeOffsets(const std::string& path, uint64_t& waveforms, uint64_t& nonFinite)
{
    // Both counts are cleared before the file is opened: when it cannot be, the caller reads zeros
    // and says nothing about time offsets.
    waveforms = nonFinite = 0;
    PlaybackFile file;
    if (!file.Open(path))
        return;
    // The product is taken in 64 bits so that a large line count cannot wrap, then held to what
    // the file really contains. A header of 1000 lines with multiplier 4 asks for 4000; if the
    // file holds 3500, the walk stops there.
    const uint64_t lines = std::min<uint64_t>(uint64_t{file.LineCount()} * std::max<uint16_t>(file.Header().Scanner.RecordMultiplier, 1),
                                              file.LinesInFile());
    std::vector<int16_t> samples(std::max<uint32_t>(file.Layout().Samples, 1));
    for (uint64_t line = 0; line < lines; ++line) {
        double offset = 0.0;
        float value = 0.0f, angle = 0.0f;
        // The first line that cannot be read ends the count; what was counted up to there still
        // stands.
        if (!file.ReadWaveform(0, static_cast<uint32_t>(line), samples, offset, value, angle))
            break;
        for (const double t : file.TimeOffsets()) {
            ++waveforms;
            nonFinite += std::isfinite(t) ? 0 : 1;
        }
    }
}

}  // namespace

// Works down from the file to the filters and stops at the first cause that explains the empty
// layer: time offsets, no points at all, the range window, then the SNR limit and clutter filter.
// The caller must not hold the layer's mutex, which is taken here. Finish calls it without lock_,
// since a raw recording is walked through once more.
std::string ProcessingManager::EmptyLayerText(const JobRequest& request, PtArray* layer, const LoadReport& report,
                                              bool raw, bool& refused)
{
    // Set true in just two cases, both the file's doing: all waveforms lack a finite time offset,
    // or none of its points has a finite position. Finish adds it to loadRefused_. A window or
    // filter that hides everything leaves it false, as other settings can still show the points.
    refused = false;
    const std::string& path = report.path;
    const auto joined = [](std::string first, const std::string& then) {
        return first.empty() ? then : then.empty() ? first : first + "\n" + then;
    };
    // The recording's own fault comes first: a waveform without a finite time offset never
    // reaches the range window or the filters, whatever they are set to.
    std::string dropped;
    if (raw) {
        uint64_t waveforms = 0, nonFinite = 0;
        CountTimeOffsets(path, waveforms, nonFinite);
        // The test for more than zero matters: a file that gave no waveforms has 0 equal to 0 and
        // would otherwise be called wholly faulty.
        if (nonFinite > 0 && nonFinite == waveforms) {
            refused = true;
            return "All " + std::to_string(nonFinite) + " of the " + std::to_string(waveforms) + " waveforms of " +
                   path + "\nhave no finite time offset: their returns have no range and are left out; nothing is shown.";
        }
        if (nonFinite > 0)
            dropped = std::to_string(nonFinite) + " of the " + std::to_string(waveforms) + " waveforms of " + path +
                      (nonFinite == 1 ? "\nhas no finite time offset: its returns have no range and are not shown."
                                      : "\nhave no finite time offset: their returns have no range and are not shown.");
    }
    const float low = request.filters.rangeMin, high = request.filters.rangeMax;
    // Written as a negation so that a NaN at either end also leaves here, along with an empty or
    // reversed window; no sentence about the window would make sense then.
    if (!layer || !(high > low))
        return dropped;
    uint64_t count = 0, valid = 0, inWindow = 0, belowSnr = 0;
    float nearest = 0.0f, farthest = 0.0f;
    // A negative level is raised to 0 before the cast, as -1 would turn into 4294967295.
    const float threshold =
        PointFilter::LowIntensityThreshold(static_cast<uint32_t>(std::max(request.lowIntensityLevel, 0)));
    {
        // Held for the walk alone, so the tallies describe one state of the layer; the texts are
        // put together after it is released.
        std::lock_guard layerLock(layer->Mutex());
        for (const ProcessedPoint& p : layer->Points()) {
            ++count;
            // Counted ahead of the range test, so a valid point counts as shown whatever its range
            // is.
            valid += p.valid ? 1 : 0;
            if (!std::isfinite(p.range))
                continue;
            const bool inside = !PointFilter::OutsideGate(p, low, high);
            inWindow += inside ? 1 : 0;
            // The clutter filter runs on what the SNR limit kept.
            belowSnr += inside && !p.valid && request.lowIntensityFilter && p.snr < threshold ? 1 : 0;
            nearest = count == 1 || p.range < nearest ? p.range : nearest;
            farthest = count == 1 || p.range > farthest ? p.range : farthest;
        }
    }
    // One valid point is enough for the layer to show something; what remains to be told is the
    // waveforms that were left out, if there were some.
    if (valid > 0)
        return dropped;
    const std::string window = numtext::Fixed(low, 2) + " to " + numtext::Fixed(high, 2) + " m";
    const std::string others = dropped.empty() ? "" : "the other ";
    if (count == 0) {
        // Asked before the raw and LAS cases part, because either kind of load can end with all
        // its points dropped for their positions.
        if (report.nonFinite > 0) {
            refused = true;
            return joined(dropped, "None of the points of " + path + " has a finite position: nothing is shown.");
        }
        if (!raw)
            return {};  // the LAS reader said why it gave no points
        return joined(dropped, path + "\ngave no return within the range window " + window +
                                   (dropped.empty() ? "" : " from the other waveforms") +
                                   ": nothing is shown.\nSet the layer's Range Min and Range Max in the Layers dialog "
                                   "and load the file again.");
    }
    // No point reached the filters' part of the question, so they are not blamed; the sentence
    // sets the window beside the nearest and farthest range to show how far apart they are.
    if (inWindow == 0) {
        const std::string none = "None of the " + others + std::to_string(count) + " points of " + path +
                                 "\nlies within the range window " + window + "\n(their ranges run from " +
                                 numtext::Fixed(nearest, 2) + " to " + numtext::Fixed(farthest, 2) + " m): nothing is shown.";
        // Georeferenced coordinates (a survey grid's, hundreds of kilometres from its origin)
        // lie beyond every window the dialog can set: no Range Min and Range Max would help.
        if (nearest > kRangeFieldLimit)
            return joined(dropped, none + "\nIts coordinates lie " + numtext::Fixed(nearest / 1000.0, 1) +
                   " km or more from the scanner, as georeferenced ones do:\na range window reaches " +
                   numtext::Fixed(kRangeFieldLimit, 0) +
                   " m at most, and none shows them. The viewer shows points about the scanner:\nopen the file as "
                   "it was written in the scanner's own coordinates, before it was georeferenced.");
        // Here the nearest point is no farther than kRangeFieldLimit, 1000 m, so setting another
        // window is useful advice.
        return joined(dropped, none + "\nSet the layer's Range Min and Range Max in the Layers dialog and load the file again.");
    }
    // This phrase and the next begin with "its ", four characters that substr(4) cuts off when one
    // filter alone is named, giving "The layer's SNR limit (SNR under 12)" for a threshold of 12.
    const std::string snr = "its SNR limit (SNR under " + numtext::Fixed(threshold, 0) + ")";
    const std::string clutter = "its clutter filter (no close neighbour within " +
                                numtext::Fixed(request.filters.clutterMinDistance, 3) + " m)";
    // Whatever lay in the window and was not put down to the SNR limit goes to the clutter filter:
    // 80 in the window with 50 under the limit leaves 30. It cannot go below zero, because
    // belowSnr counts points inside the window only. inWindow is above zero here, so the two
    // shares are never both zero.
    const uint64_t byClutter = inWindow - belowSnr;
    const std::string points = others + std::to_string(count) + " points of " + path;
    if (byClutter == 0)
        return joined(dropped, "The layer's " + snr.substr(4) + " leaves none of the " + points + ": nothing is shown.");
    if (belowSnr == 0)
        return joined(dropped, "The layer's " + clutter.substr(4) + " leaves none of the " + points + ": nothing is shown.");
    return joined(dropped, "The layer's filters leave none of the " + points + ": " + snr + " left out " +
                               std::to_string(belowSnr) + " and " + clutter + " the other " + std::to_string(byClutter) +
                               "; nothing is shown.");
}

// The caller holds lock_. Clearing the report as it is read keeps the same loss from being told
// twice; a caller that still needs the counts copies report_ first, as Finish does.
std::string ProcessingManager::TakeReportLocked()
{
    std::string text = ReportText(report_);
    report_ = LoadReport{};
    return text;
}

// Takes lock_ itself, so it must be called without it, unlike TakeReportLocked.
void ProcessingManager::NoteNonFinite(uint32_t dropped)
{
    std::lock_guard lock(lock_);
    report_.nonFinite = dropped;  // the pass's points replace the previous pass's
}

}  // namespace pollenar
