// Spectral Time: with no freeze the input passes exactly; the whole device (freezer ring, delay
// with its grid and clamps, fades, retrigger modes, tilt, mask, order) against a model written
// from its description, with parameter changes between blocks; and the guard on its lines.

#include "builtin/effects3/BuiltinFreezeDelayProcessor.h"
#include "support/BuiltinTestSupport.h"
#include "../effects2/Effects2TestSupport.h"

using namespace builtintest;
using effects2test::peakOf;
using effects2test::Stereo;

namespace
{
// The model takes its line length, time steps and smoothing coefficients from this rate, so it
// describes a device running at 48 kHz and no other.
constexpr double sr = 48000.0;

/** One stretch of a run: from `start` on, these plain values hold. */
struct Segment
{
    int start;
    // Lists only what changes at this point. The same device carries on from segment to segment,
    // so a value set earlier holds until a later segment names it again.
    Params values;
};

/** The device from its description. The signal path is in double precision; the control values
    the description gives as floats (ring position, spray, delay times, the follower, the fade,
    the sync timer) are floats here too, so that the grids and the onset test fall on the same
    samples as the device's. A capture starts when the freeze control passes 0.5 and again, while
    it is held, on an onset or a sync tick. */
struct Model
{
    // At 48 kHz s is 216008 and n is 54002. Both must stay declared ahead of the vectors, whose
    // initialisers use s.
    const int s = (int) (4.5 * sr) + 8, n = std::max (64, s / 4);
    std::vector<double> delayLine[2] { std::vector<double> ((size_t) s), std::vector<double> ((size_t) s) };
    std::vector<double> ring[2] { std::vector<double> ((size_t) s), std::vector<double> ((size_t) s) };
    // One write index serves both memories: the delay line uses it directly and the freezer takes
    // it modulo n. Since s is exactly 4 · n here, the ring slot runs on without a jump when w
    // wraps to 0.
    int w = 0;
    float p = 0, timer = 0, env = 0, prevEnv = 0, gain = 0, sL = 0, sR = 0;
    double low[2] {};
    bool engaged = false;

    static double safe (double v) { return modelGuard (v); }

    // Linear interpolation between the samples i and i + 1 places behind q: a delay of 2.25 takes
    // 0.75 of q − 2 and 0.25 of q − 3. At the largest delay, s − 2, the further sample is s − 1
    // behind, the oldest one still in the line.
    double readLine (const std::vector<double>& b, int length, int q, double d) const
    {
        const int i = (int) d;
        const double fr = d - i;
        // The remainder of a negative number is negative in C++, so the length is added and the
        // remainder taken again: −1 becomes length − 1.
        auto at = [&] (int k) { return b[(size_t) (((k % length) + length) % length)]; };
        return at (q - i) * (1 - fr) + at (q - i - 1) * fr;
    }

