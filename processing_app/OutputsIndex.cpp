/*
 * Keeps an index file in a folder: a checked header followed by a hash table that leads from the
 * hash of a lower-case name to an offset. Reader::Open validates the header, and Candidates
 * collects the offsets stored for a hash; as different names may share one, the caller must
 * compare the names. Write adds entries in place while the table stays at most half full and
 * otherwise replaces the whole file. Both ways probe slot by slot from hash & (slots - 1), so the
 * slot count must be a power of two, and a hash of 0 marks a free slot.
 */
#include "processing_app/OutputsIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "utils/AtomicFileWriter.h"
#include "utils/PositionalRead.h"

namespace fs = std::filesystem;

namespace outputs_index {

namespace {

constexpr char kMagic[8] = {'Q', 'M', 'O', 'I', 'D', 'X', '1', '\n'};
// From 72 up to 456 there is room for 24 pairs of 16 bytes; kRecent must not exceed that, or the
// pairs would run into the field at 456.
constexpr std::size_t kRecentAt = 72;
constexpr std::size_t kChangedAt = 456;
// The sum covers the bytes before it, so a new header field has to lie below 504 to be protected.
constexpr std::size_t kSumAt = 504;
constexpr std::size_t kSlotBytes = 16;
constexpr uint64_t kMinSlots = 64;
// Slots beyond this are no index this program writes (a record holds at most 64 MiB of lines).
constexpr uint64_t kMaxSlots = uint64_t{1} << 24;

// Lowest byte first by shifts, so the file reads the same whatever the host's byte order.
void Put(std::string& bytes, std::size_t at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint64_t Get(std::string_view bytes, std::size_t at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Fewer bytes than asked for is a failure, as when the file ends early.
bool ReadWhole(int fd, uint64_t offset, std::size_t size, std::string& bytes)
{
    bytes.resize(size);
    const std::optional<std::size_t> got = fileio::ReadUpTo(fd, offset, bytes.data(), size);
    return got && *got == size;
}

// pwrite may take only part of the bytes or be interrupted by a signal, so it goes on from where
// it stopped.
bool WriteWhole(int fd, uint64_t offset, std::string_view bytes)
{
    std::size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        put += static_cast<std::size_t>(n);
    }
    return true;
}

std::string SlotBytes(uint64_t hash, uint64_t offset)
{
    std::string bytes(kSlotBytes, '\0');
    Put(bytes, 0, hash);
    Put(bytes, 8, offset);
    return bytes;
}

// Doubles from 64 until at least four slots stand for each output: 100 outputs need 400, so 512. A
// new table is thus at most a quarter full and can grow in place to half full.
uint64_t SlotsFor(uint64_t outputs)
{
    uint64_t count = kMinSlots;
    while (count < 4 * outputs)
        count *= 2;
    return count;
}

// Sets `entries` into an in-memory table of slots, probing as the file is probed.
void SetAll(std::vector<std::pair<uint64_t, uint64_t>>& table, uint64_t& outputs,
            const std::vector<std::pair<uint64_t, uint64_t>>& entries, bool distinct, SameName sameName, void* context)
{
    const uint64_t mask = table.size() - 1;
    for (const auto& [hash, offset] : entries) {
        // Ends because SlotsFor leaves free slots. With 64 slots, a hash whose low bits give 63
        // goes on at slot 0.
        for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
            auto& slot = table[i];
            if (slot.first == 0) {
                slot = {hash, offset};
                ++outputs;
                break;
            }
            // An equal hash alone is not enough, so sameName compares the two names by their
            // offsets. With distinct set, the entries are known to differ from each other and the
            // comparison is spared.
            if (!distinct && slot.first == hash && sameName(context, slot.second, offset)) {
                slot.second = offset;
                break;
            }
        }
    }
}

// Blocks written over in place: their data is all that must reach the disk (the size stays).
bool SyncData(int fd) { return ::fdatasync(fd) == 0; }

}  // namespace

// 64-bit FNV-1a. Its values are stored in index files, so changing it would make existing headers
// fail their sum and names go unfound.
uint64_t BytesHash(std::string_view bytes)
{
    uint64_t value = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        value ^= static_cast<unsigned char>(c);
        value *= 0x100000001b3ull;
    }
    return value;
}

uint64_t NameHash(std::string_view lowerName)
{
    const uint64_t value = BytesHash(lowerName);
    // 0 would read as a free slot, so that one value becomes 1; a clash with a real 1 is settled
    // by comparing names.
    return value == 0 ? 1 : value;
}

