// Every built kind of the factory under hostile input: silence, full-scale noise, DC, over-range,
// NaN, infinity and subnormal samples at block sizes 1, 17, 64, 512, 4096 and a varying size, with
// parameters changing every block. Kinds added to the factory are covered by their rows.

#include "support/BuiltinTestSupport.h"

#include <limits>

using namespace builtintest;

namespace
{
constexpr float qNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float posInf = std::numeric_limits<float>::infinity();
constexpr int maxBlock = 4096;
constexpr int varying = 0; // a block size drawn anew for every block
const int blockSizes[] = { 1, 17, 64, 512, 4096, varying };

enum class Input { silence, noise, dc, overRange, subnormal, oneBadSample, allBad, allNaN };

float sampleOf (Input input, juce::Random& random, int i)
{
    switch (input)
    {
        case Input::silence: return 0.0f;
        case Input::noise: return random.nextFloat() * 2.0f - 1.0f;
        case Input::dc: return 0.5f;
        case Input::overRange: return (random.nextFloat() * 2.0f - 1.0f) * 16.0f;
        case Input::subnormal: return (i % 2 == 0 ? 1.0f : -1.0f) * 1e-39f * (float) (1 + random.nextInt (100));
        case Input::oneBadSample: return random.nextFloat() * 2.0f - 1.0f;
        case Input::allBad: return i % 3 == 0 ? qNaN : (i % 3 == 1 ? posInf : -posInf);
        case Input::allNaN: return qNaN;
    }
    return 0.0f;
}

/** FP Inject writes non-finite values by design; its output is checked by its own tests. */
bool writesNonFiniteByDesign (const BuiltinKindRow& row) { return juce::String (row.kinds[0]) == "fp-inject"; }

/** A device as the engine loads it: a sidechain device gets its second bus as stereo. */
std::unique_ptr<juce::AudioProcessor> load (const BuiltinKindRow& row)
{
    auto device = row.create();
    if (device->getBusCount (true) >= 2)
    {
        auto layout = device->getBusesLayout();
        layout.inputBuses.getReference (1) = juce::AudioChannelSet::stereo();
        EXPECT_TRUE (device->setBusesLayout (layout)) << row.displayName;
    }
    device->prepareToPlay (48000.0, maxBlock);
    return device;
}

int channelsOf (juce::AudioProcessor& device) { return device.getBusCount (true) >= 2 ? 4 : 2; }

void randomise (juce::AudioProcessor& device, juce::Random& random, int count)
{
    auto& parameters = device.getParameters();
    for (int k = 0; k < count; ++k)
        parameters[random.nextInt (parameters.size())]->setValueNotifyingHost (random.nextFloat());
}

/** One block of the input on every channel (a bad sample lands on channel 0 at a random place). */
void fill (juce::AudioBuffer<float>& buffer, Input input, juce::Random& random)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, sampleOf (input, random, i));
    if (input == Input::oneBadSample)
        buffer.setSample (0, random.nextInt (buffer.getNumSamples()), random.nextBool() ? qNaN : -posInf);
}

struct Outcome
{
    bool finite = true;
    float peak = 0.0f;
};

/** For an instrument, the notes of block b: a new note at the block's start and the release of
    the note three blocks older halfway through, so that voices start, steal and end; for any
    other device, no MIDI. */
juce::MidiBuffer notesFor (juce::AudioProcessor& device, int b, int size)
{
    juce::MidiBuffer midi;
    if (device.acceptsMidi() && ! device.isMidiEffect())
    {
        midi.addEvent (juce::MidiMessage::noteOn (1, 24 + (b * 7) % 96, (juce::uint8) (1 + (b * 37) % 127)), 0);
        midi.addEvent (juce::MidiMessage::noteOff (1, 24 + ((b + 93) * 7) % 96), size / 2);
    }
    return midi;
}

