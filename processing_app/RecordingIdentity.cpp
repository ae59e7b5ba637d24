// A recording's identity as the outputs record notes it: "sampled" (a hash of its head, spread
// blocks and tail) or "digest" (the digest of all its bytes, with its size and change time), and
// what each process already worked out for a file in a given state.

#include "processing_app/RecordingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "processing/RecordingDigest.h"
#include "processing_app/OutputsRecordInternal.h"

namespace fs = std::filesystem;

namespace outputs_record {

// ---- Identity -------------------------------------------------------------------------------

constexpr std::size_t kEndBytes = 64 * 1024;
// These sizes decide which bytes a "content" hash covers, so changing one makes the lines already
// recorded stop matching unchanged recordings.
constexpr std::size_t kSpreadBlock = 4096;
constexpr int kSpreadBlocks = 16;

// Running 64-bit FNV-1a state: each Add continues from the value the last one left, so the order
// of the calls is part of the result.
struct Fnv64 {
    uint64_t value = 0xcbf29ce484222325ull;
    void Add(const unsigned char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            value ^= data[i];
            value *= 0x100000001b3ull;
        }
    }
    // Feeds the number in as eight bytes, lowest first, so hosts of either byte order that share a
    // record get the same hash.
    void AddNumber(uint64_t number)
    {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(number >> (8 * i));
        Add(bytes, sizeof bytes);
    }
};

// Reads `size` bytes at `offset` whole into the hash; false on a read error or a short file.
bool HashRange(int fd, uint64_t offset, std::size_t size, Fnv64& hash)
{
    std::vector<unsigned char> buffer(size);
    std::size_t got = 0;
    while (got < size) {
        // pread may return fewer bytes than asked, so each round goes on at offset + got; the
        // descriptor's own position is neither used nor moved.
        const ssize_t n = ::pread(fd, buffer.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the range did, for example because it was cut after its
        // size was taken; a partial range gives no hash.
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    // The offset is hashed ahead of the bytes, so equal blocks at different places still count
    // differently.
    hash.AddNumber(offset);
    hash.Add(buffer.data(), size);
    return true;
}

std::string IdentityOfOpenFile(int fd, uint64_t size)
{
    Fnv64 hash;
    hash.AddNumber(size);
    const std::size_t head = static_cast<std::size_t>(std::min<uint64_t>(size, kEndBytes));
    if (!HashRange(fd, 0, head, hash))
        return {};
    if (size > kEndBytes) {
        // The tail starts no earlier than the head ends. With 100000 bytes it is size - 34464 =
        // 65536, directly after the head; with 1000000 bytes it is the last 65536, from 934464.
        const uint64_t tailStart = size - std::min<uint64_t>(size - kEndBytes, kEndBytes);
        for (int k = 1; k <= kSpreadBlocks; ++k) {
            // Dividing first keeps the product within the size. For 1000000 bytes the step is
            // 58823: k = 1 falls in the head and k = 16 (941168) in the tail, so 14 blocks are
            // hashed.
            const uint64_t at = size / (kSpreadBlocks + 1) * static_cast<uint64_t>(k);
            if (at < kEndBytes || at + kSpreadBlock > tailStart)
                continue;  // lies in the head or the tail, which are hashed whole
            if (!HashRange(fd, at, kSpreadBlock, hash))
                return {};
        }
        if (!HashRange(fd, tailStart, static_cast<std::size_t>(size - tailStart), hash))
            return {};
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.value));
    return "content " + std::to_string(size) + " " + hex;
}

// Empty text is refused, and hex letters count in lower case only, which is how identities are
// written.
bool IsAllDigits(std::string_view text, bool hex = false)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool ok = hex ? (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                            : std::isdigit(static_cast<unsigned char>(c));
        if (!ok)
            return false;
    }
    return true;
}


// Takes the text apart strictly, since a line that merely resembles an identity must not be
// credited as one; any deviation gives no value.
std::optional<DigestIdentity> ParseDigestIdentity(std::string_view text)
{
    static const std::string kWord = "digest ";
    if (!text.starts_with(kWord))
        return std::nullopt;
    // Three words, one space apart (no allocation: a record's every line is looked at).
    std::string_view words[3];
    std::size_t count = 0;
    std::string_view rest = text.substr(kWord.size());
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        // Checked before the store below, so a fourth word cannot be written past the array.
        if (count == 3)
            return std::nullopt;
        words[count++] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // A space with nothing after it is refused here; a doubled space yields an empty word,
        // which the checks after the loop refuse.
        if (space != std::string_view::npos && rest.empty())
            return std::nullopt;
    }
    // At most 19 digits keeps the size below 2^64, so std::stoull cannot throw on it.
    if (count != 3 || !IsAllDigits(words[0]) || words[0].size() > 19 || words[1].size() != 32 ||
        !IsAllDigits(words[1], true))
        return std::nullopt;
    const std::size_t dot = words[2].find('.');
    // At most 18 digits of seconds fit std::stoll, and after the dot exactly nine must follow:
    // "12.5" is refused, "12.500000000" is taken.
    if (dot == std::string_view::npos || dot > 18 || !IsAllDigits(words[2].substr(0, dot)) ||
        words[2].size() != dot + 10 || !IsAllDigits(words[2].substr(dot + 1)))
        return std::nullopt;
    DigestIdentity d;
    d.size = std::stoull(std::string(words[0]));
    d.hex = std::string(words[1]);
    // One count of nanoseconds, the unit of FileStamp::changed: "12.000000005" becomes
    // 12000000005.
    d.changed = std::stoll(std::string(words[2].substr(0, dot))) * 1000000000 + std::stoll(std::string(words[2].substr(dot + 1)));
    return d;
}

