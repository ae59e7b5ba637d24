#pragma once
// A message sink for tests: keeps every message with its level so a test can look for texts.
#include "utils/MessageSink.h"

#include <mutex>
#include <string>
#include <vector>

class RecordingSink final : public MessageSink {
public:
    struct Entry {
        int level;  // -1 for plain messages
        std::string text;
    };

    std::vector<Entry> Entries() const;
    std::vector<std::string> Texts() const;
    bool Contains(std::string_view fragment) const;
    void Clear();

protected:
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};
