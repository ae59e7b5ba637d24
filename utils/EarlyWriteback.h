#pragma once
// The disk starts on what a writer has written, a stretch at a time, while the rest of the file
// is still being made: the sync that makes the file durable at its end then waits for the last
// stretch only, not for the whole file's writeback after its last byte. Advice to the kernel
// only; where it fails, the final sync does it all.
//
// The file's first page is left to that final sync: file headers are completed last, and a page
// already on its way to the disk would hold up that write until it got there.
#include <cstdint>

class EarlyWriteback {
public:
    explicit EarlyWriteback(uint64_t stretch) : stretch_(stretch) {}

    // The file `fd` now holds `end` bytes from its start: what lies beyond the last stretch sent
    // goes on to the disk once it is a stretch long.
    void Written(int fd, uint64_t end);
    // A new file: nothing of it sent yet.
    void Restart() { from_ = kHeadPage; }

private:
    static constexpr uint64_t kHeadPage = 4096;
    uint64_t stretch_;
    uint64_t from_ = kHeadPage;  // start of what has not been sent on yet
};