bool IsSampledIdentityText(std::string_view text)
{
    static const std::string kWord = "content ";
    if (!text.starts_with(kWord))
        return false;
    const std::size_t space = text.find(' ', kWord.size());
    // The 17 is the second space and the 16 hex digits that must end the text; the size between
    // the two spaces may not be empty.
    if (space == std::string::npos || space == kWord.size() || text.size() != space + 17)
        return false;
    for (std::size_t i = kWord.size(); i < space; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    for (std::size_t i = space + 1; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

bool IsIdentityText(std::string_view text)
{
    return IsSampledIdentityText(text) || ParseDigestIdentity(text).has_value();
}

// Guards both maps below. It is held for lookups and stores but not while a file is read, so a
// long read doesn't hold up other threads; two of them may then read the same file, and each
// stores its result.
std::mutex identityLock;
// One state of one file, used as the key of what was worked out for it. A changed size or time
// gives a new key, so an old result is not found for new contents; entries of earlier states stay
// in the map.
struct FileStamp {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t modified;
    int64_t changed;
    auto operator<=>(const FileStamp&) const = default;
};
std::map<FileStamp, std::string>& Identities()
{
    static std::map<FileStamp, std::string> identities;
    return identities;
}
std::map<FileStamp, std::string>& Digests()
{
    static std::map<FileStamp, std::string> digests;
    return digests;
}

FileStamp StampOf(const struct stat& st)
{
    return FileStamp{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// The nanoseconds are padded to nine digits (5 becomes ".000000005"), as ParseDigestIdentity
// demands exactly nine.
std::string ChangeTimeText(const struct stat& st)
{
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(st.st_ctim.tv_sec),
                  static_cast<long>(st.st_ctim.tv_nsec));
    return text;
}

// The digest of every byte of the file as it is now (`st` its state), read whole unless this
// process read it in this state before.
std::string DigestOf(const fs::path& recording, const struct stat& st)
{
    const FileStamp stamp = StampOf(st);
    {
        std::lock_guard lock(identityLock);
        if (const auto known = Digests().find(stamp); known != Digests().end())
            return known->second;
    }
    std::string digest = RecordingDigest::OfFile(recording);
    struct stat after {};
    // Changed while it was read: the digest is of no one state of it.
    if (digest.empty() || ::stat(recording.c_str(), &after) != 0 || StampOf(after) != stamp)
        return {};
    std::lock_guard lock(identityLock);
    Digests()[stamp] = digest;
    return digest;
}

}  // namespace outputs_record

using namespace outputs_record;

// A digest passed in spares the whole read; the size and change time are taken from the file now
// in either case.
std::string RecordingIdentity(const fs::path& recording, const std::string& digest)
{
    struct stat st {};
    if (::stat(recording.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const std::string value = digest.empty() ? DigestOf(recording, st) : digest;
    // Also catches the empty text DigestOf returns when the file could not be read or changed
    // meanwhile.
    if (value.size() != 32)
        return {};
    return "digest " + std::to_string(st.st_size) + " " + value + " " + ChangeTimeText(st);
}

std::string SampledIdentity(const fs::path& recording)
{
    // Without O_NONBLOCK, opening a pipe under this name would wait for a writer; opened this way,
    // it gets as far as the regular-file check and is refused there.
    const int fd = ::open(recording.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string identity;
    // Asked of the open descriptor, so the stamp and the hashed bytes belong to one file even if
    // the name is given to another meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const FileStamp stamp{st.st_dev, st.st_ino, st.st_size,
                              int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                              int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
        {
            std::lock_guard lock(identityLock);
            if (const auto known = Identities().find(stamp); known != Identities().end())
                identity = known->second;
        }
        if (identity.empty()) {
            identity = IdentityOfOpenFile(fd, static_cast<uint64_t>(st.st_size));
            // A failed read is not remembered, so the next call tries again.
            if (!identity.empty()) {
                std::lock_guard lock(identityLock);
                Identities()[stamp] = identity;
            }
        }
    }
    ::close(fd);
    return identity;
}

bool IsDigestIdentity(const std::string& identity)
{
    return ParseDigestIdentity(identity).has_value();
}
