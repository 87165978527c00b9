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