Outcome process (juce::AudioProcessor& device, juce::AudioBuffer<float>& buffer, juce::MidiBuffer midi = {})
{
    device.processBlock (buffer, midi);
    Outcome o;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float v = buffer.getSample (ch, i);
            o.finite = o.finite && std::isfinite (v);
            o.peak = std::max (o.peak, std::abs (v));
        }
    return o;
}

juce::String blockName (int size) { return size == varying ? juce::String ("varying") : juce::String (size); }

/** Samples of one stretch of input: at least two blocks and 1024 samples. */
int blocksFor (int size) { return size == varying ? 6 : std::max (2, 1024 / size); }
} // namespace

TEST (BuiltinStress, EveryKindStaysFiniteAndBoundedAndComesBackAfterBadSamples)
{
    orvantix::platform::ScopedFlushToZero flushToZero;
    juce::Random random (2024);
    // Bound on |output| / max(1, |input|): far above any gain the layouts allow (EQ Eight's
    // eight +15 dB bands at one frequency give 10^6), far below what a runaway recursion reaches.
    constexpr float gainBound = 1e7f;

    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr || writesNonFiniteByDesign (row))
            continue;
        for (int size : blockSizes)
        {
            auto device = load (row);
            const auto where = juce::String (row.displayName) + " at block " + blockName (size);
            auto nextSize = [&] { return size == varying ? 1 + random.nextInt (maxBlock) : size; };
            auto stretch = [&] (Input input) {
                Outcome all;
                for (int b = 0; b < blocksFor (size); ++b)
                {
                    randomise (*device, random, 3);
                    juce::AudioBuffer<float> buffer (channelsOf (*device), nextSize());
                    fill (buffer, input, random);
                    const auto o = process (*device, buffer, notesFor (*device, b, buffer.getNumSamples()));
                    all.finite = all.finite && o.finite;
                    all.peak = std::max (all.peak, o.peak);
                }
                return all;
            };

            for (auto input : { Input::silence, Input::noise, Input::dc, Input::overRange, Input::subnormal })
            {
                const auto o = stretch (input);
                const float inputPeak = input == Input::overRange ? 16.0f : 1.0f;
                EXPECT_TRUE (o.finite) << where << ", finite input " << (int) input;
                EXPECT_LE (o.peak, gainBound * inputPeak) << where << ", input " << (int) input;
            }

            for (auto bad : { Input::oneBadSample, Input::allBad })
            {
                stretch (bad);
                // The block after the bad one is already clean, and so is all that follows.
                randomise (*device, random, 3);
                juce::AudioBuffer<float> silence (channelsOf (*device), nextSize());
                silence.clear();
                EXPECT_TRUE (process (*device, silence).finite) << where << ", first block after bad input " << (int) bad;
                const auto after = stretch (Input::noise);
                EXPECT_TRUE (after.finite) << where << ", after bad input " << (int) bad;
                EXPECT_LE (after.peak, gainBound) << where << ", after bad input " << (int) bad;
            }
        }
    }
}

namespace
{
/** The settings under which the issue found each device stuck after one bad sample, beside the
    defaults: plain values by parameter ID. */
std::vector<Params> faultSettings (const juce::String& kind)
{
    std::vector<Params> settings { {} };
    if (kind == "utility")
        settings.push_back ({ { "bassMono", 1 } });
    if (kind == "saturator")
        settings.push_back ({ { "colorOn", 1 }, { "color", 0.8f } });
    if (kind == "auto-pan")
        settings.push_back ({ { "mode", 1 }, { "harmonic", 1 } });
    if (kind == "auto-pan")
        settings.push_back ({ { "attack", 20 } });
    if (kind == "eq-eight")
        settings.push_back ({ { "b4Gain", 6 } });
    if (kind == "compressor" || kind == "gate" || kind == "auto-filter")
        settings.push_back ({ { "sideListen", 1 } });
    if (kind == "compressor")
        settings.push_back ({ { "mode", 1 }, { "lookahead", 2 } });
    if (kind == "auto-filter")
        settings.push_back ({ { "lfoAmount", 0.5f }, { "envAmount", 0.5f }, { "drive", 0.5f } });
    if (kind == "phaser-flanger")
        settings.push_back ({ { "mode", 1 } });
    if (kind == "glue" || kind == "multiband")
        settings.push_back ({ { "sideListen", 1 }, { "scEqOn", 1 }, { "scEqGain", 12 } });
    if (kind == "multiband")
        settings.push_back ({ { "rmsPeak", 1 }, { "LoRatioAbove", 0.25f }, { "MidRatioBelow", 10 }, { "MidThrBelow", 0 } });
    if (kind == "echo")
        settings.push_back ({ { "feedback", 0.95f }, { "hpRes", 1 }, { "lpRes", 1 }, { "channelMode", 2 }, { "reverb", 1 } });
    if (kind == "drum-buss")
        settings.push_back ({ { "boom", 1 }, { "boomFreq", 150 }, { "distType", 2 } });
    if (kind == "beat-repeat")
        settings.push_back ({ { "pitch", 12 }, { "pitchDecay", 1 }, { "interval", 0 }, { "filterOn", 1 } });
    return settings;
}
} // namespace

