#pragma once
// Audio thread (or an offline render thread): plays one note sequence into a block's MIDI buffer.

#include "playback/MidiSequence.h"
#include "rt/MidiTiming.h"

#include <JuceHeader.h>
#include <cstdint>

// The transport values a block of sequence playback needs.
struct SequenceTransport
{
    double sampleRate = 48000.0;      // not above 0: 48000
    double tempo = 120.0;             // beats per minute
    bool looping = false;
    double loopStartBeat = 0.0, loopEndBeat = 16.0;
    double arrangementBeats = 16.0;
};

// The state of one sequence's playback that lasts across blocks and across sequence replacements:
// which notes sound (with when each ends) and the events that fell past the end of a block.
class MidiSequencePlayer
{
public:
    // The one call per block, with the block's start beat and length. Note-offs are driven by the notes
    // sounding, so a note still ends when the sequence it came from was replaced; a block's note-offs go
    // ahead of its note-ons at the same sample. Notes of the sequence are found by binary search.
    // Audio thread: no lock, no allocation (given a buffer with room reserved).
    void renderBlock (juce::MidiBuffer& out, const MidiSequence* sequence, const SequenceTransport& transport,
                      double blockStartBeat, int numSamples) noexcept;

    // Note-off (velocity 0) at samplePosition for every sounding note. Audio thread: no allocation.
    void releaseAll (juce::MidiBuffer& out, int samplePosition = 0) noexcept;

    // A note counted as sounding until endBeat, as if its note-on had been sent (for tests of the releases).
    void markSounding (int channel, int pitch, double endBeat = 1.0e300) noexcept;

    bool isSounding (int channel, int pitch) const noexcept;
    int soundingCount() const noexcept { return activeCount; }
    uint64_t carryOverflows() const noexcept { return overflowCount; }

private:
    static constexpr int maxActive = 16 * 128;

    struct Active
    {
        double endBeat;
        uint8_t channel, pitch, releaseVelocity;
        bool centreBend;
    };

    struct Block;

    void addOrCarry (juce::MidiBuffer& out, const uint8_t* bytes, int length, int position, int numSamples) noexcept;
    void noteOff (juce::MidiBuffer& out, int activeIndex, int position, int numSamples) noexcept;
    void playPart (juce::MidiBuffer& out, const MidiSequence* sequence, const Block& block, double from, double to,
                   bool includeEnd, double shift, bool first) noexcept;

    Active active[maxActive] {};
    int activeCount = 0;
    int16_t slotOf[17][128] {};   // position in active + 1; 0: silent
    MidiTiming::CarryQueue carry;
    uint64_t overflowCount = 0;
};
