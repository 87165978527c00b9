// Every built kind of the factory under hostile input: silence, full-scale noise, DC, over-range,
// NaN, infinity and subnormal samples at block sizes 1, 17, 64, 512, 4096 and a varying size, with
// parameters changing every block. Kinds added to the factory are covered by their rows.

#include "support/BuiltinTestSupport.h"

#include <cstring>
#include <limits>
#include <map>
#include <tuple>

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

namespace
{
/** Settings held while every other parameter moves: the plain gain stages at 0 dB (up to +24 or
    +35 dB by design, more than the +40 dB bound leaves once a filter resonates or an expander
    lifts), and, beside that, modes under which a kind ran away where the random moves seldom
    stay long enough. */
std::vector<Params> heldWhileMoving (const juce::String& kind)
{
    Params gains;
    if (kind == "compressor")
        gains = { { "makeup", 0 } };
    if (kind == "auto-filter" || kind == "channel-eq")
        gains = { { "output", 0 } };
    if (kind == "utility")
        gains = { { "gain", 0 } };
    if (kind == "multiband")
        for (const char* band : { "Lo", "Mid", "Hi" })
            gains[juce::String (band) + "Input"] = gains[juce::String (band) + "Out"] = 0;
    std::vector<Params> held { gains };
    if (kind == "amp")
        held.push_back (withChanges (gains, { { "outputMode", 1 } })); // "Dual": the left chain's tone stack gave NaN
    return held;
}

/** Ranges the random moves keep to where a kind's gain can pass +40 dB by design even at fixed
    settings: EQ Eight's eight bands at ±5 dB each (at ±15 dB three overlapping bells alone give
    +45 dB), and Spectral Resonator's lowest harmonic at 200 Hz or more (its resonators ring at
    1/(2·sin θ) of the input at their pitch: +51 dB at 20 Hz, and over +40 dB on noise at 96 kHz). */
std::map<juce::String, std::pair<float, float>> rangesWhileMoving (const juce::String& kind)
{
    std::map<juce::String, std::pair<float, float>> ranges;
    if (kind == "eq-eight")
        for (int b = 1; b <= 8; ++b)
            ranges["b" + juce::String (b) + "Gain"] = { -5.0f, 5.0f };
    if (kind == "spectral-resonator")
        ranges = { { "pitch", { 200.0f, 2000.0f } }, { "shift", { 0.0f, 24.0f } }, { "stretch", { 1.0f, 2.0f } } };
    return ranges;
}

bool isSwitch (juce::AudioProcessorParameter* p)
{
    return dynamic_cast<juce::AudioParameterBool*> (p) != nullptr || dynamic_cast<juce::AudioParameterChoice*> (p) != nullptr;
}
} // namespace

