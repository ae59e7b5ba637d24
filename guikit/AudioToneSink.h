#pragma once
// Plays the beeper's tones through the sound system (Qt Multimedia's default audio output).
// Where the machine has no audio output it says so once in the log and keeps each tone's
// timing in silence, so the alarm patterns still pace as they would.
//
// Tone() is called on the beeper's own thread and returns when the tone has ended.
#include <QByteArray>

#include <atomic>
#include <cstdint>

#include "guikit/ToneSink.h"

class MessageSink;

namespace guikit {

class AudioToneSink final : public ToneSink {
public:
    static constexpr int kSampleRate = 22050;

    explicit AudioToneSink(MessageSink* logger);

    void Tone(uint32_t frequencyHz, uint32_t durationMs) override;
    // Says "No audio output ..." in `log` when there is none, unless it was said already.
    void ReportTo(MessageSink* log) override;
    bool HasAudioOutput() const { return hasOutput_; }

    // 16-bit mono samples of a sine tone with short ramps at both ends (no clicks).
    static QByteArray MakeTone(uint32_t frequencyHz, uint32_t durationMs);

private:
    bool hasOutput_ = false;
    std::atomic<bool> reported_{false};
    SilentToneSink silent_;
};

}  // namespace guikit
