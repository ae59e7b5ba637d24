#include "point_viewer/engines/LasLayerLoad.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "point_viewer/PtArray.h"
#include "point_viewer/files/LasFile.h"
#include "utils/ParallelChunks.h"

namespace pollenar {

namespace {

// A stretch opens the file again and reads its first block cold: below this many records a
// thread of its own costs more than it saves.
constexpr std::size_t kRecordsPerThread = 16 * kLasReadBlock;

}  // namespace

void LayerPointFromLas(const LoadedLasPoint& in, ProcessedPoint& p)
{
    p = ProcessedPoint{};
    p.x = in.x;
    p.y = in.y;
    p.z = in.z;
    p.scanAngle = in.scanAngle;
    p.lineAngle = in.lineAngle;
    p.range = in.range;
    p.amplitude = in.amplitude;
    p.snr = in.snr;
    p.line = in.line;
    p.saturated = in.saturated;
    p.valid = in.valid;
    p.layerTag = in.layer;
}

namespace {

struct Stretch {
    std::size_t first = 0;
    std::size_t read = 0;  // records read from `first` on, in place
    std::size_t asked = 0;
};

}  // namespace

LasLayerLoad LoadLasIntoLayer(const std::filesystem::path& path, PtArray& layer, std::size_t threads,
                              ChunkWorkers* workers, MessageSink* errors, LasLoadControl control)
{
    LasLayerLoad result;
    layer.SetCount(0);
    {
        LasFile file(errors);
        if (!file.OpenRead(path))
            return result;
        result.opened = true;
        result.records = file.CountRecords();
        result.declared = file.Header().pointCount;
    }
    const uint32_t room = layer.Capacity() > 0 ? layer.Capacity() - 1 : 0;
    layer.SetCount(std::min(result.records, room));
    if (control.records)
        control.records->store(layer.GetCount(), std::memory_order_relaxed);
    const std::span<ProcessedPoint> slots = layer.Points();

    std::mutex doneLock;
    std::vector<Stretch> done;
    ForEachChunk(
        slots.size(), ChunksFor(slots.size(), kRecordsPerThread, threads),
        [&](std::size_t first, std::size_t last) {
            Stretch stretch{first, 0, last - first};
            LasFile file;  // silent: the first open has said what there is to say of the file
            if (file.OpenRead(path)) {
                std::vector<LoadedLasPoint> block(kLasReadBlock);
                for (std::size_t r = first; r < last;) {
                    if (control.stop && control.stop->load(std::memory_order_relaxed))
                        break;
                    const auto n = static_cast<uint32_t>(std::min<std::size_t>(kLasReadBlock, last - r));
                    if (!file.ReadPoints(block, 0, static_cast<uint32_t>(r), n))
                        break;
                    for (uint32_t i = 0; i < n; ++i)
                        LayerPointFromLas(block[i], slots[r + i]);
                    r += n;
                    stretch.read += n;
                    if (control.progress)
                        control.progress->fetch_add(n, std::memory_order_relaxed);
                }
            }
            std::lock_guard hold(doneLock);
            done.push_back(stretch);
        },
        workers);

    // A stretch that stopped early leaves a gap: the stretches after it close up behind it, so
    // the layer holds the records read, in file order, and nothing unread.
    std::sort(done.begin(), done.end(), [](const Stretch& a, const Stretch& b) { return a.first < b.first; });
    std::size_t at = 0;
    bool gap = false;
    for (const Stretch& s : done) {
        if (s.first != at && s.read > 0)
            std::memmove(static_cast<void*>(slots.data() + at), slots.data() + s.first, s.read * sizeof(ProcessedPoint));
        at += s.read;
        gap = gap || s.read < s.asked;
    }
    layer.SetCount(static_cast<uint32_t>(at));
    result.loaded = static_cast<uint32_t>(at);
    result.stopped = control.stop && control.stop->load(std::memory_order_relaxed);
    result.incomplete = gap && !result.stopped;
    return result;
}

}  // namespace pollenar