    // Renders samples from..to with the state left by the previous call. Parameters are read once
    // at the top, so a change takes effect only at the start of a call, which is why compare makes
    // one call per segment.
    void run (const Stereo& in, Stereo& out, int from, int to, const effects2test::Reader& p_)
    {
        auto P = [&] (const char* id) { return (float) p_ (id); };
        const float fsr = (float) sr;
        const float maxD = (float) (s - 2);
        const float t = std::clamp (P ("time") * fsr, 1.0f, maxD);
        // Shift is in semitones and divides the delay: +12 halves it and −24 makes it four times
        // as long, which is also the limit set by the floor of 0.25.
        const float ratio = std::max (std::exp2 (P ("shift") / 12.0f), 0.25f);
        // Fade times are in milliseconds and become a gain step per sample: 5 ms is 240 samples,
        // so the step is 1/240. The max keeps a fade time of zero from dividing by zero.
        const float fin = 1000.0f / std::max (P ("fadeIn") * fsr, 1.0f), fout = 1000.0f / std::max (P ("fadeOut") * fsr, 1.0f);
        const float ca = std::exp (-1.0f / (0.003f * fsr)), cr = std::exp (-1.0f / (0.05f * fsr));
        const double tc = std::clamp (p_ ("tilt"), -1.0, 1.0);
        // At tilt 0 both gains are 1 and the low and high parts add up to the signal again. At
        // tilt 1 the lows are halved, the highs rise to 1.5, and c moves from 0.245 to 0.47.
        const double c = 0.02 + 0.45 * (0.5 + 0.5 * tc), lowGain = 1 - 0.5 * tc, highGain = 1 + 0.5 * tc;
        const float F = P ("freeze"), res = P ("resolution");
        const bool freezer = P ("freezerOn") >= 0.5f, delayOn = P ("delayOn") >= 0.5f, delayFirst = P ("order") >= 0.5f;
        const int mode = (int) P ("retrigger");
        const double fb = p_ ("feedback"), send = p_ ("inputSend"), mask = p_ ("mask"), mix = p_ ("mix");

        // Replaces the pair with the delayed signal alone; the undelayed input goes no further
        // than the line. It uses the spray offsets sL and sR, so those must be set earlier in the
        // same sample.
        auto delayStage = [&] (double& u, double& v) {
            float d[2] { (1 + sL) * t / ratio, (1 + sR) * t / ratio };
            const double io[2] { u, v };
            double r[2];
            for (int ch = 0; ch < 2; ++ch)
            {
                d[ch] = std::clamp (d[ch], 1.0f, maxD);
                if (res < 0.98f)
                {
                    // Below 0.98 the resolution rounds the delay down to a multiple of g: at 0.5 g
                    // is 25, and 110 samples become 100. A delay shorter than one step would round
                    // to 0, hence the second clamp to at least 1.
                    const float g = 1 + 48 * res;
                    d[ch] = std::clamp (g * std::floor (d[ch] / g), 1.0f, maxD);
                }
                r[ch] = readLine (delayLine[ch], s, w, d[ch]);
            }
            for (int ch = 0; ch < 2; ++ch)
                delayLine[ch][(size_t) w] = safe (io[ch] * send + r[ch] * fb);
            u = safe (r[0]);
            v = safe (r[1]);
        };
        // Records only while a capture is engaged, but reads in any case. The read distance p
        // grows by half a sample per sample at full freeze, so the read point moves through the
        // recorded sound at half speed.
        auto freezerStage = [&] (double& u, double& v) {
            const int slot = w % n;
            if (engaged)
            {
                ring[0][(size_t) slot] = u;
                ring[1][(size_t) slot] = v;
            }
            float pos = p;
            if (res < 0.98f)
            {
                const float h = 1 + 32 * res;
                pos = h * std::floor (p / h);
            }
            // Straight after a capture p is 0, and the clamp makes that 1, so the read starts at
            // the sample before the one just written.
            const double d = std::clamp (pos, 1.0f, maxD);
            const double fl = readLine (ring[0], n, slot, d), fr = readLine (ring[1], n, slot, d);
            p += 0.5f * F;
            // One subtraction is enough because p grows by at most 0.5 per sample. At full freeze
            // it takes 108004 samples, 2.25 s, to come round.
            if (p >= (float) n)
                p -= (float) n;
            u = u * (1 - F) + fl * F;
            v = v * (1 - F) + fr * F;
        };

        for (int i = from; i < to; ++i)
        {
            const double x = in[0][(size_t) i], y = in[1][(size_t) i];
            const float a = (float) ((std::abs (x) + std::abs (y)) / 2);
            // A follower with a 3 ms rise and a 50 ms fall. prevEnv must keep the preceding
            // sample's value until the onset test below has used it.
            env = a > env ? ca * env + (1 - ca) * a : cr * env + (1 - cr) * a;
            bool retrig = false;
            if (mode == 2)
            {
                timer += 1.0f / fsr;
                if (timer >= P ("interval"))
                {
                    timer = 0;
                    retrig = true;
                }
            }
            // From silence, a step to level 1 lifts env to 0.0069, then to 0.0138 against a
            // threshold of 0.0131: both count as onsets. The third sample reaches 0.0206 against
            // 0.0241 and does not, so an onset is a few samples long at most here.
            if (mode == 1)
                retrig = env > 1.6f * prevEnv + 0.002f && a > 0.01f;
            // Starting needs more than 0.5 and releasing less than 0.1, so a freeze moved to
            // anything between keeps its capture. A new start is possible only after a release has
            // cleared engaged.
            const bool started = F > 0.5f && ! engaged;
            if (F < 0.1f)
                engaged = false;
            // Every capture, first or repeated, restarts the read position and the fade, so a
            // retrigger is heard as a new fade-in from the dry signal. With the freezer off,
            // engaged stays false and the gain never rises.
            if (freezer && (started || (retrig && engaged)))
            {
                engaged = true;
                p = 0;
                gain = 0;
            }
            prevEnv = env;
            gain = F > 0.05f && engaged ? std::min (gain + fin, 1.0f) : std::max (gain - fout, 0.0f);
            // Spray follows the read position, so it repeats with each capture. At p = 0 the left
            // offset is 0 and the right one is the full spray. It is taken before the freezer
            // stage moves p.
            sL = std::sin (0.07f * p) * P ("spray");
            sR = std::cos (0.09f * p) * P ("spray");

            double sig[2] { x, y };
            if (delayFirst)
            {
                if (delayOn)
                    delayStage (sig[0], sig[1]);
                if (freezer)
                    freezerStage (sig[0], sig[1]);
            }
            else
            {
                if (freezer)
                    freezerStage (sig[0], sig[1]);
                if (delayOn)
                    delayStage (sig[0], sig[1]);
            }
            for (int ch = 0; ch < 2; ++ch)
            {
                low[ch] = c * sig[ch] + (1 - c) * low[ch];
                sig[ch] = low[ch] * lowGain + (sig[ch] - low[ch]) * highGain;
            }
            if (mask > 0.01)
            {
                // A gate on the mean level of the two channels. With mask 0.4 it is shut up to 0.1
                // and fully open from 0.31, rising in a straight line between.
                const double g = std::clamp (((std::abs (sig[0]) + std::abs (sig[1])) / 2 - 0.25 * mask) / (0.01 + 0.5 * mask), 0.0, 1.0);
                sig[0] *= g;
                sig[1] *= g;
            }
            // Moves on whether or not the stages run. While the delay is off its line is not
            // written, so the slots passed keep what they held and are read when the delay comes
            // back on.
            w = (w + 1) % s;
            const double io[2] { x, y };
            for (int ch = 0; ch < 2; ++ch)
                out[(size_t) ch][(size_t) i] = io[ch] * (1 - mix) + mix * (io[ch] * (1 - gain) + sig[ch] * gain);
        }
    }
};

/** Bursts at 0.2 s intervals over noise: onsets for the follower and material for the ring. */
Stereo material (int frames, double amplitude = 1.0)
{
    auto noise = effects2test::noise (frames, 0.02 * amplitude, 11);
    const auto b = burst (9600, 2400, amplitude);
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch)
            noise[(size_t) ch][(size_t) i] += b[(size_t) ch][(size_t) (i % 9600)];
    return effects2test::asFloat (noise);
}

