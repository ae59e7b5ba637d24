/*
 * Loads a shared library at run time, at most once, and passes the E57 operations on to the
 * manager object it makes. Writing, combining and aggregating all go through Files(), which does
 * the loading on first use and afterwards returns the remembered result, null after a failure.
 * LoadAhead() merely runs that same step earlier on another thread, and the destructor waits for
 * it before closing the manager.
 */
#include "processing_app/E57Module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "utils/MessageSink.h"

namespace fs = std::filesystem;

fs::path E57Module::BesideProgram(std::string& error)
{
    std::error_code ec;
    // The error_code form reports a failed read through ec instead of throwing, so the caller gets
    // an empty path and a text.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = "the program's own folder cannot be found (" + ec.message() + ")";
        return {};
    }
    return self.parent_path() / kFileName;
}

E57Module::E57Module(fs::path module, std::string versionText, MessageSink* logger)
    : m_path(std::move(module)), m_versionText(std::move(versionText)), m_logger(logger)
{}

E57Module::~E57Module()
{
    // Joined first because the loader thread may still be setting m_files and m_close, which are
    // read below without the lock; destroying a joinable std::thread would also end the program.
    if (m_loader.joinable())
        m_loader.join();
    if (m_files && m_close)
        m_close(m_files);
}

bool E57Module::Present(const fs::path& module, std::string& error)
{
    // An empty path skips access(), so errno would say nothing about it; the text below then reads
    // "no path".
    if (!module.empty() && ::access(module.c_str(), R_OK) == 0)
        return true;
    error = "the E57 module " + module.string() + " cannot be read (" +
            (module.empty() ? std::string("no path") : std::string(std::strerror(errno))) + ")";
    return false;
}

bool E57Module::Load()
{
    return Files() != nullptr;
}

void E57Module::LoadAhead()
{
    // The thread stays joinable after it has finished, until it is joined, so a second call starts
    // nothing; assigning over a joinable thread would terminate the program.
    if (m_loader.joinable())
        return;
    try {
        m_loader = std::thread([this] { Files(); });
    } catch (const std::system_error&) {
        // No thread to spare: the first E57 operation loads the module.
    }
}

E57Files* E57Module::Files()
{
    // Held through the whole load: a caller arriving meanwhile waits here, then finds m_tried set
    // and takes the finished result.
    std::lock_guard lock(m_lock);
    if (m_tried)
        return m_files;
    // Set before the attempt, so a failure is remembered too: later calls return null without
    // another dlopen or log line.
    m_tried = true;
    std::string why;
    // Its own copies of the libraries, bound to themselves: nothing of it replaces the
    // program's symbols, nor the program's its.
    void* handle = m_path.empty() ? nullptr : ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        why = e ? e : "no path";
    } else {
        const auto open = reinterpret_cast<QuillomatE57OpenFn>(::dlsym(handle, kOpenEntry));
        const auto close = reinterpret_cast<QuillomatE57CloseFn>(::dlsym(handle, kCloseEntry));
        // Both entries are needed before open is called, so no manager is made that could not be
        // closed again.
        if (!open || !close)
            why = "no entry";
        else if (E57Files* files = open(m_versionText.c_str(), m_logger)) {
            // Set together and only on success; the destructor closes the manager only when both
            // are there.
            m_files = files;
            m_close = close;
        } else {
            why = "its E57 manager could not be made";
        }
    }
    if (!m_files)
        Log(m_logger, kLevelError, "ERROR: the E57 module %s cannot be loaded (%s), no E57 file is written",
            m_path.c_str(), why.c_str());
    return m_files;
}

bool E57Module::WriteScanFile(const PtArray& points, const std::string& scanName, const std::string& path,
                              const double* startSeconds, const float* pan, const float* tilt,
                              const ProcessingSettings* settings, int32_t kind)
{
    E57Files* files = Files();
    // The lock is already released here: it covers the loading, not the writing.
    return files && files->WriteScanFile(points, scanName, path, startSeconds, pan, tilt, settings, kind);
}

bool E57Module::WriteEmptyScanFile(const std::string& path, const std::string& scanName,
                                   const ProcessingSettings* settings, const double* startSeconds)
{
    E57Files* files = Files();
    return files && files->WriteEmptyScanFile(path, scanName, settings, startSeconds);
}

bool E57Module::CombineScanFiles(const std::vector<std::string>& parts, const std::string& outputPath)
{
    E57Files* files = Files();
    return files && files->CombineScanFiles(parts, outputPath);
}

// A module that cannot be loaded writes no file (false): the parts would fail the same way.
std::optional<bool> E57Module::WriteRecordingFile(const PtArray& points, const std::string& path,
                                                  const std::string& saturatedName,
                                                  const std::string& unsaturatedName, const double* startSeconds,
                                                  const float* pan, const float* tilt,
                                                  const ProcessingSettings* settings)
{
    E57Files* files = Files();
    if (!files)
        return false;
    // The optional is handed on as it is, so an empty result from the manager reaches the caller
    // as empty, distinct from false.
    return files->WriteRecordingFile(points, path, saturatedName, unsaturatedName, startSeconds, pan, tilt, settings);
}

bool E57Module::AggregateMultiScan(const std::string& folder, const std::string& outputPath)
{
    E57Files* files = Files();
    return files && files->AggregateMultiScan(folder, outputPath);
}

bool E57Module::AggregateSingleScan(const std::string& folder, const std::string& outputPath)
{
    E57Files* files = Files();
    return files && files->AggregateSingleScan(folder, outputPath);
}

// Asked only after an aggregation, which loaded the module (or failed, and then lists nothing).
const std::vector<std::string>& E57Module::FileList() const
{
    // The fallback is a member, so the returned reference stays valid as long as this object does.
    return m_files ? m_files->FileList() : m_noFiles;
}