TEST (BuiltinStress, ABadBlockLeavesEveryKindAsResetAndResetClearsTails)
{
    orvantix::platform::ScopedFlushToZero flushToZero;
    juce::Random random (77);

    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr || writesNonFiniteByDesign (row))
            continue;
        auto settings = faultSettings (row.kinds[0]);
        settings.push_back ({}); // and a random setting, drawn below
        for (size_t s = 0; s < settings.size(); ++s)
            for (int size : { 1, 17, 512, 4096 })
            {
                auto device = load (row);
                auto twin = load (row);
                if (s + 1 == settings.size())
                    randomise (*device, random, 40);
                for (const auto& [id, value] : settings[s])
                    set (*device, id, value);
                // Both take every value through the same normalised form (a default's plain value
                // can differ from its normalised round trip in the last bit).
                for (int k = 0; k < device->getParameters().size(); ++k)
                {
                    const float v = device->getParameters()[k]->getValue();
                    device->getParameters()[k]->setValueNotifyingHost (v);
                    twin->getParameters()[k]->setValueNotifyingHost (v);
                }
                const auto where = juce::String (row.displayName) + " setting " + juce::String ((int) s) + " at block " + juce::String (size);

                // A tail, then reset(): silence comes out as it comes out of the twin, which never
                // heard anything. That is exact silence for a device that makes no sound of its
                // own, and the same crackle or offset for one that does.
                juce::AudioBuffer<float> buffer (channelsOf (*device), size), other (channelsOf (*device), size);
                for (int b = 0; b < std::max (2, 2048 / size); ++b)
                {
                    fill (buffer, Input::noise, random);
                    process (*device, buffer, notesFor (*device, b, size));
                }
                device->reset();
                twin->reset();
                buffer.clear();
                other.clear();
                process (*device, buffer);
                process (*twin, other);
                bool fresh = true;
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < size; ++i)
                        fresh = fresh && buffer.getSample (ch, i) == other.getSample (ch, i);
                EXPECT_TRUE (fresh) << where << ": reset() left a tail";
                buffer.clear();
                process (*device, buffer);

                // A block of NaN, then silence: the device is where a twin that heard only silence
                // is, block for block (four blocks each since reset()).
                fill (buffer, Input::allNaN, random);
                process (*device, buffer);
                buffer.clear();
                EXPECT_TRUE (process (*device, buffer).finite) << where;
                for (int b = 0; b < 3; ++b)
                {
                    other.clear();
                    process (*twin, other);
                }

                bool same = true;
                for (int b = 0; b < std::max (2, 2048 / size) && same; ++b)
                {
                    fill (buffer, Input::noise, random);
                    other.makeCopyOf (buffer, true);
                    process (*device, buffer);
                    process (*twin, other);
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < size; ++i)
                            same = same && buffer.getSample (ch, i) == other.getSample (ch, i);
                }
                EXPECT_TRUE (same) << where << ": after a NaN block the device does not work as before";
            }
    }
}
