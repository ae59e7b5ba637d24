#include "processing/RawFileReader.h"

#include <cstring>

bool RawFileReader::Open(const std::filesystem::path& path) {
    file_.reset();
    records_ = 0;
    hasTrailer_ = false;
    error_.clear();
    std::error_code ec;
    const uint64_t length = std::filesystem::file_size(path, ec);
    if (ec) {
        error_ = "cannot read the size of " + path.string();
        return false;
    }
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) {
        error_ = "cannot open " + path.string();
        return false;
    }
    if (length < sizeof(RawFileHeader) || std::fread(&header_, 1, sizeof(header_), file_.get()) != sizeof(header_)) {
        error_ = "file shorter than the 542-byte raw header";
        file_.reset();
        return false;
    }
    if (header_.MajorVersion != RawFileHeader::kMajorVersion) {
        error_ = "unsupported raw format version " + std::to_string(header_.MajorVersion);
        file_.reset();
        return false;
    }
    layout_ = RawLineLayout::FromHeader(header_);
    const uint64_t recordSize = layout_.RecordSize();
    const uint64_t body = length - sizeof(RawFileHeader);
    // A complete file ends in the trailer's 0F 0F behind whole records; otherwise the records
    // run to the end (a cancelled scan) and a partial last record is not counted.
    if (body >= sizeof(RawTrailer) && (body - sizeof(RawTrailer)) % recordSize == 0) {
        RawTrailer trailer;
        if (std::fseek(file_.get(), static_cast<long>(length - sizeof(RawTrailer)), SEEK_SET) == 0 &&
            std::fread(&trailer, 1, sizeof(trailer), file_.get()) == sizeof(trailer) &&
            trailer.EndMarker == RawTrailer::kEndMarker) {
            trailer_ = trailer;
            hasTrailer_ = true;
            records_ = (body - sizeof(RawTrailer)) / recordSize;
            return true;
        }
    }
    records_ = body / recordSize;
    return true;
}

bool RawFileReader::ReadRecord(uint64_t index, RawLineRecord& record) {
    if (!file_ || index >= records_) return false;
    const uint64_t size = layout_.RecordSize();
    const uint64_t offset = sizeof(RawFileHeader) + index * size;
    if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
    buffer_.resize(size);  // the record lies inside the file, so its size is bounded by the file's
    if (std::fread(buffer_.data(), 1, buffer_.size(), file_.get()) != buffer_.size()) return false;
    return record.Parse(layout_, buffer_);
}