/** Runs device and model over the segments in blocks of `block` frames (segment starts are
    multiples of every block size used). */
void compare (const std::vector<Segment>& segments, const Stereo& input, int block, const juce::String& where)
{
    // One device and one model live through all segments, so lines, fades and captures carry over
    // each parameter change.
    auto device = make ("spectral-time");
    Model model;
    Stereo expected (2, std::vector<double> (input[0].size()));
    Stereo actual (2, std::vector<double> (input[0].size()));
    const int frames = (int) input[0].size();
    for (size_t k = 0; k < segments.size(); ++k)
    {
        for (const auto& [id, v] : segments[k].values)
            set (*device, id, v);
        const int from = segments[k].start, to = k + 1 < segments.size() ? segments[k + 1].start : frames;
        Stereo part (2);
        for (int ch = 0; ch < 2; ++ch)
            part[(size_t) ch].assign (input[(size_t) ch].begin() + from, input[(size_t) ch].begin() + to);
        const auto out = effects2test::process (*device, part, block);
        for (int ch = 0; ch < 2; ++ch)
            std::copy (out[(size_t) ch].begin(), out[(size_t) ch].end(), actual[(size_t) ch].begin() + from);
        // The model gets its values through a reader on the device, so parameters that the
        // segments leave out need no second list of defaults here.
        model.run (input, expected, from, to, effects2test::readerOf (*device));
    }
    // The tolerance is absolute up to a peak of 1 and grows with the peak above that, which the
    // loud feedback case needs.
    EXPECT_LT (effects2test::maxDifference (actual, expected), 2e-4 * std::max (1.0, peakOf (expected))) << where;
}
} // namespace

