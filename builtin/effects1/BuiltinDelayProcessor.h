#pragma once
// Stereo delay, free or tempo-synced, with ping-pong, a band-pass in the feedback path, an LFO
// on time and filter, three ways of reaching a new time, and freeze.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinPhasor.h"
#include "builtin/common/BuiltinSmoother.h"
#include "builtin/common/BuiltinSvf.h"
#include "dsp/DelayLine.h"

#include <JuceHeader.h>

class BuiltinDelayProcessor : public juce::AudioProcessor
{
public:
    BuiltinDelayProcessor();
    ~BuiltinDelayProcessor() override = default;

    const juce::String getName() const override { return "Delay"; }
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 8.0; }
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

private:
    juce::AudioParameterFloat *mix, *time, *feedback, *tone;
    juce::AudioParameterBool* sync;
    juce::AudioParameterChoice* syncDiv;
    juce::AudioParameterFloat* offset;
    juce::AudioParameterBool* link;
    juce::AudioParameterFloat* timeR;
    juce::AudioParameterChoice* syncDivR;
    juce::AudioParameterFloat* offsetR;
    juce::AudioParameterBool *pingPong, *freeze, *filterOn;
    juce::AudioParameterFloat *filterFreq, *filterWidth, *lfoDelay, *lfoFilter, *lfoRate;
    juce::AudioParameterChoice* smoothMode;

    DelayLine lineL, lineR;
    double sampleRate = 48000.0;
    float ownTempo = 120.0f; // the tempo without a play head
    BuiltinSmoother currentL, currentR;
    BuiltinPhasor lfoPhase;
    BuiltinSvf filterL, filterR;
};
