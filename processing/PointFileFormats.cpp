#include "processing/PointFileFormats.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>
#include <vector>

#include "processing/KlrWriter.h"
#include "processing/LasWriter.h"
#include "processing/OutputPaths.h"
#include "processing/RecordingOutputs.h"
#include "utils/MessageSink.h"

namespace fs = std::filesystem;

namespace {

// Points are converted into the writers' records this many at a time.
constexpr std::size_t kChunk = 1024;
// Records ahead of the one being read that are asked for from memory.
constexpr std::size_t kPrefetchAhead = 24;

// Calls step(i) for each i in [0, n): 0 on the calling thread, each other on a thread of its own
// (or on the caller's when the system has none to spare), all done before it returns.
template <typename Step>
void SideBySide(std::size_t n, const Step& step)
{
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < n; ++i) {
        try {
            helpers.emplace_back([&step, i] { step(i); });
        } catch (const std::system_error&) {
            step(i);
        }
    }
    if (n > 0)
        step(0);
    for (std::thread& t : helpers)
        t.join();
}

bool Kept(const ProcessedPoint& p, PointSelection keep)
{
    if (!p.valid)
        return false;
    switch (keep) {
        case PointSelection::Valid: return true;
        case PointSelection::Unsaturated: return p.saturated == 0;
        case PointSelection::Saturated: return p.saturated != 0;
    }
    return false;
}

class LasSink final : public PointFileSink {
public:
    LasSink(PointScale scale, MessageSink* sink) : writer_(scale), sink_(sink) {}
    const char* Format() const override { return "LAS"; }
    bool Open(const fs::path& path) override { return writer_.Open(path) || Failed(); }
    bool WriteArray(std::span<const ProcessedPoint> points, PointSelection keep) override
    {
        std::array<LasWritePoint, kChunk> chunk;
        std::size_t used = 0;
        const std::size_t n = points.size();
        for (std::size_t i = 0; i < n; ++i) {
            const ProcessedPoint& p = points[i];
            if (!Kept(p, keep))
                continue;
            LasWritePoint& w = chunk[used++];
            w.x = p.x;
            w.y = p.y;
            w.z = p.z;
            w.firstAngle = p.scanAz;
            w.secondAngle = p.scanEl;
            w.intensity = p.intensity;
            w.saturated = p.saturated != 0;
            w.edge = i == 0 || i == n - 1;  // the array's ends, kept or not in this file
            if (used == chunk.size()) {
                if (!writer_.Write(chunk))
                    return Failed();
                used = 0;
            }
        }
        return writer_.Write(std::span(chunk).first(used)) || Failed();
    }
    bool Commit() override { return writer_.Commit() || Failed(); }
    const std::string& Error() const override { return writer_.Error(); }

private:
    bool Failed()
    {
        Log(sink_, kLevelError, "ERROR: Writing LAS file: %s", writer_.Error().c_str());
        return false;
    }
    LasWriter writer_;
    MessageSink* sink_;
};

class KlrSink final : public PointFileSink {
public:
    KlrSink(PointScale scale, const RawFileHeader& header, MessageSink* sink)
        : writer_(scale, KlrRangeRule::Wrap), header_(header), sink_(sink)
    {
    }
    const char* Format() const override { return "KLR"; }
    bool Open(const fs::path& path) override
    {
        path_ = path;
        if (writer_.Open(path, header_))
            return true;
        Log(sink_, kLevelError, "ERROR opening KLR file: %s (%s)", path.c_str(), writer_.Error().c_str());
        return false;
    }
    // A line is a run of consecutive records with one line number; its angle is the run's first
    // record's, whether that record is kept or not. A run without kept points gets no block.
    bool WriteArray(std::span<const ProcessedPoint> points, PointSelection keep) override
    {
        std::size_t start = 0;
        const std::size_t n = points.size();
        while (start < n) {
            // One pass over the (large) records collects the run's kept points in their small
            // packing form; the block's count is then known before the block goes out.
            // The run's kept points go in through a plain pointer; the buffer only grows (by
            // doubling when a line is longer than any before it).
            const uint16_t lineNum = points[start].lineNum;
            std::size_t used = 0;
            std::size_t end = start;
            for (; end < n && points[end].lineNum == lineNum; ++end) {
                // The records are large and read once: ask for them well before they are needed.
                __builtin_prefetch(points.data() + std::min(end + kPrefetchAhead, n - 1));
                const ProcessedPoint& p = points[end];
                if (!Kept(p, keep))
                    continue;
                if (used == run_.size())
                    run_.resize(std::max<std::size_t>(kChunk, 2 * run_.size()));
                run_[used++] = {p.range, p.mirrorAz, static_cast<int16_t>(p.amplitude), p.saturated != 0};
            }
            if (used != 0 && (!writer_.BeginLine(lineNum, points[start].mirrorEl, static_cast<uint32_t>(used)) ||
                              !writer_.Write(std::span(run_).first(used))))
                return Failed();
            start = end;
        }
        return true;
    }
    bool Commit() override { return writer_.Commit() || Failed(); }
    const std::string& Error() const override { return writer_.Error(); }

private:
    bool Failed()
    {
        Log(sink_, kLevelError, "ERROR writing KLR file: %s (%s)", path_.c_str(), writer_.Error().c_str());
        return false;
    }
    KlrWriter writer_;
    RawFileHeader header_;
    MessageSink* sink_;
    fs::path path_;
    std::vector<KlrWritePoint> run_;  // room for the kept points of one line, reused
};

}  // namespace