TEST (SpectralTime, WithoutAFreezeTheOutputIsTheInputWhateverTheDelay)
{
    const Params cases[] = {
        {},
        { { "time", 0.01f }, { "feedback", 0.98f }, { "mix", 1 }, { "tilt", 1 }, { "order", 1 } },
        { { "time", 4 }, { "shift", -24 }, { "resolution", 0 }, { "mask", 1 }, { "mix", 0.37f } },
        { { "freeze", 1 }, { "freezerOn", 0 }, { "mix", 1 } }, // no freezer: no capture, nothing heard
    };
    const auto input = material (20000);
    for (const auto& settings : cases)
    {
        auto device = makeWith ("spectral-time", settings);
        EXPECT_EQ (effects2test::maxDifference (effects2test::process (*device, input), input), 0.0) << (&settings - cases);
    }
}

TEST (SpectralTime, MatchesAModelOfFreezerDelayFadesAndRetriggers)
{
    struct Case { const char* name; std::vector<Segment> segments; int frames; double amplitude; };
    // Segment starts and total lengths are multiples of 4096, the largest block, so each change
    // falls on a block boundary at every block size. The 0.08 step lies below the release
    // threshold of 0.1.
    const Case cases[] = {
        { "defaults, frozen, then released", { { 0, { { "freeze", 1 } } }, { 24576, { { "freeze", 0 } } } }, 36864, 1 },
        { "delay first, grids, tilt, mask, spray, shift",
          { { 0, { { "order", 1 }, { "freeze", 0.8f }, { "resolution", 0.3f }, { "tilt", 0.7f }, { "mask", 0.4f },
                   { "spray", 0.5f }, { "shift", 7 }, { "time", 0.05f }, { "mix", 1 } } } }, 24576, 1 },
        { "sync retriggers, loud input into full feedback",
          { { 0, { { "retrigger", 2 }, { "interval", 0.05f }, { "freeze", 0.9f }, { "fadeIn", 5 }, { "fadeOut", 200 },
                   { "feedback", 0.98f }, { "time", 0.02f }, { "resolution", 1 }, { "tilt", -1 } } } }, 24576, 10 },
        { "onsets retrigger a held freeze; a second freeze after a release",
          { { 0, { { "retrigger", 1 }, { "freeze", 0.6f }, { "fadeIn", 1 }, { "resolution", 0.99f } } },
            { 12288, { { "freeze", 0.08f } } }, { 16384, { { "freeze", 0 } } }, { 20480, { { "freeze", 1 } } } }, 32768, 1 },
        { "delay off, freezer alone", { { 0, { { "delayOn", 0 }, { "freeze", 1 }, { "mix", 1 } } } }, 16384, 1 },
        { "delay switched off and on again",
          { { 0, { { "freeze", 1 }, { "time", 0.1f } } }, { 8192, { { "delayOn", 0 } } }, { 12288, { { "delayOn", 1 } } } }, 20480, 1 },
    };
    for (const auto& c : cases)
        for (int block : { 1, 512, 4096 })
            compare (c.segments, material (c.frames, c.amplitude), block, juce::String (c.name) + ", block " + juce::String (block));
}

TEST (SpectralTime, LongDelaysAreClampedJustUnderTheLine)
{
    // time 4 s with shift -24: four times 4 s, held to S − 2 = 216006 samples at 48 kHz. Delay
    // first, then a freezer held at 0.51 passes 0.49 of the delay's output straight on.
    auto device = makeWith ("spectral-time", { { "time", 4 }, { "shift", -24 }, { "spray", 0 }, { "resolution", 1 },
                                                { "freeze", 0.51f }, { "order", 1 }, { "mix", 1 }, { "feedback", 0 } });
    // Resolution 1 switches the grids off and spray 0 keeps the two channels' delays equal, so the
    // impulse comes back at one known sample.
    auto buffer = impulseBuffer (216006 + 2048);
    run (*device, buffer, 4096);
    EXPECT_EQ (peak (buffer, 0, 1, 216006), 0.0f);
    // The other 0.51 is read from the ring at least one sample behind the write. The ring has
    // recorded only silence before the impulse arrives, so that share adds nothing.
    EXPECT_NEAR (buffer.getSample (0, 216006), 0.49f, 1e-5f);
    EXPECT_NEAR (buffer.getSample (1, 216006), 0.49f, 1e-5f);
}
