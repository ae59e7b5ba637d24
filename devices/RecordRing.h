#pragma once
// What a simulator remembers of its calls and exchanges, for tests and logs: the newest
// `capacity` records, the oldest dropped first. A simulated sensor runs for days; its records
// must not grow with it. Not locked: the owner keeps it under its own lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace devices {

// Enough for any one test's look at the calls of a scan or an exchange, a few megabytes at most.
inline constexpr std::size_t kDefaultRecordCapacity = 20000;

template <typename Record>
class RecordRing {
public:
    explicit RecordRing(std::size_t capacity = kDefaultRecordCapacity) : capacity_(capacity) {}

    void Add(Record record)
    {
        if (capacity_ == 0) {
            ++dropped_;
            return;
        }
        if (records_.size() >= capacity_) {
            records_.pop_front();
            ++dropped_;
        }
        records_.push_back(std::move(record));
    }
    // Keeps the newest `capacity` records; 0 records nothing.
    void SetCapacity(std::size_t capacity)
    {
        capacity_ = capacity;
        while (records_.size() > capacity_) {
            records_.pop_front();
            ++dropped_;
        }
    }
    void Clear()
    {
        records_.clear();
        dropped_ = 0;
    }

    std::vector<Record> Items() const { return {records_.begin(), records_.end()}; }
    std::size_t Size() const { return records_.size(); }
    std::size_t Capacity() const { return capacity_; }
    // Records dropped since the last Clear, oldest first.
    uint64_t Dropped() const { return dropped_; }
    auto begin() const { return records_.begin(); }
    auto end() const { return records_.end(); }

private:
    std::deque<Record> records_;
    std::size_t capacity_;
    uint64_t dropped_ = 0;
};

}  // namespace devices
