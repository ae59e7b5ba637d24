#pragma once
// A two-way byte stream whose receives may return any part of what was sent (a TCP link), and
// the exact read every receiver of a fixed-size item needs: TCP may split a header, a payload or
// a file-transfer message anywhere, so one receive is never taken as a whole item.
#include "platform/Clock.h"

#include <cstdint>
#include <optional>
#include <span>

enum class ReadStatus : uint8_t {
    Ok,
    TimedOut,  // the receive time-out passed (and the deadline, when one was given)
    Closed,    // the peer closed the stream (error kSocketPeerClosed)
    Failed,    // any other receive error: the link is gone
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // One receive of at most out.size() bytes: the count (> 0); 0 when the peer closed; -1 on
    // failure with `error` set (platform::kSocketTimedOut when nothing came within the stream's
    // receive time-out).
    virtual long ReceiveSome(std::span<uint8_t> out, uint16_t& error) = 0;
    // Every byte or false with `error` set.
    virtual bool SendAll(std::span<const uint8_t> bytes, uint16_t& error) = 0;
};

// Receives until `out` is full. A receive time-out is retried while the platform clock has not
// reached `deadline`; without a deadline the first time-out ends the read. `received` (when
// given) tells how many bytes did arrive.
ReadStatus ReadExact(ByteStream& stream, std::span<uint8_t> out, uint16_t& error,
                     std::optional<platform::SteadyTime> deadline = std::nullopt, std::size_t* received = nullptr);
