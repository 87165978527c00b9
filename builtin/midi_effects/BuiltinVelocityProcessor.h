#pragma once
// Velocity: reshapes each note-on's velocity through a drive and compand curve, optional
// randomness and an output range. processBlock runs on the audio thread; everything else on the
// message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinRandom.h"
#include "builtin/midi_effects/BuiltinMidiOut.h"

class BuiltinVelocityProcessor : public BuiltinMidiFxBase, public BuiltinSeededInstance
{
public:
    BuiltinRandom& instanceRandom() noexcept override { return random; }
    BuiltinVelocityProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Starts the random sequence again from this device's seed; not during processBlock. */
    void reset() override { random.restart(); }

    /** Gives this device's generator a seed and starts from it (reproducible runs); message
        thread. */
    void setRandomSeed (juce::int64 seed) { random.reseed (seed); }

private:
    juce::AudioParameterFloat* drive;
    juce::AudioParameterFloat* compand;
    juce::AudioParameterFloat* randomAmount;
    juce::AudioParameterFloat* outMin;
    juce::AudioParameterFloat* outMax;

    BuiltinRandom random = BuiltinRandom::seededRandomly();
    BuiltinMidiOut out;
};
