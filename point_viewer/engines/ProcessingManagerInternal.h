// Pollenar's processing manager, private to its files: the processing controller it drives and the sink of its errors.
#pragma once

#include "point_viewer/engines/ProcessingManager.h"
#include "processing/ProcessingMCoreThread.h"
#include "utils/MessageSink.h"

namespace pollenar {

struct ProcessingManager::Controller {
    Controller(MessageSink* log, const std::filesystem::path& pulseFile)
        : core(log, std::vector<std::unique_ptr<PointOutput>>{}, pulseFile)
    {
    }
    ::PtArray main;
    ProcessingMCoreThread core;
};

// The controller's log: only its errors reach the user, its progress lines stay out of the
// message boxes.
class ProcessingManager::ErrorSink final : public MessageSink {
public:
    explicit ErrorSink(ProcessingManager& owner) : owner_(owner) {}

protected:
    void PostText(std::string_view) override {}
    void PostTextLevel(uint8_t level, std::string_view text) override
    {
        // A refusal is told once, by the manager, which knows which load it ends.
        if (level == kLevelError && text.find(" is refused: ") == std::string_view::npos)
            owner_.Post(std::string(text));
    }

private:
    ProcessingManager& owner_;
};

}  // namespace pollenar
