#pragma once
// Runs Mirrolet's conversions one at a time, each as a job the worker owns: the job's own
// "Conversion Thread" makes the CSV folder, opens the archive and the CSV file and closes both
// when it ends, so no other thread ever touches its files. A new selection stops the running
// job (it finishes the scan line it is writing), waits for it to end, and only then starts the
// next; STOP only asks the running job to stop. The dialog reads the status and the progress
// and is told when either changed.
#include "data_tools/RaaToCsv.h"
#include "utils/Thread.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirrolet {

class ConversionWorker {
public:
    static constexpr uint32_t kStackSize = 0x40000;

    enum class State : uint8_t { Idle, Converting, Done, Failed };
    struct Status {
        State state = State::Idle;
        std::string text;  // kTextConverting, kTextComplete or the failure
        std::filesystem::path input;
        std::filesystem::path csv;
        bool stopped = false;  // the last job ended on a stop request
        std::vector<std::string> skipped;  // the last job's skipped damaged stretches
        uint64_t jobs = 0;     // jobs started so far
    };

    // `changed` is called on the job's thread when a job starts and when it ends; it must not
    // call back into the worker's Start, Stop or Join.
    explicit ConversionWorker(const RotationBoxes& rotations, std::function<void()> changed = {});
    ~ConversionWorker();  // stops and joins a running job
    ConversionWorker(const ConversionWorker&) = delete;
    ConversionWorker& operator=(const ConversionWorker&) = delete;

    // Stops and joins the running job, then converts `raa` into CsvPathFor(raa). False when the
    // thread could not be started (the status says so).
    bool Start(const std::filesystem::path& raa);
    // Asks the running job to end after its current scan line; returns at once. Without a
    // running job the progress falls back to 0.
    void Stop();
    // Waits until the running job has ended.
    void Join();

    Status CurrentStatus() const;
    bool Running() const;
    // 100 x bytes read / archive size, truncated; 0 while the size is not known.
    int Percent() const;
    uint64_t RecordsWritten() const { return progress_.records.load(); }

private:
    struct Job {
        ConversionWorker* owner = nullptr;
        std::filesystem::path input;
        std::filesystem::path csv;
        std::atomic<bool> finished{false};
        Thread thread{"Conversion Thread", 0, kStackSize};
    };
    static void Run(void* job);
    void Finish(const ConversionResult& result);
    void Notify();

    const RotationBoxes& rotations_;
    std::function<void()> changed_;
    Progress progress_;
    mutable std::mutex mutex_;
    Status status_;
    std::unique_ptr<Job> job_;  // touched by the owner's thread only
};

}  // namespace mirrolet
