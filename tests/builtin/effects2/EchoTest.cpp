// Echo: tap positions from the tempo and the division table, its clamps, mid/side and mono
// handling, and the whole loop against a double-precision model of its formulas.

#include "support/BuiltinTestSupport.h"

using namespace builtintest;

namespace
{
// A full set of IDs, because the model reads them with at() and would throw on a gap. The
// "defaults" case passes no changes to the device, so these values must agree with the device's
// own.
Params echoDefaults()
{
    return { { "time", 0.375f }, { "timeR", 0.375f }, { "feedback", 0.45f }, { "mix", 0.35f }, { "inputGain", 0 },
             { "offset", 0 }, { "reverb", 0 }, { "stereo", 0.5f }, { "modDelay", 0 }, { "modFilter", 0 },
             { "modRate", 0.5f }, { "sync", 1 }, { "link", 1 }, { "pingPong", 0 }, { "invertFb", 0 },
             { "filterOn", 1 }, { "repitch", 1 }, { "syncDiv", 3 }, { "channelMode", 0 }, { "hp", 80 },
             { "lp", 8000 }, { "hpRes", 0.1f }, { "lpRes", 0.1f } };
}

/** Echo in double precision, from its formulas, over the whole signal. */
void echoModel (const Params& p, Signal& io, double sr, double bpm)
{
    // The ring holds 120008 samples at 48 kHz. That exceeds the 115200 of the 2.4 s clamp but not
    // the 124416 that full time modulation can ask for, hence the second clamp on the read
    // position below.
    const int N = (int) (2.5 * sr) + 8;
    std::vector<double> line[2] = { std::vector<double> ((size_t) N), std::vector<double> ((size_t) N) };
    int W = 0;
    // The glide and the LFO phase are accumulated in single precision, with their steps computed
    // in single precision, as the formulas are: their rounding moves a read position by whole
    // samples over a few seconds, which would otherwise dominate the comparison.
    float d[2] = { (float) (0.375 * sr), (float) (0.375 * sr) };
    float phi = 0;
    double hp[2] {}, lp[2] {}, smear[2] {};
    // Division lengths in sixteenth notes, by syncDiv index. Index 3 is four sixteenths, one beat,
    // so at 120 BPM it gives 4 / 4 · 60 / 120 = 0.5 s.
    const int sixteenths[8] = { 1, 2, 3, 4, 6, 8, 12, 16 };
    auto on = [&] (const char* id) { return p.at (id) >= 0.5f; };

    const double o = 1 + p.at ("offset") / 100.0;
    double tL, tR;
    if (on ("sync"))
        tL = tR = sixteenths[(int) p.at ("syncDiv")] / 4.0 * 60.0 / bpm * o;
    else
    {
        tL = p.at ("time") * o;
        tR = on ("link") ? tL : p.at ("timeR") * o;
    }
    // The spread shortens the left and lengthens the right, and the clamp comes after it. A whole
    // note at 60 BPM with stereo 0.5 asks for 3.5 s and 4.5 s, so both sides end at 2.4 s and the
    // spread vanishes.
    const double target[2] = { juce::jlimit (0.001, 2.4, tL * (1 - 0.25 * p.at ("stereo"))) * sr,
                               juce::jlimit (0.001, 2.4, tR * (1 + 0.25 * p.at ("stereo"))) * sr };
    const double gin = std::pow (10.0, p.at ("inputGain") / 20.0);
    const double fb = on ("invertFb") ? -p.at ("feedback") : p.at ("feedback");
    const int mode = (int) p.at ("channelMode");
    // Feedback crosses in channel mode 1 or with the flag set, so the flag also works together
    // with mid/side.
    const bool ping = mode == 1 || on ("pingPong"), midSide = mode == 2;
    const float inc = 2 * (float) M_PI * p.at ("modRate") / (float) sr;
    // A one-pole step with an 80 ms time constant; the glide starts from the 0.375 s set above,
    // whatever the target is.
    const float k = 1 - std::exp (-1 / (0.08f * (float) sr));
    const double aH = std::exp (-2 * M_PI * p.at ("hp") / sr);
    const double gH = 1 + 0.85 * p.at ("hpRes"), gL = 1 + 0.85 * p.at ("lpRes");
    const double mix = p.at ("mix");

    for (size_t n = 0; n < io[0].size(); ++n)
    {
        phi += inc;
        if (phi > 2 * (float) M_PI)
            phi -= 2 * (float) M_PI;
        // Both channels share one phase, with the right 1.3 radians ahead. Full modDelay moves
        // each target by up to 8 % either way.
        const double want[2] = { target[0] * (1 + 0.08 * p.at ("modDelay") * std::sin (phi)),
                                 target[1] * (1 + 0.08 * p.at ("modDelay") * std::sin (phi + 1.3)) };
        const double x[2] = { io[0][n], io[1][n] };
        const double in[2] = { gin * x[0], gin * x[1] };
        // Halving here lets the decoding at the output be a plain sum and difference: (L + R) / 2
        // + (L - R) / 2 = L.
        const double a = midSide ? (in[0] + in[1]) / 2 : in[0];
        const double b = midSide ? (in[0] - in[1]) / 2 : in[1];

        double w[2], e[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            // With repitch on, the position slides towards its target; with it off, it jumps there
            // at once.
            d[ch] = on ("repitch") ? d[ch] + k * ((float) want[ch] - d[ch]) : (float) want[ch];
            // Limits only the position used for reading; d itself stays unclamped and goes on
            // gliding. At least 1 is needed because slot W is not yet written, and at most N - 2
            // because the interpolation also reads one sample further back.
            const double D = d[ch] < 1 ? 1.0 : std::min ((double) d[ch], (double) N - 2);
            const int i = (int) D;
            const double f = D - i;
            // Linear interpolation between neighbours: D = 100.25 takes 0.75 of the sample 100
            // back and 0.25 of the one 101 back.
            w[ch] = line[ch][(size_t) ((W - i + N) % N)] * (1 - f) + line[ch][(size_t) ((W - i - 1 + N) % N)] * f;
            if (on ("filterOn"))
            {
                // The same phase drives the cutoff on both channels, unlike the delay time. An lp
                // of 20000 at full depth would swing between 10000 and 30000 Hz; whatever lies
                // above 18000 is held there.
                const double fL = juce::jlimit (50.0, 18000.0, p.at ("lp") * (1 + 0.5 * p.at ("modFilter") * std::sin (phi)));
                const double aL = std::exp (-2 * M_PI * fL / sr);
                // Despite its name, hp holds a low-passed copy; subtracting it from the tap on the
                // next line leaves the high-pass. Resonance is a plain gain of up to 1.85 per
                // filter, so it raises the loop gain at all frequencies.
                hp[ch] = modelGuard ((1 - aH) * w[ch] + aH * hp[ch]);
                const double u = modelGuard (gH * (w[ch] - hp[ch]));
                lp[ch] = modelGuard ((1 - aL) * u + aL * lp[ch]);
                w[ch] = modelGuard (gL * lp[ch]);
            }
            e[ch] = modelGuard (w[ch]);
            if (p.at ("reverb") > 0.001f)
            {
                // The smear is added to e only. The feedback below uses w, so the smear is heard
                // but does not recirculate.
                smear[ch] = 0.15 * e[ch] + 0.85 * smear[ch];
                e[ch] += p.at ("reverb") * smear[ch];
            }
        }
        // Both taps have been read by now, which the crossed feedback needs. With ping on, each
        // line is fed from the other's tap, so echoes change sides on each pass.
        line[0][(size_t) W] = modelGuard (a + fb * (ping ? w[1] : w[0]));
        line[1][(size_t) W] = modelGuard (b + fb * (ping ? w[0] : w[1]));
        W = (W + 1) % N;
        const double out[2] = { midSide ? e[0] + e[1] : e[0], midSide ? e[0] - e[1] : e[1] };
        // The dry signal is x, taken before the input gain, so inputGain changes the echoes alone.
        for (int ch = 0; ch < 2; ++ch)
            io[(size_t) ch][n] = modelGuard ((1 - mix) * x[ch] + mix * out[ch]);
    }
}

/** First sample at or after `from` whose magnitude exceeds half of one. */
int firstEcho (const juce::AudioBuffer<float>& b, int channel, int from = 1)
{
    for (int i = from; i < b.getNumSamples(); ++i)
        if (std::abs (b.getSample (channel, i)) > 0.5f)
            return i;
    // No sample was loud enough; -1 can't match any expected position.
    return -1;
}
} // namespace

