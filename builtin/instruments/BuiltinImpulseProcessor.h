#pragma once
// Impulse: a struck voice under a decay envelope whose sound depends on the note's range: a tone
// that falls from 1.5 times towards half its frequency (notes 0 to 39), a tone with noise (40 to
// 49) or noise alone (50 to 127). Note-offs change nothing. processBlock runs on the audio thread;
// everything else on the message thread.

#include "builtin/common/BuiltinRandom.h"
#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinImpulseProcessor : public BuiltinPolyInstrument, public BuiltinSeededInstance
{
public:
    BuiltinRandom& instanceRandom() noexcept override { return random; }
    BuiltinImpulseProcessor();

    /** Every voice idle at once, and the noise starts its sequence again from this device's
        seed; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* decay;
    juce::AudioParameterFloat* stretch;
    juce::AudioParameterFloat* volume;
    BuiltinRandom random = BuiltinRandom::seededRandomly(); // each instance draws its own noise
};
