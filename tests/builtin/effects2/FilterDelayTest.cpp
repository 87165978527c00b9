// Filter Delay: the default loop must decay (raw, its band-passes' gain of 8 at the centre makes
// it howl), the taps' times, pans and mono feed, and the device against a double-precision model.

#include "support/BuiltinTestSupport.h"

using namespace builtintest;

namespace
{
// Each name is the prefix of its tap's parameter IDs, as in LTime or CFilterFreq.
const char* const tapNames[3] = { "L", "C", "R" };

Params filterDelayDefaults()
{
    Params p;
    const float times[3] = { 0.25f, 0.375f, 0.5f }, pans[3] = { -1, 0, 1 };
    for (int t = 0; t < 3; ++t)
    {
        const juce::String P (tapNames[t]);
        // Ten values for each tap, differing only in time and pan. Together with dry they must
        // cover each ID the model looks up with at(), and must agree with the device's defaults,
        // since the tests set only their changes on top.
        for (const auto& [suffix, v] : Params { { "On", 1 }, { "Sync", 0 }, { "SyncDiv", 3 }, { "Time", times[t] }, { "Fb", 0.3f },
                                                { "Pan", pans[t] }, { "FilterFreq", 1000 }, { "FilterWidth", 8 }, { "Vol", 0.7f },
                                                { "FilterOn", 1 } })
            p[P + suffix] = v;
    }
    p["dry"] = 0.6f;
    return p;
}

/** Filter Delay in double precision. With `normalised` false the band-pass output is taken raw,
    its gain at the centre being the width. */
void filterDelayModel (const Params& p, Signal& io, double sr, double bpm, bool normalised = true)
{
    const int N = (int) (2.5 * sr) + 8;
    const int sixteenths[8] = { 1, 2, 3, 4, 6, 8, 12, 16 };
    // Each tap owns its line, write position and filter state, so feedback stays within a tap and
    // never reaches another.
    struct Tap
    {
        bool on, filtered;
        double time, fb, pan, freq, width, vol;
        std::vector<double> line;
        int W = 0;
        double i1 = 0, i2 = 0;
    } taps[3];
    for (int t = 0; t < 3; ++t)
    {
        const juce::String P (tapNames[t]);
        auto v = [&] (const char* suffix) { return (double) p.at (P + suffix); };
        // Division index 2 at 120 BPM is 3 / 4 · 60 / 120 = 0.375 s. There is no 2.4 s clamp here;
        // long times are limited only by the line when it is read.
        const double time = v ("Sync") >= 0.5 ? sixteenths[(int) v ("SyncDiv")] / 4.0 * 60 / bpm : v ("Time");
        // W, i1 and i2 are left out of the list and take their initial zeros.
        taps[t] = { v ("On") >= 0.5, v ("FilterOn") >= 0.5, time, v ("Fb"), v ("Pan"), v ("FilterFreq"), v ("FilterWidth"), v ("Vol"),
                    std::vector<double> ((size_t) N) };
    }
    for (size_t n = 0; n < io[0].size(); ++n)
    {
        // All taps are fed this half-sum, so an input on one side alone enters them at half level.
        const double xL = io[0][n], xR = io[1][n], m = (xL + xR) / 2;
        double aL = 0, aR = 0;
        for (auto& tap : taps)
        {
            // A tap that is off is skipped whole: its line is not written and its write position
            // stands still.
            if (! tap.on)
                continue;
            // At most N - 2, as the interpolation also reads sample i + 1. A request for 4 s,
            // 192000 samples, is held at 120006.
            const double D = std::max (1.0, std::min (tap.time * sr, (double) N - 2));
            const int i = (int) D;
            const double f = D - i;
            double y = tap.line[(size_t) ((tap.W - i + N) % N)] * (1 - f) + tap.line[(size_t) ((tap.W - i - 1 + N) % N)] * f;
            if (tap.filtered)
            {
                // The width acts as a Q, so larger values give a narrower band. Width 8 makes k =
                // 0.125; w1 then has a gain of 1 / k = 8 at the centre, and multiplying by k
                // brings it to unity.
                const double g = std::tan (M_PI * tap.freq / sr), k = 1 / juce::jlimit (0.2, 20.0, tap.width);
                const double w1 = (tap.i1 + g * (y - tap.i2)) / (1 + g * (g + k)), w2 = tap.i2 + g * w1;
                // Both integrators are updated only after w1 and w2 have been formed from their
                // old values.
                tap.i1 = modelGuard (2 * w1 - tap.i1);
                tap.i2 = modelGuard (2 * w2 - tap.i2);
                y = modelGuard (normalised ? k * w1 : w1);
            }
            // Constant-power pan: -1 gives an angle of 0 and the left alone, 0 gives 0.707 on each
            // side, and 1 the right alone. The squares of the two gains add up to 1.
            const double e = modelGuard (tap.vol * y), theta = (tap.pan + 1) * M_PI / 4;
            aL += e * std::cos (theta);
            aR += e * std::sin (theta);
            // Feedback is taken after filter and volume but before the pan, so volume is part of
            // the loop gain: 0.3 · 0.7 = 0.21 at the centre by default. Writing after the read is
            // what makes one sample the shortest delay.
            tap.line[(size_t) tap.W] = modelGuard (m + tap.fb * e);
            tap.W = (tap.W + 1) % N;
        }
        io[0][n] = modelGuard (p.at ("dry") * xL + aL);
        io[1][n] = modelGuard (p.at ("dry") * xR + aR);
    }
}

/** 50 ms of a 1 kHz sine at -26 dBFS on both channels, then silence. */
Signal toneBurst (int frames)
{
    // Needs at least 2400 frames, since the loop below does not check the length. The 1 kHz tone
    // sits on the default centre frequency, where the band-pass gain is highest.
    Signal s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < 2400; ++i)
        s[0][(size_t) i] = s[1][(size_t) i] = (float) (0.05 * std::sin (2 * M_PI * 1000 * i / 48000.0));
    return s;
}

