/*
 * Collects posted messages in one list under one mutex, so a test can read while other threads
 * post; readers get copies, not references into the list.
 */
#include "tests/support/RecordingSink.h"

std::vector<RecordingSink::Entry> RecordingSink::Entries() const
{
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> RecordingSink::Texts() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Entry& e : entries_)
        texts.push_back(e.text);
    return texts;
}

bool RecordingSink::Contains(std::string_view fragment) const
{
    // The fragment must lie within a single message; text split over two is not found.
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
        if (e.text.find(fragment) != std::string::npos)
            return true;
    return false;
}

void RecordingSink::Clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void RecordingSink::PostText(std::string_view text)
{
    std::lock_guard lock(mutex_);
    // No uint8_t level can be -1, so plain messages stay distinct.
    entries_.push_back({-1, std::string(text)});
}

void RecordingSink::PostTextLevel(uint8_t level, std::string_view text)
{
    std::lock_guard lock(mutex_);
    entries_.push_back({level, std::string(text)});
}
