/*
 * Passes the calls of the E57ScanFiles interface on to an E57FileManager and hands back its
 * results, so that code holding only the interface can write and combine E57 files.
 */
#pragma once
// The E57 manager as the processing controller's E57 output sees it.
#include "e57export/E57FileManager.h"
#include "processing/E57Output.h"

class E57ScanFilesAdapter final : public E57ScanFiles {
public:
    // The manager is neither copied nor owned: it must outlive the adapter.
    explicit E57ScanFilesAdapter(E57FileManager& manager) : m_manager(manager) {}

    // The interface has no counterpart for the manager's last argument, so it is fixed at false
    // for callers that come this way.
    bool WriteScanFile(const PtArray& points, const std::string& scanName, const std::string& path,
                       const double* startSeconds, const float* pan, const float* tilt,
                       const ProcessingSettings* settings, int32_t kind) override
    {
        return m_manager.WriteScanFile(points, scanName, path, startSeconds, pan, tilt, settings, kind, false);
    }
    bool WriteEmptyScanFile(const std::string& path, const std::string& scanName, const ProcessingSettings* settings,
                            const double* startSeconds) override
    {
        return m_manager.WriteEmptyScanFile(path, scanName, settings, startSeconds);
    }
    bool CombineScanFiles(const std::vector<std::string>& parts, const std::string& outputPath) override
    {
        return m_manager.CombineScanFiles(parts, outputPath);
    }

    // The result has three states: a caller must check that it holds a value before reading it as
    // success or failure.
    std::optional<bool> WriteRecordingFile(const PtArray& points, const std::string& path,
                                           const std::string& saturatedName, const std::string& unsaturatedName,
                                           const double* startSeconds, const float* pan, const float* tilt,
                                           const ProcessingSettings* settings) override
    {
        return m_manager.WriteRecordingFile(points, path, saturatedName, unsaturatedName, startSeconds, pan, tilt,
                                            settings);
    }

private:
    E57FileManager& m_manager;
};
