// Multiband Dynamics: the static band law's worked numbers, the exact split, the band ceiling
// that keeps an expanding or upward-compressing band from running away, and the whole device
// against a double-precision model, on the main input, a sidechain and a mono bus.

#include "builtin/effects2/BuiltinMultibandDynamicsProcessor.h"
#include "support/DynamicsTestSupport.h"

using namespace builtintest;

namespace
{
// These prefixes build the parameter ids, as in LoOn or MidInput, and their order must match the
// order of part[] in multibandModel: low, middle, high.
const char* const bandNames[3] = { "Lo", "Mid", "Hi" };

// Gives a full parameter set, since multibandModel reads with p.at and throws on a missing id.
// Tests overlay their own changes with withChanges.
Params multibandDefaults()
{
    Params p;
    for (const char* b : bandNames)
    {
        const juce::String B (b);
        p[B + "On"] = 1;
        p[B + "ThrAbove"] = -12;
        p[B + "RatioAbove"] = 2;
        p[B + "ThrBelow"] = -48;
        p[B + "RatioBelow"] = 2;
        p[B + "Input"] = 0;
        p[B + "Out"] = 0;
    }
    // Settings shared by the three bands. Attack and release are in milliseconds and get
    // multiplied by timeScale; rmsPeak 0 selects the RMS detector.
    for (const auto& [id, v] : Params { { "splitLo", 200 }, { "splitHi", 2500 }, { "attack", 5 }, { "release", 80 },
                                        { "amount", 1 }, { "timeScale", 1 }, { "softKnee", 1 }, { "rmsPeak", 0 },
                                        { "sidechainOn", 0 }, { "sideListen", 0 }, { "scHpf", 150 }, { "scEqOn", 0 },
                                        { "scEqFreq", 200 }, { "scEqGain", 0 } })
        p[id] = v;
    return p;
}

/** The device in double precision. `ceilingDb` is the most a band is raised (infinity for the
    formula without one); a mono main signal (`mono`) runs the left channel only. */
void multibandModel (const Params& p, Signal& io, const Signal* side, double sr, bool mono = false, double ceilingDb = 24)
{
    DetectorModel det;
    det.setUp (p, sr);
    // Coefficients of the two one-pole low-passes that make the split: 200 Hz at 48 kHz gives
    // exp(-0.0262) = 0.974.
    const double cLo = std::exp (-2 * M_PI * p.at ("splitLo") / sr), cHi = std::exp (-2 * M_PI * p.at ("splitHi") / sr);
    const double aA = std::exp (-1 / (p.at ("attack") * 0.001 * p.at ("timeScale") * sr));
    const double aR = std::exp (-1 / (p.at ("release") * 0.001 * p.at ("timeScale") * sr));
    // splitDetector needs only the switch, while fromSide also needs the bus. With the switch on
    // and no bus, the detector therefore works on the filtered main input, split into bands, which
    // one case of MatchesTheModel covers.
    const bool rms = p.at ("rmsPeak") < 0.5f, splitDetector = p.at ("sidechainOn") >= 0.5f;
    const bool fromSide = side != nullptr && splitDetector;
    // 24 dB gives a factor of 15.85. An infinite ceilingDb stays infinite here, so the later
    // std::min leaves the gain as the formula has it.
    const double amount = p.at ("amount"), ceiling = std::pow (10.0, ceilingDb / 20);
    // The envelope E belongs to the band, not to a channel: in stereo it is updated twice per
    // sample, first by the left channel and then by the right.
    struct Band { bool on; double gi, go, TA, TB, eA, eB, E = 0; } bands[3];
    for (int b = 0; b < 3; ++b)
    {
        const juce::String B (bandNames[b]);
        auto db = [&] (const char* suffix) { return std::pow (10.0, p.at (B + suffix) / 20); };
        // The exponents turn ratios into powers of the level ratio: 2:1 above gives -0.5 and 4:1
        // gives -0.75, while 2:1 below gives 0.5. Ratios are held at 0.25 or more, so eA is at
        // most 3 and a zero ratio cannot divide by zero.
        bands[b] = { p.at (B + "On") >= 0.5f, db ("Input"), db ("Out"), db ("ThrAbove"), db ("ThrBelow"),
                     1 / std::max (0.25, (double) p.at (B + "RatioAbove")) - 1, 1 - 1 / std::max (0.25, (double) p.at (B + "RatioBelow")) };
    }
    double lo[2] {}, hi[2] {}, dlo[2] {}, dhi[2] {};

    auto process = [&] (double x, double s, int ch) {
        lo[ch] = cLo * lo[ch] + (1 - cLo) * x;
        hi[ch] = cHi * hi[ch] + (1 - cHi) * x;
        // The middle and high bands are differences, so the three parts add up to x again whatever
        // the split frequencies are. The identity test relies on this.
        double part[3] = { lo[ch], hi[ch] - lo[ch], x - hi[ch] }, detected[3] {};
        if (splitDetector)
        {
            // The detector signal goes through the same split with its own filter states, so each
            // band is driven by the matching band of the sidechain.
            dlo[ch] = cLo * dlo[ch] + (1 - cLo) * s;
            dhi[ch] = cHi * dhi[ch] + (1 - cHi) * s;
            detected[0] = dlo[ch];
            detected[1] = dhi[ch] - dlo[ch];
            detected[2] = s - dhi[ch];
        }
        for (int b = 0; b < 3; ++b)
        {
            auto& k = bands[b];
            // A band that is off passes its part through without input or output gain, and its
            // envelope stays where it was.
            if (! k.on)
                continue;
            const double v = k.gi * part[b];
            // Without the sidechain switch the band listens to itself after its input gain, so
            // raising Input also drives it harder. With the switch on, Input changes the level of
            // the band but not what the detector sees.
            const double q = splitDetector ? detected[b] : v;
            // RMS mode smooths the squared level and takes the root afterwards; peak mode smooths
            // the magnitude itself. Attack and release are chosen by comparing like with like,
            // squares with squares.
            const double level = rms ? q * q : std::abs (q);
            const double a = level > k.E ? aA : aR;
            k.E = a * k.E + (1 - a) * level;
            const double L = rms ? std::sqrt (std::max (k.E, 1e-12)) : k.E;
            double g = 1;
            // The rule above is tried first, so it wins where the two ranges overlap. For L = 2 TA
            // and a ratio of 2 the gain is 2^-0.5, or -3 dB. The small limits keep zero out of
            // both divisions, and a silent band gets unity.
            if (k.TA > 0.000001 && L > k.TA)
                g = std::pow (L / k.TA, k.eA);
            else if (L > 0.000001 && L < k.TB)
                g = std::pow (k.TB / L, k.eB);
            // The ceiling limits only the gain of the law; input and output gain come on top of
            // it.
            part[b] = v * std::min (g, ceiling) * k.go;
        }
        // The dry part is x before any band gain, so amount 0 returns the input unchanged.
        return (1 - amount) * x + amount * (part[0] + part[1] + part[2]);
    };

    for (size_t n = 0; n < io[0].size(); ++n)
    {
        const double xL = io[0][n], xR = mono ? xL : io[1][n];
        const double sL = det.run (fromSide ? (*side)[0][n] : xL, 0);
        const double sR = det.run (fromSide ? (*side)[1][n] : xR, 1);
        if (p.at ("sideListen") >= 0.5f)
        {
            io[0][n] = sL;
            io[1][n] = sR;
            continue;
        }
        // Left must come before right, because both channels move the same envelopes and the right
        // one sees what the left has just left there. In mono the right is skipped, so each
        // envelope moves once per sample.
        io[0][n] = process (xL, sL, 0);
        if (! mono)
            io[1][n] = process (xR, sR, 1);
    }
}

/** A low, a middle and a high partial, each at its own level, stepping through loud, quiet and
    silent passages. */
Signal threeBands (int frames)
{
    Signal s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
    {
        // Passages of 4000 samples at full level, at 0.02 (34 dB down) and silent repeat every
        // 12000, so the envelopes go through attack, release and decay towards zero.
        const double step = (i / 4000) % 3 == 0 ? 1.0 : ((i / 4000) % 3 == 1 ? 0.02 : 0.0);
        const double t = i / 48000.0;
        // With the default splits at 200 and 2500 Hz each band holds one partial per channel. The
        // channels use different frequencies, so mixing them up would show.
        s[0][(size_t) i] = step * (0.5 * std::sin (2 * M_PI * 80 * t) + 0.3 * std::sin (2 * M_PI * 900 * t) + 0.15 * std::sin (2 * M_PI * 7000 * t));
        s[1][(size_t) i] = step * (0.3 * std::sin (2 * M_PI * 110 * t) + 0.4 * std::sin (2 * M_PI * 1300 * t + 1) + 0.2 * std::sin (2 * M_PI * 5000 * t));
    }
    return s;
}
} // namespace

