// Looper: recording, playing at speed and backwards, overdub, the 30-second cap, undo and redo,
// clear, monitoring, and play positions that stay exact deep into a long loop. Expected outputs
// come from the recorded material itself and the interpolation rule.

#include "builtin/effects3/BuiltinLooperProcessor.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
constexpr double sr = 48000.0;
enum { stop, record, play, overdub, clear };
enum { always, never, recOvr };

/** The looper with its parameters set by plain value, fed and read in blocks of 512. */
struct Looper
{
    std::unique_ptr<juce::AudioProcessor> device = make ("looper");

    BuiltinLooperProcessor& looper() { return *dynamic_cast<BuiltinLooperProcessor*> (device.get()); }
    Looper& with (const Params& values)
    {
        for (const auto& [id, v] : values)
            set (*device, id, v);
        return *this;
    }
    Stereo feed (const Stereo& in) { return process (*device, in); }
    Stereo silence (int frames) { return feed (Stereo (2, std::vector<double> ((size_t) frames, 0.0))); }
};

/** A ramp that repeats every `period` samples, different on the two channels, so the played
    value tells the play position. */
Stereo ramp (int frames, int period = 1000)
{
    Stereo s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
    {
        s[0][(size_t) i] = (float) ((i % period) / (double) period);
        s[1][(size_t) i] = -s[0][(size_t) i];
    }
    return s;
}

/** The loop's value at a fractional position, by the device's interpolation rule. */
double interpolated (const std::vector<double>& loop, double p)
{
    const int n = (int) loop.size();
    const int i = (int) p, j = (i + 1) % n;
    const double f = (float) (p - i);
    return loop[(size_t) i] * (1 - f) + loop[(size_t) j] * f;
}

Stereo constant (int frames, double v) { return Stereo (2, std::vector<double> ((size_t) frames, v)); }
} // namespace

TEST (BuiltinLooper, KindMakesItsClass)
{
    auto device = createBuiltinEffect ("looper");
    ASSERT_TRUE (isA<BuiltinLooperProcessor> (device.get()));
    EXPECT_EQ (device->getName(), "Looper");
    EXPECT_EQ (device->getTailLengthSeconds(), 0.0);
}

TEST (BuiltinLooper, DefaultSettingsPassTheTrackThrough)
{
    // Stop, "Always", mix 1: the input is monitored, so the track is heard as it is (a looper
    // that silenced its track until something was recorded would be a fault).
    Looper l;
    const auto in = asFloat (noise (4096));
    EXPECT_EQ (maxDifference (l.feed (in), in), 0.0);
    // And while recording with the defaults the input is heard too.
    l.with ({ { "transport", record } });
    EXPECT_EQ (maxDifference (l.feed (in), in), 0.0);
}

TEST (BuiltinLooper, MonitoringAndMix)
{
    // A loop of constant 0.25 is recorded, then played under each monitoring and mix, with an
    // input of constant 0.5.
    struct Case { int monitor; int transport; float mix; double expected; };
    const Case cases[] = {
        { always, play, 1.0f, 0.5 + 0.25 },  { always, play, 0.4f, 0.5 + 0.4 * 0.25 }, { always, stop, 0.7f, 0.5 },
        { never, play, 1.0f, 0.25 },         { never, play, 0.4f, 0.4 * 0.25 },        { never, stop, 1.0f, 0.0 },
        { recOvr, play, 1.0f, 0.5 },         { recOvr, stop, 1.0f, 0.5 },             { recOvr, overdub, 0.5f, 0.5 + 0.5 * 0.25 },
    };
    for (const auto& c : cases)
    {
        Looper l;
        l.with ({ { "transport", record } }).feed (constant (4800, 0.25));
        l.with ({ { "transport", (float) c.transport }, { "monitor", (float) c.monitor }, { "mix", c.mix } });
        const auto out = l.feed (constant (1024, 0.5));
        EXPECT_NEAR (out[0][100], c.expected, 1e-6) << c.monitor << " " << c.transport << " " << c.mix;
        EXPECT_NEAR (out[1][100], c.expected, 1e-6) << c.monitor << " " << c.transport << " " << c.mix;
    }
}

