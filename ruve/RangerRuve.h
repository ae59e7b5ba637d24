#pragma once
// The point-cloud builder: the object that fills a display layer with points, and its thread
// "Processing Thread". On request the thread builds a layer from a raw recording (command 1),
// loads an open .KLR (2) or LAS file (3) into a layer, or refreshes the layers whose settings
// changed (4: visibility, colours and the clutter filter). The work itself is the
// ScanPointBuilder's; the settings record "laserscan.cfg" is read at construction and written
// at every start of a build.
//
// Threads: every operation runs on the caller's (the window) thread except the commands, which
// run on the builder's thread. Before anything changes for a new file (path, readers, layer),
// the opening stops the running command at its next line or block and waits until the thread
// is idle: the thread never reads a path or reader the window is changing. The layers are
// shared with the view under the store's lock. The windows hear from the thread only through
// BuilderReports.
//
// The builder's dialog ("Build Point Cloud Dialog") is a window of its own; this object keeps
// the values it shows (settings record, range window, SNR minimum, the open file's header).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "processing/HeldRecording.h"
#include "processing/RawFormat.h"
#include "ruve/BuilderReports.h"
#include "ruve/KlrFile.h"
#include "ruve/LasFile.h"
#include "ruve/LaserScanCfg.h"
#include "ruve/LayerCommands.h"
#include "ruve/LayerStore.h"
#include "ruve/ScanPointBuilder.h"
#include "utils/Thread.h"

namespace ruve {

// The one message of a build from a recording that holds fewer whole lines than its header
// announces.
std::string CutRecordingMessage(const std::filesystem::path& path, uint64_t held, uint64_t announced, unsigned layer);

// What a recording's header holds that is not a number and that a range (refractive index,
// time calibration, temperature compensation) or a position (scanner scales, offsets, pan and
// tilt) is computed from: "refractive index = nan", ...; empty when every such value is a number.
std::vector<std::string> NonFiniteRangeValues(const RawFileHeader& header);
std::vector<std::string> NonFinitePositionValues(const RawFileHeader& header);

// Why a build from a recording left its layer without a point, from where its waveforms went
// (empty when it gave points). `header` names the values that are not numbers.
std::string EmptyBuildReason(const BuildTally& tally, const ReturnWindow& window, const RawFileHeader& header);

// The file at `path` is as long as `lines` raster line records of the header's blocks make it
// (with or without its trailer): a raster recording, whatever its header's scan mode says.
bool HoldsRasterLines(const std::filesystem::path& path, const RawFileHeader& header, uint64_t lines);

// The one message of a build whose points were partly left out because their range or position
// is not a number; empty when none was.
std::string NonFiniteMessage(const std::filesystem::path& path, const BuildTally& tally, unsigned layer);

class RangerRuve final : public PointCloudBuilder {
public:
    enum Command : uint8_t { kProcessRaw = 1, kLoadKlr = 2, kLoadLas = 3, kRebuildLayers = 4 };
    static constexpr const char* kThreadName = "Processing Thread";

    // Reads the settings file (defaults when it cannot be read) and starts the thread, which
    // waits for the first request. `reports` may be set later, before the first request.
    RangerRuve(LayerStore& store, BuilderReports* reports = nullptr,
               const std::filesystem::path& settingsFile = LaserScanCfgPath(),
               const std::filesystem::path& pulseFile = ScanProcessor::DefaultPulseFile());
    // Stops the running command and ends the thread.
    ~RangerRuve() override;
    RangerRuve(const RangerRuve&) = delete;
    RangerRuve& operator=(const RangerRuve&) = delete;

    void SetReports(BuilderReports* reports);

    // The point-producing part of a raw build, a .KLR or a LAS load runs.
    bool IsBusy() const override { return busy_.load(); }
    // No command runs and none is waiting.
    bool IsIdle() const;
    // Clears the run flag, so a running build stops before its next line, and waits until the
    // thread is idle.
    void StopAndWait();

    void SetFilePath(const std::filesystem::path& path) override;
    const std::filesystem::path& GetFilePath() const { return path_; }
    bool OpenRawFile() override;
    bool OpenKlrFile() override;
    bool OpenLasFile() override;
    // Stores the command and sets the run flag; does not wake the thread.
    void SetCommand(uint8_t code);
    uint8_t GetCommand() const { return command_.load(); }
    // Writes the settings file and wakes the thread for the stored command on `layer`; without
    // an open file only says "ERROR: no file open for processing!".
    void StartBuild(unsigned layer) override;
    void RequestRebuild() override;
    bool RunFlag() const { return run_.load() != 0; }
    bool FileOpen() const { return fileOpen_; }

    // The dialog's values.
    const LaserScanCfg& Settings() const { return settings_; }
    BuilderSettings& Values() { return values_; }
    const RawFileHeader& Header() const { return header_; }
    // Commands finished since construction (tests wait on it).
    uint64_t Finished() const { return finished_.load(); }

    ScanPointBuilder& Builder() { return *builder_; }

private:
    static void Entry(void* self);
    void ProcessingThreadLoop();
    void ProcessRawFile();
    void LoadKlrFile();
    void LoadLasFile();
    void RebuildLayers();
    void FilterLayer(unsigned layer);
    void Wake();
    void Report(const std::string& text);
    // Keeps why a load left `layer` without a point, for the view to say.
    void NoteEmpty(unsigned layer, const std::string& why);
    // After a point file's load: the points left out and an empty layer said once.
    void PointFileLoaded(unsigned layer);
    void Changed();
    void Progress(unsigned percent);
    // A copy of the settings record with bytes 4 and 8 from the header to the builder (which
    // takes the processing range from the range window).
    void PrepareSettings();

    LayerStore& store_;
    BuilderReports* reports_;
    std::filesystem::path settingsFile_;
    LaserScanCfg settings_{};
    BuilderSettings values_;
    RawFileHeader header_{};
    std::unique_ptr<ScanPointBuilder> builder_;
    KlrFile klr_;
    LasFile las_;
    std::filesystem::path path_;
    // The recording opened last, held open from OpenRawFile to the next open: every build reads it
    // and tells what became of it by its bytes.
    HeldRecording held_;
    bool fileOpen_ = false;

    std::atomic<uint8_t> run_{1};
    std::atomic<uint8_t> command_{kProcessRaw};
    std::atomic<bool> busy_{false};
    std::atomic<unsigned> layer_{0};
    std::atomic<uint64_t> finished_{0};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool pending_ = false;  // one release waits; releases while one waits are not queued
    bool running_ = false;  // the thread is in a command
    bool stopping_ = false;
    Thread thread_;         // last: started after every member above exists, joined first
};

}  // namespace ruve
