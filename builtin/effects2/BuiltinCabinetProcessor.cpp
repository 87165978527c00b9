// Audio thread: processBlock, rebuildIr and what they call; message thread: construction,
// prepare, state.
#include "builtin/effects2/BuiltinCabinetProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;

namespace
{
// Models a speaker and microphone by convolving the input with 512-tap responses computed from
// decaying sines rather than loaded from recordings. At the start of a block a packed settings key
// reveals a changed speaker or microphone, and fillResponse then rewrites both responses in place.
// Each frame passes a high-pass, enters a circular history, meets its response in dot, and leaves
// through a low-pass and a high-frequency lift before the dry/wet blend. Both paths share one
// write index, and prepareToPlay has to set the rate before a response is built.
constexpr int taps = BuiltinCabinetProcessor::taps;
constexpr double kLpDecay[] { 4200, 5200, 4600, 5000 };
constexpr double kResHz[] { 160, 120, 100, 95 };
constexpr double kResAmt[] { 0.55, 0.7, 0.65, 0.8 };
constexpr double kBodyHz[] { 280, 220, 180, 170 };
constexpr double kHpEdge[] { 95, 70, 55, 50 };
constexpr float kLpHz[] { 5500, 6500, 5800, 6200 };
constexpr float kHpHz[] { 80, 60, 50, 45 };

struct Mic
{
    double earlyGain, offAxisAmount, offAxisHz, decayScale, airScale;
};
constexpr Mic kMics[] { { 1.35, 0.12, 900, 1, 1 }, { 1.1, 0.55, 1400, 1, 1 }, { 0.85, 0.22, 900, 1.8, 0.45 } };

/** One response at offset o and stretch k, written back to front. The sines run at 4π·f, twice
    each table frequency, which is how the responses are voiced. */
void fillResponse (float* reversedOut, int s, const Mic& mic, bool condenser, double sr, double o, double k) noexcept
{
    using BuiltinFxMath::twoPi;
    const double fourPi = 2.0 * twoPi;
    double v[taps];
    double energy = 0.0;
    for (int n = 0; n < taps; ++n)
    {
        const double t = (o + n) / sr;
        const double e = std::exp (-twoPi * kLpDecay[s] * mic.decayScale * t);
        // The closing factor is zero at t = 0, so response A (o = 0) begins with a silent tap,
        // while response B begins between samples and does not. k stretches the first resonance
        // alone; the body sine and the decays stay put.
        double x = (0.55 * e + kResAmt[s] * std::sin (fourPi * kResHz[s] * k * t) * std::exp (-twoPi * 90.0 * t)
                    + 0.35 * std::sin (fourPi * kBodyHz[s] * t) * std::exp (-twoPi * 140.0 * t))
                   * (1.0 - std::exp (-twoPi * kHpEdge[s] * t));
        // The early gain fades from full at tap 0 to 1 − 0.006·95 = 0.43 of itself at tap 95;
        // later taps are left unscaled.
        if (n <= 95)
            x *= (1.0 - 0.006 * n) * mic.earlyGain;
        x -= 0.4 * mic.offAxisAmount * std::sin (fourPi * mic.offAxisHz * t) * std::exp (-twoPi * 600.0 * t);
        // Starting at tap 41 keeps t2 positive; earlier taps would turn its decay into growth.
        if (n >= 41 && n <= 219)
        {
            // A reflection 40 samples late, not stretched.
            const double t2 = t - 40.0 / sr;
            x += 0.12 * e * std::sin (fourPi * 0.55 * kResHz[s] * t2) * std::exp (-twoPi * 55.0 * t2);
        }
        if (condenser && n <= 159)
            x += 0.25 * 0.45 * mic.airScale * std::sin (fourPi * 9500.0 * t) * std::exp (-twoPi * 4000.0 * t);
        // A half cosine lowers the tail from 1 at tap 0 to 0.35 at tap 511, so the end is softened
        // but not forced to zero.
        x *= 0.35 + 0.65 * (0.5 + 0.5 * std::cos (0.5 * twoPi * n / 511.0));
        v[n] = x;
        energy += x * x;
    }
    // Scaling brings the sum of squares to 0.85² = 0.7225, so a microphone's early gain changes
    // the shape of the response and not its energy. The threshold avoids dividing by almost
    // nothing.
    const double scale = energy > 1e-12 ? 0.85 / std::sqrt (energy) : 1.0;
    for (int n = 0; n < taps; ++n)
        reversedOut[taps - 1 - n] = (float) (v[n] * scale);
}

/** Σ a[m]·b[m] over one response, in eight interleaved partial sums the compiler can keep in
    vector registers. */
inline float dot (const float* a, const float* b) noexcept
{
    float sum[8] {};
    // Steps of eight need taps to be a multiple of eight (512 gives 64 rounds), or the inner loop
    // would read past both arrays.
    for (int m = 0; m < taps; m += 8)
        for (int j = 0; j < 8; ++j)
            sum[j] += a[m + j] * b[m + j];
    return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}
} // namespace

