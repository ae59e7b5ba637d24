#pragma once
// A LAS file read into a layer the way the viewer's engines load one: the records are shared out
// in contiguous stretches, each read on a thread of its own through a LasFile of its own (its
// own handle and lock), in blocks of at most 1024 records, straight into the layer's slots. The
// points end up in file order, as if one reader had appended them all.
#include <atomic>
#include <cstdint>
#include <filesystem>

struct LoadedLasPoint;

class ChunkWorkers;
class MessageSink;

namespace pollenar {

class PtArray;
struct ProcessedPoint;

struct LasLayerLoad {
    bool opened = false;   // false: the file is no LAS file this reader takes (the sink was told why)
    uint32_t records = 0;  // whole records in the file
    uint64_t declared = 0;  // records the header declares (more than `records`: the file is cut)
    uint32_t loaded = 0;   // points now in the layer
    bool stopped = false;  // the stop flag ended the load early
    bool incomplete = false;  // some records that fit could not be read (the file changed under the load)
};

// Optional hooks of a running load, both read and written from the loading threads.
struct LasLoadControl {
    const std::atomic<bool>* stop = nullptr;    // raised: each stretch ends after its current block
    std::atomic<uint32_t>* progress = nullptr;  // counts up by the records of every block read
    std::atomic<uint32_t>* records = nullptr;   // the records the load reads, set before the first
};

// A loaded LAS record as a layer point: the reader's fields, everything else as a new point has it.
void LayerPointFromLas(const LoadedLasPoint& in, ProcessedPoint& p);

// The layer is emptied first and then takes at most capacity - 1 points (one record stays free,
// as for every append to it); the records beyond are left unread. Each point is valid, has layer
// tag 0 and the scan-line number as stored: renumber the lines afterwards. Up to `threads`
// threads, the caller's and those of `workers` (or threads of their own when it is null). Only
// the first open speaks to `errors` (a refusal, a file cut inside a record): one message, not
// one a thread.
LasLayerLoad LoadLasIntoLayer(const std::filesystem::path& path, PtArray& layer, std::size_t threads,
                              ChunkWorkers* workers, MessageSink* errors, LasLoadControl control = {});

}  // namespace pollenar
