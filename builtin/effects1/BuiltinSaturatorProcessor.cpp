// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinSaturatorProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFastMath.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Distorts up to two channels in place by driving each sample through one of eight waveshaping
// curves, then mixing the result with the untouched input. The constructor registers the
// parameters, and processBlock turns them into per-block constants, so they hold still within a
// block. An optional colour band is added before the curve and subtracted after it. Its two filter
// states per channel are the memory carried between blocks, which reset clears and prepareToPlay
// clears through it.
BuiltinSaturatorProcessor::BuiltinSaturatorProcessor()
    : BuiltinFxBase ("Saturator"),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      type (addChoice (*this, "type", "Type",
                       { "Analog Clip", "Soft Sine", "Medium", "Hard", "Bass Shaper", "Sinoid Fold", "Digital Clip", "Tube" }, 1)),
      output (addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      colorOn (addBool (*this, "colorOn", "Color", false)),
      color (addFloat (*this, "color", "Color Amt", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      colorFreq (addFloat (*this, "colorFreq", "Color Freq", 100.0f, 10000.0f, 1.0f, 0.4f, 2000.0f)),
      colorWidth (addFloat (*this, "colorWidth", "Color Width", 0.2f, 4.0f, 0.01f, 1.0f, 1.0f)),
      postClip (addChoice (*this, "postClip", "Post Clip", { "None", "Soft", "Hard" }, 0))
{
}

void BuiltinSaturatorProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
}

void BuiltinSaturatorProcessor::reset()
{
    lowState[0] = lowState[1] = bandState[0] = bandState[1] = 0.0f;
}

namespace
{
/** The curve of one type index at a driven input v. Its tanh and sines are the polynomial ones,
    within a few float steps of the library's, with no library call per sample. */
template <int curve>
inline float curveAt (float v) noexcept
{
    using BuiltinFastMath::tanh;
    // Each curve is odd and gives 0 for 0, so silence stays silent and no offset is added. Most
    // level off near 1, but Tube approaches 1.15 and Sinoid Fold turns back: it peaks at v = 1/3
    // and returns to 0 at v = 1.
    if constexpr (curve == 0)
        return v / (std::abs (v) + 1.0f);
    else if constexpr (curve == 2)
        return tanh (0.85f * v);
    else if constexpr (curve == 3)
        return juce::jlimit (-1.0f, 1.0f, v);
    else if constexpr (curve == 4)
    {
        const float a = std::abs (v);
        // Linear up to 0.35, then a tanh knee that starts from that same value, so the curve has
        // no jump. For v = -0.85 the knee gives 0.35 + 0.65 * tanh(1), about 0.845, and copysign
        // makes it -0.845.
        return a < 0.35f ? v : std::copysign (0.35f + 0.65f * tanh (2.0f * (a - 0.35f)), v);
    }
    else if constexpr (curve == 5)
        return BuiltinFastMath::sinCycles (0.5f * BuiltinFastMath::sinCycles (0.25f * v)); // sin(π·sin(v·π/2))
    else if constexpr (curve == 6)
        return juce::jlimit (-0.98f, 0.98f, v);
    else if constexpr (curve == 7)
        return tanh (v) + 0.15f * tanh (v * v * v);
    else
        return BuiltinFastMath::sinSmall (tanh (v) * BuiltinFxMath::halfPiF);
}

/** `body (curve)` with the type index as a compile-time constant (1, Soft Sine, for any index
    without a curve of its own), so that a loop inside it has its curve inlined. */
template <typename Body>
void withCurve (int typeIndex, Body&& body)
{
    switch (typeIndex)
    {
        case 0: body (std::integral_constant<int, 0> {}); break;
        case 2: body (std::integral_constant<int, 2> {}); break;
        case 3: body (std::integral_constant<int, 3> {}); break;
        case 4: body (std::integral_constant<int, 4> {}); break;
        case 5: body (std::integral_constant<int, 5> {}); break;
        case 6: body (std::integral_constant<int, 6> {}); break;
        case 7: body (std::integral_constant<int, 7> {}); break;
        default: body (std::integral_constant<int, 1> {}); break;
    }
}
} // namespace

float BuiltinSaturatorProcessor::shape (int typeIndex, float v) noexcept
{
    float y = 0.0f;
    // The index travels in the argument's type, which is why decltype can use it as a template
    // argument. v must already include the drive gain.
    withCurve (typeIndex, [&] (auto curve) { y = curveAt<decltype (curve)::value> (v); });
    return y;
}

void BuiltinSaturatorProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float D = get (drive);
    const int t = index (type);
    const float G = BuiltinFxMath::dbToGain (get (output));
    const auto wet = BuiltinDryWet::of (get (mix));
    const float A = get (color);
    const float a1 = BuiltinOnePole::coefficient (get (colorFreq), sampleRate);
    // The second corner is the first divided by the width: 2000 Hz at width 4 gives 500 Hz. The
    // max keeps the divisor above zero.
    const float a2 = BuiltinOnePole::coefficient (get (colorFreq) / std::max (get (colorWidth), 0.2f), sampleRate);
    // Drive 0 gives a gain of 1, the default 0.25 gives 7 and full drive gives 25.
    const float k = 1.0f + 24.0f * D;
    // While this is false the filters don't run and their states keep their last values.
    const bool band = std::abs (A) > 1e-4f && on (colorOn);
    const int p = index (postClip);

    const int channels = juce::jmin (2, buffer.getNumChannels());
    withCurve (t, [&] (auto curve) {
        for (int ch = 0; ch < channels; ++ch)
        {
            float* data = buffer.getWritePointer (ch);
            float lp = lowState[ch], bp = bandState[ch];
            for (int i = 0; i < numSamples; ++i)
            {
                const float x = data[i];
                float in = x;
                if (band)
                {
                    onePoleStep (lp, x, a1);
                    // x - lp is what the first low-pass removed, so bp holds a band: highs above
                    // the first corner, smoothed by the second.
                    onePoleStep (bp, x - lp, a2);
                    in = x + A * bp;
                }

                float y = curveAt<decltype (curve)::value> (k * in);
                if (band)
                    y -= A * bp;

                y *= G;
                if (p == 1)
                    y = BuiltinFastMath::tanh (y);
                else if (p == 2)
                    y = juce::jlimit (-1.0f, 1.0f, y);

                data[i] = wet (x, y);
            }
            // The colour band's two filters are one chain: a bad value restarts both.
            const bool bad = BuiltinFxMath::resetIfNonFinite (lp) | BuiltinFxMath::resetIfNonFinite (bp);
            lowState[ch] = bad ? 0.0f : lp;
            bandState[ch] = bad ? 0.0f : bp;
        }
    });
    buffer.setNotClear();
}
