// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinReverbProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFastMath.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinState.h"

#include <cstring>
#include <limits>

using namespace BuiltinParams;
using BuiltinFxMath::twoPiF;

namespace
{
// Filters and predelays the input, then feeds it to eight panned early taps and, through four
// diffusers in series, to a feedback network of eight delay lines per channel. The late signal may
// pass a chorus before it joins the early one, is set to the stereo width and mixed with the dry
// input. processBlock works out the block's settings once in BlockValues and then takes the audio
// in short runs, stage by stage. Filter states, phases, smoothed size and delay lines persist
// between runs and blocks; prepareToPlay must size the lines before any audio is processed.
constexpr float kEarlyMs[8] = { 7.1f, 11.3f, 16.7f, 22.9f, 29.1f, 37.7f, 46.3f, 55.9f };
constexpr float kFdnMs[8] = { 29.7f, 37.1f, 41.3f, 43.7f, 47.9f, 53.3f, 59.3f, 67.1f };
constexpr float kEarlyPans[8] = { 0.25f, 0.75f, 0.5f, 0.75f, 0.25f, 0.5f, 0.25f, 0.75f };
constexpr float kDiffuserMs[4] = { 4.7f, 7.3f, 11.9f, 17.3f };

inline float roundHalfAway (float x) noexcept { return std::round (x); }

/** The pole of a one-pole at the warped frequency, at most 0.999. */
inline float clampedPole (float frequency, float fs) noexcept
{
    // The cap keeps the pole under 1, so onePoleAlpha is at least 0.001 and the filters keep
    // moving even at very low frequencies.
    return std::min (BuiltinFxMath::onePoleCoefficient (BuiltinFxMath::warpFrequency (frequency, fs), fs), 0.999f);
}

/** The increment-form coefficient 1 − pole of the input and shelf filters. */
inline float onePoleAlpha (float frequency, float fs) noexcept { return 1.0f - clampedPole (frequency, fs); }
} // namespace

