/*
 * Writes scan points to KLR files and reads such files back. Both writing calls build the output
 * paths and hand the points to WriteFile, which drops the unwanted ones, packs the rest run by run
 * and commits the file at the end. Reading goes through one reader that OpenRead puts in place and
 * CloseRead removes; the calls that ask about the file use it and give empty or default answers
 * without one. Failures are logged to the sink and returned as false or a short count.
 */
#include "point_viewer/files/KlrFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "processing/OutputPaths.h"
#include "utils/MessageSink.h"

namespace fs = std::filesystem;

namespace pollenar {

namespace {

std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Invalid points are dropped in either mode; saturated ones only when the unsaturated variant is
// written.
bool Kept(const KlrScanPoint& p, bool unsaturatedOnly) { return p.valid && !(unsaturatedOnly && p.saturated); }

KlrWritePoint Packable(const KlrScanPoint& p) { return {p.range, p.azimuth, p.amplitude, p.saturated != 0}; }

// Points of a file without line blocks handed to the writer at a time.
constexpr std::size_t kBareStretch = 4096;

}  // namespace

KlrFile::KlrFile(MessageSink* sink) : sink_(sink) {}
KlrFile::~KlrFile() = default;

// Used by WriteScanFiles to place its output, so it has to be called before it.
// WriteSaturationFiles puts its folders beside the raw file and does not need it.
void KlrFile::SetFolders(fs::path source, fs::path target)
{
    source_ = std::move(source);
    target_ = std::move(target);
}

// An empty span still gives a committed file, with a header and no points. When a write fails the
// function leaves without Commit.
bool KlrFile::WriteFile(const fs::path& path, const RawFileHeader& header, std::span<const KlrScanPoint> points,
                        bool unsaturatedOnly, Layout layout)
{
    KlrWriter writer(kViewerPointScale, KlrRangeRule::Saturate);
    if (!writer.Open(path, header)) {
        Log(sink_, kLevelError, "ERROR opening KLR file: %s (%s)", path.c_str(), writer.Error().c_str());
        return false;
    }
    // The kept points of a run in their packing form; it only grows, and is filled through a
    // plain pointer (no size kept up to date for every point).
    std::vector<KlrWritePoint> run;
    bool ok = true;
    std::size_t start = 0;
    while (ok && start < points.size()) {
        // A run: consecutive points of one scan line (the whole array when no blocks are kept).
        std::size_t end = start + 1;
        if (layout == Layout::Bare)
            end = points.size();
        else
            while (end < points.size() && points[end].line == points[start].line)
                ++end;
        // Bare files are packed a stretch at a time rather than copied whole.
        if (layout == Layout::Bare)
            end = std::min(end, start + kBareStretch);
        // Resized before the pointer below is taken, since growing may move the storage.
        if (run.size() < end - start)
            run.resize(end - start);
        KlrWritePoint* kept = run.data();
        for (std::size_t i = start; i < end; ++i)
            if (Kept(points[i], unsaturatedOnly))
                *kept++ = Packable(points[i]);
        const auto count = static_cast<std::size_t>(kept - run.data());
        // The block's head carries its point count, which is why the run is filtered before
        // anything of it is written. A line whose points were all dropped still gets a block, with
        // count 0.
        if (layout == Layout::Lines)
            ok = writer.BeginLine(points[start].line, points[start].lineAngle, static_cast<uint32_t>(count));
        ok = ok && writer.Write(std::span(run).first(count));
        start = end;
    }
    if (!ok || !writer.Commit()) {
        Log(sink_, kLevelError, "ERROR writing KLR file: %s (%s)", path.c_str(), writer.Error().c_str());
        return false;
    }
    // Clipped points do not make the write fail: the file is complete by now and the call still
    // returns true.
    if (writer.PointsClipped() != 0)
        Log(sink_, kLevelWarning, "KLR file %s: %u points beyond the storable range or angle were stored at the limit",
            path.c_str(), writer.PointsClipped());
    return true;
}

// The result speaks for the main file alone. If the unsaturated one cannot be written, true is
// still returned.
bool KlrFile::WriteScanFiles(const fs::path& rawPath, const RawFileHeader& header,
                             std::span<const KlrScanPoint> points, bool alsoUnsaturated)
{
    fs::path path;
    if (!MakeOutputPath(rawPath, source_, target_, ".KLR", path, sink_))
        return false;
    if (!WriteFile(path, header, points, false, Layout::Lines))
        return false;
    if (alsoUnsaturated) {
        fs::path unsaturated;
        if (MakeOutputPath(rawPath, source_, target_, "_uns.KLR", unsaturated, sink_))
            WriteFile(unsaturated, header, points, true, Layout::Lines);
    }
    return true;
}

bool KlrFile::WriteSaturationFiles(const fs::path& rawPath, const RawFileHeader& header,
                                   std::span<const KlrScanPoint> points)
{
    if (!HasRawExtension(rawPath))
        return false;
    const std::string stem = rawPath.stem().string();
    bool any = false;
    // The first turn passes false as unsaturatedOnly, so the "_sat" file holds all valid points,
    // saturated or not; the second holds the unsaturated ones alone.
    for (const bool unsaturated : {false, true}) {
        const fs::path folder = rawPath.parent_path() / (unsaturated ? "Unsaturated" : "Saturated");
        if (!CreateFolderTree(folder, sink_))
            continue;
        const fs::path path = folder / (stem + (unsaturated ? "_unsat.KLR" : "_sat.KLR"));
        // WriteFile stands to the left of the "or" so that it runs even when the first file has
        // succeeded; swapped, the second would be skipped.
        any = WriteFile(path, header, points, unsaturated, Layout::Bare) || any;
    }
    return any;
}

// The former reader goes first, so after a failed open no file is open, rather than the old one.
// The new reader is kept aside until it has opened.
bool KlrFile::OpenRead(const fs::path& path)
{
    reader_.reset();
    reported_ = false;
    std::error_code ec;
    // The error code form returns false on a file system error where the other would throw.
    if (!fs::is_regular_file(path, ec)) {
        Log(sink_, kLevelError, "ERROR opening file: %s", path.c_str());
        return false;
    }
    auto reader = std::make_unique<KlrReader>();
    if (!reader->Open(path)) {
        // Format 48 version 1 is the only one; anything else is another version or no KLR file.
        Log(sink_, kLevelError, "ERROR: Loading KLR file, invalid file version (%s)", reader->Error().c_str());
        return false;
    }
    reader_ = std::move(reader);
    return true;
}

void KlrFile::CloseRead() { reader_.reset(); }

std::size_t KlrFile::Read(std::span<KlrRecord> out)
{
    if (!reader_)
        return 0;
    const std::size_t n = reader_->Read(out);
    // A short count without an error text is the plain end of the file. With one it is logged once
    // per OpenRead, however often the caller reads on.
    if (n < out.size() && !reader_->Error().empty() && !reported_) {
        Log(sink_, kLevelWarning, "%s", reader_->Error().c_str());
        reported_ = true;
    }
    return n;
}

// Adding 0.5 before cutting rounds to the nearest whole number: with a scale of 2, intensity 101
// gives 50.5, then 51. Without an open file the viewer's own scale is used.
int32_t KlrFile::UnpackAmplitude(uint8_t intensity) const
{
    const double scale = reader_ ? reader_->IntensityScale() : kViewerPointScale.KlrFactor();
    return static_cast<int32_t>(std::trunc(intensity / scale + 0.5));
}

// Points into the reader, so it must not be used after CloseRead or another OpenRead. HeaderTexts
// returns copies, which may be kept.
const RawFileHeader* KlrFile::RawHeader() const { return reader_ ? &reader_->RawHeader() : nullptr; }

KlrHeaderTexts KlrFile::HeaderTexts() const
{
    if (!reader_)
        return {};
    const EnvCFG& env = reader_->RawHeader().Env;
    return {Text(env.SubFolder, sizeof env.SubFolder), Text(env.JobName, sizeof env.JobName),
            Text(env.FileTag, sizeof env.FileTag), Text(env.ScanNote, sizeof env.ScanNote),
            Text(env.SerialNumber, sizeof env.SerialNumber)};
}

uint32_t KlrFile::DeclaredPoints() const { return reader_ ? reader_->DeclaredPoints() : 0; }

}  // namespace pollenar
