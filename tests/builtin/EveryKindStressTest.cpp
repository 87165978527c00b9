// Every built kind of the factory under hostile input: silence, full-scale noise, DC, over-range,
// NaN, infinity and subnormal samples at block sizes 1, 17, 64, 512, 4096 and a varying size, with
// parameters changing every block. Kinds added to the factory are covered by their rows.

#include "support/BuiltinTestSupport.h"

#include <cstring>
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

/** A main bus of one or two channels, and a second input (for the kinds that have one) of that
    many channels, none for 0. */
struct Layout
{
    int main, side;
};

/** The layouts a kind is loaded in: mono and stereo, and a sidechain kind also with a stereo and
    with a mono second input. */
std::vector<Layout> layoutsOf (const BuiltinKindRow& row)
{
    std::vector<Layout> layouts { { 1, 0 }, { 2, 0 } };
    if (row.sidechain)
        layouts.insert (layouts.end(), { { 2, 2 }, { 1, 1 } });
    return layouts;
}

std::unique_ptr<juce::AudioProcessor> loadIn (const BuiltinKindRow& row, Layout layout, int block = maxBlock)
{
    auto device = row.create();
    auto buses = device->getBusesLayout();
    auto set = [] (int channels) {
        return channels == 0 ? juce::AudioChannelSet::disabled()
                             : (channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    };
    buses.inputBuses.getReference (0) = buses.outputBuses.getReference (0) = set (layout.main);
    if (device->getBusCount (true) >= 2)
        buses.inputBuses.getReference (1) = set (layout.side);
    EXPECT_TRUE (device->setBusesLayout (buses)) << row.displayName << " " << layout.main << "+" << layout.side;
    device->prepareToPlay (48000.0, block);
    return device;
}

/** The layout the engine loads a kind in: stereo, with a stereo second input where it has one. */
Layout engineLayout (const BuiltinKindRow& row) { return { 2, row.sidechain ? 2 : 0 }; }

/** A device as the engine loads it. */
std::unique_ptr<juce::AudioProcessor> load (const BuiltinKindRow& row) { return loadIn (row, engineLayout (row)); }

/** The channels of the buffer the engine gives a device: its main channels, then its second input's. */
int channelsOf (juce::AudioProcessor& device)
{
    return std::max (device.getTotalNumInputChannels(), device.getTotalNumOutputChannels());
}

/** The output channels that are checked: the main bus's, at most two. */
int outputsOf (juce::AudioProcessor& device) { return std::min (2, device.getMainBusNumOutputChannels()); }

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
    for (int ch = 0; ch < outputsOf (device); ++ch)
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
        // Every block size in the layout the engine loads the kind in; one in the others.
        std::vector<std::pair<Layout, int>> runs;
        for (const auto layout : layoutsOf (row))
        {
            const bool engines = layout.main == engineLayout (row).main && layout.side == engineLayout (row).side;
            for (int size : { 1, 17, 512, 4096 })
                if (engines || size == 512)
                    runs.push_back ({ layout, size });
        }
        for (size_t s = 0; s < settings.size(); ++s)
            for (const auto& [layout, size] : runs)
            {
                auto device = loadIn (row, layout);
                auto twin = loadIn (row, layout);
                const int outputs = outputsOf (*device);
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
                const auto where = juce::String (row.displayName) + " setting " + juce::String ((int) s) + " in " + juce::String (layout.main)
                                 + "+" + juce::String (layout.side) + " at block " + juce::String (size);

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
                for (int ch = 0; ch < outputs; ++ch)
                    for (int i = 0; i < size; ++i)
                        fresh = fresh && buffer.getSample (ch, i) == other.getSample (ch, i);
                EXPECT_TRUE (fresh) << where << ": reset() left a tail";
                buffer.clear();
                process (*device, buffer);

                // A block of NaN and infinities on every input, then silence: the device is where
                // a twin that heard only silence is, block for block (four blocks each since
                // reset()).
                fill (buffer, Input::allBad, random);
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
                    for (int ch = 0; ch < outputs; ++ch)
                        for (int i = 0; i < size; ++i)
                            same = same && buffer.getSample (ch, i) == other.getSample (ch, i);
                }
                EXPECT_TRUE (same) << where << ": after a bad block the device does not work as before";
            }
    }
}

