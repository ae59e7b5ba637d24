#pragma once
#include <cstddef>
#include <memory>
#include <span>

namespace dsp {

// A float buffer aligned for the widest vector unit (64 bytes), zero-filled when allocated.
// Allocation failure is reported, not thrown, so callers can log their own message.
class AlignedFloats {
public:
    static constexpr std::size_t kAlignment = 64;  // bytes

    AlignedFloats() = default;
    AlignedFloats(AlignedFloats&&) noexcept = default;
    AlignedFloats& operator=(AlignedFloats&&) noexcept = default;

    // Releases the old contents and allocates count zeroed floats; false (and empty) on failure.
    bool Allocate(std::size_t count);
    void Release();

    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    float& operator[](std::size_t i) { return data_[i]; }
    const float& operator[](std::size_t i) const { return data_[i]; }
    std::span<float> span() { return {data_.get(), size_}; }
    std::span<const float> span() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(float* p) const;
    };
    std::unique_ptr<float[], Free> data_;
    std::size_t size_ = 0;
};

}  // namespace dsp
