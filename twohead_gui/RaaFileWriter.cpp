/*
 * Gathers archive data in memory and puts it on disk in large writes, tracking which blocks
 * arrived whole. Callers Reserve room, fill it and Commit it, or let Append do so; a full buffer
 * or Close sends the data on through Flush. The first error stays in error_ until the next Open:
 * from then on Reserve returns null and Flush drops what is buffered.
 */
#include "twohead_gui/RaaFileWriter.h"

#include "twohead_gui/RaaFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

int LastError()
{
    return errno != 0 ? errno : EIO;
}

}  // namespace

int RaaFileWriter::Open(const std::filesystem::path& path)
{
    Close();
    errno = 0;
    file_ = std::fopen(path.c_str(), "wbx");
    if (!file_)
        return LastError();
    // Unbuffered, so the result of fwrite in Flush counts bytes handed to the system, not bytes
    // still waiting in the stream.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    error_ = 0;
    used_ = 0;
    written_ = whole_ = cut_ = 0;
    committed_[0] = committed_[1] = held_[0] = held_[1] = 0;
    headerWhole_ = false;
    pending_.clear();
    return 0;
}

bool RaaFileWriter::Flush()
{
    if (used_ > 0 && error_ == 0) {
        errno = 0;
        const size_t wrote = std::fwrite(buffer_.data(), 1, used_, file_);
        if (wrote != used_)
            error_ = LastError();
        written_ += wrote;
        // The blocks that reached the file whole; a block cut by a failed write and those after
        // it never will.
        for (const Mark& mark : pending_) {
            // With marks ending at 923, 1500 and 2200 and 2000 bytes written, whole_ stops at 1500
            // and the third block is not held.
            if (mark.end > written_)
                break;
            whole_ = mark.end;
            if (mark.block == Block::Header)
                headerWhole_ = true;
            else
                ++held_[static_cast<int>(mark.block)];
        }
    }
    pending_.clear();
    used_ = 0;
    return error_ == 0;
}

uint8_t* RaaFileWriter::Reserve(size_t bytes)
{
    if (!file_ || error_ != 0)
        return nullptr;
    if (used_ + bytes > buffer_.size()) {
        if (!Flush())
            return nullptr;
        if (bytes > buffer_.size())
            buffer_.resize(bytes);
    }
    // Valid only until the next Reserve, which may flush or resize the buffer.
    return buffer_.data() + used_;
}

void RaaFileWriter::Commit(size_t bytes, Block block)
{
    used_ += bytes;
    pending_.push_back({written_ + used_, block});
    if (block != Block::Header)
        ++committed_[static_cast<int>(block)];
}

bool RaaFileWriter::Append(std::span<const uint8_t> bytes, Block block)
{
    uint8_t* to = Reserve(bytes.size());
    if (!to)
        return false;
    std::memcpy(to, bytes.data(), bytes.size());
    Commit(bytes.size(), block);
    return true;
}

void RaaFileWriter::WriteCounts()
{
    // The header fields are 16 bits wide, so more than 65535 records are stored as 65535 instead
    // of wrapping round.
    const uint16_t counts[2] = {static_cast<uint16_t>(std::min<uint64_t>(held_[0], UINT16_MAX)),
                                static_cast<uint16_t>(std::min<uint64_t>(held_[1], UINT16_MAX))};
    errno = 0;
    // Written over bytes the file has: this needs no new room on the disk, even a full one.
    if ((std::fseek(file_, static_cast<long>(raa::kHead1CountOffset), SEEK_SET) != 0 ||
         std::fwrite(counts, 1, sizeof counts, file_) != sizeof counts) &&
        error_ == 0)
        error_ = LastError();
}

int RaaFileWriter::Close(bool writeCounts)
{
    if (!file_)
        return 0;
    // Must come first: held_, whole_ and headerWhole_ are final only once the last buffer has been
    // tried.
    Flush();
    if (error_ != 0 && written_ > whole_) {
        // A part of a record stands after the last whole one: the file ends where that record began.
        if (::ftruncate(::fileno(file_), static_cast<off_t>(whole_)) == 0)
            cut_ = written_ - whole_;
    }
    if (writeCounts && headerWhole_)
        WriteCounts();
    errno = 0;
    if (std::fclose(file_) != 0 && error_ == 0)
        error_ = LastError();
    file_ = nullptr;
    used_ = 0;
    return error_;
}
