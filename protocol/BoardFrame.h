#pragma once
// The binary frame of the optics control boards (the single sensor's and the two-head
// lidar's): start byte 0xAA, command, length, data, checksum. The length counts command,
// length, data and checksum (data + 3); the checksum is the sum, modulo 256, of command,
// length and data. The board answers with the request's command plus 0x20.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace boardframe {

inline constexpr uint8_t kStart = 0xAA;
// Start, command, length and checksum: a frame without data.
inline constexpr std::size_t kOverhead = 4;
inline constexpr std::size_t kMaxData = 255 - 3;
inline constexpr uint8_t kAnswerOffset = 0x20;

uint8_t Checksum(std::span<const uint8_t> bytes);
uint8_t Checksum(std::string_view bytes);

// The frame of a command with its data (at most kMaxData bytes; more are cut off).
std::string Build(uint8_t command, std::span<const uint8_t> data);
std::string Build(uint8_t command, std::string_view data);

// Where the first frame of a received byte stream stands.
struct Scan {
    enum class State {
        NoStart,      // no start byte in the bytes: nothing here begins a frame
        Incomplete,   // a start byte, but the frame has not arrived whole
        BadLength,    // the length byte after the start byte is below 3: no frame starts there
        BadChecksum,  // a whole frame whose checksum is wrong
        Complete,     // a whole frame with a good checksum
    };
    State state = State::NoStart;
    std::size_t start = 0;       // offset of the start byte
    uint8_t command = 0;
    std::size_t dataOffset = 0;  // offset of the first data byte
    std::size_t dataLength = 0;
    std::size_t end = 0;         // one past the checksum byte
};
Scan Find(std::span<const uint8_t> bytes);
Scan Find(std::string_view bytes);

}  // namespace boardframe