namespace
{
/** What a device gives for a fixed run: every output sample and every MIDI event, block by block. */
struct Take
{
    std::vector<juce::AudioBuffer<float>> audio;
    std::vector<std::vector<std::pair<int, std::vector<juce::uint8>>>> midi;
};

/** Blocks of noise on every channel, seeded; for a device that takes MIDI, a note in every block
    but the last, each ended in the next block, and controllers, so that no key is left held. */
Take runSeeded (juce::AudioProcessor& device, int seed, int blocks, int size)
{
    juce::Random random (seed);
    Take take;
    int held = -1;
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> buffer (channelsOf (device), size);
        fill (buffer, Input::noise, random);
        juce::MidiBuffer midi;
        if (device.acceptsMidi())
        {
            if (held >= 0)
                midi.addEvent (juce::MidiMessage::noteOff (1 + held / 128, held % 128), random.nextInt (size));
            held = -1;
            if (b + 1 < blocks)
            {
                held = random.nextInt (2) * 128 + 40 + random.nextInt (40);
                midi.addEvent (juce::MidiMessage::noteOn (1 + held / 128, held % 128, (juce::uint8) (1 + random.nextInt (127))),
                               random.nextInt (size));
            }
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 74, random.nextInt (128)), size / 2);
            midi.addEvent (juce::MidiMessage::channelPressureChange (1, random.nextInt (128)), size / 2);
        }
        device.processBlock (buffer, midi);
        take.audio.push_back (buffer);
        std::vector<std::pair<int, std::vector<juce::uint8>>> events;
        for (const auto m : midi)
            events.push_back ({ m.samplePosition, std::vector<juce::uint8> (m.data, m.data + m.numBytes) });
        take.midi.push_back (events);
    }
    return take;
}

bool sameBits (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), (size_t) a.getNumSamples() * sizeof (float)) != 0)
            return false;
    return true;
}
} // namespace

TEST (BuiltinStress, EveryKindAfterPrepareToPlayGivesWhatItGaveFresh)
{
    // A device prepared again, after it has played audio and MIDI at another rate and block
    // size, gives for the same input what it gave right after its first preparation: bit for
    // bit, its random sequences included. A MIDI effect may first end, with note-offs at the
    // start of the first block, notes it had started and had yet to end (pending echoes, timed
    // notes), so that nothing it sent hangs on the devices after it.
    // The run is long enough for what comes late: a first repeat one second in, an echo a
    // quarter of a second after its note.
    orvantix::platform::ScopedFlushToZero flushToZero;
    constexpr int blocks = 100, size = 512;
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr)
            continue;
        // The defaults, random settings that switch on what the defaults leave off, and the
        // settings under which a kind draws random numbers where the others may not.
        std::vector<Params> settings { {}, {}, {} };
        const juce::String kind (row.kinds[0]);
        if (kind == "roar")
            settings.push_back ({ { "modShape", 3 }, { "modAmount", 1 }, { "modRate", 20 }, { "mod2Amount", 1 }, { "mod2Rate", 20 } });
        if (kind == "spectral-resonator")
            settings.push_back ({ { "modMode", 3 } });
        if (kind == "redux")
            settings.push_back ({ { "jitter", 1 }, { "dcShift", 1 } });
        for (size_t setting = 0; setting < settings.size(); ++setting)
        {
            auto device = load (row);
            juce::Random values ((int) setting);
            if (setting == 1 || setting == 2)
                for (auto* p : device->getParameters())
                    p->setValueNotifyingHost (values.nextFloat());
            for (const auto& [id, value] : settings[setting])
                set (*device, id, value);
            device->prepareToPlay (48000.0, size);
            const auto fresh = runSeeded (*device, 11, blocks, size);

            device->prepareToPlay (44100.0, 300);
            runSeeded (*device, 12, 9, 300);
            device->prepareToPlay (48000.0, size);
            const auto again = runSeeded (*device, 11, blocks, size);

            const auto where = juce::String (row.displayName) + " setting " + juce::String ((int) setting);
            for (int b = 0; b < blocks; ++b)
            {
                EXPECT_TRUE (sameBits (fresh.audio[(size_t) b], again.audio[(size_t) b])) << where << ", block " << b;
                auto events = again.midi[(size_t) b];
                if (b == 0)
                    while (! events.empty() && events.front().first == 0 && (events.front().second[0] & 0xf0) == 0x80
                           && events.size() > fresh.midi[0].size())
                        events.erase (events.begin());
                EXPECT_EQ (events, fresh.midi[(size_t) b]) << where << ", block " << b;
            }
        }
    }
}

