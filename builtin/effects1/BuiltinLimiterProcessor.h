#pragma once
// Look-ahead peak limiter with stereo link, auto release, a two-point true-peak estimate and an
// optional soft clip. processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinLookaheadRing.h"
#include "builtin/common/BuiltinWindowMin.h"
#include "hosting/BuiltinFxBase.h"

class BuiltinLimiterProcessor : public BuiltinFxBase
{
public:
    BuiltinLimiterProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The delay, in samples, the output currently runs behind the input; any thread, no locks. */
    int lookaheadSamples() const noexcept;

private:
    juce::AudioParameterFloat* ceiling;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* makeup;
    juce::AudioParameterFloat* link;
    juce::AudioParameterChoice* lookahead;
    juce::AudioParameterBool* autoRelease;
    juce::AudioParameterBool* softClip;
    juce::AudioParameterBool* truePeak;

    float gainL = 1.0f, gainR = 1.0f;
    float previousL = 0.0f, previousR = 0.0f;
    BuiltinLookaheadRing ring;
    int ringSize = 0;
    // The gain applied to a delayed sample is the lowest gain reached while that sample sat in
    // the ring, so a peak seen on entry is still fully reduced when it leaves.
    BuiltinWindowMin heldL, heldR;
};
