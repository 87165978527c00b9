// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects3/BuiltinRoarProcessor.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"
#include "builtin/common/BuiltinWaveshape.h"

using namespace BuiltinParams;

namespace
{
// Settings are read once per block; each sample then passes through two modulators, a per-channel
// shaping chain, optional widening, a level-driven gain reduction and the dry/wet blend.
// modulatorStep and the envelope supply the control signals, and the chain calls curve once or
// twice depending on the route. Filter memories, last outputs, phases, levels and the random
// generator carry over between blocks, so prepareToPlay, which stores the rate and resets them,
// comes before the first block. The enumerators are compared with choice indices, so their order
// must match the constructor's lists.
enum Routing { single, serial, parallel, feedbackRouting };
enum Curve { softSine, digitalClip, tube, fold, bitCrush, rectify, noise };
enum ModShape { sine, tri, square, randomHold };
// Same order as the destinations list below, which all three destination parameters share.
enum Destination { toDrive, toTone, toAmount, toMix };
const juce::StringArray destinations { "Drive", "Tone", "Amount", "Mix" };

/** The tilt around a low-pass memory: brighter (t > 0) adds the high part, darker blends
    towards the low-pass. */
float tilt (float x, float low, float t) noexcept
{
    // At t = 1 this gives 2x - low, so the high part x - low is doubled.
    if (t > 0.0f)
        return x + t * (x - low);
    // A crossfade: t = -0.5 gives half x and half low, and t = -1 leaves the low-pass alone.
    if (t < 0.0f)
        return (1.0f + t) * x - t * low;
    return x;
}
} // namespace

