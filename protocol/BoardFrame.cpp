/*
 * Builds control board frames and locates the first one in received bytes. Both directions share
 * Checksum, and the text overloads only reinterpret their bytes. Find changes nothing in its
 * input, so the caller uses the returned offsets to drop or keep bytes.
 */
#include "protocol/BoardFrame.h"

#include <algorithm>

namespace boardframe {

uint8_t Checksum(std::span<const uint8_t> bytes)
{
    unsigned sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    return static_cast<uint8_t>(sum);
}

uint8_t Checksum(std::string_view bytes)
{
    return Checksum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string Build(uint8_t command, std::span<const uint8_t> data)
{
    // The cut keeps the length within its byte: 252 data bytes give 255.
    data = data.first(std::min(data.size(), kMaxData));
    std::string frame;
    frame.reserve(data.size() + kOverhead);
    frame.push_back(static_cast<char>(kStart));
    frame.push_back(static_cast<char>(command));
    frame.push_back(static_cast<char>(data.size() + 3));
    frame.append(reinterpret_cast<const char*>(data.data()), data.size());
    // Skips the start byte. Command 0x10 with data 01 02 gives AA 10 05 01 02 18.
    frame.push_back(static_cast<char>(Checksum(std::string_view(frame).substr(1))));
    return frame;
}

std::string Build(uint8_t command, std::string_view data)
{
    return Build(command, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Scan Find(std::span<const uint8_t> bytes)
{
    Scan scan;
    const auto at = std::find(bytes.begin(), bytes.end(), kStart);
    if (at == bytes.end())
        return scan;
    scan.start = static_cast<std::size_t>(at - bytes.begin());
    scan.state = Scan::State::Incomplete;
    if (bytes.size() < scan.start + 3)
        return scan;  // the length byte is not there yet
    const std::size_t length = bytes[scan.start + 2];
    // Checked before the subtraction below, which would wrap round for a smaller length.
    if (length < 3) {
        scan.state = Scan::State::BadLength;
        return scan;
    }
    // The length leaves out the start byte, hence the extra one: length 5 needs six bytes from the
    // start.
    if (bytes.size() < scan.start + length + 1)
        return scan;
    scan.command = bytes[scan.start + 1];
    scan.dataOffset = scan.start + 3;
    scan.dataLength = length - 3;
    scan.end = scan.start + length + 1;
    const uint8_t sum = Checksum(bytes.subspan(scan.start + 1, length - 1));
    scan.state = sum == bytes[scan.start + length] ? Scan::State::Complete : Scan::State::BadChecksum;
    return scan;
}

Scan Find(std::string_view bytes)
{
    return Find(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace boardframe
