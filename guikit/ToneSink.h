#pragma once
// Where the beeper's tones go: a frequency and a duration each, played one after the other
// (a call returns when its tone has ended). Tests record the calls; the program's default
// keeps the pattern's timing without needing a sound device.
#include <cstdint>

class MessageSink;

namespace guikit {

class ToneSink {
public:
    virtual ~ToneSink() = default;
    virtual void Tone(uint32_t frequencyHz, uint32_t durationMs) = 0;
    // The program's log, once it exists: what the operator must know about the output (that
    // no alarm can be heard) is said there, once.
    virtual void ReportTo(MessageSink* /*log*/) {}
};

// Holds each tone's duration in silence (this machine may have no speaker).
class SilentToneSink final : public ToneSink {
public:
    void Tone(uint32_t frequencyHz, uint32_t durationMs) override;
};

}  // namespace guikit
