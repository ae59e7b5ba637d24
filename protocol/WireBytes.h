#pragma once
// A value at a byte offset of a packet's wire image, in the machine's own byte order (every
// peer of these links is little-endian x86, as the packets' layouts say): copied, never read
// through a cast pointer, so any offset may hold any type.
#include <cstdint>
#include <cstring>

namespace wire {

template <typename T>
void Put(uint8_t* at, const T& value)
{
    std::memcpy(at, &value, sizeof value);
}

template <typename T>
T Get(const uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace wire