TEST (BuiltinEcho, TapsSitWhereTheTempoAndDivisionPutThem)
{
    // One echo of an impulse, unfiltered and without glide, at 48 kHz: the sync time times
    // (1 ∓ 0.25·stereo) seconds. "1/4" at 120 BPM is 0.5 s: 0.4375 s and 0.5625 s.
    struct Case { const char* what; double bpm; int division; float stereo; int left, right; };
    const Case cases[] = {
        { "1/4 without a play head", 0, 3, 0.5f, 21000, 27000 },
        { "1/4 at a play head's 120", 120, 3, 0.5f, 21000, 27000 },
        { "a play head's tempo of 1 is no tempo", 1, 3, 0.5f, 21000, 27000 },
        { "1/4 at 90", 90, 3, 0.5f, 28000, 36000 },
        { "1/8T is three sixteenths", 120, 2, 0.5f, 15750, 20250 },
        { "1/4T is six sixteenths", 120, 4, 0.5f, 31500, 40500 },
        { "3/4, no spread", 120, 6, 0.0f, 72000, 72000 },
        { "1/16 at 150", 150, 0, 0.0f, 4800, 4800 },
        { "1 at 60 asks 4 s and is held at 2.4 s", 60, 7, 0.5f, 115200, 115200 },
    };
    for (const auto& c : cases)
    {
        // Full mix and zero feedback leave a single echo in the output. Without repitch the tap is
        // at its target from the first sample, not gliding there from 0.375 s.
        auto device = makeWith ("echo", { { "filterOn", 0 }, { "repitch", 0 }, { "feedback", 0 }, { "mix", 1 },
                                          { "syncDiv", (float) c.division }, { "stereo", c.stereo } });
        TempoHead head (c.bpm);
        // A tempo of 0 in the table means no play head is attached; those positions equal the ones
        // at 120 BPM.
        if (c.bpm > 0)
            device->setPlayHead (&head);
        auto buffer = impulseBuffer (120000);
        run (*device, buffer);
        EXPECT_EQ (firstEcho (buffer, 0), c.left) << c.what;
        EXPECT_EQ (firstEcho (buffer, 1), c.right) << c.what;
        // The tolerance allows for a read position slightly off a whole sample, where
        // interpolation hands a small share of the impulse to its neighbour.
        if (c.left < 120000)
            EXPECT_NEAR (buffer.getSample (0, c.left), 1.0f, 0.01f) << c.what;
        // The head is declared after the device and so destroyed before it; the pointer has to be
        // cleared first.
        device->setPlayHead (nullptr);
    }
}