BuiltinRoarProcessor::BuiltinRoarProcessor()
    : BuiltinFxBase ("Roar"),
      routing (addChoice (*this, "routing", "Routing", { "Single", "Serial", "Parallel", "Feedback" }, 0)),
      stage (addChoice (*this, "stage", "Shaper", { "Soft Sine", "Digital Clip", "Tube", "Fold", "Bit Crush", "Rectify", "Noise" }, 0)),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      amount (addFloat (*this, "amount", "Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.7f)),
      bias (addFloat (*this, "bias", "Bias", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      tone (addFloat (*this, "tone", "Tone Amt", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      toneFreq (addFloat (*this, "toneFreq", "Tone Freq", 80.0f, 8000.0f, 1.0f, 0.4f, 600.0f)),
      morph (addFloat (*this, "morph", "Morph", 0.0f, 1.0f, 0.01f, 1.0f, 0.3f)),
      feedback (addFloat (*this, "feedback", "Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.1f)),
      fbInvert (addBool (*this, "fbInvert", "FB Invert", false)),
      compress (addFloat (*this, "compress", "Compress", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f)),
      stereo (addFloat (*this, "stereo", "Stereo", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      modRate (addFloat (*this, "modRate", "Mod Rate", 0.05f, 20.0f, 0.01f, 0.4f, 1.5f)),
      modAmount (addFloat (*this, "modAmount", "Mod Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      modDest (addChoice (*this, "modDest", "Mod Dest", destinations, toDrive)),
      mod2Rate (addFloat (*this, "mod2Rate", "Mod 2 Rate", 0.05f, 20.0f, 0.01f, 0.4f, 0.35f)),
      mod2Amount (addFloat (*this, "mod2Amount", "Mod 2 Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      mod2Dest (addChoice (*this, "mod2Dest", "Mod 2 Dest", destinations, toAmount)),
      modShape (addChoice (*this, "modShape", "Mod Shape", { "Sine", "Tri", "Square", "Random" }, 0)),
      envMod (addFloat (*this, "envMod", "Env Mod", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      envDest (addChoice (*this, "envDest", "Env Dest", destinations, toDrive)),
      output (addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinRoarProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinRoarProcessor::reset()
{
    for (auto& c : channels)
        c = {};
    // held restarts at 0, so the Random shape modulates nothing until its phase first reaches 1.
    for (auto& m : modulators)
        m = {};
    compressorLevel = envelope = 0.0f;
    random.restart();
}

float BuiltinRoarProcessor::curve (int stageIndex, float biased, float c, float morphValue) noexcept
{
    switch (stageIndex)
    {
        case digitalClip: return juce::jlimit (-1.0f, 1.0f, c);
        // The two terms add up to as much as 1.15, so this curve can exceed full scale.
        case tube: return std::tanh (c) + 0.15f * std::tanh (3.0f * c);
        case fold: return BuiltinWaveshape::foldBack (c, 8);
        case bitCrush:
        {
            // The step count runs from 4 to 32 and need not be whole: morph 0.3 gives 12.4, so
            // outputs are multiples of 1/12.4.
            const float levels = 4.0f + 28.0f * morphValue;
            return std::round (std::tanh (c) * levels) / levels;
        }
        case rectify:
        {
            const float r = std::tanh (std::abs (c));
            return biased < 0.0f ? -r : r;
        }
        // The ripple is a sine of the biased input, not a random draw, which keeps curve pure; it
        // adds at most 0.015, at morph 1.
        case noise: return std::tanh (c) + 0.03f * morphValue * 0.5f * std::sin (37.0f * biased);
        // tanh confines the argument to a quarter turn either way, so the sine rises steadily to
        // ±1 and never folds back.
        default: return std::sin (std::tanh (c) * BuiltinFxMath::halfPiF);
    }
}

float BuiltinRoarProcessor::modulatorStep (Modulator& m, float step, int shape) noexcept
{
    m.phase += step;
    if (shape == randomHold)
    {
        // A new value is drawn only when a cycle completes. Both modulators draw from the one
        // generator, so the order of their wraps decides which gets which number.
        if (m.phase >= 1.0f)
        {
            m.phase -= std::floor (m.phase);
            m.held = 2.0f * random.uniform() - 1.0f;
        }
        return m.held;
    }
    m.phase = BuiltinLfo::fraction (m.phase);
    if (shape == tri)
        return BuiltinLfo::triangle (m.phase);
    if (shape == square)
        return BuiltinLfo::square (m.phase);
    return BuiltinLfo::sine (m.phase);
}

void BuiltinRoarProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const int route = index (routing);
    const int shaper = index (stage);
    const float driveValue = get (drive), amountValue = get (amount), toneValue = get (tone), mixValue = get (mix);
    const float biasOffset = 0.4f * get (bias);
    const float m = get (morph);
    const float corner = get (toneFreq);
    const float a1 = BuiltinFxMath::onePoleCoefficient (corner, sampleRate);
    // The second tone corner sits 1.7 times higher, capped at 12 kHz: 600 Hz gives 1020 Hz, while
    // 8000 Hz would give 13600 and is held at 12000.
    const float a2 = BuiltinFxMath::onePoleCoefficient (std::min (1.7f * corner, 12000.0f), sampleRate);
    const float f = on (fbInvert) ? -get (feedback) : get (feedback);
    const float Go = BuiltinFxMath::dbToGain (get (output));
    const float stereoValue = get (stereo);
    const float W = 1.0f + 1.5f * stereoValue, V = 0.08f * stereoValue;
    const float compressValue = get (compress);
    const float p = 0.7f * compressValue;
    const float rate = (float) std::max (sampleRate, 1.0);
    // Steps are in cycles per sample: 1.5 Hz at 48 kHz advances the phase by 0.00003125.
    const float step1 = get (modRate) / rate, step2 = get (mod2Rate) / rate;
    const int shape = index (modShape);
    const float depth1 = get (modAmount), depth2 = get (mod2Amount), depthEnv = get (envMod);
    const int dest1 = index (modDest), dest2 = index (mod2Dest), destEnv = index (envDest);
    // The serial route uses the feedback setting too, not just the route named after it.
    const bool feedsBack = route == serial || route == feedbackRouting;

    BuiltinStereoFrames frames (buffer);
    const bool widen = frames.stereo() && stereoValue > 0.001f;

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = frames.inLeft (i), xR = frames.inRight (i);

        // The weights are per sample, so the follower settles over roughly 50 samples whatever the
        // rate.
        envelope = 0.98f * envelope + 0.02f * detectorLevel (xL, xR);
        const float e = juce::jlimit (0.0f, 1.0f, 2.0f * envelope);
        // Both modulators advance even at zero depth, because the widening below reads the first
        // one's phase.
        const float l1 = modulatorStep (modulators[0], step1, shape);
        const float l2 = modulatorStep (modulators[1], step2, shape);

        // Fresh copies for each sample, so modulation offsets the settings and never accumulates
        // from one sample to the next.
        float D = driveValue, A = amountValue, t = toneValue, M = mixValue;
        // Tone spans -1 to 1 and takes the full value; the others span 0 to 1 and take half. Drive
        // 0.4 with v = 1 becomes 0.9, and with v = -1 it stops at 0.
        auto modulate = [&] (int destination, float v) {
            switch (destination)
            {
                case toDrive: D = juce::jlimit (0.0f, 1.0f, D + 0.5f * v); break;
                case toTone: t = juce::jlimit (-1.0f, 1.0f, t + v); break;
                case toAmount: A = juce::jlimit (0.0f, 1.0f, A + 0.5f * v); break;
                default: M = juce::jlimit (0.0f, 1.0f, M + 0.5f * v); break;
            }
        };
        // Sources sharing a destination are added in turn with a clamp after each, so order
        // matters: drive 0.8 pushed by +1 stops at 1, and a following -1 leaves 0.5 rather than
        // 0.8.
        if (depth1 > 0.000001f)
            modulate (dest1, l1 * depth1);
        if (depth2 > 0.000001f)
            modulate (dest2, l2 * depth2);
        if (depthEnv > 0.000001f)
            modulate (destEnv, e * depthEnv);

        // Gain runs from 1 to 31, and amount raises it as well: D = 0.4 and A = 0.7 give 1 + 12 *
        // 0.805 = 10.66.
        const float g = 1.0f + 30.0f * D * (0.35f + 0.65f * A);
        const float h = 0.45f + 0.9f * A;
        // The bias is added before the gain and again at each stage, so a second stage shifts the
        // first one's output once more.
        auto S = [&] (float a, float k) {
            const float biased = a + biasOffset;
            return curve (shaper, biased, k * g * biased, m);
        };
        auto chain = [&] (Channel& c, float x) {
            float y = tilt (x, onePoleStep (c.tone, x, a1), t);
            // This is the channel's output from the previous sample. Its clamp at ±1.5 and a loop
            // gain of at most 0.95 limit the addition to ±1.425.
            if (feedsBack)
                y += c.feedback * f * (0.5f + 0.5f * A);
            float s = S (y, 1.0f);
            // Single keeps the first stage as it is. Feedback mixes in 30% of a second pass at
            // half gain, parallel crossfades by morph to a stage fed with the untilted input, and
            // serial tilts again with its own memory before reshaping.
            if (route == feedbackRouting)
                s = 0.7f * s + 0.3f * S (s * h, 0.5f);
            else if (route == parallel)
                s = (1.0f - m) * s + m * S (x, 0.45f + 0.55f * m);
            else if (route == serial)
            {
                s = tilt (s, onePoleStep (c.serial, s, a2), 0.6f * t);
                s = S (s * h, 0.55f + 0.45f * m);
            }
            // The clean path bypasses tilt, bias and feedback, and its gain only reaches 3; at
            // amount 0 it is all that is heard.
            const float q = std::tanh (x * (1.0f + 2.0f * D));
            const float out = (1.0f - A) * q + A * s;
            // Stored on every route, so a switch to a route that feeds back starts from the latest
            // output.
            c.feedback = juce::jlimit (-1.5f, 1.5f, out);
            return out;
        };
        // Non-finite input is read as silence by the stages, so their memories stay finite.
        float oL = chain (channels[0], BuiltinFxMath::finiteOr0 (xL));
        float oR = chain (channels[1], BuiltinFxMath::finiteOr0 (xR));

        if (widen)
        {
            // Encoded before either channel is overwritten, so both results come from the same
            // pair. The wobble adds at most 8% of each channel, with opposite signs.
            const auto ms = BuiltinMidSide::encode (oL, oR, W);
            const float z = V * std::sin (BuiltinFxMath::piF * modulators[0].phase + 1.7f);
            oL = z * oL + ms.left();
            oR = -z * oR + ms.right();
        }

        // Tracked even with compression off, so turning it up acts on a current level.
        compressorLevel = 0.995f * compressorLevel + 0.005f * detectorLevel (oL, oR);
        if (compressValue > 0.001f && compressorLevel > 0.2f)
        {
            // The 0.2 threshold keeps the ratio below 1, so this only turns down: with compress at
            // 1, p is 0.7 and a level of 0.4 gives 0.5^0.7, about 0.62.
            const float reduction = std::pow (0.2f / compressorLevel, p);
            oL *= reduction;
            oR *= reduction;
        }

        // Output gain applies to the wet part only; the dry part is the untouched input.
        frames.write (i, (1.0f - M) * xL + M * Go * oL, (1.0f - M) * xR + M * Go * oR);
    }
    // Checked once per block: a non-finite value in a recursion would otherwise feed itself into
    // every later block.
    for (auto& c : channels)
    {
        BuiltinFxMath::resetIfNonFinite (c.tone);
        BuiltinFxMath::resetIfNonFinite (c.serial);
        BuiltinFxMath::resetIfNonFinite (c.feedback);
    }
    BuiltinFxMath::resetIfNonFinite (envelope);
    BuiltinFxMath::resetIfNonFinite (compressorLevel);
    buffer.setNotClear();
}
