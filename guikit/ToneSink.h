#pragma once
// Where the beeper's tones go: a frequency and a duration each, played one after the other
// (a call returns when its tone has ended). Tests record the calls; the program's default
// keeps the pattern's timing without needing a sound device.
#include <cstdint>

namespace guikit {

class ToneSink {
public:
    virtual ~ToneSink() = default;
    virtual void Tone(uint32_t frequencyHz, uint32_t durationMs) = 0;
};

// Holds each tone's duration in silence (this machine may have no speaker).
class SilentToneSink final : public ToneSink {
public:
    void Tone(uint32_t frequencyHz, uint32_t durationMs) override;
};

}  // namespace guikit
