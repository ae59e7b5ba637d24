#include "twohead_gui/RaaFileWriter.h"

#include <cerrno>
#include <cstring>

namespace {

int LastError() { return errno != 0 ? errno : EIO; }

}  // namespace

int RaaFileWriter::Open(const std::filesystem::path& path)
{
    Close();
    errno = 0;
    file_ = std::fopen(path.c_str(), "wbx");
    if (!file_)
        return LastError();
    std::setvbuf(file_, nullptr, _IONBF, 0);
    error_ = 0;
    used_ = 0;
    return 0;
}

bool RaaFileWriter::Flush()
{
    errno = 0;
    if (used_ > 0 && error_ == 0 && std::fwrite(buffer_.data(), 1, used_, file_) != used_)
        error_ = LastError();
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
    return buffer_.data() + used_;
}

bool RaaFileWriter::Append(std::span<const uint8_t> bytes)
{
    uint8_t* to = Reserve(bytes.size());
    if (!to)
        return false;
    std::memcpy(to, bytes.data(), bytes.size());
    Commit(bytes.size());
    return true;
}

int RaaFileWriter::Close(size_t offset, std::span<const uint8_t> patch)
{
    if (!file_)
        return 0;
    Flush();
    errno = 0;
    if (!patch.empty() && error_ == 0 &&
        (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0 ||
         std::fwrite(patch.data(), 1, patch.size(), file_) != patch.size()))
        error_ = LastError();
    if (std::fclose(file_) != 0 && error_ == 0)
        error_ = LastError();
    file_ = nullptr;
    used_ = 0;
    return error_;
}
