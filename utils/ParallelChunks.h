#pragma once
// Splits [0, n) into at most `chunks` contiguous stretches and calls work(first, last) for each:
// the first on the calling thread, the others on threads of their own, all joined before it
// returns. For whole-array steps (merging, converting) that would otherwise run on one core
// while the engines that made the points sit idle. A thread the system refuses leaves its
// stretch to the caller, so every item is always done once.
//
// ChunkWorkers keeps such threads waiting between steps: a step that runs after every pass
// (the viewer's conversion of the merged points) then wakes them instead of starting and
// joining a thread per stretch, which on a busy machine can take longer than the step itself.
// With them the step is cut into a few stretches per thread, handed out as threads come free,
// on no more threads than `chunks`.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

class ChunkWorkers {
public:
    // A step on more than one thread is cut into this many stretches per thread, taken in
    // order as threads come free: a thread that wakes late (the machine busy with other
    // programs) finds its share taken by the others instead of holding the step up.
    static constexpr std::size_t kStretchesPerThread = 4;

    // Up to `helpers` waiting threads (fewer when the system refuses some).
    explicit ChunkWorkers(std::size_t helpers)
    {
        threads_.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) {
            try {
                threads_.emplace_back([this, i] { Loop(i); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~ChunkWorkers()
    {
        {
            std::lock_guard lock(lock_);
            stop_ = true;
        }
        start_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    ChunkWorkers(const ChunkWorkers&) = delete;
    ChunkWorkers& operator=(const ChunkWorkers&) = delete;

    // The threads one step can take at once: the helpers and the caller.
    std::size_t Threads() const { return threads_.size() + 1; }

    // Calls stretch(c) once for each c in [0, count), on the calling thread and up to
    // threads - 1 helpers, each taking the next c not taken yet (the caller takes 0); all done
    // before it returns. One step at a time; a second caller waits for the first.
    void Run(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& stretch)
    {
        if (count == 0)
            return;
        std::lock_guard step(step_);
        threads = std::clamp<std::size_t>(threads, 1, Threads());
        {
            std::lock_guard lock(lock_);
            stretch_ = &stretch;
            count_ = count;
            next_ = 1;  // 0 is the caller's
            finished_ = 0;
            helping_ = count > 1 ? threads - 1 : 0;
            ++generation_;
        }
        if (helping_ > 0)
            start_.notify_all();
        std::unique_lock lock(lock_);
        std::size_t c = 0;
        for (;;) {
            lock.unlock();
            stretch(c);
            lock.lock();
            if (++finished_ == count_ || next_ >= count_)
                break;
            c = next_++;
        }
        done_.wait(lock, [this] { return finished_ == count_; });
        stretch_ = nullptr;
    }

private:
    void Loop(std::size_t index)
    {
        uint64_t seen = 0;
        std::unique_lock lock(lock_);
        for (;;) {
            start_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            seen = generation_;
            if (index >= helping_)
                continue;
            // The step cannot end, nor the next one begin, before this thread's stretches are
            // counted, so the stretch and the counts it reads under the lock are this step's.
            while (next_ < count_) {
                const std::size_t c = next_++;
                const std::function<void(std::size_t)>* stretch = stretch_;
                lock.unlock();
                (*stretch)(c);
                lock.lock();
                if (++finished_ == count_)
                    done_.notify_one();
            }
        }
    }

    std::mutex step_;  // one step at a time
    std::mutex lock_;  // the step's hand-out below
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* stretch_ = nullptr;
    std::size_t count_ = 0;     // stretches of the step
    std::size_t next_ = 0;      // the next stretch not taken
    std::size_t finished_ = 0;  // stretches done
    std::size_t helping_ = 0;   // helpers that take part in the step
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;  // last: they start once the state above is there
};

template <typename Work>
void ForEachChunk(std::size_t n, std::size_t chunks, const Work& work, ChunkWorkers* workers = nullptr)
{
    if (n == 0)
        return;
    chunks = std::clamp<std::size_t>(chunks, 1, n);
    if (workers) {
        const std::size_t threads = std::min(chunks, workers->Threads());
        const std::size_t stretches = threads > 1 ? std::min(n, threads * ChunkWorkers::kStretchesPerThread) : 1;
        const std::size_t share = (n + stretches - 1) / stretches;
        workers->Run((n + share - 1) / share, threads, [&work, n, share](std::size_t c) {
            work(c * share, std::min(n, (c + 1) * share));
        });
        return;
    }
    const std::size_t share = (n + chunks - 1) / chunks;
    std::vector<std::thread> helpers;
    helpers.reserve(chunks - 1);
    for (std::size_t c = 1; c < chunks; ++c) {
        const std::size_t first = std::min(n, c * share);
        const std::size_t last = std::min(n, (c + 1) * share);
        if (first == last)
            break;
        try {
            helpers.emplace_back([&work, first, last] { work(first, last); });
        } catch (const std::system_error&) {
            work(first, last);
        }
    }
    work(0, std::min(n, share));
    for (std::thread& helper : helpers)
        helper.join();
}

// How many stretches make sense for n items of which about `perChunk` are worth a thread, on
// at most `threads` threads (the engines the user allowed: a job run on one engine stays on one
// core).
inline std::size_t ChunksFor(std::size_t n, std::size_t perChunk, std::size_t threads)
{
    return std::clamp<std::size_t>(n / std::max<std::size_t>(perChunk, 1), 1, std::max<std::size_t>(threads, 1));
}

// Walks over a whole pass's points (tens of megabytes) go in stretches of at least this many
// points, one thread each.
inline constexpr std::size_t kPointsPerChunk = 65'536;

// The records of `points` whose valid flag is set, counted stretch by stretch on up to `threads`
// threads.
template <typename Record>
uint32_t CountValidInChunks(std::span<const Record> points, std::size_t threads)
{
    const std::size_t chunks = ChunksFor(points.size(), kPointsPerChunk, threads);
    const std::size_t share = (points.size() + chunks - 1) / chunks;  // ForEachChunk's stretches
    std::vector<uint32_t> counts(chunks, 0);
    ForEachChunk(points.size(), chunks, [&](std::size_t first, std::size_t last) {
        uint32_t valid = 0;
        for (std::size_t i = first; i < last; ++i)
            valid += points[i].valid ? 1u : 0u;
        counts[first / share] = valid;
    });
    uint32_t valid = 0;
    for (uint32_t n : counts)
        valid += n;
    return valid;
}

// Each record whose valid flag is set gets its number among them in `index` (from 0, in order),
// every other record 0; stretch by stretch on up to `threads` threads, each stretch counting on
// from the valid records of the stretches before it.
template <typename Record>
void NumberValidInChunks(std::span<Record> points, std::size_t threads)
{
    const std::size_t chunks = ChunksFor(points.size(), kPointsPerChunk, threads);
    const std::size_t share = (points.size() + chunks - 1) / chunks;  // ForEachChunk's stretches
    std::vector<uint32_t> counts(chunks, 0);
    ForEachChunk(points.size(), chunks, [&](std::size_t first, std::size_t last) {
        uint32_t valid = 0;
        for (std::size_t i = first; i < last; ++i)
            valid += points[i].valid ? 1u : 0u;
        counts[first / share] = valid;
    });
    std::vector<uint32_t> from(chunks, 0);
    for (std::size_t c = 1; c < chunks; ++c)
        from[c] = from[c - 1] + counts[c - 1];
    ForEachChunk(points.size(), chunks, [&](std::size_t first, std::size_t last) {
        uint32_t index = from[first / share];
        for (std::size_t i = first; i < last; ++i)
            points[i].index = points[i].valid ? index++ : 0;
    });
}