TEST (BuiltinEcho, FreeTimesOffsetAndLink)
{
    struct Case { const char* what; Params p; int left, right; };
    // Positions are time · (1 + offset / 100) · 48000: 0.25 s at +20 % is 14400, and 0.1 s at -50
    // % is 2400. The last case leaves link at its default of 1, so the right follows the left.
    const Case cases[] = {
        { "linked: Time R is not used", { { "time", 0.25f }, { "timeR", 0.5f }, { "link", 1 } }, 12000, 12000 },
        { "unlinked", { { "time", 0.25f }, { "timeR", 0.5f }, { "link", 0 } }, 12000, 24000 },
        { "offset +20 % on both", { { "time", 0.25f }, { "timeR", 0.5f }, { "link", 0 }, { "offset", 20 } }, 14400, 28800 },
        { "offset -50 %", { { "time", 0.1f }, { "offset", -50 } }, 2400, 2400 },
    };
    for (const auto& c : cases)
    {
        auto p = withChanges ({ { "sync", 0 }, { "stereo", 0 }, { "filterOn", 0 }, { "repitch", 0 }, { "feedback", 0 }, { "mix", 1 } }, c.p);
        auto device = makeWith ("echo", p);
        auto buffer = impulseBuffer (48000);
        run (*device, buffer);
        EXPECT_EQ (firstEcho (buffer, 0), c.left) << c.what;
        EXPECT_EQ (firstEcho (buffer, 1), c.right) << c.what;
    }
}

