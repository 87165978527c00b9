#pragma once
// Compressor with peak, RMS and upward-expand modes, knee, look-ahead and a sidechain detector.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFastMath.h"
#include "builtin/common/BuiltinSidechainDynamics.h"
#include "hosting/BuiltinFxBase.h"
#include "hosting/BuiltinLatencyReport.h"

class BuiltinCompressorProcessor : public BuiltinFxBase, public BuiltinLatencyReport
{
public:
    BuiltinCompressorProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    /** The look-ahead in samples (0 for "0 ms" and while unprepared), the delay of the main signal
        and so of the output. Side listen is an audition of the undelayed detector signal: the
        report stays the look-ahead's, so switching it does not restart the engine's
        compensation. Any thread, no locks. */
    int latencyForSettings() const noexcept override { return dynamics.lookaheadSamples (preparedRate()); }

    /** Upward gain of "Expand" never exceeds this, so no setting can overflow the output. */
    static constexpr float maxExpandGainDb = 24.0f;

    /** Gain change in dB for a detector level (linear) at the given settings; pure. */
    static float gainComputerDb (float level, float thresholdDb, float ratio, float kneeDb, int mode) noexcept;

    /** The gain computer at one block's settings. Levels at or below its onset (the start of the
        knee, or the threshold) get 0 dB without any logarithm; above it the level goes to dB
        and the gain back to linear through the polynomial log2 and exp2. */
    struct GainLaw
    {
        float thresholdDb, ratio, kneeDb;
        int mode;
        /** Linear level at and below which the gain is 0 dB, never below the follower's floor
            of 1e-9; infinite for a threshold whose linear value is not above 1e-9. */
        float onset;
        /** 1 − 1/ratio, and that over twice the knee: the slopes of the law and of its knee. */
        float slope, kneeSlope;

        static GainLaw at (float thresholdDb, float ratio, float kneeDb, int mode) noexcept;
        /** Gain change in dB for a level above the onset. */
        inline float gainDb (float level) const noexcept
        {
            const float T = thresholdDb, r = ratio, W = kneeDb;
            const float x = 6.0205999132796239f * BuiltinFastMath::log2 (level); // 20·log10(level)
            if (mode == 2)
                return x > T ? std::min ((r - 1.0f) * (x - T), maxExpandGainDb) : 0.0f;

            if (x > T + W * 0.5f)
                return slope * (T - x);
            if (x > T - W * 0.5f && W > 0.001f)
            {
                const float u = W * 0.5f + (x - T);
                return -kneeSlope * u * u;
            }
            return 0.0f;
        }

        /** Linear gain for any level; audio thread. */
        inline float gain (float level) const noexcept
        {
            return level > onset ? BuiltinFastMath::exp2 (0.16609640474436813f * gainDb (level)) : 1.0f; // 10^(dB/20)
        }
    };

private:
    juce::AudioParameterFloat* threshold;
    juce::AudioParameterFloat* ratio;
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* makeup;
    juce::AudioParameterFloat* mix;
    juce::AudioParameterFloat* knee;
    juce::AudioParameterChoice* mode;
    juce::AudioParameterBool* autoRelease;
    juce::AudioParameterBool* autoMakeup;
    BuiltinSidechainDynamics dynamics;

    float envelope = 0.0f;
    float meanSquare = 0.0f;
};
