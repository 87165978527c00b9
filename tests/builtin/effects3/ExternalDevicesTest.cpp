// External Audio Effect and External Instrument, the device side: the return mixed with gain,
// polarity and its compensating delay against a model, the reported latency, the inactive
// behaviour of each, and the buses and MIDI flags the track chain relies on.

#include "builtin/effects3/BuiltinExternalAudioEffectProcessor.h"
#include "builtin/effects3/BuiltinExternalInstrumentProcessor.h"
#include "support/BuiltinTestSupport.h"
#include "support/RealtimeCounter.h"

using namespace builtintest;

namespace
{
// Each test builds a device through the builtin factory, feeds one buffer carrying the track and
// its return side by side, and compares what is left in the buffer with the input or with a
// double-precision model. Parameters are set before the device is prepared, because preparation is
// when the starting latency is reported. Later latency changes take two steps: a processed block
// publishes the value, then a delivery call passes it to the host-facing getter. A test of the
// first step must therefore read the getter before it asks for delivery.
constexpr double sr = 48000.0;

/** A device as the host loads it: the "Return" bus enabled with `returnChannels` channels. */
std::unique_ptr<juce::AudioProcessor> makeExternal (const char* kind, const Params& values, int returnChannels = 2)
{
    auto device = createBuiltinEffect (kind);
    auto layout = device->getBusesLayout();
    // Input bus 1 is the return, disabled in a new device. It has to be enabled before
    // preparation, and its width decides whether the buffers carry three or four channels.
    layout.inputBuses.getReference (1) = returnChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE (device->setBusesLayout (layout));
    for (const auto& [id, value] : values)
        set (*device, id, value);
    device->prepareToPlay (sr, 512);
    return device;
}

/** Track on channels 0 and 1, the return on the channels after them. */
juce::AudioBuffer<float> trackAndReturn (int frames, int returnChannels = 2)
{
    // The four signals differ in frequency and level, so swapped sides, a return read from the
    // wrong channel or a flipped sign all show as a difference. The left return starts at
    // 0.3·sin(1), about 0.25, so the onset of a delayed return is a visible step.
    juce::AudioBuffer<float> b (2 + returnChannels, frames);
    for (int i = 0; i < frames; ++i)
    {
        b.setSample (0, i, 0.5f * (float) std::sin (0.01 * i));
        b.setSample (1, i, 0.4f * (float) std::cos (0.013 * i));
        b.setSample (2, i, 0.3f * (float) std::sin (0.05 * i + 1));
        if (returnChannels > 1)
            b.setSample (3, i, -0.2f * (float) std::sin (0.031 * i));
    }
    return b;
}

/** out = x·(1 − m) + g·r(n − t)·m, with r(n − t) the linear read between the whole samples
    around t (1 ≤ t ≤ N − 2) when the delay is engaged (D ≥ 0.5), and r(n) otherwise. */
std::vector<std::vector<double>> externalModel (const juce::AudioBuffer<float>& in, double gainDb, bool invert, double mix, double delay)
{
    const int frames = in.getNumSamples();
    // The line length at 48 kHz is 5760 + 8 = 5768 frames, so t may reach 5766 and the longest
    // case, 4800, is not clamped.
    const int n = (int) std::trunc (0.12 * sr) + 8;
    const double g = (invert ? -1 : 1) * std::pow (10.0, gainDb / 20);
    const bool engaged = delay >= 0.5;
    // A delay of 0.6 is engaged but raised to 1, so the read is exactly r(n − 1); 0.3 is not
    // engaged and reads r(n).
    const double t = std::clamp (delay, 1.0, n - 2.0);
    const int whole = (int) t;
    const double f = t - whole;
    auto returnAt = [&] (int ch, int i) {
        const int source = in.getNumChannels() > 3 ? 2 + ch : 2;
        // Frames before the start read as zero, as from a delay line that begins empty. A mono
        // return serves both sides from channel 2.
        return i < 0 ? 0.0 : (double) in.getSample (source, i);
    };
    std::vector<std::vector<double>> out (2, std::vector<double> ((size_t) frames));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
        {
            // With a delay of 2.5, whole is 2 and f is 0.5: the mean of r(n − 2) and r(n − 3).
            // Only the return is delayed; the dry share below uses the current frame.
            const double r = engaged ? returnAt (ch, i - whole) * (1 - f) + returnAt (ch, i - whole - 1) * f : returnAt (ch, i);
            out[(size_t) ch][(size_t) i] = in.getSample (ch, i) * (1 - mix) + g * r * mix;
        }
    return out;
}

// Runs the delivery step by hand and then reads the result. The cast is to a reference, so a
// device without the shared return base throws instead of yielding null.
int reportedLatency (juce::AudioProcessor& device)
{
    dynamic_cast<BuiltinExternalReturn&> (device).deliverLatency();
    return device.getLatencySamples();
}
} // namespace