TEST (BuiltinEcho, MatchesTheModel)
{
    // A float read position near 120000 samples resolves 1/128 of a sample, so the long case is
    // allowed more.
    struct Case { const char* what; Params changes; double bpm; int frames; double tolerance = 2e-4; };
    const Case cases[] = {
        { "defaults", {}, 120, 72000 },
        { "free, unlinked, offset and spread", { { "sync", 0 }, { "link", 0 }, { "time", 0.21f }, { "timeR", 0.33f }, { "offset", 10 }, { "stereo", 0.2f } }, 120, 72000 },
        { "crossed by the flag, inverted", { { "pingPong", 1 }, { "invertFb", 1 }, { "feedback", 0.7f } }, 120, 96000 },
        { "Ping channel mode", { { "channelMode", 1 }, { "feedback", 0.6f } }, 120, 96000 },
        { "mid/side with smear and input gain", { { "channelMode", 2 }, { "reverb", 0.6f }, { "inputGain", 6 } }, 120, 72000 },
        { "LFO on time and filter, resonant filters", { { "modDelay", 0.5f }, { "modFilter", 0.7f }, { "modRate", 3 }, { "hpRes", 0.8f }, { "lpRes", 0.6f }, { "lp", 3000 }, { "hp", 300 } }, 120, 72000 },
        { "no filter, no glide, long feedback", { { "filterOn", 0 }, { "repitch", 0 }, { "feedback", 0.9f } }, 120, 96000 },
        { "play head at 90, 1/8T", { { "syncDiv", 2 } }, 90, 72000 },
        { "held at 2.4 s and modulated beyond the line", { { "syncDiv", 7 }, { "modDelay", 1 }, { "modRate", 0.2f }, { "mix", 1 } }, 60, 130000, 1e-3 },
        { "low-pass above 18 kHz is held there", { { "lp", 20000 }, { "modFilter", 1 } }, 120, 60000 },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (echoDefaults(), c.changes);
        auto device = makeWith ("echo", p);
        TempoHead head (c.bpm);
        device->setPlayHead (&head);
        auto expected = burst (c.frames);
        auto buffer = toBuffer (expected);
        // 317 divides none of the frame counts. The model has no notion of blocks, so anything in
        // the device that depended on block edges would show up as a difference.
        run (*device, buffer, 317);
        echoModel (p, expected, 48000, c.bpm);
        EXPECT_LT (maxDifference (buffer, expected), c.tolerance) << c.what;
        // Keeps two silent signals from passing as a match. At the defaults the left tap's first
        // echo arrives at 0.4375 s, which is frame 21000.
        EXPECT_GT (rms (buffer, 0, 21000, c.frames), 1e-3f) << c.what << ": the echoes are there";
        device->setPlayHead (nullptr);
    }
}

TEST (BuiltinEcho, DefaultLoopDecaysAndTheTopOfItsRangesSelfOscillatesInsideTheGuard)
{
    const int frames = 48000 * 10;
    auto defaults = make ("echo");
    auto buffer = toBuffer (burst (frames));
    run (*defaults, buffer);
    // One pass of the default loop multiplies the level by at most 0.45 · 1.085² = 0.53, so over
    // twenty passes of the left tap in 10 s leave next to nothing.
    EXPECT_LT (rms (buffer, 0, frames - 48000, frames), 1e-4f);

    // Feedback 0.95 with both resonance gains at 1.85 gives a loop gain of about 3.3: the echo
    // rings up and holds at the guard, as an intended effect.
    auto howl = makeWith ("echo", { { "feedback", 0.95f }, { "hpRes", 1 }, { "lpRes", 1 }, { "mix", 1 } });
    auto loud = toBuffer (burst (frames, 4800, 0.01));
    run (*howl, loud);
    EXPECT_GT (rms (loud, 0, frames - 48000, frames), 1.0f) << "still ringing after 10 s";
    EXPECT_LE (peak (loud, 0, 0, frames), 8.0f);
    EXPECT_LE (peak (loud, 1, 0, frames), 8.0f);
}

TEST (BuiltinEcho, MidSideKeepsACentredInputCentred)
{
    auto device = makeWith ("echo", { { "channelMode", 2 }, { "mix", 1 }, { "feedback", 0.6f } });
    auto input = burst (72000);
    // With equal channels the side signal is exactly zero, so its line stays empty and both
    // outputs are the mid alone. That permits an exact comparison although the two taps have
    // different times.
    input[1] = input[0];
    auto buffer = toBuffer (input);
    run (*device, buffer);
    EXPECT_GT (rms (buffer, 0, 0, 72000), 1e-3f);
    for (int i = 0; i < 72000; ++i)
        ASSERT_EQ (buffer.getSample (0, i), buffer.getSample (1, i)) << i;
}
