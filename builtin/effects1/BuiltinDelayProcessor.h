#pragma once
// Stereo delay, free or tempo-synced, with ping-pong, a band-pass in the feedback path, an LFO
// on time and filter, three ways of reaching a new time, and freeze.
// processBlock runs on the audio thread; everything else on the message thread.

#include <JuceHeader.h>

class BuiltinDelayProcessor : public juce::AudioProcessor
{
public:
    BuiltinDelayProcessor();
    ~BuiltinDelayProcessor() override = default;

    const juce::String getName() const override { return "Delay"; }
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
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
    /** Tempo from the play head when it reports one above 1 BPM, else the device's own; audio
        thread, allocates nothing itself and relies on the host's play head doing the same. */
    double currentTempo() const;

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

    std::vector<float> lineL, lineR;
    int writePos = 0;
    double sampleRate = 48000.0;
    float ownTempo = 120.0f;
    float currentL = 0.0f, currentR = 0.0f;
    float lfoPhase = 0.0f;
    float filterState[4] {};
};
