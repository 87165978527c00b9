// The test VST3 plug-in. Its behaviour is chosen by the file name of the bundle it was loaded from:
//   OrvGain     stereo gain with a "Gain" and a four-way "Mode" parameter, state and an editor;
//   OrvLatency  the same, reporting 256 samples of latency;
//   OrvThrow    throws from every processBlock;
//   OrvSynth    an instrument without audio input that plays a sine while a note is held.
// The state counts the blocks processed, so a test can see that the host's audio callback ran it.

#include "TestPluginDefines.h"
#include <JuceHeader.h>
#include <dlfcn.h>
#include <stdexcept>

namespace
{
juce::String bundleStem()
{
    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (&bundleStem), &info) == 0 || info.dli_fname == nullptr)
        return "OrvGain";
    return juce::File (juce::String::fromUTF8 (info.dli_fname)).getFileNameWithoutExtension();
}

enum class Behaviour { gain, latency, throwing, synth };

Behaviour behaviourFor (const juce::String& stem)
{
    if (stem.containsIgnoreCase ("latency")) return Behaviour::latency;
    if (stem.containsIgnoreCase ("throw")) return Behaviour::throwing;
    if (stem.containsIgnoreCase ("synth")) return Behaviour::synth;
    return Behaviour::gain;
}

class SolidEditor : public juce::AudioProcessorEditor
{
public:
    explicit SolidEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p) { setSize (300, 200); }
    // A flat, unusual colour that a screen capture can find.
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff, 0x66, 0x00)); }
};

class TestProcessor : public juce::AudioProcessor
{
public:
    explicit TestProcessor (Behaviour b)
        : juce::AudioProcessor (b == Behaviour::synth
                                    ? BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)
                                    : BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                                       .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          behaviour (b)
    {
        addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                            juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f));
        addParameter (mode = new juce::AudioParameterChoice (juce::ParameterID { "mode", 1 }, "Mode",
                                                             juce::StringArray { "A", "B", "C", "D" }, 0));
        addParameter (hugeState = new juce::AudioParameterBool (juce::ParameterID { "hugestate", 1 }, "Huge State", false));
        if (behaviour == Behaviour::latency)
            setLatencySamples (256);
    }

    const juce::String getName() const override { return orvantixTestPluginName(); }
    void prepareToPlay (double rate, int) override { sampleRate = rate; phase = 0.0; }
    void releaseResources() override {}

    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        const auto out = layout.getMainOutputChannelSet();
        if (out != juce::AudioChannelSet::stereo() && out != juce::AudioChannelSet::mono())
            return false;
        if (behaviour == Behaviour::synth)
            return layout.getMainInputChannelSet().isDisabled();
        return layout.getMainInputChannelSet() == out;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        blocks.fetch_add (1);
        if (behaviour == Behaviour::throwing)
            throw std::runtime_error ("test plug-in fault");

        if (behaviour == Behaviour::synth)
        {
            for (const auto m : midi)
            {
                const auto msg = m.getMessage();
                if (msg.isNoteOn()) { noteHeld = true; frequency = msg.getMidiNoteInHertz (msg.getNoteNumber()); }
                else if (msg.isNoteOff() || msg.isAllNotesOff()) noteHeld = false;
            }
            buffer.clear();
            if (noteHeld)
            {
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    const auto s = (float) (0.25 * std::sin (phase));
                    phase += juce::MathConstants<double>::twoPi * frequency / sampleRate;
                    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                        buffer.setSample (ch, i, s);
                }
            }
            return;
        }
        buffer.applyGain (gain->get());
    }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return new SolidEditor (*this); }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        juce::String text;
        text << "gain=" << gain->get() << ";mode=" << mode->getIndex() << ";blocks=" << (juce::int64) blocks.load();
        dest.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
        if (hugeState->get())
            dest.setSize (5 * 1024 * 1024, true);
    }

    void setStateInformation (const void* data, int size) override
    {
        const auto text = juce::String::fromUTF8 (static_cast<const char*> (data), size);
        for (const auto& part : juce::StringArray::fromTokens (text, ";", ""))
        {
            const auto key = part.upToFirstOccurrenceOf ("=", false, false);
            const auto value = part.fromFirstOccurrenceOf ("=", false, false);
            if (key == "gain") *gain = value.getFloatValue();
            else if (key == "mode") *mode = value.getIntValue();
        }
    }

private:
    Behaviour behaviour;
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterChoice* mode = nullptr;
    juce::AudioParameterBool* hugeState = nullptr;
    std::atomic<juce::int64> blocks { 0 };
    double sampleRate = 48000.0, phase = 0.0, frequency = 440.0;
    bool noteHeld = false;
};
} // namespace

const char* orvantixTestPluginName()
{
    static const juce::String name = bundleStem();
    return name.toRawUTF8();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestProcessor (behaviourFor (bundleStem()));
}
