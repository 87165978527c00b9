// The test VST3 plug-in. Its behaviour is chosen by the file name of the bundle it was loaded from:
//   OrvGain     stereo gain with a "Gain" and a four-way "Mode" parameter, state and an editor;
//   OrvLatency  the same, delaying its audio by the 256 samples of latency it reports;
//   OrvThrow    throws from every processBlock;
//   OrvSynth    an instrument without audio input that plays a sine while a note is held;
//   OrvSynthLateCC  the instrument, taking a block's controllers only after its note events, as a VST3
//               plug-in that receives MIDI controllers as parameter changes may;
//   OrvSplit    the gain plug-in whose saved state holds the gain its processor last processed, as a
//               plug-in with a separate processor and controller saves what its processor was given;
//   OrvBlockParams  the same, ignoring every process call of no samples, as plug-ins do that take parameter
//               changes only with audio to process;
//   OrvCrashLoad  crashes (SIGSEGV) when the host instantiates it;
//   OrvHangLoad   never returns when the host instantiates it.
// The state counts the blocks processed, so a test can see that the host's audio callback ran it, and logs the
// last 64 short MIDI messages received ("midiCount=<total>;midi=90 3c 66,b0 4a 40,..."), so a test can see what
// reached the plug-in, and when: "midiAt=<sample>,..." gives each logged message's position in the samples the
// plug-in has processed since it was created.

#include "TestPluginDefines.h"
#include <JuceHeader.h>
#include <array>
#include <csignal>
#include <dlfcn.h>
#include <stdexcept>
#include <thread>

namespace
{
juce::String bundleStem()
{
    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (&bundleStem), &info) == 0 || info.dli_fname == nullptr)
        return "OrvGain";
    return juce::File (juce::String::fromUTF8 (info.dli_fname)).getFileNameWithoutExtension();
}

enum class Behaviour { gain, latency, throwing, synth, synthLateControllers, split, blockParams, crashAtLoad, hangAtLoad };

Behaviour behaviourFor (const juce::String& stem)
{
    if (stem.containsIgnoreCase ("crashload")) return Behaviour::crashAtLoad;
    if (stem.containsIgnoreCase ("hangload")) return Behaviour::hangAtLoad;
    if (stem.containsIgnoreCase ("split")) return Behaviour::split;
    if (stem.containsIgnoreCase ("blockparams")) return Behaviour::blockParams;
    if (stem.containsIgnoreCase ("latecc")) return Behaviour::synthLateControllers;
    if (stem.containsIgnoreCase ("latency")) return Behaviour::latency;
    if (stem.containsIgnoreCase ("throw")) return Behaviour::throwing;
    if (stem.containsIgnoreCase ("synth")) return Behaviour::synth;
    return Behaviour::gain;
}

bool isSynth (Behaviour b) { return b == Behaviour::synth || b == Behaviour::synthLateControllers; }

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
        : juce::AudioProcessor (isSynth (b)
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
            setLatencySamples (latencySamples);
    }

    const juce::String getName() const override { return orvantixTestPluginName(); }
    void prepareToPlay (double rate, int) override
    {
        sampleRate = rate;
        phase = 0.0;
        delayLine.setSize (2, latencySamples);
        delayLine.clear();
        delayPosition = 0;
    }
    void releaseResources() override {}

    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        const auto out = layout.getMainOutputChannelSet();
        if (out != juce::AudioChannelSet::stereo() && out != juce::AudioChannelSet::mono())
            return false;
        if (isSynth (behaviour))
            return layout.getMainInputChannelSet().isDisabled();
        return layout.getMainInputChannelSet() == out;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        if (behaviour == Behaviour::blockParams && buffer.getNumSamples() == 0)
            return;
        blocks.fetch_add (1);
        processedGain = gain->get();
        const auto blockStart = samplesSeen;
        samplesSeen += buffer.getNumSamples();
        for (const auto m : midi)
            logMidi (m.data, m.numBytes, blockStart + m.samplePosition);
        if (behaviour == Behaviour::throwing)
            throw std::runtime_error ("test plug-in fault");

        if (isSynth (behaviour))
        {
            const bool controllersLast = behaviour == Behaviour::synthLateControllers;
            for (const int pass : { 0, 1 })
                for (const auto m : midi)
                {
                    const auto msg = m.getMessage();
                    if (controllersLast && msg.isController() != (pass == 1))
                        continue;
                    if (! controllersLast && pass == 1)
                        break;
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
        if (behaviour == Behaviour::latency && delayLine.getNumSamples() == latencySamples)
        {
            // A fixed delay line of exactly the reported latency.
            int position = delayPosition;
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                for (int ch = 0; ch < juce::jmin (2, buffer.getNumChannels()); ++ch)
                {
                    const float in = buffer.getSample (ch, i);
                    buffer.setSample (ch, i, delayLine.getSample (ch, position));
                    delayLine.setSample (ch, position, in);
                }
                position = (position + 1) % latencySamples;
            }
            delayPosition = position;
        }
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
        text << "gain=" << (savesProcessedGain() ? processedGain.load() : gain->get()) << ";mode=" << mode->getIndex()
             << ";blocks=" << (juce::int64) blocks.load() << ";midiCount=" << (juce::int64) midiCount.load()
             << ";midi=" << midiLogText() << ";midiAt=" << midiPositionsText();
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
            if (key == "gain") { *gain = value.getFloatValue(); processedGain = value.getFloatValue(); }
            else if (key == "mode") *mode = value.getIntValue();
        }
    }

