#pragma once
// The E57 layer of the run without a window: the module QuillomatE57.so beside the program,
// loaded when the first E57 file is to be written: the runs that write none map no E57 layer.
// The module writes without an XML parser; the parser's library and all it pulls in (some 35
// libraries, the network one among them) are mapped only when an E57 file is read (a script
// job's aggregation, a combining): the module then loads its parser module, QuillomatE57Xml.so
// beside it, itself.
//
// The module is found through the program's own link (/proc/self/exe), as the window is:
// neither the working folder nor the library search path can put another in its place. A module
// that cannot be loaded is reported once, with the reason, and every E57 operation then fails
// (the recording's outputs are missing, nothing else is lost). Once loaded the module stays:
// the manager it made is closed by this object, its code stays mapped to the end of the
// process.
//
// Thread-safe loading: the controller's E57 output and the job thread's aggregation may both
// be the first to ask.
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processing/E57Output.h"

class MessageSink;

// The module's two entries (C linkage, looked up by name).
extern "C" {
using QuillomatE57OpenFn = E57Files* (*)(const char* versionText, MessageSink* logger);
using QuillomatE57CloseFn = void (*)(E57Files* files);
}

class E57Module final : public E57Files {
public:
    static constexpr const char* kFileName = "QuillomatE57.so";
    static constexpr const char* kOpenEntry = "QuillomatE57Open";
    static constexpr const char* kCloseEntry = "QuillomatE57Close";

    // The module in the running program's folder; empty (with `error` set) when the program's
    // own path cannot be read.
    static std::filesystem::path BesideProgram(std::string& error);

    // Nothing is loaded yet.
    E57Module(std::filesystem::path module, std::string versionText, MessageSink* logger);
    ~E57Module() override;
    E57Module(const E57Module&) = delete;
    E57Module& operator=(const E57Module&) = delete;

    // True when the module file is there to be read; otherwise `error` says what is missing (a
    // run that asks for E57 files checks this before it starts).
    static bool Present(const std::filesystem::path& module, std::string& error);

    const std::filesystem::path& Path() const { return m_path; }
    // Loads the module and makes its manager, once; false (and the reason, logged once) when
    // it cannot be loaded.
    bool Load();
    // Loads it on a thread of its own while the caller goes on (a run that will write E57 files:
    // the loading then overlaps the processing instead of delaying the first file); the first
    // E57 operation waits for it. Without a thread to spare the first operation loads it. The
    // dynamic loader's lock is held through the whole loading: a thread made meanwhile waits for
    // it, so the caller makes the threads it needs first.
    void LoadAhead();

    bool WriteScanFile(const PtArray& points, const std::string& scanName, const std::string& path,
                       const double* startSeconds, const float* pan, const float* tilt,
                       const ProcessingSettings* settings, int32_t kind) override;
    bool WriteEmptyScanFile(const std::string& path, const std::string& scanName, const ProcessingSettings* settings,
                            const double* startSeconds) override;
    bool CombineScanFiles(const std::vector<std::string>& parts, const std::string& outputPath) override;
    std::optional<bool> WriteRecordingFile(const PtArray& points, const std::string& path,
                                           const std::string& saturatedName, const std::string& unsaturatedName,
                                           const double* startSeconds, const float* pan, const float* tilt,
                                           const ProcessingSettings* settings) override;
    bool AggregateMultiScan(const std::string& folder, const std::string& outputPath) override;
    bool AggregateSingleScan(const std::string& folder, const std::string& outputPath) override;
    const std::vector<std::string>& FileList() const override;

private:
    E57Files* Files();

    std::filesystem::path m_path;
    std::string m_versionText;
    MessageSink* m_logger;
    std::mutex m_lock;
    bool m_tried = false;
    E57Files* m_files = nullptr;  // made by the module, closed through it
    QuillomatE57CloseFn m_close = nullptr;
    std::vector<std::string> m_noFiles;
    std::thread m_loader;  // LoadAhead's, joined by the destructor
};