BuiltinCabinetProcessor::BuiltinCabinetProcessor()
    : BuiltinFxBase ("Cabinet"),
      speaker (addChoice (*this, "speaker", "Speaker", { "1x8", "2x12", "4x10", "4x12", "Cabinet Off" }, 1)),
      micPosition (addChoice (*this, "micPosition", "Mic Position", { "Near On-Axis", "Near Off-Axis", "Far" }, 0)),
      micType (addChoice (*this, "micType", "Mic Type", { "Dynamic", "Condenser" }, 0)),
      outputMode (addChoice (*this, "outputMode", "Output", { "Mono", "Dual" }, 0)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

int BuiltinCabinetProcessor::keyOf (int speakerIndex, int micPositionIndex, int micTypeIndex) noexcept
{
    // Bits 0–2 hold the speaker, 3–4 the position and 5 the type: 2x12, Far, Condenser gives 1 +
    // 16 + 32 = 49. A key is never negative, so the initial builtKey of −1 matches no setting.
    return (speakerIndex & 7) | ((micPositionIndex & 3) << 3) | ((micTypeIndex & 1) << 5);
}

void BuiltinCabinetProcessor::rebuildIr (int speakerIndex, int micPositionIndex, int micTypeIndex) noexcept
{
    // "Cabinet Off" is index 4 and clamps to 3, so preparing while off still builds a valid
    // response.
    const int s = juce::jlimit (0, 3, speakerIndex);
    const auto& mic = kMics[juce::jlimit (0, 2, micPositionIndex)];
    const bool condenser = micTypeIndex == 1;
    fillResponse (reversed[0], s, mic, condenser, sampleRate, 0.0, 1.0);
    // B sits 0.35 samples later with its first resonance 1.5 % higher, which makes the two sides
    // differ in "Dual".
    fillResponse (reversed[1], s, mic, condenser, sampleRate, 0.35, 1.015);
}

void BuiltinCabinetProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    clearState();
    const int sp = index (speaker), pos = index (micPosition), type = index (micType);
    rebuildIr (sp, pos, type);
    // Recording the key spares the first block a second build of the same responses.
    builtKey = keyOf (sp, pos, type);
}

void BuiltinCabinetProcessor::clearState() noexcept
{
    for (auto& p : paths)
    {
        p.inputHp.reset();
        p.outputLp.reset();
        p.air.reset();
        std::fill (std::begin (p.history), std::end (p.history), 0.0f);
    }
    writeIndex = 0;
}

void BuiltinCabinetProcessor::reset()
{
    clearState();
}

void BuiltinCabinetProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const int sp = index (speaker);
    if (sp == 4)
        return; // "Cabinet Off": untouched, whatever the mix, and every state frozen.

    const int pos = index (micPosition), type = index (micType);
    const int key = keyOf (sp, pos, type);
    // The histories survive a rebuild, so the new response applies at once to input already
    // received.
    if (key != builtKey)
    {
        rebuildIr (sp, pos, type);
        builtKey = key;
    }

    const int s = juce::jlimit (0, 3, sp);
    const bool condenser = type == 1;
    const float cHp = BuiltinOnePole::coefficient (kHpHz[s], sampleRate);
    const float cLp = BuiltinOnePole::coefficient (kLpHz[s], sampleRate);
    const float cAir = BuiltinOnePole::coefficient (condenser ? 11000.0f : 8000.0f, sampleRate);
    const float lift = (condenser ? 0.22f : 0.08f) * (pos == 2 ? 0.5f : 1.0f);
    const auto wet = BuiltinDryWet::of (get (mix));

    auto run = [&] (Path& p, float x, const float* response, int at) {
        const float h = x - p.inputHp.lowPass (x, cHp);
        p.history[at] = h;
        // The second copy makes the last taps samples contiguous from at + 1 to at + taps, oldest
        // first. With at = 511 the writes go to 511 and 1023 and the dot product reads 512 to
        // 1023, its last element being the newest sample, which meets tap 0.
        p.history[at + taps] = h;
        const float acc = dot (response, p.history + at + 1);
        const float lp = p.outputLp.lowPass (acc, cLp);
        // Adds back a share of what lies above the air corner: a condenser up close lifts the top
        // towards 1.22 times, and "Far" halves the added part.
        return lp + lift * (lp - p.air.lowPass (lp, cAir));
    };

    const bool dual = index (outputMode) == 1;
    BuiltinStereoFrames frames (buffer);
    int at = writeIndex;
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        const float xL = BuiltinFxMath::finiteOr0 (inL), xR = BuiltinFxMath::finiteOr0 (inR);
        if (dual)
        {
            const float yL = run (paths[0], xL, reversed[0], at);
            const float yR = run (paths[1], xR, reversed[1], at);
            frames.write (i, wet (inL, yL), wet (inR, yR));
        }
        else
        {
            const float y = run (paths[0], (xL + xR) * 0.5f, reversed[0], at);
            // The right side follows, so a switch to "Dual" starts from the same state.
            paths[1].history[at] = paths[1].history[at + taps] = paths[0].history[at];
            frames.write (i, wet (inL, y), wet (inR, y));
        }
        at = at + 1 == taps ? 0 : at + 1;
    }
    // Filter memories can be copied once per block because mono frames never read path 1, whereas
    // its history needs every sample written.
    if (! dual)
    {
        paths[1].inputHp = paths[0].inputHp;
        paths[1].outputLp = paths[0].outputLp;
        paths[1].air = paths[0].air;
    }
    writeIndex = at;
    // The single | makes all three recover calls run; || would stop at the first true result and
    // leave the later filters unchecked. The history goes too, since it is fed from the same
    // signal.
    for (auto& p : paths)
        if (p.inputHp.recover() | p.outputLp.recover() | p.air.recover())
            std::fill (std::begin (p.history), std::end (p.history), 0.0f);
    buffer.setNotClear();
}
