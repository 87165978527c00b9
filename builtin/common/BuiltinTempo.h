#pragma once
// Tempo of the built-in devices that sync to the beat. Audio thread: allocates nothing itself and
// relies on the host's play head doing the same.

#include <JuceHeader.h>

namespace BuiltinTempo
{
/** The play head's tempo when it reports one above 1 BPM, else the fallback. */
inline double hostBpm (juce::AudioProcessor& processor, double fallback = 120.0)
{
    if (auto* head = processor.getPlayHead())
        if (auto position = head->getPosition())
            if (auto bpm = position->getBpm())
                if (*bpm > 1.0)
                    return *bpm;
    return fallback;
}

/** Length in seconds of a number of sixteenth notes at a tempo: sixteenths/4 · 60/bpm. */
inline double syncedSeconds (int sixteenths, double bpm) noexcept
{
    return sixteenths / 4.0 * (60.0 / bpm);
}
} // namespace BuiltinTempo
