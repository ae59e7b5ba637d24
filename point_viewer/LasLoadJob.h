#pragma once
// Loads LAS files into a layer on a thread of its own: what Pollenar does with its files until
// the processing engines take over the viewer's jobs. Raw recordings and re-filters are refused
// (the poll then says the processing could not start), so nothing pretends to have run.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "point_viewer/ViewerJob.h"

class MessageSink;

namespace pollenar {

class LasLoadJob final : public ViewerJob {
public:
    explicit LasLoadJob(MessageSink* messages = nullptr) : messages_(messages) {}
    ~LasLoadJob() override;

    void SetOutputArray(PtArray* points) override;
    bool ProcessFile(const JobRequest& request) override;
    bool IsProcessing() const override { return processing_.load(); }
    bool IsLasBusy() const override { return lasBusy_.load(); }
    void SetLasBusy(bool busy) override { lasBusy_.store(busy); }
    bool IsRefilterBusy() const override { return false; }
    void SetRefilterBusy(bool) override {}
    void CollectPoints() override {}
    JobProgress GetProgress() override;
    bool ProgressChanged(std::string& text, double& percent) override;

private:
    void Load(std::string path, PtArray* output);
    void Join();

    MessageSink* messages_;
    PtArray* output_ = nullptr;
    std::thread worker_;
    std::atomic<bool> processing_{false};
    std::atomic<bool> lasBusy_{false};
    std::atomic<double> fraction_{0.0};
    std::mutex progressLock_;
    std::string progressText_;
    double progressPercent_ = 0.0;
    bool progressChanged_ = false;
};

}  // namespace pollenar