// Tests bandGain alone, without filters or envelopes, so each gain can be worked out by hand in
// dB: the distance from the threshold times the exponent.
TEST (BuiltinMultiband, BandLawWorkedNumbers)
{
    auto db = [] (double v) { return std::pow (10.0, v / 20); };
    struct Case { const char* what; double levelDb, aboveDb, ratioAbove, belowDb, ratioBelow, gainDb; };
    const Case cases[] = {
        { "6 dB over, 2:1 above: 3 dB down", -6, -12, 2, -48, 2, -3 },
        { "12 dB over, 4:1: 9 dB down", 0, -12, 4, -48, 2, -9 },
        { "12 dB under, 2:1 below: 6 dB up", -60, -12, 2, -48, 2, 6 },
        { "12 dB under, 1:2 below pushes 12 dB further down", -60, -12, 2, -48, 0.5, -12 },
        { "between the thresholds: unity", -30, -12, 10, -48, 10, 0 },
        { "ratios of 1: unity above", -1, -12, 1, -48, 1, 0 },
        { "ratios of 1: unity below", -59, -12, 1, -48, 1, 0 },
        { "overlapping ranges: the rule above wins", -20, -30, 2, -10, 2, -5 },
        { "0.25 above expands: 6 dB over gives +18 dB", -6, -12, 0.25, -48, 2, 18 },
    };
    for (const auto& c : cases)
    {
        // The same exponents as in multibandModel. The last case has a ratio of 0.25, so eA = 3,
        // and 6 dB over becomes +18 dB, still under the 24 dB ceiling. In the overlapping case the
        // level is 10 dB over and eA = -0.5, hence -5 dB; the rule below would have raised it by 5
        // dB.
        const float eA = (float) (1 / c.ratioAbove - 1), eB = (float) (1 - 1 / c.ratioBelow);
        const float g = BuiltinMultibandDynamicsProcessor::bandGain ((float) db (c.levelDb), (float) db (c.aboveDb),
                                                                     (float) db (c.belowDb), eA, eB);
        EXPECT_NEAR (20 * std::log10 (g), c.gainDb, 1e-3) << c.what;
    }
}