TEST (BuiltinLooper, RecordsAndPlaysAtSpeedAndBackwards)
{
    const int n = 48000;
    const auto loop = ramp (n);
    struct Case { float speed; bool reverse; };
    for (const auto& c : { Case { 1.0f, false }, Case { 0.5f, false }, Case { 1.0f, true }, Case { 1.37f, false }, Case { 0.25f, true }, Case { 2.0f, false } })
    {
        Looper l;
        l.with ({ { "transport", record }, { "monitor", never } }).feed (loop);
        EXPECT_EQ (l.looper().loopLengthSamples(), n);
        l.with ({ { "transport", play }, { "speed", c.speed }, { "reverse", c.reverse ? 1.0f : 0.0f } });
        const auto out = l.feed (constant (2 * n, 0.0));
        // The first played sample is the recorded one at the play position left from before: 0.
        const double s = (double) param (*l.device, "speed")->convertFrom0to1 (param (*l.device, "speed")->getValue()) * (c.reverse ? -1 : 1);
        double p = 0;
        double worst = 0;
        for (int k = 0; k < 2 * n; ++k)
        {
            p = std::fmod (p, (double) n);
            if (p < 0)
                p += n;
            for (size_t ch = 0; ch < 2; ++ch)
                worst = std::max (worst, std::abs (out[ch][(size_t) k] - interpolated (loop[ch], p)));
            p += s;
        }
        EXPECT_LT (worst, 1e-6) << c.speed << (c.reverse ? " reversed" : "");
    }

    // Speed 0.5 plays each recorded sample and then the midpoint to its neighbour.
    Looper l;
    l.with ({ { "transport", record }, { "monitor", never } }).feed (ramp (4800));
    l.with ({ { "transport", play }, { "speed", 0.5f } });
    const auto out = l.feed (constant (8, 0.0));
    EXPECT_NEAR (out[0][2], 0.001, 1e-7);
    EXPECT_NEAR (out[0][3], 0.0015, 1e-7);
    // Reverse at speed 1 steps from 0 to the last sample.
    Looper r;
    r.with ({ { "transport", record }, { "monitor", never } }).feed (ramp (4800));
    r.with ({ { "transport", play }, { "reverse", 1 } });
    const auto back = r.feed (constant (3, 0.0));
    EXPECT_NEAR (back[0][0], 0.0, 1e-7);
    EXPECT_NEAR (back[0][1], 0.799, 1e-6);
    EXPECT_NEAR (back[0][2], 0.798, 1e-6);
}

TEST (BuiltinLooper, PlayPositionStaysExactDeepIntoALongLoop)
{
    // 30 s recorded, 12 s played at speed 2 (position 1152000), then speed 0.3: a float
    // position there rounds each step to a multiple of 1/8 sample and plays 0.25 or 0.375.
    Looper l;
    const int n = (int) (30 * sr);
    const auto loop = ramp (n);
    l.with ({ { "transport", record }, { "monitor", never } }).feed (loop);
    l.with ({ { "transport", play }, { "speed", 2 } }).feed (constant ((int) (12 * sr), 0.0));
    l.with ({ { "speed", 0.3f } });
    const auto out = l.feed (constant (4800, 0.0));
    const double s = (double) 0.3f;
    double worst = 0;
    for (int k = 0; k < 4800; ++k)
        worst = std::max (worst, std::abs (out[0][(size_t) k] - interpolated (loop[0], 1152000.0 + k * s)));
    EXPECT_LT (worst, 1e-5);
}

TEST (BuiltinLooper, OverdubUnderFeedback)
{
    for (float fb : { 1.0f, 0.0f, 0.5f })
    {
        Looper l;
        l.with ({ { "transport", record }, { "monitor", never } }).feed (constant (4800, 0.25));
        l.with ({ { "transport", overdub }, { "feedback", fb } }).feed (constant (4800, 0.125));
        // Play it back: each sample now holds the old one under feedback plus the input.
        const auto out = l.with ({ { "transport", play } }).feed (constant (4800, 0.0));
        const double expected = 0.25 * param (*l.device, "feedback")->convertFrom0to1 (param (*l.device, "feedback")->getValue()) + 0.125;
        EXPECT_NEAR (out[0][1000], expected, 1e-6) << fb;
        EXPECT_NEAR (out[1][4000], expected, 1e-6) << fb;
    }
}

