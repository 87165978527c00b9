#pragma once
// Tension: a noise burst one period of the note long whose value dies away by a per-sample loss,
// over a sine at the note frequency that fades 60 dB in the decay time. A note ends once both are
// silent; note-offs change nothing. processBlock runs on the audio thread; everything else on
// the message thread.

#include "builtin/common/BuiltinRandom.h"
#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinTensionProcessor : public BuiltinPolyInstrument, public BuiltinSeededInstance
{
public:
    BuiltinRandom& instanceRandom() noexcept override { return random; }
    BuiltinTensionProcessor();

    /** Every voice idle at once, and the noise starts its sequence again from this device's
        seed; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Below this the string value and the sine's level count as silent and the voice ends. */
    static constexpr float silentString = 1.0e-5f;
    static constexpr float silentSine = 0.0005f;

private:
    juce::AudioParameterFloat* decay;
    juce::AudioParameterFloat* damping;
    juce::AudioParameterFloat* exciter;
    juce::AudioParameterFloat* volume;
    BuiltinRandom random = BuiltinRandom::seededRandomly(); // each instance draws its own noise
};
