#pragma once
// The processing pipeline as the tests drive it: a synthetic recording of the simulated tank
// and its matched-filter pulse (made once per test program), and a controller with the real
// LAS, KLR and E57 outputs writing below a temporary target folder.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/SyntheticRecording.h"
#include "e57export/E57FileManager.h"
#include "e57export/E57ScanFilesAdapter.h"
#include "processing/E57Output.h"
#include "processing/PointOutputs.h"
#include "processing/ProcessingMCoreThread.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace pipeline_test {

// The shared recording: 24 lines of 90 points of the tank, and the pulse that matches it.
struct Recording {
    std::filesystem::path folder;
    std::filesystem::path raw;
    std::filesystem::path pulse;
    devices::SyntheticRecordingOptions options;
};
const Recording& TankRecording();
// Another recording of the same tank into `path` (other sizes, scan modes).
bool WriteRecording(const std::filesystem::path& path, const devices::SyntheticRecordingOptions& options);
devices::SyntheticRecordingOptions TankOptions();

// The tests' usual parameters: range gate 0.5 to 15 m, two returns a pulse, no filter, every
// output, the program's waveform variant.
ProcessingParams Params(const std::filesystem::path& source, const std::filesystem::path& target);

// An extra output the tests can hold inside its Write, to keep the controller busy.
class GateOutput final : public PointOutput {
public:
    const char* Name() const override { return "gate"; }
    bool Enabled(const ProcessingSettings&) const override { return true; }
    bool Write(const OutputContext&, const PtArray&) override;
    void Close();
    void Open();
    bool WaitEntered(int timeoutMs);
    // For each Write: a hash of the points it was given as it began, and as it ended.
    std::vector<std::pair<uint64_t, uint64_t>> Hashes();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_closed = false;
    bool m_entered = false;
    std::vector<std::pair<uint64_t, uint64_t>> m_hashes;
};

class Pipeline {
public:
    // The LAS and KLR outputs write with `scale` as the intensity full scale.
    explicit Pipeline(GateOutput* gate = nullptr, std::size_t mainCapacity = 0,
                      PointScale scale = kProcessingPointScale);
    // Starts `engines` engines sized for recordings of up to maxLines x maxWaveforms; the main
    // array takes every point the engines can hold unless a capacity was given.
    bool Start(int engines, uint32_t maxLines = 64, uint32_t maxWaveforms = 128);
    // Hands one recording over and waits until it is finished.
    ProcessResult Run(const std::filesystem::path& raw, const ProcessingParams& params,
                      uint32_t flags = kFlagClearEngines | kFlagPass1);

    RecordingSink log;
    E57FileManager manager;
    E57ScanFilesAdapter e57;
    std::unique_ptr<ProcessingMCoreThread> controller;
    PtArray main;
    std::vector<std::string> continued;

private:
    std::size_t m_mainCapacity;
};

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);

}  // namespace pipeline_test