TEST (BuiltinStress, EveryKindInEveryLayoutStaysFiniteWithEveryParameterMovedEveryFrame)
{
    // Automation at a block size of 1: parameters take new values before every frame, over
    // full-scale noise (and notes for the kinds that take MIDI), then through a stretch of NaN and
    // infinities and into silence, with the parameters still moving, at 48 and 96 kHz. Every
    // parameter moves in every layout; and in the engine's layout the switches (bools and
    // choices) are also drawn once and held while every other parameter moves, so that a band
    // stays on and its filter is retuned every frame. Outside the bad stretch every output sample
    // is finite and within +40 dB of the input's peak: no filter may grow because its settings
    // change every sample.
    orvantix::platform::ScopedFlushToZero flushToZero;
    constexpr float gainBound = 100.0f;
    constexpr int noiseFrames = 12000, badFrames = 64, silentFrames = 6000;
    juce::Random random (31);
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr || writesNonFiniteByDesign (row))
            continue;
        struct Run { Layout layout; bool switchesHeld; };
        std::vector<Run> runs;
        for (const auto layout : layoutsOf (row))
            runs.push_back ({ layout, false });
        runs.push_back ({ engineLayout (row), true });
        runs.push_back ({ engineLayout (row), true });
        for (const double rate : { 48000.0, 96000.0 })
            for (const auto& heldSettings : heldWhileMoving (row.kinds[0]))
                for (const auto& [layout, switchesHeld] : runs)
                {
                    auto device = loadIn (row, layout, 512);
                    device->prepareToPlay (rate, 512);
                    const int channels = channelsOf (*device), outputs = outputsOf (*device);
                    // Each held parameter with its normalised value, and each kept to a range
                    // with the normalised ends of its range.
                    std::vector<std::pair<juce::AudioProcessorParameter*, float>> held;
                    std::vector<std::tuple<juce::AudioProcessorParameter*, float, float>> kept;
                    const auto ranges = rangesWhileMoving (row.kinds[0]);
                    for (auto* p : device->getParameters())
                        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                        {
                            if (auto r = ranges.find (ranged->getParameterID()); r != ranges.end())
                                kept.push_back ({ p, ranged->convertTo0to1 (r->second.first), ranged->convertTo0to1 (r->second.second) });
                            if (auto it = heldSettings.find (ranged->getParameterID()); it != heldSettings.end())
                                held.push_back ({ p, ranged->convertTo0to1 (it->second) });
                            else if (switchesHeld && isSwitch (p))
                                held.push_back ({ p, random.nextFloat() });
                        }
                    const auto where = juce::String (row.displayName) + " in " + juce::String (layout.main) + "+" + juce::String (layout.side)
                                     + " at " + juce::String (rate) + (switchesHeld ? ", switches held" : "")
                                     + (heldSettings.count ("outputMode") != 0 ? ", Dual" : "");
                    juce::AudioBuffer<float> frame (channels, 1);
                    bool ok = true;
                    for (int i = 0; i < noiseFrames + badFrames + silentFrames && ok; ++i)
                    {
                        moveEveryParameter (*device, random);
                        for (const auto& [p, value] : held)
                            p->setValueNotifyingHost (value);
                        for (const auto& [p, lo, hi] : kept)
                            p->setValueNotifyingHost (lo + (hi - lo) * p->getValue());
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

namespace
{
/** What a device gave over one stretch of frames, whatever blocks it came in: its main outputs
    frame by frame and its MIDI events by frame, with the latency it reported. */
struct Render
{
    std::vector<std::vector<float>> audio;
    std::vector<std::pair<int, std::vector<juce::uint8>>> midi;
    int latency = 0;
};

/** Parameters change only at multiples of this frame: a block boundary in every partition. */
constexpr int gridFrames = 2400;
constexpr int renderFrames = 5 * gridFrames;
const int partitionSizes[] = { 1, 7, 63, 64, 65, 100, 512, 4096, varying };

/** The blocks one stretch is cut into: `size` frames each (for `varying` drawn anew for every
    block from 1 to 4096), each block cut short where it would cross a grid point. */
std::vector<int> partitionOf (int size, juce::Random& random)
{
    std::vector<int> blocks;
    for (int at = 0; at < renderFrames;)
    {
        const int want = size == varying ? 1 + random.nextInt (maxBlock) : size;
        const int n = std::min ({ want, renderFrames - at, gridFrames - at % gridFrames });
        blocks.push_back (n);
        at += n;
    }
    return blocks;
}

/** A kind as the engine loads it: stereo, with a stereo second input where it has one. */
std::unique_ptr<juce::AudioProcessor> loadStereo (const BuiltinKindRow& row)
{
    auto device = row.create();
    auto buses = device->getBusesLayout();
    for (auto& bus : buses.inputBuses)
        bus = juce::AudioChannelSet::stereo();
    buses.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    device->setBusesLayout (buses);
    return device;
}

/** Renders the device over noise on every input channel (and, for a kind that takes MIDI, notes
    and controllers at fixed frames): `atGrid (device, point)` sets its parameters at every grid
    point, the first before the device is prepared again for the partition's largest block (which
    starts its random sequences again). The note-offs a MIDI effect sends at the start for the
    notes it had started before it was prepared are left out. */
template <typename AtGrid>
Render renderIn (juce::AudioProcessor& device, const std::vector<int>& blocks, AtGrid&& atGrid)
{
    atGrid (device, 0);
    device.prepareToPlay (48000.0, *std::max_element (blocks.begin(), blocks.end()));
    const int channels = channelsOf (device), outputs = outputsOf (device);
    juce::Random noise (99);
    juce::AudioBuffer<float> input (channels, renderFrames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < renderFrames; ++i)
            input.setSample (ch, i, noise.nextFloat() * 2.0f - 1.0f);
    // Notes every 1500 frames, each held 700, with a controller between.
    std::vector<std::pair<int, juce::MidiMessage>> events;
    if (device.acceptsMidi())
        for (int n = 0; n * 1500 + 900 < renderFrames; ++n)
        {
            events.push_back ({ n * 1500 + 37, juce::MidiMessage::noteOn (1, 40 + (n * 7) % 40, (juce::uint8) (60 + n * 13 % 60)) });
            events.push_back ({ n * 1500 + 400, juce::MidiMessage::controllerEvent (1, 1, (n * 29) % 128) });
            events.push_back ({ n * 1500 + 737, juce::MidiMessage::noteOff (1, 40 + (n * 7) % 40) });
        }

    Render r;
    r.audio.assign ((size_t) outputs, {});
    size_t next = 0;
    int at = 0;
    for (int n : blocks)
    {
        if (at % gridFrames == 0 && at > 0)
            atGrid (device, at / gridFrames);
        juce::AudioBuffer<float> buffer (channels, n);
        for (int ch = 0; ch < channels; ++ch)
            buffer.copyFrom (ch, 0, input, ch, at, n);
        juce::MidiBuffer midi;
        for (; next < events.size() && events[next].first < at + n; ++next)
            midi.addEvent (events[next].second, events[next].first - at);
        device.processBlock (buffer, midi);
        for (int ch = 0; ch < outputs; ++ch)
            r.audio[(size_t) ch].insert (r.audio[(size_t) ch].end(), buffer.getReadPointer (ch), buffer.getReadPointer (ch) + n);
        for (const auto m : midi)
            if (at + m.samplePosition > 0 || ! m.getMessage().isNoteOff())
                r.midi.push_back ({ at + m.samplePosition, std::vector<juce::uint8> (m.data, m.data + m.numBytes) });
        at += n;
    }
    r.latency = device.getLatencySamples();
    return r;
}

/** The largest difference between two renders of one kind, frames aligned by their latencies,
    relative to the reference's peak (0 when every sample matches to the bit). */
double differenceOf (const Render& a, const Render& b)
{
    double worst = 0.0, peak = 1e-30;
    for (size_t ch = 0; ch < a.audio.size(); ++ch)
        for (int i = 0; i + std::max (a.latency, b.latency) < renderFrames; ++i)
        {
            const float x = a.audio[ch][(size_t) (i + a.latency)], y = b.audio[ch][(size_t) (i + b.latency)];
            if (std::memcmp (&x, &y, sizeof x) != 0)
                worst = std::max (worst, std::isfinite (x) && std::isfinite (y) ? (double) std::abs (x - y) : 1e30);
            peak = std::max (peak, (double) std::abs (x));
        }
    return worst / peak;
}
} // namespace

namespace
{
/** How a kind is held to the block-size comparison. Some take a value once per block because
    their descriptions say so, and are compared with that value held (`held` is laid over every
    setting); the MIDI effects whose timers count in blocks (events at the start of the block they
    fall due in) are not compared; Hybrid Reverb's convolution is partitioned by the block size it
    is prepared for, and is compared to rounding. */
struct BlockRule
{
    bool compared = true;
    Params held;
    double tolerance = 0.0;
};

BlockRule blockRuleOf (const juce::String& kind)
{
    if (kind == "compressor" || kind == "limiter")
        return { true, { { "autoRelease", 0 } } }; // the release time read from the level once per block
    if (kind == "reverb")
        return { true, { { "size", 0.6f } } }; // the size's smoothing steps once per block
    if (kind == "fp-inject")
        return { true, { { "mode", 0 }, { "fillAll", 1 } } }; // "Cycle" takes one mode per block
    if (kind == "arpeggiator" || kind == "note-echo" || kind == "note-length" || kind == "envelope-midi")
        return { false };
    if (kind == "hybrid-reverb")
        return { true, {}, 1e-6 };
    return {};
}
} // namespace

TEST (BuiltinStress, EveryKindGivesTheSameOutputAtEveryBlockSize)
{
    // One device of each kind, prepared again for each partition of a stretch of noise (and notes)
    // into blocks of 1, 7, 63, 64, 65, 100, 512 and 4096 frames and of sizes drawn anew per
    // block, at its defaults, at random settings and at random settings stepped on a grid of
    // frames every partition has a block boundary at: its outputs and MIDI match those at 512
    // frames bit for bit, beyond its latency. Renders are prepared for their own block size and
    // must sound as playback does.
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (const auto& row : builtinKindTable())
    {
        const auto rule = blockRuleOf (row.kinds[0]);
        if (row.create == nullptr || ! rule.compared)
            continue;
        auto device = loadStereo (row);
        for (int setting = 0; setting < 3; ++setting)
        {
            auto atGrid = [setting, &rule] (juce::AudioProcessor& d, int point) {
                if (point > 0 && setting < 2)
                    return;
                juce::Random values (1000 * setting + point);
                for (auto* p : d.getParameters())
                    p->setValueNotifyingHost (setting == 0 ? p->getDefaultValue() : values.nextFloat());
                for (const auto& [id, value] : rule.held)
                    set (d, id, value);
            };
            juce::Random sizes (5);
            const auto reference = renderIn (*device, partitionOf (512, sizes), atGrid);
            for (int size : partitionSizes)
            {
                const auto other = renderIn (*device, partitionOf (size, sizes), atGrid);
                const auto where = juce::String (row.displayName) + (setting == 0 ? " at its defaults" : (setting == 1 ? " at a random setting" : " with stepped settings"))
                                 + " in blocks of " + blockName (size);
                EXPECT_LE (differenceOf (reference, other), rule.tolerance) << where;
                EXPECT_EQ (reference.midi, other.midi) << where;
            }
        }
    }
}

