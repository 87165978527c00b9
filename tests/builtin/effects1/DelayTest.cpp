// Delay: times (free and synced), glide modes, freeze, and the feedback loop against a
// double-precision model; the default loop must decay.

#include "support/BuiltinTestSupport.h"

#include <map>

using namespace builtintest;

namespace
{

// Holds every setting delayModel reads with at(), which throws for an absent id. The default time
// is 3/16 at 120 BPM, the same 0.375 s the glide starts from, so the defaults do not glide.
Params delayDefaults()
{
    return { { "mix", 1 }, { "time", 0.375f }, { "feedback", 0.21f }, { "tone", 0.65f }, { "sync", 1 }, { "syncDiv", 2 },
             { "offset", 0 }, { "link", 1 }, { "timeR", 0.375f }, { "syncDivR", 2 }, { "offsetR", 0 }, { "pingPong", 0 },
             { "freeze", 0 }, { "filterOn", 1 }, { "filterFreq", 1000 }, { "filterWidth", 8 }, { "lfoDelay", 0 },
             { "lfoFilter", 0 }, { "lfoRate", 0.5f }, { "smoothMode", 0 } };
}

/** The delay in double precision. normalisedBandPass false feeds back the raw band-pass, whose
    gain at its centre is the filter width. */
void delayModel (const Params& p, std::vector<std::vector<double>>& io, int block, double fs, double bpm, bool normalisedBandPass = true)
{
    // The line holds 2.5 s, a little more than the 2.4 s limit on the set time. The time LFO can
    // still push a long delay past the end, so the read position is limited again below.
    const int len = (int) std::ceil (2.5 * fs);
    std::vector<double> line[2] = { std::vector<double> ((size_t) len), std::vector<double> ((size_t) len) };
    // The glide state is kept in single precision like the device's: a read position that drifts
    // by rounding over thousands of samples would otherwise dominate the comparison.
    float current[2] = { (float) (0.375 * fs), (float) (0.375 * fs) };
    double phase = 0, s[2][2] {};
    const int sixteenths[8] = { 1, 2, 3, 4, 5, 6, 8, 16 };
    int pos = 0;
    const bool freeze = p.at ("freeze") >= 0.5f;
    // Freeze recirculates at 0.999 in place of the feedback setting, and the loop below then takes
    // no new input.
    const double fb = freeze ? 0.999 : p.at ("feedback");
    // Delay time in seconds. Synced, the division picks a count of sixteenths: index 2 is 3, and 3
    // / 4 * 60 / 120 = 0.375 s. The offset is a percentage, so -50 halves either kind of time.
    auto seconds = [&] (const char* div, const char* off, const char* time) {
        if (p.at ("sync") >= 0.5f)
            return sixteenths[(int) p.at (div)] / 4.0 * 60.0 / bpm * (1 + 0.01 * p.at (off));
        return (double) p.at (time) * (1 + 0.01 * p.at (off));
    };
    double tL = seconds ("syncDiv", "offset", "time");
    // Linked, the right channel takes the left's finished time, offset included, and its own three
    // settings are ignored.
    double tR = p.at ("link") >= 0.5f ? tL : seconds ("syncDivR", "offsetR", "timeR");
    const double target[2] = { juce::jlimit (0.001, 2.4, tL) * fs, juce::jlimit (0.001, 2.4, tR) * fs };
    const int mode = (int) p.at ("smoothMode");
    // Share of the remaining distance covered per sample: a time constant of 80 ms in mode 0 and
    // 20 ms in mode 1. Mode 2 jumps straight to the target.
    const float glide = mode == 2 ? 1.0f : (float) (1 - std::exp (-1 / ((mode == 1 ? 0.02 : 0.08) * fs)));
    // Tone scales the filter frequency by 0.5 to 1.5 as it goes from 0 to 1. The defaults give
    // 1000 * 1.15 = 1150 Hz.
    const double centre = juce::jlimit (50.0, 18000.0, p.at ("filterFreq") * (0.5 + p.at ("tone")));
    // The damping is the reciprocal of the width, which is capped at 20. The raw band-pass has a
    // gain of 1 / k at its centre, so multiplying by k later brings it to 1.
    const double k = 1 / std::min ((double) p.at ("filterWidth"), 20.0);
    const double inc = 2 * M_PI * p.at ("lfoRate") / fs;
    const double timeDepth = 0.08 * p.at ("lfoDelay"), filterDepth = 0.5 * p.at ("lfoFilter");
    const double wet = p.at ("mix");
    // Limits a value to -8..8 and turns infinities and NaN into 0, so that nothing unbounded can
    // stay in the loop.
    auto clamp8 = [] (double v) { return std::isfinite (v) ? juce::jlimit (-8.0, 8.0, v) : 0.0; };

    for (size_t i = 0; i < io[0].size(); ++i)
    {
        phase += inc;
        if (phase > 2 * M_PI)
            phase -= 2 * M_PI;
        // The right channel's LFO runs 1.3 radians ahead of the left's, which moves the two delay
        // times apart.
        const double lfo[2] = { std::sin (phase), std::sin (phase + 1.3) };
        double read[2], fed[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            const float t = (float) (target[ch] * (1 + timeDepth * lfo[ch]));
            current[ch] = mode == 2 ? t : current[ch] + glide * (t - current[ch]);
            // The delay is at least one sample because the slot at pos is not written until after
            // the read. The upper limit keeps the second tap, one sample further back, from
            // reaching round to pos.
            const double d = juce::jlimit (1.0, (double) len - 2, (double) current[ch]);
            const int n = (int) std::floor (d);
            const double f = d - n;
            // Linear interpolation between two stored samples: a delay of 480.25 takes 0.75 of the
            // one 480 back and 0.25 of the one 481 back.
            read[ch] = (1 - f) * line[ch][(size_t) ((pos - n + len) % len)] + f * line[ch][(size_t) ((pos - n - 1 + len) % len)];
            fed[ch] = read[ch];
            if (p.at ("filterOn") >= 0.5f)
            {
                // Both channels' filters follow the left LFO, so their centres move together. The
                // result is limited again because the LFO can carry it out of range.
                const double fc = centre * (1 + filterDepth * lfo[0]);
                const double g = std::tan (M_PI * juce::jlimit (50.0, 18000.0, fc) / fs);
                // One step of a trapezoidal state-variable filter. The band output is solved
                // directly from the input and the two states, then the low output follows from it,
                // and each state becomes twice its output less its old value.
                const double bp = (s[ch][0] + g * (read[ch] - s[ch][1])) / (1 + g * (g + k));
                const double lp = s[ch][1] + g * bp;
                s[ch][0] = clamp8 (2 * bp - s[ch][0]);
                s[ch][1] = clamp8 (2 * lp - s[ch][1]);
                fed[ch] = clamp8 (normalisedBandPass ? k * bp : bp);
            }
        }
        const bool cross = p.at ("pingPong") >= 0.5f;
        // A separate loop, since ping-pong feeds each line from the other channel and so needs
        // both filtered values first.
        for (int ch = 0; ch < 2; ++ch)
        {
            const double in = freeze ? 0.0 : io[(size_t) ch][i];
            line[ch][(size_t) pos] = clamp8 (in + fb * fed[cross ? 1 - ch : ch]);
        }
        pos = (pos + 1) % len;
        // The output takes the tap before the filter, so the first echo is heard unfiltered and
        // only later repeats are coloured.
        for (int ch = 0; ch < 2; ++ch)
            io[(size_t) ch][i] = clamp8 (wet * read[ch] + (1 - wet) * io[(size_t) ch][i]);
    }
    (void) block;
}

double tailRms (const std::vector<double>& x, size_t from)
{
    double sum = 0;
    for (size_t i = from; i < x.size(); ++i)
        sum += x[i] * x[i];
    return std::sqrt (sum / (double) (x.size() - from));
}
} // namespace

