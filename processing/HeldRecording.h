#pragma once
// A recording as it was loaded. Its file is held open from the load to the end of the picture's
// build, so that whatever happens to its name meanwhile can be told against what it was: cut or
// grown (the held file's size against its size at the load), replaced by another file or deleted
// (what the name leads to now against the file held). The recording is read through the file
// held (ReadPath), so its header and its size at the load belong to the same file.
#include <cstdint>
#include <filesystem>
#include <string>

namespace lumetta {

class HeldRecording {
public:
    HeldRecording() = default;
    ~HeldRecording();
    HeldRecording(HeldRecording&& other) noexcept;
    HeldRecording& operator=(HeldRecording&& other) noexcept;
    HeldRecording(const HeldRecording&) = delete;
    HeldRecording& operator=(const HeldRecording&) = delete;

    // Opens `path` for reading and notes the file's identity, size and last write; false when it
    // cannot be opened (a held file is let go first).
    bool Open(const std::filesystem::path& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    const std::filesystem::path& Path() const { return m_path; }
    uint64_t SizeAtOpen() const { return m_size; }
    // A name that opens the file held, whatever became of its own name.
    std::filesystem::path ReadPath() const;

    enum class Kind { Unchanged, Cut, Grown, Rewritten, Replaced, Deleted };
    struct Change {
        Kind kind = Kind::Unchanged;
        uint64_t sizeThen = 0;  // at the load
        uint64_t sizeNow = 0;   // of the file held, now
    };
    // What became of the recording since it was opened. Its name leading elsewhere or nowhere
    // tells first; then the held file's size; then a write that kept the size.
    Change Compare() const;

private:
    int m_fd = -1;
    std::filesystem::path m_path;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
    uint64_t m_size = 0;
    int64_t m_writtenSeconds = 0;
    int64_t m_writtenNanoseconds = 0;
};

}  // namespace lumetta
