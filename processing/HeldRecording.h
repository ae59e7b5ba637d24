#pragma once
// A recording as it was loaded. Its file is held open from the load to the end of its reading,
// so that the engines read the file that was loaded (through ReadPath, a name of the file held),
// whatever happens to its name meanwhile, and so that what became of it can be told against what
// it was: cut or grown (the held file's size against its size at the load), replaced by another
// file or deleted (what the name leads to now against the file held), written to.
//
// A change is judged by the bytes, never by times alone: a touch, or a copy of the same bytes
// renamed over it, is no change. The bytes read (a RecordingDigest of them, as the engines or the
// builder read them) are compared with the bytes the name leads to, or the held file holds, now;
// the header is compared with the header as it was loaded (the digest reads the header at the end
// of the reading). The bytes are read again only when the name leads to another file or the held
// file's times moved.
//
// Bytes written into the held file after its load and before its reading ended (cut and written
// back to its old size, say) are read as they are then, and the digest cannot tell them: the file
// system's notice (inotify) that the held file was closed after being opened for writing tells
// them instead, and a touch gives none. Where the file system gives no such notices (a network
// file system written from another machine), or a writer still holds the file open when the
// change is judged, such a change goes untold; a file opened for writing and closed unwritten is
// told as written.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "processing/RawFormat.h"

class HeldRecording {
public:
    HeldRecording() = default;
    ~HeldRecording();
    HeldRecording(HeldRecording&& other) noexcept;
    HeldRecording& operator=(HeldRecording&& other) noexcept;
    HeldRecording(const HeldRecording&) = delete;
    HeldRecording& operator=(const HeldRecording&) = delete;

    // Opens `path` for reading and notes the file's identity, size, times and header bytes; false
    // when it cannot be opened (a held file is let go first).
    bool Open(const std::filesystem::path& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    const std::filesystem::path& Path() const { return m_path; }
    uint64_t SizeAtOpen() const { return m_size; }
    // A name that opens the file held, whatever became of its own name: /proc/self/fd/N (each
    // open of it is a reader of its own, with its own position).
    std::filesystem::path ReadPath() const;

    // Rewritten: bytes read differ from those held now (written while or after it was read);
    // WrittenBeforeRead: written to after the load, before its reading ended, and read so.
    enum class Kind { Unchanged, Cut, Grown, Rewritten, WrittenBeforeRead, Replaced, Deleted };
    struct Change {
        Kind kind = Kind::Unchanged;
        uint64_t sizeThen = 0;  // at the load
        uint64_t sizeNow = 0;   // of the file held, now
    };
    // What became of the recording since it was opened. Its name leading nowhere, or to a file of
    // other bytes, tells first; then the held file's size; then bytes written that kept the size.
    // `readDigest` is the RecordingDigest of the bytes read from the held file; empty when it is
    // not known (a moved time then counts as a write).
    Change Compare(const std::string& readDigest = {}) const;
    // A reading of the held file begins (again: a write since the last reading ended is then
    // one before this reading's end), or has ended: a write from then on is judged by the bytes
    // alone (the same bytes written back are no change). Without BeginRead the reading began
    // at the load.
    void BeginRead() const;
    void EndRead() const;

private:
    // Whether the file at `path` holds the bytes read: the header as loaded, the rest as digested.
    bool HoldsTheBytesRead(const std::filesystem::path& path, const std::string& readDigest) const;

    // The write notices come so far, noted as before or after the end of the reading.
    void TakeNotices() const;

    int m_fd = -1;
    int m_notices = -1;                    // inotify watching the held file for writes
    mutable bool m_readEnded = false;
    mutable bool m_writtenBeforeRead = false;
    mutable bool m_writtenAfterRead = false;
    std::filesystem::path m_path;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
    uint64_t m_size = 0;
    int64_t m_writtenSeconds = 0;
    int64_t m_writtenNanoseconds = 0;
    int64_t m_changedSeconds = 0;
    int64_t m_changedNanoseconds = 0;
    std::array<uint8_t, sizeof(RawFileHeader)> m_header{};
    std::size_t m_headerBytes = 0;  // fewer than the header's for a shorter file
};