std::unique_ptr<PointFileSink> MakePointFileSink(const fs::path& path, PointScale scale,
                                                 const RawFileHeader& rawHeader, MessageSink* sink)
{
    const RecordingOutput* output = OutputOfFile(path);
    if (!output)
        return nullptr;
    switch (output->kind) {
    case OutputKind::Las: return MakeLasSink(scale, sink);
    case OutputKind::Klr: return MakeKlrSink(scale, rawHeader, sink);
    case OutputKind::E57: return nullptr;  // written whole by its own output, not point by point
    }
    return nullptr;
}

std::unique_ptr<PointFileSink> MakeLasSink(PointScale scale, MessageSink* sink)
{
    return std::make_unique<LasSink>(scale, sink);
}

std::unique_ptr<PointFileSink> MakeKlrSink(PointScale scale, const RawFileHeader& rawHeader, MessageSink* sink)
{
    return std::make_unique<KlrSink>(scale, rawHeader, sink);
}

bool WriteSplitPointFiles(const fs::path& outputName, const fs::path& sourceFolder, const fs::path& targetFolder,
                          std::string_view format, uint32_t selector, std::span<const ProcessedPoint> points,
                          const RawFileHeader& rawHeader, PointScale scale, MessageSink* sink)
{
    struct File {
        std::string ending;
        PointSelection keep;
        fs::path path;
        std::unique_ptr<PointFileSink> writer;
    };
    std::vector<File> files;
    const std::string extension(format);
    const RecordingOutput* output = OutputOfFile(fs::path("points").concat(extension));
    if (!output) {
        Log(sink, kLevelError, "ERROR: No point file format for %s", extension.c_str());
        return false;
    }
    for (const OutputPart part : OutputParts(*output, selector)) {
        const PointSelection keep = part == OutputPart::Unsaturated ? PointSelection::Unsaturated
                                    : part == OutputPart::Saturated ? PointSelection::Saturated
                                                                    : PointSelection::Valid;
        files.push_back({PartMark(part) + extension, keep, {}, nullptr});
    }
    // Every path first: a folder that cannot be made leaves no file at all.
    for (File& f : files) {
        if (!MakeOutputPath(outputName, sourceFolder, targetFolder, f.ending, f.path, sink))
            return false;
        f.writer = MakePointFileSink(f.path, scale, rawHeader, sink);
        if (!f.writer) {
            Log(sink, kLevelError, "ERROR: No point file format for %s", f.path.c_str());
            return false;
        }
    }
    // The files need nothing of each other: each is written, then synced, on a thread of its own
    // (the first on the caller's), so their encoding and their waits for the disk overlap. As
    // before, none is renamed into place unless every one was written whole.
    std::vector<char> done(files.size(), 0);
    SideBySide(files.size(), [&](std::size_t i) {
        done[i] = files[i].writer->Open(files[i].path) && files[i].writer->WriteArray(points, files[i].keep) ? 1 : 0;
    });
    if (std::find(done.begin(), done.end(), 0) != done.end())
        return false;
    SideBySide(files.size(), [&](std::size_t i) { done[i] = files[i].writer->Commit() ? 1 : 0; });
    return std::find(done.begin(), done.end(), 0) == done.end();
}