TEST (BuiltinLooper, RecordingStopsGrowingAtThirtySeconds)
{
    Looper l;
    l.with ({ { "transport", record }, { "monitor", never } }).feed (constant ((int) (31 * sr), 0.5));
    EXPECT_EQ (l.looper().loopLengthSamples(), (int) (30 * sr));
    // recordBars is stored only.
    Looper bars;
    bars.with ({ { "transport", record }, { "recordBars", 1 } }).feed (constant (9000, 0.5));
    EXPECT_EQ (bars.looper().loopLengthSamples(), 9000);
}

TEST (BuiltinLooper, UndoAndRedo)
{
    Looper l;
    l.with ({ { "monitor", never } });
    auto playedLevel = [&l] {
        const auto out = l.with ({ { "transport", play } }).feed (constant (1024, 0.0));
        return out[0][512];
    };
    // Before any recording, undo does nothing.
    l.with ({ { "undo", 1 } }).silence (512);
    l.with ({ { "undo", 0 } }).silence (512);
    l.with ({ { "transport", record } }).feed (constant (4800, 0.25));
    EXPECT_NEAR (playedLevel(), 0.25, 1e-7);
    // After the first recording the undo copy is the empty loop: undo does nothing either.
    l.with ({ { "undo", 1 } }).silence (512);
    l.with ({ { "undo", 0 } });
    EXPECT_NEAR (playedLevel(), 0.25, 1e-7);
    // A second recording, shorter than the first.
    l.with ({ { "transport", record } }).feed (constant (2400, -0.5));
    EXPECT_NEAR (playedLevel(), -0.5, 1e-7);
    EXPECT_EQ (l.looper().loopLengthSamples(), 2400);
    // Undo brings back the first loop with its length; held on, it does nothing more.
    l.with ({ { "undo", 1 } });
    EXPECT_NEAR (playedLevel(), 0.25, 1e-7);
    EXPECT_EQ (l.looper().loopLengthSamples(), 4800);
    EXPECT_NEAR (playedLevel(), 0.25, 1e-7);
    // A further switch-on brings back the second.
    l.with ({ { "undo", 0 } }).silence (512);
    l.with ({ { "undo", 1 } });
    EXPECT_NEAR (playedLevel(), -0.5, 1e-7);
    EXPECT_EQ (l.looper().loopLengthSamples(), 2400);
}

TEST (BuiltinLooper, ClearEmptiesTheLoopOnceWhenSelected)
{
    Looper l;
    l.with ({ { "monitor", never }, { "transport", record } }).feed (constant (4800, 0.25));
    l.with ({ { "transport", play } }).silence (512);
    l.with ({ { "transport", record } }).feed (constant (4800, -0.5));
    l.with ({ { "transport", clear } }).silence (2048);
    EXPECT_EQ (l.looper().loopLengthSamples(), 0);
    const auto cleared = l.with ({ { "transport", play } }).silence (512);
    EXPECT_EQ (cleared[0][100], 0.0);

    // With Clear held, an undo brings back the loop before the last recording, and it stays:
    // Clear acted when it was selected, not on every block.
    l.with ({ { "transport", clear } }).silence (1024);
    l.with ({ { "undo", 1 } }).silence (2048);
    EXPECT_EQ (l.looper().loopLengthSamples(), 4800);
    const auto out = l.with ({ { "transport", play } }).silence (512);
    EXPECT_NEAR (out[0][100], 0.25, 1e-7);
    // A Clear selected again empties it, and after Clear the play position is back at 0.
    l.with ({ { "transport", clear } }).silence (512);
    l.with ({ { "transport", record } }).feed (ramp (4800));
    const auto played = l.with ({ { "transport", play } }).silence (4);
    EXPECT_NEAR (played[0][0], 0.0, 1e-7);
    EXPECT_NEAR (played[0][3], 0.003, 1e-7);
}

TEST (BuiltinLooper, UnpreparedOrReleasedPassesAudioUntouched)
{
    Looper l;
    l.with ({ { "transport", record }, { "monitor", never } }).feed (constant (4800, 0.25));
    l.device->releaseResources();
    const auto in = asFloat (noise (2048));
    EXPECT_EQ (maxDifference (l.with ({ { "transport", play } }).feed (in), in), 0.0);
    BuiltinLooperProcessor fresh;
    set (fresh, "monitor", never);
    EXPECT_EQ (maxDifference (process (fresh, in), in), 0.0);
}
