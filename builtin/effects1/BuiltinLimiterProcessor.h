#pragma once
// Look-ahead peak limiter with stereo link, auto release, a two-point true-peak estimate and an
// optional soft clip. processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinLookaheadRing.h"
#include "builtin/common/BuiltinWindowMin.h"
#include "hosting/BuiltinFxBase.h"
#include "hosting/BuiltinLatencyReport.h"

class BuiltinLimiterProcessor : public BuiltinFxBase, public BuiltinLatencyReport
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

    /** The delay, in samples, the output runs behind the input: the look-ahead, at least one
        sample; 0 before a prepare and after a release. Any thread, no locks. */
    int latencyForSettings() const noexcept override;

private:
    /** The ring's length at a rate: 8 ms and 8 samples. */
    static int ringSizeAt (double rate) noexcept;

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