BuiltinReverbProcessor::BuiltinReverbProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    size = addFloat (*this, "size", "Size", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    decay = addFloat (*this, "decay", "Decay", 0.0f, 1.0f, 0.01f, 1.0f, 0.55f);
    width = addFloat (*this, "width", "Stereo", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    predelay = addFloat (*this, "predelay", "Predelay", 0.0f, 250.0f, 0.1f, 0.4f, 2.5f);
    diffusion = addFloat (*this, "diffusion", "Diffusion", 0.0f, 1.0f, 0.01f, 1.0f, 0.6f);
    scale = addFloat (*this, "scale", "Scale", 0.05f, 1.0f, 0.01f, 1.0f, 0.4f);
    reflect = addFloat (*this, "reflect", "Reflect", -70.0f, 6.0f, 0.1f, 1.0f, 0.0f);
    diffuseMix = addFloat (*this, "diffuseMix", "Diffuse", -70.0f, 6.0f, 0.1f, 1.0f, 0.0f);
    shape = addFloat (*this, "shape", "Shape", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f);
    loCut = addFloat (*this, "loCut", "Lo Cut", 20.0f, 2000.0f, 1.0f, 0.35f, 80.0f);
    hiCut = addFloat (*this, "hiCut", "Hi Cut", 1000.0f, 20000.0f, 1.0f, 0.35f, 12000.0f);
    shelfLo = addFloat (*this, "shelfLo", "Shelf Low", 20.0f, 500.0f, 1.0f, 0.35f, 90.0f);
    shelfHi = addFloat (*this, "shelfHi", "Shelf High", 1000.0f, 16000.0f, 1.0f, 0.35f, 4500.0f);
    shelfLoGain = addFloat (*this, "shelfLoGain", "Shelf Lo Gain", -24.0f, 12.0f, 0.1f, 1.0f, 0.0f);
    shelfHiGain = addFloat (*this, "shelfHiGain", "Shelf Hi Gain", -24.0f, 12.0f, 0.1f, 1.0f, 0.0f);
    chorusAmt = addFloat (*this, "chorusAmt", "Chorus Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.02f);
    chorusRate = addFloat (*this, "chorusRate", "Chorus Rate", 0.01f, 2.0f, 0.01f, 0.4f, 0.02f);
    spinAmt = addFloat (*this, "spinAmt", "Spin Amount", 0.0f, 10.0f, 0.01f, 1.0f, 3.0f);
    spinRate = addFloat (*this, "spinRate", "Spin Rate", 0.01f, 5.0f, 0.01f, 0.4f, 0.25f);
    freeze = addBool (*this, "freeze", "Freeze", false);
    freezeFlat = addBool (*this, "freezeFlat", "Freeze Flat", true);
    chorusOn = addBool (*this, "chorusOn", "Chorus", true);
    spinOn = addBool (*this, "spinOn", "Spin", true);
    std::copy (std::begin (kFdnMs), std::end (kFdnMs), fdnMs);
}

void BuiltinReverbProcessor::getStateInformation (juce::MemoryBlock& destData) { writeBuiltinState (*this, destData); }
void BuiltinReverbProcessor::setStateInformation (const void* data, int sizeInBytes) { readBuiltinState (*this, data, sizeInBytes); }
bool BuiltinReverbProcessor::isBusesLayoutSupported (const BusesLayout& layout) const { return stereoLayoutOk (layout); }

double BuiltinReverbProcessor::getTailLengthSeconds() const
{
    // A frozen network hardly decays, so a fixed 30 s is reported instead of a figure from the
    // decay setting.
    if (freeze->get())
        return 30.0;
    const float d = get (decay);
    // The same curve as the decay time in processBlock with 20 % added: decay 0.55 gives about
    // 3.02 s here against 2.52 s there.
    const double tail = d < 0.0f ? 0.24 : 0.24 * std::pow (100.0, std::min (d, 1.0f));
    return juce::jlimit (0.5, 25.0, tail);
}

void BuiltinReverbProcessor::computeTapGains() noexcept
{
    const float s = get (shape);
    const float a = s <= 0.5f ? 2.0f * s : 2.0f * s - 1.0f;
    const float b = s <= 0.5f ? 1.0f - 2.0f * s : 2.0f - 2.0f * s;
    // The last factor lowers the later taps whatever the shape: from 1 for the first tap down to
    // 0.44 for the eighth.
    for (int k = 0; k < 8; ++k)
        earlyGains[k] = (0.55f + 0.45f * (((float) k / 7.0f) * a + ((float) (7 - k) / 7.0f) * b)) * (1.0f - 0.08f * (float) k);
}

void BuiltinReverbProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    auto length = [this] (double factor) { return std::max (4, (int) std::ceil (factor * sampleRate)); };

    // The lengths below are in seconds and leave room above the longest delay asked for: the
    // predelay goes up to 0.25 s of 0.3 s, and the longest network line, 67.1 ms at full size and
    // scale with the right channel's stretch, to about 136 ms of 500 ms.
    for (auto* line : { &predelayL, &predelayR })
        line->prepare (length (0.3));
    for (auto* line : { &earlyL, &earlyR })
        line->prepare (length (0.2));
    for (auto* line : { &chorusL, &chorusR })
        line->prepare (length (0.05));
    for (int s = 0; s < 4; ++s)
    {
        diffL[s].line.prepare (length (0.08));
        diffR[s].line.prepare (length (0.08));
    }
    for (int k = 0; k < 8; ++k)
    {
        fdnL[k].prepare (length (0.5));
        fdnR[k].prepare (length (0.5));
    }
    std::copy (std::begin (kEarlyMs), std::end (kEarlyMs), earlyMs);
    std::copy (std::begin (kEarlyPans), std::end (kEarlyPans), earlyPans);
    reset();
}

void BuiltinReverbProcessor::reset()
{
    for (auto* line : { &predelayL, &predelayR, &earlyL, &earlyR, &chorusL, &chorusR })
        line->clear();
    for (int s = 0; s < 4; ++s)
    {
        diffL[s].line.clear();
        diffR[s].line.clear();
    }
    for (int k = 0; k < 8; ++k)
    {
        fdnL[k].clear();
        fdnR[k].clear();
        dampL[k] = dampR[k] = shelfStateL[k] = shelfStateR[k] = 0.0f;
        // NaN differs from every number, itself included, so the first comparison in updateNetwork
        // fails to match and the power is computed afresh.
        gainExponent[k] = std::numeric_limits<float>::quiet_NaN();
    }
    chorusPhase.reset();
    spinPhase.reset();
    hiCutL = hiCutR = loCutL = loCutR = 0.0f;
    // Jumps to the current setting, so playback after a reset does not begin with a glide in size,
    // which would be heard as a pitch bend.
    smoothedSize.snap (get (size));
    computeTapGains();
}

void BuiltinReverbProcessor::recoverNonFinite() noexcept
{
    // The lines never hold a non-finite value; the filters feeding them and inside the loop can.
    using BuiltinFxMath::resetIfNonFinite;
    for (float* state : { &loCutL, &loCutR, &hiCutL, &hiCutR })
        resetIfNonFinite (*state);
    for (auto* states : { &dampL, &dampR, &shelfStateL, &shelfStateR })
        resetIfNonFinite (*states);
}

// An emptied predelayL is also what processBlock tests before doing anything, so after a release
// it leaves the buffer as it is until the next prepareToPlay.
void BuiltinReverbProcessor::releaseResources()
{
    for (auto* line : { &predelayL, &predelayR, &earlyL, &earlyR })
        line->release();
    for (int k = 0; k < 8; ++k)
    {
        fdnL[k].release();
        fdnR[k].release();
    }
}

// Derives each line's read taps and loop gain from the size factor S, the scale factor C and the
// decay time T in samples. It runs when the size has changed and once at the start of a block, as
// the callers compare S with networkS.
void BuiltinReverbProcessor::updateNetwork (float S, float C, float fs, float T, bool frozen, int lineLength) noexcept
{
    networkS = S;
    for (int k = 0; k < 8; ++k)
    {
        // At size 1, scale 0.4 and 48000 Hz, the first line is 29.7 ms × 1.25 × 1.02, about 1818
        // samples.
        const float d = fdnMs[k] * S * C * 0.001f * fs;
        fdnDelay[k] = d;
        const float dk = d < 2.0f ? 2.0f : std::min (d, (float) (lineLength - 2));
        fdnTapL[k] = fdnL[k].tap (juce::jlimit (1.0f, (float) (lineLength - 2), dk));
        // Each right line is longer than its left partner by 1.2 % per index, up to 8.4 % for the
        // last, so the two channels' tails do not coincide.
        fdnTapR[k] = fdnR[k].tap (juce::jlimit (1.0f, (float) (lineLength - 2), dk * (1.0f + 0.012f * (float) k)));
        if (frozen)
        {
            // Just under 1, so a frozen tail circulates almost without loss and still cannot grow.
            fdnGain[k] = 0.9995f;
            continue;
        }
        // A pass through a line of d samples must lose its share of 60 dB over T samples, hence 10
        // to the power of -3 d / T. With d = 1818 and a decay time of 2.52 s at 48000 Hz (T about
        // 120860), the gain is about 0.90, so long and short lines fade at the same rate.
        const float exponent = -3.0f * std::max (d, 2.0f) / T;
        if (exponent != gainExponent[k])
        {
            // The power is costly, so it is kept with its exponent and reused while neither delay
            // nor decay moves. The frozen branch leaves both untouched, so they are still valid
            // after unfreezing.
            gainExponent[k] = exponent;
            gainPower[k] = std::pow (10.0f, exponent);
        }
        fdnGain[k] = std::min (gainPower[k], 0.9997f);
    }
}

// Settings worked out once at the start of processBlock and only read by the stages, so a
// parameter moved during a block takes effect in the next one. T, P and the chorus base and depth
// are in samples, spinDepth is in milliseconds.
struct BuiltinReverbProcessor::BlockValues
{
    float fs, T, C, alphaLo, alphaHi, alphaShelf, shelfMix, dampC, sizeCoeff, sizeTarget;
    float reflectGain, lateGain, chorusInc, chorusBase, chorusDepth, spinInc, spinDepth, widthValue, earlyMax;
    int P;
    bool chorusActive, spinning, frozen, filterLoop;
    BuiltinDryWet wetMix;
};

namespace
{
// The spin and chorus phases run in radians; their sines are the polynomial ones, in cycles.
constexpr float inverseTwoPi = 1.0f / twoPiF;

/** Four floats side by side, for the lines of a network that step together; each lane's
    arithmetic is the scalar arithmetic. */
using Lanes = float __attribute__ ((vector_size (16)));

inline Lanes lanes (const float* x) noexcept
{
    Lanes v;
    // Copying the bytes lets x have any float alignment; reading through a vector pointer would
    // demand 16 bytes.
    std::memcpy (&v, x, sizeof (v));
    return v;
}

inline void store (Lanes v, float* x) noexcept { std::memcpy (x, &v, sizeof (v)); }

/** The largest of n delays, or 0 for none. */
inline float longestDelay (const float* x, int n) noexcept
{
    float m = 0.0f;
    for (int i = 0; i < n; ++i)
        m = x[i] > m ? x[i] : m;
    return m;
}
} // namespace

// First works out every tap's delay for the run, then writes the input and reads the taps. All
// delays are needed up front because the longest one decides which of the two ways of writing is
// possible.
void BuiltinReverbProcessor::earlyRun (const BlockValues& b, const float* pL, const float* pR, const float* S,
                                       const float* spinMs, float* eL, float* eR, int n) noexcept
{
    float dL[8][runLength], dR[8][runLength], top[runLength] {};
    for (int t = 0; t < 8; ++t)
    {
        // The spin moves later taps more: the first gets 0.3 of the offset and the eighth the
        // whole of it.
        const float weight = 0.3f + 0.1f * (float) t;
        for (int j = 0; j < n; ++j)
        {
            // (min of max is jlimit's clamp, in the form that compiles to vector minimum and maximum)
            const float ms = std::max (earlyMs[t] * S[j] + spinMs[j] * weight, 0.5f);
            dL[t][j] = std::min (std::max (ms * 0.001f * b.fs, 1.0f), b.earlyMax);
            // The right taps sit 3 % later than the left ones, so that the reflections differ
            // between the ears.
            dR[t][j] = std::min (std::max (1.03f * ms * 0.001f * b.fs, 1.0f), b.earlyMax);
            top[j] = std::max (top[j], std::max (dL[t][j], dR[t][j]));
        }
    }
    const float longest = longestDelay (top, n);
    std::fill (eL, eL + n, 0.0f);
    std::fill (eR, eR + n, 0.0f);

    // Written a run at a time when no tap reaches back past the run's own writes; otherwise (a
    // line of a few samples, at a very low rate) written and read sample by sample.
    if (longest <= (float) (earlyL.size() - n))
    {
        earlyL.writeRun (pL, n);
        earlyR.writeRun (pR, n);
        for (int t = 0; t < 8; ++t)
        {
            float tapL[runLength], tapR[runLength];
            earlyL.readRunAfterWrites (dL[t], tapL, n);
            earlyR.readRunAfterWrites (dR[t], tapR, n);
            // Each tap splits linearly between the sides: a pan of 0.25 gives the left 0.75 and
            // the right 0.25 of the gain.
            const float gain = earlyGains[t], panL = 1.0f - earlyPans[t], panR = earlyPans[t];
            for (int j = 0; j < n; ++j)
            {
                eL[j] += gain * tapL[j] * panL;
                eR[j] += gain * tapR[j] * panR;
            }
        }
        return;
    }
    for (int j = 0; j < n; ++j)
    {
        earlyL.write (pL[j]);
        earlyR.write (pR[j]);
        for (int t = 0; t < 8; ++t)
        {
            eL[j] += earlyGains[t] * earlyL.read (dL[t][j]) * (1.0f - earlyPans[t]);
            eR[j] += earlyGains[t] * earlyR.read (dR[t][j]) * earlyPans[t];
        }
    }
}

// Takes the lines' reads in rL and rR and replaces them with what must be written back to the
// lines, while the late output is gathered in outL and outR. The caller does the reading before
// and the writing after.
void BuiltinReverbProcessor::networkRun (const BlockValues& b, float (*rL)[runLength], float (*rR)[runLength],
                                         const float* yL, const float* yR, float* outL, float* outR, int n) noexcept
{
    // The Householder mix takes each sample's sum over the lines; the late pair each line's read
    // with its sign. Both add the lines in order, sample by sample in parallel.
    float sumL[runLength], sumR[runLength];
    std::fill (sumL, sumL + n, 0.0f);
    std::fill (sumR, sumR + n, 0.0f);
    std::fill (outL, outL + n, 0.0f);
    std::fill (outR, outR + n, 0.0f);
    for (int k = 0; k < 8; ++k)
    {
        // The left signs alternate line by line and the right ones in pairs (+ + - -), so each
        // output adds the lines in a different pattern.
        const float signL = k % 2 == 0 ? 1.0f : -1.0f, signR = (k & 2) == 0 ? 1.0f : -1.0f;
        for (int j = 0; j < n; ++j)
        {
            sumL[j] += rL[k][j];
            sumR[j] += rR[k][j];
            outL[j] += signL * rL[k][j];
            outR[j] += signR * rR[k][j];
        }
    }
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < n; ++j)
        {
            // The factor is 2 / 8 for eight lines, which makes the mix preserve energy: eight
            // reads of 1 sum to 8 and each becomes -1. Decay therefore comes from the gains and
            // filters alone. The sums must be complete before any read is overwritten.
            rL[k][j] = rL[k][j] - 0.25f * sumL[j];
            rR[k][j] = rR[k][j] - 0.25f * sumR[j];
        }

    // In a flat freeze the loop is only mix and gain, so the tail keeps its tone instead of
    // darkening on every pass. The filter states wait unchanged meanwhile.
    if (! b.filterLoop)
    {
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < n; ++j)
            {
                rL[k][j] = rL[k][j] * fdnGain[k] + 0.125f * yL[j];
                rR[k][j] = rR[k][j] * fdnGain[k] + 0.125f * yR[j];
            }
        return;
    }

    // The loop filters run along the samples, each line's state feeding its next sample: the
    // lines of a channel go four abreast, so that four of them step together. The arithmetic of
    // each lane is onePoleTowards for the shelf and onePoleStep for the damping, as written.
    Lanes shelf[4], low[4], gain[2];
    for (int q = 0; q < 2; ++q)
    {
        shelf[q] = lanes (shelfStateL + 4 * q);
        shelf[2 + q] = lanes (shelfStateR + 4 * q);
        low[q] = lanes (dampL + 4 * q);
        low[2 + q] = lanes (dampR + 4 * q);
        gain[q] = lanes (fdnGain + 4 * q);
    }
    const float alphaShelf = b.alphaShelf, shelfMix = b.shelfMix, dampC = b.dampC, dampX = 1.0f - b.dampC;
    for (int j = 0; j < n; ++j)
    {
        const float in[2] = { 0.125f * yL[j], 0.125f * yR[j] };
        for (int q = 0; q < 4; ++q)
        {
            // Finds the four lines of lane group q: 0 and 1 give rL from row 0 and row 4, 2 and 3
            // the same rows of rR.
            float (*r)[runLength] = (q < 2 ? rL : rR) + 4 * (q % 2);
            Lanes v = { r[0][j], r[1][j], r[2][j], r[3][j] };
            shelf[q] += alphaShelf * (v - shelf[q]);
            // Blends the signal with its low-passed copy: a mix of 0 would leave it alone, 1 would
            // keep only the lows.
            v = v + shelfMix * (shelf[q] - v);
            low[q] = dampC * low[q] + dampX * v;
            // The gain is applied after the damping and the new input is added last, so fresh
            // sound is neither damped nor reduced before its first trip through a line.
            const Lanes w = low[q] * gain[q % 2] + in[q / 2];
            for (int k = 0; k < 4; ++k)
                r[k][j] = w[k];
        }
    }
    for (int q = 0; q < 2; ++q)
    {
        store (shelf[q], shelfStateL + 4 * q);
        store (shelf[2 + q], shelfStateR + 4 * q);
        store (low[q], dampL + 4 * q);
        store (low[2 + q], dampR + 4 * q);
    }
}

