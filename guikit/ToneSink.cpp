/*
 * Sleeps for the tone's length on the calling thread, ignoring the frequency.
 */
#include "guikit/ToneSink.h"

#include "platform/Clock.h"

namespace guikit {

void SilentToneSink::Tone(uint32_t /*frequencyHz*/, uint32_t durationMs)
{
    platform::Sleep(durationMs);
}

}  // namespace guikit
