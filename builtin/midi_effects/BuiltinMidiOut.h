#pragma once
// The output side of a MIDI effect's block: events appended to a buffer reserved at
// construction, then written over the host's buffer. Construction on the message thread; every
// other member on the audio thread, where nothing allocates while the reserve lasts.

#include "builtin/common/BuiltinMidiEvents.h"

namespace BuiltinMidiFx
{
/** The time one block stands for: the length of the buffer the host passed, whatever block size
    the device was loaded with. */
inline int blockLength (const juce::AudioBuffer<float>& buffer) noexcept { return juce::jmax (0, buffer.getNumSamples()); }

/** Samples that a duration in beats lasts at a tempo, in single precision. */
inline float beatsToSamples (float beats, double bpm, double sampleRate) noexcept
{
    return beats * (float) (60.0 / bpm) * (float) sampleRate;
}
} // namespace BuiltinMidiFx

/** A block's fresh MIDI output. Events at one sample position keep their append order, after
    events already at that position. The reserve bounds the block: once three quarters of it are
    used only note-offs are still taken, so a full block never leaves a note without its end;
    what does not fit is dropped and counted rather than allocated for. */
class BuiltinMidiOut
{
public:
    static constexpr int defaultReserveBytes = 32768;

    explicit BuiltinMidiOut (int reserveBytes = defaultReserveBytes);

    /** The incoming event, unchanged, at its own position. */
    void pass (const BuiltinMidiEvents::Event& e) noexcept;
    /** Note-on on channel 1 to 16; the velocity is limited to 1 to 127. */
    void noteOn (int channel, int note, int velocity, int position) noexcept;
    /** Note-off (status 0x80) with velocity 0. */
    void noteOff (int channel, int note, int position) noexcept;
    /** The incoming note-off, unchanged but for its note number (its status and velocity stay). */
    void noteOffAs (const BuiltinMidiEvents::Event& e, int note) noexcept;
    void controller (int channel, int number, int value, int position) noexcept;
    void channelPressure (int channel, int value, int position) noexcept;

    /** Replaces the host's content with the block's events and empties this output. The first
        call gives the host's buffer this output's storage (a spare reserve takes its place);
        later calls copy into the host's buffer, which allocates nothing while it is the same
        buffer, or any buffer holding a reserve. */
    void commitTo (juce::MidiBuffer& host) noexcept;

    /** Events dropped since construction because the reserve was full. */
    int dropped() const noexcept { return droppedEvents; }

private:
    void add (const uint8_t* data, int size, int position, bool isRelease) noexcept;

    juce::MidiBuffer events, spare;
    bool spareReady = true;
    int reserve = 0;
    int used = 0;
    int droppedEvents = 0;
};