// Reads the lines, lets networkRun mix them and writes the result back, by runs or by single
// samples.
void BuiltinReverbProcessor::networkStage (const BlockValues& b, const float* S, const float* yL, const float* yR,
                                           float* outL, float* outR, int n) noexcept
{
    // The lines are read a run at a time, and written a run at a time, when the size holds over
    // the run and every line is at least a run long (its reads then never reach the run's own
    // writes); otherwise sample by sample, read then written. Either way each sample's
    // arithmetic is the same.
    const int fdnLen = fdnL[0].size();
    bool sizeHeld = true;
    for (int j = 1; j < n; ++j)
        sizeHeld = sizeHeld && S[j] == S[0];
    // The taps must be up to date before their lengths are tested below. As processBlock sets
    // networkS to -1 and the size factor is positive, the first sample of a block gets here with a
    // mismatch.
    if (sizeHeld && S[0] != networkS)
        updateNetwork (S[0], b.C, b.fs, b.T, b.frozen, fdnLen);
    bool linesLongEnough = sizeHeld;
    for (int k = 0; k < 8 && linesLongEnough; ++k)
        linesLongEnough = fdnTapL[k].whole >= n && fdnTapR[k].whole >= n;

    float rL[8][runLength], rR[8][runLength];
    if (linesLongEnough)
    {
        for (int k = 0; k < 8; ++k)
        {
            fdnL[k].readRun (fdnTapL[k], rL[k], n);
            fdnR[k].readRun (fdnTapR[k], rR[k], n);
        }
        networkRun (b, rL, rR, yL, yR, outL, outR, n);
        for (int k = 0; k < 8; ++k)
        {
            fdnL[k].writeRun (rL[k], n);
            fdnR[k].writeRun (rR[k], n);
        }
        return;
    }
    for (int j = 0; j < n; ++j)
    {
        if (S[j] != networkS)
            updateNetwork (S[j], b.C, b.fs, b.T, b.frozen, fdnLen);
        // All sixteen reads come before any write, because the mix makes each line's new sample
        // depend on all the lines of its channel.
        for (int k = 0; k < 8; ++k)
        {
            rL[k][0] = fdnL[k].read (fdnTapL[k]);
            rR[k][0] = fdnR[k].read (fdnTapR[k]);
        }
        // A run of one sample: only column 0 of rL and rR is in use, while the inputs and outputs
        // are offset to sample j.
        networkRun (b, rL, rR, yL + j, yR + j, outL + j, outR + j, 1);
        for (int k = 0; k < 8; ++k)
        {
            fdnL[k].write (rL[k][0]);
            fdnR[k].write (rR[k][0]);
        }
    }
}

