#pragma once
// Arpeggiator: steps through the held pitches (up, down, up-down, down-up, as a chord or at
// random) at a note division of the host's tempo, over octaves. processBlock runs on the audio
// thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinRandom.h"
#include "builtin/midi_effects/BuiltinMidiOut.h"

#include <array>
#include <atomic>

class BuiltinArpeggiatorProcessor : public BuiltinMidiFxBase, public BuiltinSeededInstance
{
public:
    BuiltinRandom& instanceRandom() noexcept override { return random; }
    BuiltinArpeggiatorProcessor();

    /** Ends the notes the arpeggio is sounding at the start of the next block, lets go of the
        keys it holds (latched by "Hold" or not yet released) and starts the pattern and the
        "Random" style's sequence over, so that what follows (a render) plays as from a fresh
        device. Allocates nothing; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Gives the "Random" style's generator a seed and starts from it (reproducible runs);
        message thread. */
    void setRandomSeed (juce::int64 seed) { random.reseed (seed); }

private:
    void releaseSounding (BuiltinMidiOut& out) noexcept;
    void step (BuiltinMidiOut& out, int style, int steps, int distance) noexcept;

    juce::AudioParameterChoice* style;
    juce::AudioParameterChoice* rate;
    juce::AudioParameterFloat* gate;
    juce::AudioParameterFloat* steps;
    juce::AudioParameterFloat* distance;
    juce::AudioParameterBool* hold;

    std::array<bool, 128> held {};
    std::array<int, 128> list {};
    int listSize = 0;
    double phase = 0.0;
    int32_t k = 0;
    /** Every pitch the arpeggio has started and not yet ended (one, or a whole chord). */
    std::array<bool, 128> sounding {};
    int soundingCount = 0;
    BuiltinRandom random = BuiltinRandom::seededRandomly();
    std::atomic<bool> releaseRequested { false };
    BuiltinMidiOut out;
};
