#pragma once
// Cabinet: two synthetic 512-tap speaker responses, convolved directly between an input
// high-pass, an output low-pass and an air lift. processBlock (and the rebuild it may run) is on
// the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinOnePole.h"

class BuiltinCabinetProcessor : public BuiltinFxBase
{
public:
    static constexpr int taps = 512;

    BuiltinCabinetProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the histories and the six memories as prepareToPlay does (the responses are
        kept), without allocating; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Rebuilds both responses for the settings at the current rate. Allocates nothing, so the
        block that sees a change of speaker or microphone runs it on the audio thread. */
    void rebuildIr (int speaker, int micPosition, int micType) noexcept;

    /** Tap n (0 weights the newest sample) of response A (0) or B (1). */
    float responseTap (int which, int n) const noexcept { return reversed[which][taps - 1 - n]; }

private:
    /** One path: the input high-pass, the history (written twice, a response length apart, so
        the taps read one contiguous run), the output low-pass and the air low-pass. */
    struct Path
    {
        BuiltinOnePole inputHp, outputLp, air;
        float history[2 * taps] {};
    };

    void clearState() noexcept;
    static int keyOf (int speaker, int micPosition, int micType) noexcept;

    juce::AudioParameterChoice *speaker, *micPosition, *micType, *outputMode;
    juce::AudioParameterFloat* mix;
    // The responses stored back to front, so each output is one forward dot product.
    float reversed[2][taps] {};
    Path paths[2];
    int32_t writeIndex = 0;
    int32_t builtKey = -1;
};