void BuiltinReverbProcessor::chorusRun (const BlockValues& b, float* lateL, float* lateR, int n) noexcept
{
    float phase[runLength], dL[runLength], dR[runLength];
    auto phaseNow = chorusPhase; // a local, kept in a register through the loop
    for (int j = 0; j < n; ++j)
        phase[j] = phaseNow.advance (b.chorusInc, twoPiF);
    chorusPhase = phaseNow;
    const float maxDelay = (float) (chorusL.size() - 2);
    for (int j = 0; j < n; ++j)
    {
        // The delay swings around 8 ms by up to 4 ms: at 48000 Hz and an amount of 0.02 that is
        // 384 samples, give or take 3.84.
        dL[j] = juce::jlimit (1.0f, maxDelay, b.chorusBase + b.chorusDepth * BuiltinFastMath::sinCycles (phase[j] * inverseTwoPi));
        // The right channel's sine runs 1.7 radians ahead, a little over a quarter cycle, so the
        // two sides drift in different directions.
        dR[j] = juce::jlimit (1.0f, maxDelay, b.chorusBase + b.chorusDepth * BuiltinFastMath::sinCycles ((phase[j] + 1.7f) * inverseTwoPi));
    }
    if (std::max (longestDelay (dL, n), longestDelay (dR, n)) <= (float) (chorusL.size() - n))
    {
        chorusL.writeRun (lateL, n);
        chorusR.writeRun (lateR, n);
        // The late signal is already in the lines, so its buffers can take the delayed result.
        chorusL.readRunAfterWrites (dL, lateL, n);
        chorusR.readRunAfterWrites (dR, lateR, n);
        return;
    }
    for (int j = 0; j < n; ++j)
    {
        chorusL.write (lateL[j]);
        chorusR.write (lateR[j]);
        lateL[j] = chorusL.read (dL[j]);
        lateR[j] = chorusR.read (dR[j]);
    }
}

void BuiltinReverbProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < 1 || predelayL.empty())
        return;

    // Decaying tails sink into subnormal numbers, which many processors handle far more slowly;
    // this flushes them to zero until the block ends.
    juce::ScopedNoDenormals noDenormals;
    BlockValues b {};
    const float fs = (float) sampleRate;
    b.fs = fs;
    float* chL = buffer.getWritePointer (0);
    float* chR = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : chL;

    computeTapGains();
    const float decayValue = get (decay);
    const float t60 = decayValue < 0.0f ? 0.2f : 0.2f * std::pow (100.0f, std::min (decayValue, 1.0f));
    b.T = t60 * fs;

    int P = (int) roundHalfAway (get (predelay) * 0.001f * fs);
    // At least one sample and at most two short of the line: 2.5 ms at 48000 Hz is 120 samples.
    b.P = P < 1 ? 1 : std::min (P, predelayL.size() - 2);

    b.reflectGain = BuiltinFxMath::dbToGain (get (reflect));
    b.lateGain = BuiltinFxMath::dbToGain (get (diffuseMix));

    b.alphaLo = onePoleAlpha (get (loCut), fs);
    b.alphaHi = onePoleAlpha (get (hiCut), fs);
    b.alphaShelf = onePoleAlpha (get (shelfLo), fs);
    // Maps the low shelf gain to how far the loop leans on its low-passed copy: -24 dB gives 0.15,
    // 0 dB 0.575 and 12 dB 0.7875. More gain thus keeps the lows relative to the highs on every
    // pass.
    b.shelfMix = juce::jlimit (0.0f, 1.0f, 0.15f + 0.85f * (get (shelfLoGain) + 24.0f) / 48.0f);

    const float hiGain = get (shelfHiGain);
    // A high shelf cut raises the damping pole and a boost lowers it: -6 dB gives 1.125 and 6 dB
    // gives 0.875. Below -12 dB the factor stays at 1.25, and the clamp on dampC then keeps the
    // pole under 1.
    float dampK = 1.0f - hiGain / 48.0f;
    if (hiGain / 24.0f > 0.5f)
        dampK = 0.75f;
    else if (hiGain / 24.0f < -0.5f)
        dampK = 1.25f;
    b.dampC = juce::jlimit (0.05f, 0.98f, clampedPole (get (shelfHi), fs) * dampK);

    b.sizeCoeff = BuiltinFxMath::smoothingCoefficient (0.08f, fs);
    b.sizeTarget = get (size);

    const float diffGain = juce::jlimit (0.0f, 0.85f, 0.15f + 0.7f * get (diffusion));
    const float scaleValue = get (scale);
    for (int s = 0; s < 4; ++s)
    {
        // The diffusers use the size as smoothed up to the end of the previous block, so their
        // delays change once a block, not per sample. At the defaults and 48000 Hz the first is
        // 276 samples on the left and, 7 % longer, 296 on the right.
        const float ms = kDiffuserMs[s] * (0.5f + 1.2f * scaleValue) * (0.35f + 0.9f * smoothedSize.value);
        const int len = diffL[s].line.size();
        // The result needs at least 2 samples and must stay 2 short of the line, whatever the rate
        // and size.
        auto fit = [len] (float samples) { return std::min (std::max ((int) roundHalfAway (samples), 2), len - 2); };
        diffL[s].delay = fit (ms * 0.001f * fs);
        diffR[s].delay = fit (ms * 1.07f * 0.001f * fs);
        diffL[s].gain = diffR[s].gain = diffGain;
    }

    b.chorusInc = get (chorusRate) * twoPiF / fs;
    b.chorusBase = 0.008f * fs;
    b.chorusDepth = get (chorusAmt) * 0.004f * fs;
    // Skipping the chorus also removes its 8 ms base delay from the late signal and halts its
    // phase.
    b.chorusActive = chorusOn->get() && get (chorusAmt) > 0.0001f;
    b.spinInc = get (spinRate) * twoPiF / fs;
    b.spinning = spinOn->get();
    b.spinDepth = 0.15f * get (spinAmt);
    b.C = 0.7f + 0.8f * scaleValue;
    b.frozen = freeze->get();
    // The filters stay in the loop unless both freeze switches are on; a freeze without the flat
    // option goes on losing highs.
    b.filterLoop = ! (b.frozen && freezeFlat->get());
    b.wetMix = BuiltinDryWet::of (get (mix));
    b.widthValue = get (width);
    b.earlyMax = (float) (earlyL.size() - 2);

    // The block goes in runs of up to runLength samples, each stage over the whole run: the input
    // filters and predelay sample by sample, then the early taps, the diffusers, the networks,
    // the chorus and the output. Each sample's arithmetic is the same whatever the run.
    networkS = -1.0f; // block values (T, C, freeze) may have changed: recompute at the first sample
    for (int start = 0; start < numSamples; start += runLength)
    {
        const int n = std::min (runLength, numSamples - start);
        float sizeAt[runLength], dryL[runLength], dryR[runLength], pL[runLength], pR[runLength], spinAt[runLength];
        // The recursive states go through the run as locals, which stay in registers (the
        // compiler cannot tell the members from the lines and buffers written beside them).
        auto sizeNow = smoothedSize;
        auto spinNow = spinPhase;
        float lowL = loCutL, lowR = loCutR, highL = hiCutL, highR = hiCutR;
        for (int k = 0; k < n; ++k)
        {
            // Turns the smoothed size into a length factor from 0.35 to 1.25. It is kept per
            // sample, so delays glide through a size change.
            sizeAt[k] = 0.35f + 0.9f * sizeNow.next (b.sizeTarget, b.sizeCoeff);
            const float xL = chL[start + k], xR = chR[start + k];
            dryL[k] = xL;
            dryR[k] = xR;
            onePoleTowards (lowL, xL, b.alphaLo);
            onePoleTowards (lowR, xR, b.alphaLo);
            // Subtracting the slow low-pass at the low cut leaves a high-pass, and the second
            // one-pole then takes off everything above the high cut.
            pL[k] = onePoleTowards (highL, xL - lowL, b.alphaHi);
            pR[k] = onePoleTowards (highR, xR - lowR, b.alphaHi);
            // The spin phase runs while spin is off too, so switching it on resumes where it would be.
            spinAt[k] = spinNow.advance (b.spinInc, twoPiF);
        }
        smoothedSize = sizeNow;
        spinPhase = spinNow;
        loCutL = lowL;
        loCutR = lowR;
        hiCutL = highL;
        hiCutR = highR;
        for (int k = 0; k < n; ++k)
        {
            predelayL.write (pL[k]);
            pL[k] = predelayL.at (b.P);
        }
        for (int k = 0; k < n; ++k)
        {
            predelayR.write (pR[k]);
            pR[k] = predelayR.at (b.P);
        }
        // The spin offset in milliseconds: an amount of 3 swings by 0.45 ms either way before the
        // per-tap weight.
        for (int k = 0; k < n; ++k)
            spinAt[k] = b.spinning ? b.spinDepth * BuiltinFastMath::sinCycles (spinAt[k] * inverseTwoPi) : 0.0f;

        float earlyOutL[runLength], earlyOutR[runLength];
        earlyRun (b, pL, pR, sizeAt, spinAt, earlyOutL, earlyOutR, n);

        float yL[runLength], yR[runLength];
        for (int k = 0; k < n; ++k)
        {
            // Freeze cuts the feed to the diffusers and network only, so new input still makes
            // early reflections over the held tail.
            yL[k] = b.frozen ? 0.0f : pL[k];
            yR[k] = b.frozen ? 0.0f : pR[k];
        }
        // The four diffusers of a channel work in place one after another, each over the whole
        // run, so their order is part of the sound.
        for (int d = 0; d < 4; ++d)
            diffL[d].processRun (yL, n);
        for (int d = 0; d < 4; ++d)
            diffR[d].processRun (yR, n);

        float lateL[runLength], lateR[runLength];
        networkStage (b, sizeAt, yL, yR, lateL, lateR, n);
        for (int k = 0; k < n; ++k)
        {
            lateL[k] = b.lateGain / 8.0f * lateL[k];
            lateR[k] = b.lateGain / 8.0f * lateR[k];
        }
        if (b.chorusActive)
            chorusRun (b, lateL, lateR, n);

        for (int k = 0; k < n; ++k)
        {
            const auto wet = BuiltinMidSide::encode (b.reflectGain * earlyOutL[k] + lateL[k], b.reflectGain * earlyOutR[k] + lateR[k], b.widthValue);
            chL[start + k] = b.wetMix (dryL[k], wet.left());
            chR[start + k] = b.wetMix (dryR[k], wet.right());
        }
    }
    // Comes after the last run, when the filter states are back in their members; a bad value is
    // therefore cleared before the next block starts.
    recoverNonFinite();
}