TEST (BuiltinMultiband, IdentityWhenBandsAreOffOrOutOfReach)
{
    // Three steady partials, one per band, between -60 and 0 dB in every band once the
    // envelopes have settled (compared from 0.25 s on). The split sums back to the input up to
    // float rounding; amount 0 returns the input exactly.
    struct Case { const char* what; Params changes; double tolerance; };
    // Gains and thresholds that would be plainly audible are set in the first two cases, so they
    // pass only if amount 0 and switched-off bands really bypass them.
    const Case cases[] = {
        { "amount 0", { { "amount", 0 }, { "LoInput", 12 }, { "MidRatioAbove", 10 }, { "HiThrAbove", -60 } }, 0 },
        { "every band off", { { "LoOn", 0 }, { "MidOn", 0 }, { "HiOn", 0 }, { "LoInput", 12 }, { "HiOut", -12 } }, 1e-6 },
        { "thresholds out of reach", { { "LoThrAbove", 0 }, { "MidThrAbove", 0 }, { "HiThrAbove", 0 },
                                       { "LoThrBelow", -60 }, { "MidThrBelow", -60 }, { "HiThrBelow", -60 } }, 1e-6 },
        { "ratios of 1", { { "LoRatioAbove", 1 }, { "MidRatioAbove", 1 }, { "HiRatioAbove", 1 }, { "LoRatioBelow", 1 },
                           { "MidRatioBelow", 1 }, { "HiRatioBelow", 1 } }, 1e-6 },
    };
    const int frames = 24000;
    Signal input (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const double t = i / 48000.0 + 0.001 * ch;
            input[(size_t) ch][(size_t) i] = 0.25 * std::sin (2 * M_PI * 70 * t) + 0.15 * std::sin (2 * M_PI * 900 * t) + 0.1 * std::sin (2 * M_PI * 8000 * t);
        }
    for (const auto& c : cases)
    {
        auto device = makeWith ("multiband", c.changes);
        auto buffer = toBuffer (input);
        run (*device, buffer);
        double worst = 0;
        // The first half is left out because the envelopes start from zero and the upward rule may
        // raise the bands until they settle.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = frames / 2; i < frames; ++i)
                worst = std::max (worst, std::abs ((double) buffer.getSample (ch, i) - (double) (float) input[(size_t) ch][(size_t) i]));
        // EXPECT_LE rather than EXPECT_LT, since the tolerance for amount 0 is zero and demands
        // exact equality.
        EXPECT_LE (worst, c.tolerance) << c.what;
    }
}

