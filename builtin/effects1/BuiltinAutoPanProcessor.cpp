// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinAutoPanProcessor.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

namespace
{
// Computes a gain from a slow oscillator for each sample and multiplies the audio by it, either
// with separate left and right readings or as one tremolo gain for both channels. processBlock
// reads its oscillator through waveAt, bends and optionally inverts the value, then scales it by a
// depth that may follow the input level. The phase, envelope and two low-pass states carry over
// between blocks. prepareToPlay must store the sample rate before processing, because the phase
// increment and filter coefficients are derived from it.
float waveAt (int shape, float p) noexcept
{
    using namespace BuiltinLfo;
    // The right channel's offset can carry p past 1, so it is wrapped before the wave is read.
    const float f = fraction (p);
    switch (shape)
    {
        case 1: return triangle (f);
        case 2: return sawUp (f);
        case 3: return sawDown (f);
        case 4: return square (f);
        case 5: return staircase (f);
        case 6: return 0.7f * sine (f) + 0.3f * triangle (fraction (1.37f * p));
        default: return sine (f);
    }
}
} // namespace

BuiltinAutoPanProcessor::BuiltinAutoPanProcessor()
    : BuiltinFxBase ("Auto Pan-Tremolo"),
      amount (addFloat (*this, "amount", "Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.7f)),
      rate (addFloat (*this, "rate", "Rate", 0.01f, 20.0f, 0.01f, 0.4f, 1.0f)),
      shape (addChoice (*this, "shape", "Shape", { "Sine", "Triangle", "Saw Up", "Saw Down", "Square", "S&H", "Wander" }, 0)),
      mode (addChoice (*this, "mode", "Mode", { "Pan", "Tremolo" }, 0)),
      phaseOffset (addFloat (*this, "phase", "Phase", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      waveShape (addFloat (*this, "waveShape", "Wave Shape", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      attack (addFloat (*this, "attack", "Attack", 0.0f, 200.0f, 0.1f, 0.4f, 0.0f)),
      invert (addBool (*this, "invert", "Invert", false)),
      harmonic (addBool (*this, "harmonic", "Harmonic", false)),
      vintage (addBool (*this, "vintage", "Vintage", false))
{
}

void BuiltinAutoPanProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
}

void BuiltinAutoPanProcessor::reset()
{
    phase.reset();
    envelope = lowL = lowR = 0.0f;
}

void BuiltinAutoPanProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < 1)
        return;

    const float attackMs = get (attack);
    // Zero marks level following as off, and the loop then uses the amount itself as depth.
    const float c = attackMs > 0.0f ? BuiltinFxMath::followerCoefficient (attackMs, sampleRate) : 0.0f;
    const float cx = BuiltinFxMath::onePoleCoefficient (600.0, sampleRate);
    const bool tremolo = index (mode) == 1;
    const bool split = tremolo && on (harmonic);
    const bool warm = tremolo && on (vintage);
    const float inc = get (rate) / (float) sampleRate;
    const int waveIndex = index (shape);
    const float shaping = get (waveShape);
    // Runs from 1.85 at shaping −1 to 0.15 at +1. A wave value of 0.5 becomes about 0.28 or 0.90,
    // pinched towards zero or pushed towards full swing.
    const float exponent = 1.0f - 0.85f * shaping;
    const bool inverted = on (invert);
    const float offset = get (phaseOffset), amountValue = get (amount);

    auto lfoAt = [&] (float p) {
        float v = waveAt (waveIndex, p);
        // The power takes the magnitude, since a negative base with a fractional exponent gives
        // NaN; the sign is put back afterwards.
        if (shaping != 0.0f)
            v = std::copysign (std::pow (std::abs (v), exponent), v);
        return inverted ? -v : v;
    };

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        const float lfoL = lfoAt (phase.phase);
        const float lfoR = lfoAt (phase.phase + offset);
        phase.advance (inc);

        const float inL = left[i];
        const float inR = right != nullptr ? right[i] : 0.0f;
        float depth = amountValue;
        if (c > 0.0f)
        {
            onePoleStep (envelope, std::max (std::abs (inL), std::abs (inR)), c);
            // Full depth is reached at an envelope of 0.25; at 0.1 the depth is 40% of the amount.
            depth = amountValue * juce::jlimit (0.0f, 1.0f, 4.0f * envelope);
        }

        if (! tremolo)
        {
            // With depth 0.7, an LFO value of 1 gives gain 1 and −1 gives 0.3.
            left[i] = inL * std::max (0.0f, 1.0f - depth * (0.5f - 0.5f * lfoL));
            if (right != nullptr)
                right[i] = inR * std::max (0.0f, 1.0f - depth * (0.5f - 0.5f * lfoR));
            continue;
        }

        const float g = 1.0f - depth * (0.5f + 0.5f * lfoL);
        if (split)
        {
            // Mirrors g, so the two gains always add up to 2 − depth: at depth 0.7 and LFO 1 the
            // lows get 1.0 and the highs 0.3.
            const float lowGain = 1.0f - depth * (0.5f - 0.5f * lfoL);
            auto band = [&] (float x, float& lp) {
                // The high band is the input minus the low-pass, so equal gains give the input
                // back.
                onePoleStep (lp, x, cx);
                return lp * lowGain + (x - lp) * g;
            };
            left[i] = band (inL, lowL);
            if (right != nullptr)
                right[i] = band (inR, lowR);
        }
        else
        {
            // Bends the gain, not the audio: 1 becomes about 0.89 and 0.3 about 0.40.
            const float gain = warm ? std::tanh (1.4f * g) : g;
            left[i] = inL * gain;
            if (right != nullptr)
                right[i] = inR * gain;
        }
    }
    for (float* state : { &envelope, &lowL, &lowR })
        BuiltinFxMath::resetIfNonFinite (*state);
    buffer.setNotClear();
}
