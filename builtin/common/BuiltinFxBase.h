#pragma once
// Base classes of the built-in devices. Construction, state and layout calls come from the
// message thread; processBlock of every derived device runs on the audio thread.

#include <JuceHeader.h>

/** Common processor behaviour of a built-in device: stereo "Input" and "Output" buses, the
    display name, one empty program, the generic editor and the built-in JSON state. */
class BuiltinFxBase : public juce::AudioProcessor
{
public:
    explicit BuiltinFxBase (juce::String displayName);
    ~BuiltinFxBase() override = default;

    const juce::String getName() const override { return name; }

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override = 0;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override = 0;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

protected:
    /** For devices that declare their own buses (a sidechain or return input). */
    BuiltinFxBase (juce::String displayName, const BusesProperties& buses);

    /** "Input", "Sidechain" (disabled until the host enables it) and "Output", all stereo. */
    static BusesProperties sidechainBuses();

    juce::String name;
    double sampleRate = 48000.0;
};

/** Base of the MIDI effects: MIDI in and out, and the sample rate stored at prepare. */
class BuiltinMidiFxBase : public BuiltinFxBase
{
public:
    using BuiltinFxBase::BuiltinFxBase;

    /** Stores the rate and resets the effect as its reset() does: what it has pending (timers,
        echoes, an envelope, an arpeggio) ends, with a note-off in the next block for any note it
        had started, and its random sequence starts again. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return true; }
};

/** Base of the instruments: takes MIDI in, produces audio. */
class BuiltinInstrumentBase : public BuiltinFxBase
{
public:
    explicit BuiltinInstrumentBase (juce::String displayName) : BuiltinFxBase (std::move (displayName)) {}

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override = 0;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
};
