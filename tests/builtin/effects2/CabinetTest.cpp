// Cabinet: its two synthetic responses and its filter path against a double-precision model of
// the formulas, and the settings that freeze, keep or rebuild its state.

#include "builtin/effects2/BuiltinCabinetProcessor.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
// Checks the cabinet effect by running the same noise through the device and through a
// double-precision model and bounding the difference. responseModel computes one 512-tap response,
// and CabinetModel convolves each path's high-passed signal with it before low-passing the sum and
// blending it with the input. The model keeps its histories, filter memories and write index
// between runs, as the device is expected to. A test that reuses a device must therefore give the
// model the same inputs in the same order, apart from stretches with the speaker off, which leave
// the state alone.
constexpr int taps = 512;

/** Response A (o 0, k 1) or B (o 0.35, k 1.015) for a speaker, mic position and type. */
std::vector<double> responseModel (int s, int pos, int type, double sr, double o, double k)
{
    const double lpDecay[] { 4200, 5200, 4600, 5000 }, resHz[] { 160, 120, 100, 95 }, resAmt[] { 0.55, 0.7, 0.65, 0.8 };
    const double bodyHz[] { 280, 220, 180, 170 }, hpEdge[] { 95, 70, 55, 50 };
    const double P[] { 1.35, 1.1, 0.85 }, Q[] { 0.12, 0.55, 0.22 }, H[] { 900, 1400, 900 }, L[] { 1, 1, 1.8 }, air[] { 1, 1, 0.45 };
    const double tau = 2 * M_PI, fourPi = 4 * M_PI;
    std::vector<double> r (taps);
    double energy = 0;
    for (int n = 0; n < taps; ++n)
    {
        // The offset o shifts the sampling instant by a fraction of a sample. With o = 0, t is 0
        // at n = 0, so the edge factor and the sines vanish and tap 0 is exactly 0; with o = 0.35
        // it is not.
        const double t = (o + n) / sr, e = std::exp (-tau * lpDecay[s] * L[pos] * t);
        double v = (0.55 * e + resAmt[s] * std::sin (fourPi * resHz[s] * k * t) * std::exp (-tau * 90 * t)
                    + 0.35 * std::sin (fourPi * bodyHz[s] * t) * std::exp (-tau * 140 * t))
                   * (1 - std::exp (-tau * hpEdge[s] * t));
        // These windows count taps, not seconds, so they last half as long at 96 kHz. The factor
        // falls from P[pos] at n = 0 to 0.43 * P[pos] at n = 95, then stops applying at n = 96.
        if (n <= 95)
            v *= (1 - 0.006 * n) * P[pos];
        v -= 0.4 * Q[pos] * std::sin (fourPi * H[pos] * t) * std::exp (-tau * 600 * t);
        if (n >= 41 && n <= 219)
        {
            // The added term's own clock starts 40 samples late, so at n = 41 with o = 0 it reads
            // 1 / sr. Its envelope e still runs on the undelayed t.
            const double t2 = t - 40 / sr;
            v += 0.12 * e * std::sin (fourPi * 0.55 * resHz[s] * t2) * std::exp (-tau * 55 * t2);
        }
        if (type == 1 && n <= 159)
            v += 0.25 * 0.45 * air[pos] * std::sin (fourPi * 9500 * t) * std::exp (-tau * 4000 * t);
        // The taper falls from 1 at n = 0 to 0.35 at n = 511, so the response does not fade fully
        // to zero.
        v *= 0.35 + 0.65 * (0.5 + 0.5 * std::cos (M_PI * n / 511));
        r[(size_t) n] = v;
        energy += v * v;
    }
    // Scales the taps so that the root of their summed squares is 0.85. The threshold avoids
    // dividing by nearly nothing.
    if (energy > 1e-12)
        for (auto& v : r)
            v *= 0.85 / std::sqrt (energy);
    return r;
}

/** The cabinet for one setting, its state kept between calls so settings can change between runs. */
struct CabinetModel
{
    // Must stay the first member, because the tests set the rate through CabinetModel { rate }.
    double sr;
    std::vector<double> history[2] { std::vector<double> (taps), std::vector<double> (taps) };
    double hp[2] {}, lp[2] {}, air[2] {};
    int index = 0;