TEST (ExternalDevices, KindsBusesAndMidiFlags)
{
    struct Case { const char* kind; bool instrument; };
    // Several spellings lead to the same class, so each alias is held to the full set of
    // expectations.
    for (const auto& c : { Case { "external", false }, Case { "external-audio", false }, Case { "external-audio-effect", false },
                           Case { "external-instrument", true }, Case { "externalinstrument", true } })
    {
        auto device = createBuiltinEffect (c.kind);
        ASSERT_NE (device, nullptr) << c.kind;
        EXPECT_EQ (isA<BuiltinExternalInstrumentProcessor> (device.get()), c.instrument) << c.kind;
        EXPECT_EQ (isA<BuiltinExternalAudioEffectProcessor> (device.get()), ! c.instrument) << c.kind;
        EXPECT_EQ (device->getName(), c.instrument ? "External Instrument" : "External Audio Effect");
        EXPECT_EQ (device->acceptsMidi(), c.instrument);
        EXPECT_EQ (device->producesMidi(), c.instrument);
        EXPECT_FALSE (device->isMidiEffect());
        EXPECT_EQ (device->getTailLengthSeconds(), 0.5);
        ASSERT_EQ (device->getBusCount (true), 2);
        EXPECT_EQ (device->getBus (true, 1)->getName(), "Return");
        EXPECT_FALSE (device->getBus (true, 1)->isEnabled()) << "the return is off until the host enables it";
        auto layout = device->getBusesLayout();
        // The return bus is left as it was, so the mono input against a stereo output is the only
        // change that can make the layout unsupported.
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
        EXPECT_FALSE (device->checkBusesLayoutSupported (layout)) << "main input and output match";
    }
}

TEST (ExternalDevices, ReturnIsMixedAndDelayedAsTheModelSays)
{
    // `delay` is what the audio must show, fractions included; `latency` is the whole number
    // reported, so 2.5 frames is heard as 2.5 but reported as 3. Without `latencySamples` the
    // value is in milliseconds: 1.5 ms · 48 = 72 frames.
    struct Case { Params values; double gainDb; bool invert; double mix; double delay; int latency; };
    const Case cases[] = {
        { {}, 0, false, 1, 0, 0 },
        { { { "mix", 0.5f } }, 0, false, 0.5, 0, 0 },
        { { { "mix", 0.5f }, { "invert", 1 } }, 0, true, 0.5, 0, 0 },
        { { { "gainFrom", 6 }, { "mix", 0.25f } }, 6, false, 0.25, 0, 0 },
        { { { "latency", 10 }, { "latencySamples", 1 } }, 0, false, 1, 10, 10 },
        { { { "latency", 0.3f }, { "latencySamples", 1 } }, 0, false, 1, 0.3, 0 },
        { { { "latency", 0.6f }, { "latencySamples", 1 } }, 0, false, 1, 0.6, 1 },
        { { { "latency", 2.5f }, { "latencySamples", 1 }, { "gainFrom", -12 } }, -12, false, 1, 2.5, 3 },
        { { { "latency", 100 } }, 0, false, 1, 4800, 4800 },
        { { { "latency", 1.5f }, { "mix", 0.7f } }, 0, false, 0.7, 72, 72 },
    };
    for (const char* kind : { "external", "external-instrument" })
        for (const auto& c : cases)
        {
            auto device = makeExternal (kind, c.values);
            const auto input = trackAndReturn (12000);
            auto buffer = input;
            // Blocks of 512 make the 4800-frame delay reach back over more than nine blocks, so
            // the line's contents must survive from call to call.
            run (*device, buffer, 512);
            juce::String where = juce::String (kind) + ":";
            for (const auto& [id, value] : c.values)
                where << " " << id << "=" << value;
            EXPECT_LT (maxDifference (buffer, externalModel (input, c.gainDb, c.invert, c.mix, c.delay)), 1e-5) << where;
            EXPECT_EQ (reportedLatency (*device), c.latency) << where;
        }
}

