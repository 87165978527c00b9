#pragma once
// Algorithmic stereo reverb: input filters, predelay, modulated early taps, allpass diffuser and
// two eight-line feedback delay networks with in-loop shelf and damping, chorus, width, freeze.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinAllpass.h"
#include "builtin/common/BuiltinPhasor.h"
#include "builtin/common/BuiltinSmoother.h"
#include "dsp/DelayLine.h"

#include <JuceHeader.h>

class BuiltinReverbProcessor : public juce::AudioProcessor
{
public:
    BuiltinReverbProcessor();
    ~BuiltinReverbProcessor() override = default;

    const juce::String getName() const override { return "Reverb"; }
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return new juce::GenericAudioProcessorEditor (*this); }
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    using Allpass = BuiltinAllpass;

private:
    /** Clears the recursive states that became non-finite (once per block); no allocation. */
    void recoverNonFinite() noexcept;

    /** Early-tap gains from "shape"; audio or message thread, no allocation, no locks. */
    void computeTapGains() noexcept;

    juce::AudioParameterFloat *mix, *size, *decay, *width, *predelay, *diffusion, *scale, *reflect,
        *diffuseMix, *shape, *loCut, *hiCut, *shelfLo, *shelfHi, *shelfLoGain, *shelfHiGain,
        *chorusAmt, *chorusRate, *spinAmt, *spinRate;
    juce::AudioParameterBool *freeze, *freezeFlat, *chorusOn, *spinOn;

    /** Network delays, their read taps and feedback gains for one smoothed size; kept
        while the size holds still, which it does once smoothed (most blocks). */
    void updateNetwork (float S, float C, float fs, float T, bool frozen, int lineLength) noexcept;

    /** Samples per run: each stage of the signal path goes over a run before the next starts. */
    static constexpr int runLength = 64;

    /** The block's coefficients, from the parameters read once per block. */
    struct BlockValues;

    /** The early taps of a run: writes the predelayed pair p to the early lines and adds each
        sample's eight taps into e. Audio thread. */
    void earlyRun (const BlockValues& b, const float* pL, const float* pR, const float* S, const float* spinMs,
                   float* eL, float* eR, int n) noexcept;

    /** The networks over a run: r holds each line's reads and becomes the values to write back;
        y is the diffused input, out the late pair before its gain. Audio thread. */
    void networkRun (const BlockValues& b, float (*rL)[runLength], float (*rR)[runLength], const float* yL,
                     const float* yR, float* outL, float* outR, int n) noexcept;

    /** Both networks' reads, arithmetic and writes over a run, a run at a time when the size
        holds and every line is at least a run long, else sample by sample. Audio thread. */
    void networkStage (const BlockValues& b, const float* S, const float* yL, const float* yR, float* outL,
                       float* outR, int n) noexcept;

    /** The chorus on the late pair of a run, in place. Audio thread. */
    void chorusRun (const BlockValues& b, float* lateL, float* lateR, int n) noexcept;

    double sampleRate = 48000.0;
    BuiltinSmoother smoothedSize { 1.0f };
    DelayLine predelayL, predelayR, earlyL, earlyR;
    float earlyMs[8] {}, earlyGains[8] {}, earlyPans[8] {};
    Allpass diffL[4], diffR[4];
    DelayLine fdnL[8], fdnR[8];
    float fdnMs[8] {};
    float dampL[8] {}, dampR[8] {}, shelfStateL[8] {}, shelfStateR[8] {};
    DelayLine chorusL, chorusR;
    BuiltinPhasor chorusPhase, spinPhase;
    float hiCutL = 0.0f, hiCutR = 0.0f, loCutL = 0.0f, loCutR = 0.0f;

    // The network's per-size values (see updateNetwork) and the exponent each gain was computed
    // from: 10^x is computed again only when x changes, so a held size costs no power at all.
    float networkS = -1.0f;
    float fdnDelay[8] {}, fdnGain[8] {};
    DelayLine::Tap fdnTapL[8], fdnTapR[8];
    float gainExponent[8] {}, gainPower[8] {};
};