namespace
{
/** A new value for every parameter: mostly anywhere in its range, now and then its default (a
    flat band, an effect at rest) or an end of its range. */
void moveEveryParameter (juce::AudioProcessor& device, juce::Random& random)
{
    for (auto* p : device.getParameters())
    {
        const float r = random.nextFloat();
        p->setValueNotifyingHost (r < 0.05f ? p->getDefaultValue() : (r < 0.08f ? 0.0f : (r < 0.11f ? 1.0f : random.nextFloat())));
    }
}
} // namespace

TEST (BuiltinStress, EveryKindInEveryLayoutStaysFiniteWithEveryParameterMovedEveryFrame)
{
    // Automation at a block size of 1: every parameter takes a new value before every frame, over
    // noise (and notes for the kinds that take MIDI), then through a stretch of NaN and
    // infinities and into silence, with the parameters still moving. Outside the bad stretch
    // every output sample is finite and within the stress bound.
    orvantix::platform::ScopedFlushToZero flushToZero;
    constexpr float gainBound = 1e7f;
    constexpr int noiseFrames = 12000, badFrames = 64, silentFrames = 6000;
    juce::Random random (31);
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr || writesNonFiniteByDesign (row))
            continue;
        for (const auto layout : layoutsOf (row))
        {
            auto device = loadIn (row, layout, 512);
            const int channels = channelsOf (*device), outputs = outputsOf (*device);
            const auto where = juce::String (row.displayName) + " in " + juce::String (layout.main) + "+" + juce::String (layout.side);
            juce::AudioBuffer<float> frame (channels, 1);
            bool ok = true;
            for (int i = 0; i < noiseFrames + badFrames + silentFrames && ok; ++i)
            {
                moveEveryParameter (*device, random);
                const bool bad = i >= noiseFrames && i < noiseFrames + badFrames;
                for (int ch = 0; ch < channels; ++ch)
                    frame.setSample (ch, 0, bad ? sampleOf (Input::allBad, random, i + ch)
                                                : (i < noiseFrames ? sampleOf (Input::noise, random, i) : 0.0f));
                juce::MidiBuffer midi;
                if (device->acceptsMidi() && i < noiseFrames && i % 1200 == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1, 36 + (i / 1200) % 48, (juce::uint8) 100), 0);
                if (device->acceptsMidi() && i % 1200 == 600)
                    midi.addEvent (juce::MidiMessage::noteOff (1, 36 + (i / 1200) % 48), 0);
                device->processBlock (frame, midi);
                for (int ch = 0; ch < outputs && ! bad; ++ch)
                {
                    const float v = frame.getSample (ch, 0);
                    ok = std::isfinite (v) && std::abs (v) <= gainBound;
                    EXPECT_TRUE (ok) << where << ": " << v << " at frame " << i << ", channel " << ch;
                }
            }
        }
    }
}