TEST (BuiltinDelay, DefaultFeedbackLoopDecays)
{
    const int frames = 48000 * 8;
    const auto input = burst (frames);

    // Fed back raw, the band-pass's gain of 8 at its centre times the feedback of 0.21 rings up
    // until the guards clip it.
    auto raw = input;
    // The loop gain here is 8 * 0.21 = 1.68, above 1, so the last second is still loud. With the
    // band-pass normalised it is 0.21 at the centre and each repeat is weaker.
    delayModel (delayDefaults(), raw, 512, 48000, 120, false);
    EXPECT_GT (tailRms (raw[0], (size_t) frames - 48000), 0.5);

    auto device = make ("delay");
    auto buffer = toBuffer (input);
    run (*device, buffer);
    // The first echo is due at 0.375 s, which is 18000 samples. Requiring it to be audible keeps a
    // silent device from passing the decay check.
    const float firstEcho = rms (buffer, 0, 18000, 18000 + 4800);
    const float lastSecond = rms (buffer, 0, frames - 48000, frames);
    EXPECT_GT (firstEcho, 0.1f);
    EXPECT_LT (lastSecond, firstEcho * 1e-3f);
}

TEST (BuiltinDelay, MatchesModel)
{
    struct Case { const char* what; Params changes; double bpm; };
    const Case cases[] = {
        { "defaults", {}, 120 },
        { "free, unlinked, ping-pong, fade", { { "sync", 0 }, { "time", 0.11f }, { "link", 0 }, { "timeR", 0.2f }, { "offsetR", -20 }, { "pingPong", 1 }, { "smoothMode", 1 }, { "feedback", 0.8f } }, 120 },
        { "synced at 90 BPM, jump, lfo on time and filter", { { "syncDiv", 0 }, { "smoothMode", 2 }, { "lfoDelay", 0.5f }, { "lfoFilter", 1 }, { "lfoRate", 3 }, { "mix", 0.6f } }, 90 },
        { "filter off, high feedback", { { "filterOn", 0 }, { "feedback", 0.95f }, { "syncDiv", 1 } }, 120 },
        { "freeze after nothing", { { "freeze", 1 }, { "mix", 0.5f } }, 120 },
    };
    for (const auto& c : cases)
    {
        auto p = delayDefaults();
        for (const auto& [id, value] : c.changes)
            p[id] = value;
        auto device = make ("delay");
        // Sets the tempo that synced times are worked out from. The device is handed its address,
        // so it has to live until the run is over.
        TempoHead tempo (c.bpm);
        device->setPlayHead (&tempo);
        // All settings are sent, not just the changed ones, so the device and the model start from
        // the same values whatever the device's own defaults are.
        for (const auto& [id, value] : p)
            set (*device, id, value);
        auto expected = burst (48000 * 2);
        auto buffer = toBuffer (expected);
        run (*device, buffer);
        // The model overwrites its input, so the device's buffer is copied from it beforehand.
        delayModel (p, expected, 512, 48000, c.bpm);
        double worst = 0;
        int at = -1;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const double e = std::abs (buffer.getSample (ch, i) - expected[(size_t) ch][(size_t) i]);
                // Remembers the first sample beyond the tolerance. In a feedback loop an early
                // error spreads into later repeats, so the first one says more than the largest.
                if (e > 5e-3 && at < 0)
                    at = i;
                worst = std::max (worst, e);
            }
        EXPECT_LT (worst, 5e-3) << c.what << " first at " << at;

    }
}