private:
    static constexpr int midiLogSize = 64;

    bool savesProcessedGain() const { return behaviour == Behaviour::split || behaviour == Behaviour::blockParams; }

    // Audio thread: one message into the ring, packed as its length and up to three bytes.
    void logMidi (const juce::uint8* data, int numBytes, juce::int64 at)
    {
        if (numBytes < 1 || numBytes > 3)
            return;
        juce::uint32 packed = (juce::uint32) numBytes << 24;
        for (int i = 0; i < numBytes; ++i)
            packed |= (juce::uint32) data[i] << (16 - 8 * i);
        const auto n = midiCount.load (std::memory_order_relaxed);
        midiLog[(size_t) (n % midiLogSize)].store (packed, std::memory_order_relaxed);
        midiLogAt[(size_t) (n % midiLogSize)].store (at, std::memory_order_relaxed);
        midiCount.store (n + 1, std::memory_order_release);
    }

    juce::String midiLogText() const
    {
        const auto n = midiCount.load (std::memory_order_acquire);
        juce::StringArray entries;
        for (auto i = std::max<juce::int64> (0, n - midiLogSize); i < n; ++i)
        {
            const auto packed = midiLog[(size_t) (i % midiLogSize)].load (std::memory_order_relaxed);
            juce::StringArray bytes;
            for (int b = 0; b < (int) (packed >> 24); ++b)
                bytes.add (juce::String::toHexString ((int) ((packed >> (16 - 8 * b)) & 0xff)).paddedLeft ('0', 2));
            entries.add (bytes.joinIntoString (" "));
        }
        return entries.joinIntoString (",");
    }

    juce::String midiPositionsText() const
    {
        const auto n = midiCount.load (std::memory_order_acquire);
        juce::StringArray entries;
        for (auto i = std::max<juce::int64> (0, n - midiLogSize); i < n; ++i)
            entries.add (juce::String (midiLogAt[(size_t) (i % midiLogSize)].load (std::memory_order_relaxed)));
        return entries.joinIntoString (",");
    }

    Behaviour behaviour;
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterChoice* mode = nullptr;
    juce::AudioParameterBool* hugeState = nullptr;
    std::atomic<juce::int64> blocks { 0 };
    std::atomic<float> processedGain { 0.5f };
    std::array<std::atomic<juce::uint32>, midiLogSize> midiLog {};
    std::array<std::atomic<juce::int64>, midiLogSize> midiLogAt {};
    std::atomic<juce::int64> midiCount { 0 };
    juce::int64 samplesSeen = 0;   // audio thread only
    double sampleRate = 48000.0, phase = 0.0, frequency = 440.0;
    static constexpr int latencySamples = 256;
    juce::AudioBuffer<float> delayLine;
    int delayPosition = 0;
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
    const auto behaviour = behaviourFor (bundleStem());
    if (behaviour == Behaviour::crashAtLoad)
        std::raise (SIGSEGV);
    if (behaviour == Behaviour::hangAtLoad)
        for (;;)
            std::this_thread::sleep_for (std::chrono::seconds (1));
    return new TestProcessor (behaviour);
}
