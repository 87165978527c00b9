#pragma once
// Audio thread only: what MIDI clock output owes the sync outputs, block by block.

#include <cstdint>

// Timing clocks (F8) fall due 24 times per beat while the transport plays; a start, a stop and a
// resync each owe a transport event (song position and start or continue, or stop). Everything due
// stays owed until a block can send it: a block that finds the port lock busy sends nothing, and
// the next block that gets the lock sends what was owed first, in order. A stop therefore always
// reaches the outputs and late clocks are sent late rather than lost.
class MidiClockSchedule
{
public:
    static constexpr int maxEvents = 8;          // the oldest is dropped beyond this; the latest state always stays
    static constexpr uint32_t maxOwedClocks = 384; // 16 beats of clocks

    // A song position (when hasPosition), then one transport byte (FA, FB or FC), after `clocksBefore`
    // timing clocks that fell due before it.
    struct Event
    {
        bool hasPosition = false;
        uint8_t positionLsb = 0, positionMsb = 0;
        uint8_t byte = 0;
        uint32_t clocksBefore = 0;
    };

    // The song position of `beats`: sixteenths rounded half away from zero, limited to 0..16383.
    // A non-finite or huge value is limited before any conversion. Any thread.
    static int songPositionValue (double beats) noexcept;

    // Records what this block owes: a resync (song position of `resyncBeats` and continue), a start
    // (song position of `blockStartBeats`, then start at position 0, else continue, since a start
    // makes receivers play from the top), a stop, and the clocks due at `bpm` over `numSamples`.
    void planBlock (bool resync, double resyncBeats, bool playing, double bpm, double blockStartBeats, int numSamples,
                    double sampleRate) noexcept;

    // Whether anything is owed.
    bool hasPending() const noexcept { return eventCount > 0 || owedClocks > 0; }

    // Sends everything owed through send (const uint8_t* bytes, int size), in order, and forgets it.
    template <typename Send>
    void flush (Send&& send) noexcept
    {
        const uint8_t clock = 0xF8;
        for (int i = 0; i < eventCount; ++i)
        {
            const auto& e = events[(first + i) % maxEvents];
            for (uint32_t c = 0; c < e.clocksBefore; ++c)
                send (&clock, 1);
            if (e.hasPosition)
            {
                const uint8_t spp[3] = { 0xF2, e.positionLsb, e.positionMsb };
                send (spp, 3);
            }
            send (&e.byte, 1);
        }
        for (uint32_t c = 0; c < owedClocks; ++c)
            send (&clock, 1);
        eventCount = 0;
        first = 0;
        owedClocks = 0;
    }

    double clockPhase() const noexcept { return phase; }
    uint32_t owedClockCount() const noexcept { return owedClocks; }

private:
    void addEvent (bool withPosition, double beats, uint8_t byte) noexcept;

    Event events[maxEvents];
    int first = 0, eventCount = 0;
    uint32_t owedClocks = 0;
    double phase = 0.0;
    bool wasPlaying = false;
};
