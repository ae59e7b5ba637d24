#pragma once
// Where each output's last line lies in a folder's outputs record (".quillomat-outputs",
// RecordingFiles.h), so a process that looks up the makers of one recording's outputs reads a few
// hundred bytes, not the whole record: a survey's tasks start a process for each recording, and
// reading the record whole made every recording cost more the more the target held.
//
// The index is the hidden file ".quillomat-outputs.index" beside the record, written only by the
// holder of the record's lock, after the record's own lines are synced. It is a cache: the record
// alone says what is true. A reader takes it only while the record is as it was indexed (the same
// file, of the same size, modification and change time, the same bytes at its end: a line written
// over in place at the same size with its modification time put back still has a later change
// time, which no one can set back); a record written
// since by anyone but a writer that indexed its lines (one killed before it did, an older version
// that keeps no index, a hand that mended it), or an index that is missing, torn or foreign, and
// the record is read whole, as without an index, which finds any damage. The next writer makes
// the index fit again.
//
// Layout (numbers little-endian, 64 bits unsigned):
//   0    "QMOIDX1\n"
//   8    the record's inode            16  bytes of the record covered (whole lines)
//   24   FNV-1a of the (up to) 64 bytes before that end
//   32   the record's modification time when indexed (ns)
//   40   outputs named                 48  maker lines covered (replaced ones too)
//   56   slots (a power of two)        64  recent entries (0..24)
//   72   24 recent entries: name hash, offset (the last update's, whole in this first sector)
//   456  the record's change time (ctime) when indexed (ns; 0 in an older version's index)
//   464  reserved (0)                  504 FNV-1a of bytes 0..503
//   512  slots: name hash (0: empty), offset of the last maker line of that name
// The name hash is FNV-1a 64 of the output's name in lower case (0 taken as 1). A slot is found by
// linear probing from hash & (slots - 1); two names of one hash are told apart by the record's
// line at each offset. The recent entries say again what the last update wrote into the slots:
// the update syncs the file once, so a crash may keep the first sector and lose a slot, never
// lose the first sector and keep a lie (the slots of every earlier update were synced before).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* kOutputsIndexName = ".quillomat-outputs.index";

namespace outputs_index {

// FNV-1a 64 of `lowerName` (an output's name in lower case), never 0.
uint64_t NameHash(std::string_view lowerName);
// FNV-1a 64 of `bytes`.
uint64_t BytesHash(std::string_view bytes);

inline constexpr std::size_t kBeforeBytes = 64;
inline constexpr std::size_t kRecent = 24;
inline constexpr std::size_t kHeaderBytes = 512;

struct Header {
    uint64_t inode = 0;
    uint64_t covered = 0;
    uint64_t beforeHash = 0;
    int64_t modified = 0;
    uint64_t outputs = 0;
    uint64_t makerLines = 0;
    uint64_t slotCount = 0;
    int64_t changed = 0;  // the record's change time (ns)
    std::vector<std::pair<uint64_t, uint64_t>> recent;  // hash, offset
};

// The first sector as written (golden bytes in the tests).
std::string HeaderBytes(const Header& header);
// The header of those bytes; none when they are no index's (another magic, a torn write).
std::optional<Header> ParseHeader(std::string_view bytes);

// A folder's index, open for reading.
class Reader {
public:
    // None when there is no index, or it is no regular file or no index.
    static std::optional<Reader> Open(const std::filesystem::path& folder);
    Reader(Reader&& other) noexcept : fd_(other.fd_), header_(std::move(other.header_)) { other.fd_ = -1; }
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();
    const Header& Head() const { return header_; }
    // The offsets of the maker lines whose name has `hash` (the recent entries and the slots);
    // false when a slot cannot be read.
    bool Candidates(uint64_t hash, std::vector<uint64_t>& offsets) const;
    // Every slot in use (hash, offset); false when they cannot be read.
    bool Slots(std::vector<std::pair<uint64_t, uint64_t>>& used) const;

private:
    friend bool Write(const std::filesystem::path&, const Reader*, Header,
                      const std::vector<std::pair<uint64_t, uint64_t>>&, bool (*)(void*, uint64_t, uint64_t), void*);
    Reader(int fd, Header header) : fd_(fd), header_(std::move(header)) {}
    int fd_ = -1;
    Header header_;
};

// Writes `header` and sets the slots of `entries` (hash, offset; later ones of one name last) into
// the index of `folder`, in place where it is `base`'s file and has room, else anew under a
// temporary name renamed over it. `sameName(a, b)`: the maker lines at offsets a and b name one
// output (asked only of two names with one hash). The caller holds the record's lock. False when
// it could not be written (readers then read the record whole, which is always right).
using SameName = bool (*)(void* context, uint64_t a, uint64_t b);
bool Write(const std::filesystem::path& folder, const Reader* base, Header header,
           const std::vector<std::pair<uint64_t, uint64_t>>& entries, SameName sameName, void* context);
// Removes the index of `folder` (the caller holds the record's lock).
void Remove(const std::filesystem::path& folder);

}  // namespace outputs_index