TEST (BuiltinMultiband, NoBandIsRaisedBeyondItsCeiling)
{
    struct Case { const char* what; Params changes; Signal input; };
    // An expanding ratio above a low threshold: (L/TA)^3 of a 0 dBFS band over -60 dB is 10^9.
    Signal loudLow (2, std::vector<double> (9600));
    for (int i = 0; i < 9600; ++i)
        loudLow[0][(size_t) i] = loudLow[1][(size_t) i] = 0.9 * std::sin (2 * M_PI * 60 * i / 48000.0);
    // Upward compression of a sudden loud passage: the peak envelope is still near silence, so
    // (TB/L)^0.9 starts near +108 dB.
    Signal suddenHit (2, std::vector<double> (9600));
    // The first 4800 samples stay zero, so the envelope is at rest when the tone starts.
    for (int i = 4800; i < 9600; ++i)
        suddenHit[0][(size_t) i] = suddenHit[1][(size_t) i] = 0.9 * std::sin (2 * M_PI * 900 * i / 48000.0);
    // In the second case attack 50 ms times 4 gives 200 ms, longer than the whole 9600-sample
    // input, so the envelope lags well behind the tone and the upward gain stays large for a
    // while.
    const Case cases[] = {
        { "expanding above", { { "LoRatioAbove", 0.25f }, { "LoThrAbove", -60 }, { "attack", 0.1f } }, loudLow },
        { "upward compression below", { { "MidRatioBelow", 10 }, { "MidThrBelow", 0 }, { "MidThrAbove", 0 }, { "attack", 50 }, { "timeScale", 4 }, { "rmsPeak", 1 } }, suddenHit },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (multibandDefaults(), c.changes);
        auto formula = c.input;
        // Running the formula without its ceiling first proves that these inputs do provoke a
        // runaway; otherwise the bound checked on the device could hold for no reason.
        multibandModel (p, formula, nullptr, 48000, false, std::numeric_limits<double>::infinity());
        double runaway = 0;
        for (double v : formula[0])
            runaway = std::max (runaway, std::abs (v));
        EXPECT_GT (runaway, 1e3) << c.what << ": the formula without a ceiling runs away";

        auto device = makeWith ("multiband", p);
        auto buffer = toBuffer (c.input);
        run (*device, buffer);
        // Each band is at most the whole input's peak, raised by at most 24 dB.
        const float ceiling = 3 * 0.9f * BuiltinFxMath::dbToGain (24.0f);
        EXPECT_LE (peak (buffer, 0, 0, 9600), ceiling) << c.what;
        auto expected = c.input;
        multibandModel (p, expected, nullptr, 48000);
        EXPECT_LT (maxDifference (buffer, expected), 1e-4 * ceiling) << c.what;
    }
}