TEST (BuiltinDelay, EchoLandsAtTheSyncedOrFreeTime)
{
    struct Case { const char* what; Params p; double bpm; int expectedDelay; };
    const Case cases[] = {
        { "defaults: 3/16 at 120", {}, 120, 18000 },
        { "16/16 at 60 is held to 2.4 s", { { "syncDiv", 7 } }, 60, 115200 },
        { "offset -50 %", { { "syncDiv", 0 }, { "offset", -50 } }, 120, 3000 },
        { "free 10 ms", { { "sync", 0 }, { "time", 0.01f } }, 120, 480 },
        { "free 10 ms at -50 %", { { "sync", 0 }, { "time", 0.01f }, { "offset", -50 } }, 120, 240 },
    };
    for (const auto& c : cases)
    {
        auto device = make ("delay");
        TempoHead tempo (c.bpm);
        device->setPlayHead (&tempo);
        // With no feedback there is a single echo, and with mode 2 the delay is right from the
        // first sample instead of gliding there. The case's settings come afterwards and can
        // override both.
        set (*device, "feedback", 0);
        set (*device, "smoothMode", 2);
        for (const auto& [id, value] : c.p)
            set (*device, id, value);
        // 120000 samples leave room for the longest echo, where 16/16 at 60 BPM would be 4 s but
        // is held to 2.4 s, or 115200 samples.
        juce::AudioBuffer<float> buffer (2, 120000);
        buffer.clear();
        buffer.setSample (0, 0, 1.0f);
        run (*device, buffer);
        EXPECT_NEAR (buffer.getSample (0, c.expectedDelay), 1.0f, 1e-2f) << c.what;
        EXPECT_NEAR (peak (buffer, 0, 0, 120000), 1.0f, 1e-2f) << c.what;
    }
}

TEST (BuiltinDelay, ReleasedDevicePassesAudio)
{
    auto device = make ("delay");
    device->releaseResources();
    auto buffer = sine (440.0f, 0.5f, 512);
    const auto copy = buffer;
    run (*device, buffer);
    // After release the samples must come through exactly, with no tolerance. The reported tail
    // stays at 8 seconds even then.
    EXPECT_EQ (buffer.getSample (0, 100), copy.getSample (0, 100));
    EXPECT_EQ (device->getTailLengthSeconds(), 8.0);
}
