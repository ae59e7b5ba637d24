/*
 * Tones are synthesised in memory and played synchronously: Tone() builds the samples, feeds them
 * to a fresh audio sink and spins a local event loop until playback ends. Whether an output exists
 * is decided once, at construction; without one, for a zero frequency or when the sink fails to
 * start, the call goes to the silent sink instead.
 */
#include "guikit/AudioToneSink.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QEventLoop>
#include <QMediaDevices>
#include <QTimer>

#include <cmath>
#include <cstring>

#include "utils/MessageSink.h"

namespace guikit {

AudioToneSink::AudioToneSink(MessageSink* logger)
{
    hasOutput_ = !QMediaDevices::defaultAudioOutput().isNull();
    ReportTo(logger);
}

void AudioToneSink::ReportTo(MessageSink* log)
{
    // The exchange stands last on purpose: a null log returns before it, so the single report
    // stays available for a later call with a real log.
    if (hasOutput_ || !log || reported_.exchange(true))
        return;
    log->LogMessageLevel(kLevelWarning, "No audio output on this machine: alarm tones are not heard");
}

QByteArray AudioToneSink::MakeTone(uint32_t frequencyHz, uint32_t durationMs)
{
    // The product is widened to 64 bits before dividing, so long durations cannot overflow; 250 ms
    // gives 5512 samples, the half sample being dropped.
    const auto count = static_cast<size_t>(uint64_t(kSampleRate) * durationMs / 1000);
    QByteArray bytes(static_cast<qsizetype>(count * sizeof(int16_t)), Qt::Uninitialized);
    // The ramp is 110 samples, or half of a shorter tone so that the two ramps never overlap. With
    // fewer than two samples it is 0 and neither division below is reached.
    const size_t ramp = std::min<size_t>(count / 2, kSampleRate / 200);  // 5 ms
    const double step = 2.0 * M_PI * frequencyHz / kSampleRate;
    for (size_t i = 0; i < count; ++i) {
        double gain = 0.6;
        if (i < ramp)
            gain *= double(i) / double(ramp);
        else if (count - i <= ramp)
            gain *= double(count - i - 1) / double(ramp);
        const auto sample = static_cast<int16_t>(std::lround(32767.0 * gain * std::sin(step * double(i))));
        std::memcpy(bytes.data() + i * sizeof(int16_t), &sample, sizeof sample);
    }
    return bytes;
}

void AudioToneSink::Tone(uint32_t frequencyHz, uint32_t durationMs)
{
    if (!hasOutput_ || frequencyHz == 0) {
        silent_.Tone(frequencyHz, durationMs);
        return;
    }
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    QByteArray samples = MakeTone(frequencyHz, durationMs);
    // The buffer reads straight from `samples`, so both are declared before the sink and outlive
    // it.
    QBuffer buffer(&samples);
    buffer.open(QIODevice::ReadOnly);
    QAudioSink sink(QMediaDevices::defaultAudioOutput(), format);
    // The beeper's thread has no event loop of its own: a local one runs while the tone plays
    // and ends when the sink has drained, or after the tone's time and a margin.
    QEventLoop loop;
    QObject::connect(&sink, &QAudioSink::stateChanged, &loop, [&loop](QAudio::State state) {
        if (state == QAudio::IdleState || state == QAudio::StoppedState)
            loop.quit();
    });
    // Bounds the wait if no idle or stopped state arrives: a 250 ms tone is given up after 750 ms.
    QTimer::singleShot(static_cast<int>(durationMs) + 500, &loop, &QEventLoop::quit);
    sink.start(&buffer);
    if (sink.error() != QAudio::NoError) {
        silent_.Tone(frequencyHz, durationMs);
        return;
    }
    loop.exec();
    sink.stop();
}

}  // namespace guikit