std::string HeaderBytes(const Header& header)
{
    std::string bytes(kHeaderBytes, '\0');
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    Put(bytes, 8, header.inode);
    Put(bytes, 16, header.covered);
    Put(bytes, 24, header.beforeHash);
    Put(bytes, 32, static_cast<uint64_t>(header.modified));
    Put(bytes, 40, header.outputs);
    Put(bytes, 48, header.makerLines);
    Put(bytes, 56, header.slotCount);
    const std::size_t recent = std::min(header.recent.size(), kRecent);
    Put(bytes, 64, recent);
    for (std::size_t i = 0; i < recent; ++i) {
        Put(bytes, kRecentAt + 16 * i, header.recent[i].first);
        Put(bytes, kRecentAt + 16 * i + 8, header.recent[i].second);
    }
    Put(bytes, kChangedAt, static_cast<uint64_t>(header.changed));
    // Put last, as it sums up every field set above it.
    Put(bytes, kSumAt, BytesHash(std::string_view(bytes).substr(0, kSumAt)));
    return bytes;
}

// Refuses a header with a wrong mark or sum, and also figures the code could not work with: a slot
// count that is no power of two would break the mask, and too many recent pairs would be read from
// beyond their room.
std::optional<Header> ParseHeader(std::string_view bytes)
{
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
        Get(bytes, kSumAt) != BytesHash(bytes.substr(0, kSumAt)))
        return std::nullopt;
    Header header;
    header.inode = Get(bytes, 8);
    header.covered = Get(bytes, 16);
    header.beforeHash = Get(bytes, 24);
    header.modified = static_cast<int64_t>(Get(bytes, 32));
    header.outputs = Get(bytes, 40);
    header.makerLines = Get(bytes, 48);
    header.slotCount = Get(bytes, 56);
    header.changed = static_cast<int64_t>(Get(bytes, kChangedAt));
    const uint64_t recent = Get(bytes, 64);
    if (header.slotCount < kMinSlots || header.slotCount > kMaxSlots || (header.slotCount & (header.slotCount - 1)) != 0 ||
        recent > kRecent || header.outputs > header.slotCount)
        return std::nullopt;
    for (uint64_t i = 0; i < recent; ++i)
        header.recent.emplace_back(Get(bytes, kRecentAt + 16 * i), Get(bytes, kRecentAt + 16 * i + 8));
    return header;
}

std::optional<Reader> Reader::Open(const fs::path& folder)
{
    const fs::path file = folder / kOutputsIndexName;
    // O_NONBLOCK keeps the open from hanging on a named pipe under this name, O_NOFOLLOW refuses a
    // link; fstat then accepts regular files only.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<Header> header;
    // A writer rewriting the first sector as it is read: read again (it writes it whole at once).
    for (int attempt = 0; attempt < 3 && !header; ++attempt) {
        std::string bytes;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadWhole(fd, 0, kHeaderBytes, bytes))
            break;
        header = ParseHeader(bytes);
    }
    // The file must be long enough for every slot the header declares, so that a table cut short
    // is refused here and not halfway through a lookup.
    if (!header || static_cast<uint64_t>(st.st_size) < kHeaderBytes + header->slotCount * kSlotBytes) {
        ::close(fd);
        return std::nullopt;
    }
    return Reader(fd, std::move(*header));
}

// Closes its own descriptor before taking over the other's, and sets the other's to -1 so that
// only one of the two closes it.
Reader& Reader::operator=(Reader&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        header_ = std::move(other.header_);
        other.fd_ = -1;
    }
    return *this;
}

Reader::~Reader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Appends to offsets without clearing them. A recent entry normally stands in its slot too, so an
// offset may come twice. On false the list may be incomplete and must not be taken as an answer.
bool Reader::Candidates(uint64_t hash, std::vector<uint64_t>& offsets) const
{
    for (const auto& [h, offset] : header_.recent)
        if (h == hash)
            offsets.push_back(offset);
    const uint64_t mask = header_.slotCount - 1;
    std::string slot;
    // The probe count stops the walk in a table without a free slot, where it would otherwise go
    // round for ever.
    for (uint64_t i = hash & mask, probes = 0; probes < header_.slotCount; i = (i + 1) & mask, ++probes) {
        if (!ReadWhole(fd_, kHeaderBytes + i * kSlotBytes, kSlotBytes, slot))
            return false;
        const uint64_t h = Get(slot, 0);
        // A free slot ends the search: slots are filled or overwritten here but not emptied one by
        // one, so a name cannot lie beyond a gap.
        if (h == 0)
            return true;
        if (h == hash)
            offsets.push_back(Get(slot, 8));
    }
    return true;
}

