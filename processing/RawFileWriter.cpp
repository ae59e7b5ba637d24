/*
 * Writes a recording front to back and patches two header fields in place. Open comes first and
 * fixes the record size; records follow until WriteTrailer, after which more are refused. The
 * rewrites are possible at any time between Open and Close.
 */
#include "processing/RawFileWriter.h"

// The result is lost here; call Close first to learn whether all data was written.
RawFileWriter::~RawFileWriter() { Close(); }

bool RawFileWriter::Open(const std::filesystem::path& path, const RawFileHeader& header) {
    Close();
    file_.reset(std::fopen(path.c_str(), "w+b"));
    if (!file_) return false;
    layout_ = RawLineLayout::FromHeader(header);
    records_ = 0;
    end_ = 0;
    trailerWritten_ = false;
    if (!Append(&header, sizeof(header))) {
        file_.reset();
        return false;
    }
    return true;
}

// The stream always stands at the end of what was written (a rewrite puts it back there), so
// records go out one after the other through the stream's buffer, without a seek each.
bool RawFileWriter::Append(const void* data, std::size_t size) {
    // Success may only mean that the bytes are in the stream's buffer; a full disk can show up in
    // a later call or in Close.
    if (!file_) return false;
    if (std::fwrite(data, 1, size, file_.get()) != size) return false;
    end_ += size;
    return true;
}

bool RawFileWriter::WriteAt(uint64_t offset, const void* data, std::size_t size) {
    // Only bytes already written can be replaced, so end_ stays as it is.
    if (!file_ || offset + size > end_) return false;
    if (fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    const bool ok = std::fwrite(data, 1, size, file_.get()) == size;
    // The seek back runs even after a failed write, so the next Append still lands at the end.
    return fseeko(file_.get(), static_cast<off_t>(end_), SEEK_SET) == 0 && ok;
}

bool RawFileWriter::WriteRecord(const RawLineRecord& record) {
    if (!file_ || trailerWritten_) return false;
    // Serialize appends, so the previous record must go first; the capacity stays for reuse.
    buffer_.clear();
    if (!record.Serialize(layout_, buffer_)) return false;
    if (!Append(buffer_.data(), buffer_.size())) return false;
    ++records_;
    return true;
}

// Only the size is checked, not the markers or contents.
bool RawFileWriter::WriteRecordBytes(std::span<const uint8_t> bytes) {
    if (!file_ || trailerWritten_ || bytes.size() != layout_.RecordSize()) return false;
    if (!Append(bytes.data(), bytes.size())) return false;
    ++records_;
    return true;
}

bool RawFileWriter::RewritePitchRoll(const PitchRollBlock& pitchRoll) {
    return WriteAt(offsetof(RawFileHeader, PitchRoll), &pitchRoll, sizeof(pitchRoll));
}

bool RawFileWriter::RewriteLineCount(uint16_t lines) { return WriteAt(kRawHeaderLinesOffset, &lines, sizeof(lines)); }

bool RawFileWriter::WriteTrailer(const RawTrailer& trailer) {
    if (!file_ || trailerWritten_) return false;
    if (!Append(&trailer, sizeof(trailer))) return false;
    trailerWritten_ = true;
    return true;
}

bool RawFileWriter::Close() {
    if (!file_) return true;
    const bool flushed = std::fflush(file_.get()) == 0 && !std::ferror(file_.get());
    // release() gives up ownership before fclose, so FileCloser cannot close the file twice.
    const bool closed = std::fclose(file_.release()) == 0;
    return flushed && closed;
}