double peakOf (const std::vector<double>& x, size_t from)
{
    double m = 0;
    for (size_t i = from; i < x.size(); ++i)
        m = std::max (m, std::abs (x[i]));
    return m;
}

/** Only the named tap on, unfiltered, full volume, no feedback, no dry. */
Params oneTap (const char* name, Params changes = {})
{
    Params p = filterDelayDefaults();
    for (const char* t : tapNames)
        p[juce::String (t) + "On"] = juce::String (t) == name ? 1.0f : 0.0f;
    const juce::String P (name);
    p[P + "FilterOn"] = 0;
    p[P + "Vol"] = 1;
    p[P + "Fb"] = 0;
    p["dry"] = 0;
    // The changes go on last, so a case can override anything set above, such as the pan or the
    // sync.
    return withChanges (p, changes);
}
} // namespace

TEST (BuiltinFilterDelay, DefaultLoopDecaysWhereTheRawBandPassHowls)
{
    const int frames = 48000 * 6;
    // Taken raw, each tap's loop gain at 1 kHz is 8 · 0.7 · 0.3 = 1.68: a quiet burst rings up to
    // the guard and stays there.
    auto raw = toneBurst (frames);
    filterDelayModel (filterDelayDefaults(), raw, 48000, 120, false);
    EXPECT_GT (peakOf (raw[0], (size_t) frames - 48000), 7.9);

    auto device = make ("filter-delay");
    auto buffer = toBuffer (toneBurst (frames));
    run (*device, buffer);
    // This window holds only the L tap's first echo: the dry burst ended at 2400, L returns it
    // from 12000 to 14400, and C does not answer before 18000. At unity filter gain its peak
    // approaches 0.05 · 0.7 = 0.035.
    const float firstEcho = peak (buffer, 0, 12000, 14400);
    EXPECT_GT (firstEcho, 0.02f) << "the burst comes back at the centre frequency at unity";
    EXPECT_LT (peak (buffer, 0, frames - 48000, frames), firstEcho * 1e-3f);
}