    Stereo run (const Reader& P, const Stereo& in)
    {
        const int sp = (int) P ("speaker"), pos = (int) P ("micPosition"), type = (int) P ("micType");
        // Returning here leaves the histories, memories and index untouched. It also has to come
        // before the table lookups, which have entries only for speakers 0 to 3.
        if (sp == 4)
            return in;
        const double lpHz[] { 5500, 6500, 5800, 6200 }, hpHz[] { 80, 60, 50, 45 };
        const auto A = responseModel (sp, pos, type, sr, 0, 1), B = responseModel (sp, pos, type, sr, 0.35, 1.015);
        const double cHp = onePole (hpHz[sp], sr), cLp = onePole (lpHz[sp], sr), cAir = onePole (type == 1 ? 11000 : 8000, sr);
        const double lift = (type == 1 ? 0.22 : 0.08) * (pos == 2 ? 0.5 : 1.0), mix = P ("mix");
        const bool dual = P ("outputMode") >= 0.5;
        // Advances one channel by a frame: subtracts a one-pole low-pass to remove the lows,
        // stores the result, convolves, low-passes, then adds back part of what lies above the air
        // filter. It writes at index without moving it, so both channels share one position per
        // frame.
        auto path = [&] (int c, double x, const std::vector<double>& r) {
            hp[c] = cHp * hp[c] + (1 - cHp) * x;
            history[c][(size_t) index] = x - hp[c];
            double acc = 0;
            // Tap j meets the sample from j frames ago. Adding taps keeps the subscript from going
            // negative: index 0 with j = 1 reads slot 511.
            for (int j = 0; j < taps; ++j)
                acc += r[(size_t) j] * history[c][(size_t) ((index - j + taps) % taps)];
            lp[c] = cLp * lp[c] + (1 - cLp) * acc;
            air[c] = cAir * air[c] + (1 - cAir) * lp[c];
            return lp[c] + lift * (lp[c] - air[c]);
        };
        Stereo out = in;
        for (size_t i = 0; i < in[0].size(); ++i)
        {
            const double xL = in[0][i], xR = in[1][i];
            double yL, yR;
            if (dual)
            {
                yL = path (0, xL, A);
                yR = path (1, xR, B);
            }
            else
            {
                yL = yR = path (0, (xL + xR) / 2, A);
                // Mirrors the single path's state into channel 1, so a later switch to dual mode
                // starts both channels from the same past.
                history[1][(size_t) index] = history[0][(size_t) index];
                hp[1] = hp[0], lp[1] = lp[0], air[1] = air[0];
            }
            out[0][i] = (1 - mix) * xL + mix * yL;
            out[1][i] = (1 - mix) * xR + mix * yR;
            index = (index + 1) % taps;
        }
        return out;
    }
};
} // namespace

TEST (BuiltinCabinet, KindsCreateTheirClass)
{
    for (const char* kind : { "cabinet", "cab" })
        EXPECT_NE (dynamic_cast<BuiltinCabinetProcessor*> (createBuiltinEffect (kind).get()), nullptr) << kind;
}

TEST (BuiltinCabinet, ResponsesMatchTheirFormulasAndCarryAnEnergyOf085)
{
    for (double rate : { 48000.0, 96000.0 }) // at 96 kHz the taps span half the time
        for (int s = 0; s < 4; ++s)
            for (int pos = 0; pos < 3; ++pos)
                for (int type = 0; type < 2; ++type)
                {
                    auto device = make ("cab", rate);
                    auto* cab = dynamic_cast<BuiltinCabinetProcessor*> (device.get());
                    // Builds the responses directly, so the taps can be read without processing a
                    // block.
                    cab->rebuildIr (s, pos, type);
                    for (int which = 0; which < 2; ++which)
                    {
                        const auto expected = responseModel (s, pos, type, rate, which == 0 ? 0 : 0.35, which == 0 ? 1 : 1.015);
                        double energy = 0, worst = 0;
                        for (int n = 0; n < taps; ++n)
                        {
                            const double v = cab->responseTap (which, n);
                            energy += v * v;
                            worst = std::max (worst, std::abs (v - expected[(size_t) n]));
                        }
                        EXPECT_NEAR (std::sqrt (energy), 0.85, 1e-5);
                        EXPECT_LT (worst, 1e-6) << "speaker " << s << " mic " << pos << " type " << type << " response " << which;
                    }
                }
}

TEST (BuiltinCabinet, PathMatchesItsModelAcrossSettingChanges)
{
    // One device through changes of speaker, microphone and mode: a change rebuilds the
    // responses at the next block and keeps the histories and memories.
    const Params steps[] = {
        {},
        { { "speaker", 3 }, { "micType", 1 } },
        { { "outputMode", 1 }, { "micPosition", 2 } },
        { { "speaker", 0 }, { "micPosition", 1 }, { "mix", 0.4f } },
        { { "outputMode", 0 } },
    };
    for (double rate : { 48000.0, 96000.0 })
    {
        auto device = make ("cabinet", rate);
        CabinetModel model { rate };
        // A new seed for each step gives it different noise, while parameters a step does not name
        // keep their earlier values: speaker 3 from the second step still holds in the third.
        int seed = 1;
        for (const auto& p : steps)
        {
            for (const auto& [id, v] : p)
                set (*device, id, v);
            const auto input = asFloat (noise (1536, 0.7, seed++));
            // Each step is six whole blocks of 256 frames, so a setting change falls on a block
            // boundary in the device, matching the model, which reads its settings once per run.
            EXPECT_LT (maxDifference (process (*device, input, 256), model.run (readerOf (*device), input)), 1e-4) << rate;
        }
    }
}

TEST (BuiltinCabinet, OffPassesEveryBitAndFreezesItsState)
{
    auto device = makeWith ("cabinet", { { "mix", 0.3f } });
    CabinetModel model { 48000.0 };
    const auto first = asFloat (noise (2048, 0.5, 3));
    EXPECT_LT (maxDifference (process (*device, first), model.run (readerOf (*device), first)), 1e-4);

    set (*device, "speaker", 4);
    // The model is not given this loud input. If the device let it into its histories, the
    // comparison after switching back on would fail.
    auto loud = asFloat (noise (2048, 9.0, 4));
    EXPECT_EQ (maxDifference (process (*device, loud), loud), 0.0) << "Cabinet Off ignores the mix";

    // Back on: the histories and memories resume where they stopped.
    set (*device, "speaker", 1);
    const auto next = asFloat (noise (2048, 0.5, 5));
    EXPECT_LT (maxDifference (process (*device, next), model.run (readerOf (*device), next)), 1e-4);

    auto dry = makeWith ("cabinet", { { "mix", 0 } });
    EXPECT_EQ (maxDifference (process (*dry, first), first), 0.0) << "mix 0 passes the input";
}
