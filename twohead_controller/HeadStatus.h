#pragma once
// The head's 199-byte status block (layout in protocol/NXStatusBlock.h) and its lock. Every part
// of the controller writes its fields into it; the control link sends a copy as the status
// answer and the emergency monitor reads the temperatures from a copy. Each write and each copy
// holds the lock for the copy only.
#include "protocol/NXStatusBlock.h"
#include "utils/Semaphore.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

class HeadStatus {
public:
    using Block = std::array<uint8_t, nxstatus::kBlockSize>;

    HeadStatus() = default;
    HeadStatus(const HeadStatus&) = delete;
    HeadStatus& operator=(const HeadStatus&) = delete;

    // All 199 bytes, copied under the lock.
    void CopyBlock(Block& out);
    Block Copy()
    {
        Block block;
        CopyBlock(block);
        return block;
    }

    template <typename T>
    void Write(size_t offset, const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (offset + sizeof(T) > block_.size())
            return;
        lock_.Wait(INFINITE);
        std::memcpy(block_.data() + offset, &value, sizeof(T));
        lock_.Release();
    }
    template <typename T>
    T Read(size_t offset)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        if (offset + sizeof(T) > block_.size())
            return value;
        lock_.Wait(INFINITE);
        std::memcpy(&value, block_.data() + offset, sizeof(T));
        lock_.Release();
        return value;
    }
    // Several fields in one hold of the lock: `write` gets the block.
    template <typename F>
    void Update(F&& write)
    {
        lock_.Wait(INFINITE);
        write(block_);
        lock_.Release();
    }

    // A field of a copied block.
    template <typename T>
    static T Field(const Block& block, size_t offset)
    {
        T value{};
        if (offset + sizeof(T) <= block.size())
            std::memcpy(&value, block.data() + offset, sizeof(T));
        return value;
    }
    template <typename T>
    static void SetField(Block& block, size_t offset, const T& value)
    {
        if (offset + sizeof(T) <= block.size())
            std::memcpy(block.data() + offset, &value, sizeof(T));
    }

private:
    Semaphore lock_;
    Block block_{};
};