TEST (BuiltinFilterDelay, TapTimesAndPans)
{
    // An impulse on both channels: the mono sum is 1, and each tap returns it once.
    struct Case { const char* what; const char* tap; Params changes; double bpm; int at; double left, right; };
    const double c = std::cos (M_PI / 4);
    // At 48 kHz, a quarter note at 96 BPM is 0.625 s, or frame 30000. A pan of 0.5 gives the angle
    // 1.5 · π / 4 = 3π / 8.
    const Case cases[] = {
        { "L sits hard left", "L", {}, 120, 12000, 1, 0 },
        { "C sits in the centre", "C", {}, 120, 18000, c, c },
        { "R sits hard right", "R", {}, 120, 24000, 0, 1 },
        { "a pan of 0.5", "R", { { "RPan", 0.5f } }, 120, 24000, std::cos (3 * M_PI / 8), std::sin (3 * M_PI / 8) },
        { "synced 1/8T at 120", "C", { { "CSync", 1 }, { "CSyncDiv", 2 } }, 120, 18000, c, c },
        { "synced 1/4 at 96", "L", { { "LSync", 1 } }, 96, 30000, 1, 0 },
        { "synced 1 at 60 asks 4 s: held at N - 2", "L", { { "LSync", 1 }, { "LSyncDiv", 7 } }, 60, 120006, 1, 0 },
    };
    for (const auto& k : cases)
    {
        auto device = makeWith ("filter-delay", oneTap (k.tap, k.changes));
        TempoHead head (k.bpm);
        device->setPlayHead (&head);
        auto buffer = impulseBuffer (k.at + 100);
        run (*device, buffer);
        EXPECT_NEAR (buffer.getSample (0, k.at), k.left, 1e-6) << k.what;
        EXPECT_NEAR (buffer.getSample (1, k.at), k.right, 1e-6) << k.what;
        // Dry is 0 in these settings, so even the impulse at frame 0 must be absent from the
        // output.
        EXPECT_NEAR (peak (buffer, 0, 0, k.at) + peak (buffer, 1, 0, k.at), 0.0, 1e-9) << k.what << ": nothing earlier";
        device->setPlayHead (nullptr);
    }
}

TEST (BuiltinFilterDelay, TapsHearTheMonoSumAndAllOffLeavesTheDry)
{
    auto input = burst (48000);
    std::fill (input[1].begin(), input[1].end(), 0.0); // the left only
    auto device = make ("filter-delay");
    auto buffer = toBuffer (input);
    run (*device, buffer);
    // The right input is zero and dry is mixed per channel, so whatever sounds on the right has
    // come through a tap.
    EXPECT_GT (rms (buffer, 1, 24000, 24000 + 4800), 1e-3f) << "the R tap echoes a left-only input";
    EXPECT_GT (rms (buffer, 0, 12000, 12000 + 4800), 1e-3f) << "and so does the L tap";

    // With all taps off only the dry product remains. Scaling by 0.5 is exact in binary floating
    // point, which allows the strict comparison below.
    auto off = makeWith ("filter-delay", { { "LOn", 0 }, { "COn", 0 }, { "ROn", 0 }, { "dry", 0.5f } });
    const auto dry = toBuffer (burst (24000));
    auto quiet = dry;
    run (*off, quiet);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 24000; ++i)
            ASSERT_EQ (quiet.getSample (ch, i), 0.5f * dry.getSample (ch, i));
}

TEST (BuiltinFilterDelay, MatchesTheModel)
{
    struct Case { const char* what; Params changes; double bpm; };
    // The synced case also exercises interpolation: an eighth at 135 BPM is 10666.67 samples. In
    // the short case the L tap returns every 480 samples, so feedback goes round some 200 times in
    // the 96000 frames and small errors have time to add up.
    const Case cases[] = {
        { "defaults", {}, 120 },
        { "narrow and wide filters, long feedback", { { "LFilterWidth", 16 }, { "LFb", 0.9f }, { "CFilterWidth", 0.25f }, { "CFilterFreq", 300 }, { "RFilterFreq", 5000 } }, 120 },
        { "synced taps at the play head's tempo", { { "LSync", 1 }, { "LSyncDiv", 1 }, { "RSync", 1 }, { "RSyncDiv", 4 } }, 135 },
        { "one tap off, one unfiltered, panned in", { { "COn", 0 }, { "RFilterOn", 0 }, { "RPan", -0.3f }, { "RFb", 0.6f } }, 120 },
        { "short times", { { "LTime", 0.01f }, { "CTime", 0.013f }, { "RTime", 0.021f }, { "dry", 1 } }, 120 },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (filterDelayDefaults(), c.changes);
        auto device = makeWith ("filter-delay", p);
        TempoHead head (c.bpm);
        device->setPlayHead (&head);
        auto expected = burst (96000);
        // The device needs its own copy of the burst, as the model replaces expected with its
        // output.
        auto buffer = toBuffer (expected);
        run (*device, buffer, 333);
        filterDelayModel (p, expected, 48000, c.bpm);
        EXPECT_LT (maxDifference (buffer, expected), 1e-4) << c.what;
        device->setPlayHead (nullptr);
    }
}