bool Reader::Slots(std::vector<std::pair<uint64_t, uint64_t>>& used) const
{
    std::string bytes;
    if (!ReadWhole(fd_, kHeaderBytes, header_.slotCount * kSlotBytes, bytes))
        return false;
    for (uint64_t i = 0; i < header_.slotCount; ++i)
        if (const uint64_t h = Get(bytes, i * kSlotBytes); h != 0)
            used.emplace_back(h, Get(bytes, i * kSlotBytes + 8));
    return true;
}

// The caller fills in the header's description of what is indexed; slotCount, outputs and recent
// are set here. False means the index was not written.
bool Write(const fs::path& folder, const Reader* base, Header header,
           const std::vector<std::pair<uint64_t, uint64_t>>& entries, SameName sameName, void* context)
{
    const fs::path file = folder / kOutputsIndexName;
    header.recent.clear();
    // Each entry counts as a new name, even if it will replace one. With 128 slots and 60 outputs,
    // 4 entries fit (2 x 64 = 128); with 5 the table is built anew, at 512 slots.
    if (base && entries.size() <= kRecent && 2 * (base->Head().outputs + entries.size()) <= base->Head().slotCount) {
        // In place: the slots first, then the first sector saying them again, then one sync.
        const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        struct stat named {}, opened {};
        // The name may lead to another file by now if the index was replaced since base was
        // opened. Writing in place is right only if both descriptors are the same file, as the
        // counts come from base.
        if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::fstat(base->fd_, &named) == 0 &&
            named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
            header.slotCount = base->Head().slotCount;
            header.outputs = base->Head().outputs;
            const uint64_t mask = header.slotCount - 1;
            // Slots are gathered here and written only after every entry has found its place.
            // Looking here before the file lets a later entry see a slot an earlier one of this
            // call has taken.
            std::map<uint64_t, std::pair<uint64_t, uint64_t>> changed;  // slot -> hash, offset
            bool ok = true;
            std::string slot;
            for (const auto& [hash, offset] : entries) {
                for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
                    std::pair<uint64_t, uint64_t> now;
                    if (const auto c = changed.find(i); c != changed.end()) {
                        now = c->second;
                    } else if (ReadWhole(fd, kHeaderBytes + i * kSlotBytes, kSlotBytes, slot)) {
                        now = {Get(slot, 0), Get(slot, 8)};
                    } else {
                        ok = false;
                        break;
                    }
                    if (now.first == 0) {
                        changed[i] = {hash, offset};
                        ++header.outputs;
                        break;
                    }
                    // The name is already indexed: its slot gets the new offset, and outputs does
                    // not grow.
                    if (now.first == hash && sameName(context, now.second, offset)) {
                        changed[i] = {hash, offset};
                        break;
                    }
                }
                if (!ok)
                    break;
                // Repeated in the first sector because one sync covers both writes in no set
                // order: Candidates finds the entry there even if its slot has not reached the
                // disk.
                header.recent.emplace_back(hash, offset);
            }
            for (const auto& [i, value] : changed)
                ok = ok && WriteWhole(fd, kHeaderBytes + i * kSlotBytes, SlotBytes(value.first, value.second));
            ok = ok && WriteWhole(fd, 0, HeaderBytes(header)) && SyncData(fd);
            ::close(fd);
            // On any failure control falls through to the full rebuild below, which may still
            // succeed.
            if (ok)
                return true;
        } else if (fd >= 0) {
            ::close(fd);
        }
        header.recent.clear();
    }
    // Anew: every name the base holds, then the entries, in a table of room for twice as many.
    std::vector<std::pair<uint64_t, uint64_t>> old;
    // Without the old slots a new table would lose names, so nothing is replaced.
    if (base && !base->Slots(old))
        return false;
    header.outputs = 0;
    header.slotCount = SlotsFor(old.size() + entries.size());
    if (header.slotCount > kMaxSlots)
        return false;
    std::vector<std::pair<uint64_t, uint64_t>> table(header.slotCount, {0, 0});
    // The base's names go in first, so that an entry with the same name then overwrites the old
    // offset.
    SetAll(table, header.outputs, old, true, sameName, context);
    SetAll(table, header.outputs, entries, false, sameName, context);
    // Made only now because SetAll has just counted header.outputs, which goes into the header and
    // its sum.
    std::string bytes = HeaderBytes(header);
    bytes.reserve(kHeaderBytes + table.size() * kSlotBytes);
    for (const auto& [hash, offset] : table)
        bytes += SlotBytes(hash, offset);
    // The folder is shared by the survey's nodes, where one process id may write on two of them.
    return ReplaceFileWhole(file, bytes, {.sharedFolder = true}).empty();
}

// The result of unlink is not looked at, so an index that is not there is no error.
void Remove(const fs::path& folder)
{
    const fs::path file = folder / kOutputsIndexName;
    ::unlink(file.c_str());
}

}  // namespace outputs_index