TEST (ExternalDevices, MonoReturnFeedsBothSidesAndWithoutLinesTheReturnIsUndelayed)
{
    auto mono = makeExternal ("external", { { "mix", 1 } }, 1);
    const auto input = trackAndReturn (2048, 1);
    auto buffer = input;
    run (*mono, buffer);
    for (int i = 0; i < 2048; ++i)
    {
        // Exact equality holds because at mix 1 the dry share is zero and at the default gain the
        // return is multiplied by one, from the first frame on.
        ASSERT_EQ (buffer.getSample (0, i), input.getSample (2, i));
        ASSERT_EQ (buffer.getSample (1, i), input.getSample (2, i));
    }

    auto released = makeExternal ("external", { { "latency", 10 }, { "latencySamples", 1 } });
    // Releasing the device takes its delay lines away while the latency parameter still says 10,
    // hence the model's delay of 0.
    released->releaseResources();
    const auto stereoInput = trackAndReturn (2048);
    buffer = stereoInput;
    run (*released, buffer);
    EXPECT_LT (maxDifference (buffer, externalModel (stereoInput, 0, false, 1, 0)), 1e-7);

    // Without a return bus the return is silence: mix 1 gives silence on the track.
    auto device = createBuiltinEffect ("external");
    // Built without makeExternal, which would enable the return bus; this buffer has the two track
    // channels only.
    device->prepareToPlay (sr, 512);
    juce::AudioBuffer<float> track (2, 512);
    track.clear();
    for (int i = 0; i < 512; ++i)
        track.setSample (0, i, 0.5f);
    juce::MidiBuffer midi;
    device->processBlock (track, midi);
    EXPECT_EQ (peak (track, 0, 0, 512), 0.0f);
}

TEST (ExternalDevices, InactiveEffectPassesTheTrackAndInactiveInstrumentIsSilent)
{
    for (const char* kind : { "external", "external-instrument" })
    {
        auto device = makeExternal (kind, { { "active", 0 }, { "latency", 20 }, { "latencySamples", 1 } });
        const auto input = trackAndReturn (1024);
        auto buffer = input;
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
        device->processBlock (buffer, midi);
        const bool instrument = juce::String (kind) == "external-instrument";
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 1024; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), instrument ? 0.0f : input.getSample (ch, i)) << kind;
        EXPECT_EQ (midi.getNumEvents(), 1) << "the device leaves the MIDI to the track chain";
        // Inactive, the latency is not updated from the block (prepare reported it).
        set (*device, "latency", 40);
        // Active, this block would publish 40. The delivery that follows still finds 20, the value
        // from preparation.
        device->processBlock (buffer, midi);
        EXPECT_EQ (reportedLatency (*device), 20) << kind;
    }
}

TEST (ExternalDevices, LatencyChangeIsPublishedNotSetOnTheAudioThread)
{
    auto device = makeExternal ("external", { { "latency", 10 }, { "latencySamples", 1 } });
    EXPECT_EQ (device->getLatencySamples(), 10) << "prepare reports the latency at once";
    set (*device, "latency", 64);
    auto buffer = trackAndReturn (512);
    juce::MidiBuffer midi;
    {
        // The buffer and MIDI are created before this scope, so their allocations are not counted;
        // only the processing of a block with a changed latency is.
        orvantix::test::RealtimeCounter counter;
        device->processBlock (buffer, midi);
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.locks(), 0);
    }
    // This must come before the next check, whose helper performs the delivery and would hide a
    // latency set too early.
    EXPECT_EQ (device->getLatencySamples(), 10) << "the audio thread only publishes";
    EXPECT_EQ (reportedLatency (*device), 64) << "the message thread reports it";
}
