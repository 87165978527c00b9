#pragma once
// Three-band dynamics: two one-pole crossovers, downward compression above one threshold and
// upward compression (or expansion) below another per band, RMS or peak detection and a
// sidechain detector. processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinSidechainDynamics.h"

class BuiltinMultibandDynamicsProcessor : public BuiltinFxBase
{
public:
    BuiltinMultibandDynamicsProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the envelopes, the crossovers and the detector filters as prepareToPlay does,
        without allocating; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    /** No band is ever raised by more than this (the Compressor's Expand has the same ceiling):
        an expanding ratio, or upward compression of a band whose envelope has not caught up with
        a sudden loud passage, would otherwise multiply a band by up to 10^9. */
    static constexpr float maxBandGainDb = 24.0f;

    /** Gain of a band at level L (linear) for thresholds TA, TB (linear) and exponents eA, eB,
        before the ceiling; pure. */
    static float bandGain (float L, float TA, float TB, float eA, float eB) noexcept;

private:
    struct Band
    {
        juce::AudioParameterBool* on = nullptr;
        juce::AudioParameterFloat *thrAbove = nullptr, *ratioAbove = nullptr, *thrBelow = nullptr, *ratioBelow = nullptr;
        juce::AudioParameterFloat *input = nullptr, *output = nullptr;
        float envelope = 0.0f; // shared by both channels
    };

    /** A band's values for one block. */
    struct BandBlock
    {
        bool on;
        float inputGain, outputGain, TA, TB, eA, eB;
    };

    /** The two crossover low-pass memories of one split. */
    struct Split
    {
        float lo = 0.0f, hi = 0.0f;
    };

    struct Channel
    {
        Split audio, detector;
    };

    /** One channel's sample through the split and the three band gains. */
    float processBands (float x, float s, Channel& channel) noexcept;

    Band bands[3];
    juce::AudioParameterFloat *splitLo, *splitHi, *attack, *release, *amount, *timeScale;
    juce::AudioParameterBool* softKnee;
    juce::AudioParameterChoice* rmsPeak;
    BuiltinSidechainDynamics dynamics;
    Channel channels[2];

    // Block values read by processBands.
    BandBlock now[3] {};
    float cLo = 0.0f, cHi = 0.0f, attackCoeff = 0.0f, releaseCoeff = 0.0f, amountNow = 1.0f;
    bool rms = true, detectSidechain = false;
    const float ceilingGain = BuiltinFxMath::dbToGain (maxBandGainDb);
};
