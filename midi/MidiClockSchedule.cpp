// Audio thread: the clock output plan; no lock, no allocation.
#include "midi/MidiClockSchedule.h"

#include <cmath>

int MidiClockSchedule::songPositionValue (double beats) noexcept
{
    double sixteenths = beats * 4.0;
    if (std::isnan (sixteenths))
        return 0;
    sixteenths = sixteenths < 0.0 ? 0.0 : (sixteenths > 16383.0 ? 16383.0 : sixteenths);
    return (int) std::floor (sixteenths + 0.5);   // not negative here, so this is half away from zero
}

void MidiClockSchedule::addEvent (bool withPosition, double beats, uint8_t byte) noexcept
{
    if (eventCount == maxEvents)
    {
        // The oldest event goes; the newest ones set the state the receivers end in.
        first = (first + 1) % maxEvents;
        --eventCount;
    }
    auto& e = events[(first + eventCount) % maxEvents];
    e = {};
    if (withPosition)
    {
        const int value = songPositionValue (beats);
        e.hasPosition = true;
        e.positionLsb = (uint8_t) (value & 127);
        e.positionMsb = (uint8_t) (value >> 7);
        // A new position makes the clocks owed for the old one meaningless.
        e.clocksBefore = 0;
    }
    else
    {
        e.clocksBefore = owedClocks;
    }
    owedClocks = 0;
    e.byte = byte;
    ++eventCount;
}

void MidiClockSchedule::planBlock (bool resync, double resyncBeats, bool playing, double bpm, double blockStartBeats,
                                   int numSamples, double sampleRate) noexcept
{
    if (resync)
    {
        addEvent (true, resyncBeats, 0xFB);
        phase = 0.0;
    }

    const bool before = wasPlaying;
    wasPlaying = playing;
    if (playing && ! before)
    {
        addEvent (true, blockStartBeats, songPositionValue (blockStartBeats) == 0 ? 0xFA : 0xFB);
        phase = 0.0;
    }
    else if (! playing && before)
    {
        addEvent (false, 0.0, 0xFC);
        return;
    }

    if (playing && bpm > 0.0 && sampleRate > 0.0)
    {
        const double increment = bpm / 60.0 / sampleRate * 24.0;
        for (int i = 0; i < numSamples; ++i)
        {
            phase += increment;
            while (phase >= 1.0)
            {
                if (owedClocks < maxOwedClocks)
                    ++owedClocks;
                phase -= 1.0;
            }
        }
    }
}