TEST (BuiltinMultiband, MatchesTheModel)
{
    struct Case { const char* what; Params changes; bool sidechain = false; bool mono = false; };
    const Case cases[] = {
        { "defaults", {} },
        { "peak mode, fast times, deep thresholds", { { "rmsPeak", 1 }, { "attack", 0.5f }, { "release", 20 }, { "LoThrAbove", -30 }, { "MidThrAbove", -24 }, { "HiThrAbove", -36 } } },
        { "upward and downward per band, with gains", { { "LoRatioBelow", 4 }, { "LoThrBelow", -30 }, { "MidRatioAbove", 6 }, { "MidInput", 6 }, { "HiOut", -6 }, { "HiRatioBelow", 0.5f } } },
        { "one band off, half amount, slow time scale", { { "MidOn", 0 }, { "amount", 0.5f }, { "timeScale", 3 } } },
        { "other splits", { { "splitLo", 500 }, { "splitHi", 6000 } } },
        { "sidechain splits into the detector", { { "sidechainOn", 1 }, { "LoThrAbove", -30 }, { "MidThrAbove", -30 } }, true },
        { "sidechain on without the bus: the main input, filtered and split", { { "sidechainOn", 1 }, { "scHpf", 400 }, { "scEqOn", 1 }, { "scEqGain", 9 }, { "MidInput", 12 } } },
        { "side listen", { { "sideListen", 1 }, { "scEqOn", 1 }, { "scEqGain", -9 } } },
        { "mono updates each envelope once per sample", { { "LoThrAbove", -30 }, { "MidThrAbove", -30 }, { "HiThrBelow", -20 } }, false, true },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (multibandDefaults(), c.changes);
        auto in = threeBands (36000);
        auto side = program (36000, 13);
        // The device takes the input before the model overwrites it in place.
        const auto buffer = runDynamics ("multiband", p, in, c.sidechain ? &side : nullptr, 300, c.mono);
        multibandModel (p, in, c.sidechain ? &side : nullptr, 48000, c.mono);
        // In mono the model leaves in[1] as it was, so only channel 0 is compared.
        if (c.mono)
        {
            double worst = 0;
            for (int i = 0; i < 36000; ++i)
                worst = std::max (worst, std::abs (buffer.getSample (0, i) - in[0][(size_t) i]));
            EXPECT_LT (worst, 1e-4) << c.what;
        }
        else
        {
            EXPECT_LT (maxDifference (buffer, in), 1e-4) << c.what;
        }
    }
}

TEST (BuiltinMultiband, ANonFiniteSidechainSampleIsHeardAsSilenceByTheFollowers)
{
    // A loud sidechain holds every band well down; one sample of it is not finite, in the middle
    // of a long block. The followers go on as if that sample were silent: the rest of the block
    // stays as compressed as without it (the detector's states held the bad value to the block's
    // end, read as no level, and the block's loud rest passed at full gain), and nothing of it is
    // left a second later.
    const auto p = withChanges (multibandDefaults(), { { "sidechainOn", 1 }, { "LoThrAbove", -40 }, { "MidThrAbove", -40 },
                                                       { "HiThrAbove", -40 }, { "LoRatioAbove", 8 }, { "MidRatioAbove", 8 },
                                                       { "HiRatioAbove", 8 }, { "release", 500 }, { "timeScale", 4 } });
    constexpr int frames = 96000, bad = 2000; // in the first, loud passage, halfway through the first block
    for (const float value : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity() })
        for (const int channel : { 0, 1 })
        {
            auto in = threeBands (frames), side = program (frames, 13);
            // Copies of the same signals, so the two runs differ in a single sidechain sample and
            // any difference between the outputs comes from it.
            auto inBad = in, sideBad = side;
            const auto clean = runDynamics ("multiband", p, in, &side, 4096);
            sideBad[(size_t) channel][bad] = value;
            const auto hit = runDynamics ("multiband", p, inBad, &sideBad, 4096);
            double worst = 0, later = 0, peak = 0;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = bad; i < frames; ++i)
                {
                    const double d = std::abs (hit.getSample (ch, i) - clean.getSample (ch, i));
                    // This check is needed beside the maxima: std::max(worst, d) keeps worst when
                    // d is NaN, so a NaN output would otherwise go unnoticed.
                    ASSERT_TRUE (std::isfinite (hit.getSample (ch, i))) << value << " at " << i;
                    worst = std::max (worst, d);
                    // From one second after the bad sample the tighter limit applies, which shows
                    // that its effect dies away rather than staying in a filter or envelope.
                    if (i >= bad + 48000)
                        later = std::max (later, d);
                    peak = std::max (peak, (double) std::abs (clean.getSample (ch, i)));
                }
            // Both limits are relative to the peak of the clean run over the same span: 1 % right
            // after the bad sample, 0.01 % a second later.
            EXPECT_LT (worst, 0.01 * peak) << value << " on sidechain channel " << channel;
            EXPECT_LT (later, 1e-4 * peak) << value << " on sidechain channel " << channel;
        }
}
