// Audio thread: processBlock and what it calls; message thread: construction, prepare, release,
// state.
#include "builtin/effects2/BuiltinCorpusProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;

namespace
{
// Rings four feedback delay lines from one shared excitation, each tuned to a partial of the
// chosen body. Per block the code derives the partial frequencies, the loop gain, the stereo
// placement and a tuning correction for the damping filter. Per frame each line is read, damped,
// fed back with the excitation and summed to both sides, after which the side signal is weighted
// and the result mixed with the dry input. The lines get their storage in prepareToPlay, and
// blocks pass unchanged while they are empty.
constexpr float kRatios[7][BuiltinCorpusProcessor::lines] {
    { 1.0f, 2.76f, 5.4f, 8.93f }, // Beam
    { 1.0f, 2.0f, 3.0f, 4.0f },   // Marimba
    { 1.0f, 2.0f, 3.0f, 4.0f },   // String
    { 1.0f, 1.59f, 2.14f, 2.3f }, // Membrane
    { 1.0f, 1.67f, 2.0f, 2.33f }, // Plate
    { 1.0f, 3.0f, 5.0f, 7.0f },   // Pipe
    { 1.0f, 2.5f, 4.0f, 5.5f },   // Tube
};

/** Phase delay in samples of the damping filter s ← (1 − a)·s + a·r at ω radians per sample. */
float dampingDelay (float a, double w) noexcept
{
    // The filter's pole is p, and the angle of 1 − p·e^(−iω) divided by ω is its delay in samples.
    // For p = 0.8275 and ω = 0.02618 (200 Hz at 48 kHz) this gives about 4.76 samples. ω must not
    // be zero.
    const double p = 1.0 - a;
    return (float) (std::atan2 (p * std::sin (w), 1.0 - p * std::cos (w)) / w);
}
} // namespace

BuiltinCorpusProcessor::BuiltinCorpusProcessor()
    : BuiltinFxBase ("Corpus"),
      type (addChoice (*this, "type", "Resonance Type", { "Beam", "Marimba", "String", "Membrane", "Plate", "Pipe", "Tube" }, 0)),
      tuning (addFloat (*this, "tuning", "Tuning", 20.0f, 2000.0f, 0.1f, 0.4f, 200.0f)),
      fine (addFloat (*this, "fine", "Fine", -100.0f, 100.0f, 1.0f, 1.0f, 0.0f)),
      decay (addFloat (*this, "decay", "Decay", 0.0f, 1.0f, 0.01f, 1.0f, 0.55f)),
      material (addFloat (*this, "material", "Material", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      bright (addFloat (*this, "bright", "Bright", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      inharm (addFloat (*this, "inharm", "Inharm", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f)),
      hit (addFloat (*this, "hit", "Hit", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      width (addFloat (*this, "width", "Width", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      spread (addFloat (*this, "spread", "Spread", 0.0f, 1.0f, 0.01f, 1.0f, 0.3f)),
      bleed (addFloat (*this, "bleed", "Bleed", 0.0f, 1.0f, 0.01f, 1.0f, 0.1f)),
      gain (addFloat (*this, "gain", "Gain", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      lfoAmount (addFloat (*this, "lfoAmount", "LFO Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      lfoRate (addFloat (*this, "lfoRate", "LFO Rate", 0.01f, 20.0f, 0.01f, 0.35f, 0.5f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.45f))
{
}

void BuiltinCorpusProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    // Storage comes first, because reset then clears the lines at their new length.
    for (auto& l : line)
        l.prepare (lineLength (sampleRate));
    reset();
}

void BuiltinCorpusProcessor::reset()
{
    for (int k = 0; k < lines; ++k)
    {
        line[k].clear();
        damping[k] = 0.0f;
    }
    lfoPhase.reset();
}

void BuiltinCorpusProcessor::releaseResources()
{
    for (auto& l : line)
        l.release();
}

void BuiltinCorpusProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || line[0].empty())
        return;

    const float sr = (float) sampleRate;
    // Rows are picked by choice index, so the table and the "Resonance Type" list must keep the
    // same order.
    const float* ratios = kRatios[juce::jlimit (0, 6, index (type))];
    // Fine is in cents: 200 Hz with +100 becomes 200·2^(1/12), about 211.9 Hz.
    const float f0 = get (tuning) * std::exp2 (get (fine) / 1200.0f);
    const float stretch = get (inharm), detune = get (spread);
    float frequency[lines];
    // Stretch raises higher lines more, and detune shifts the four by −3, −1, +1 and +3 % at full
    // spread. Beam's last line at 200 Hz, with stretch 0.2 and detune 0.3, lands at
    // 200·8.93·1.048·1.009, about 1889 Hz.
    for (int k = 0; k < lines; ++k)
        frequency[k] = f0 * ratios[k] * (1.0f + 0.08f * (float) k * stretch) * (1.0f + 0.01f * (float) (2 * k - 3) * detune);

    const float d = 0.15f + 0.65f * get (material) + 0.2f * (1.0f - get (bright));
    const float a = 0.3f * d;
    // Feedback runs from 0.7 to 0.98 and the damping filter's gain never exceeds one, so together
    // they shrink what circulates. A gain of one or more would risk a ring that does not die away.
    const float fb = 0.7f + 0.28f * get (decay);
    const float h = 0.1f + 0.25f * get (hit);
    const float gOut = BuiltinFxMath::dbToGain (get (gain));
    const float w = get (width);
    const float sideWeight = 0.2f + 0.8f * w;
    const float bleedAmount = get (bleed);
    // Each line's weight times its left and right placement.
    const float toLeft[lines] { 1.0f, 0.5f * (1.0f - w / 6.0f), (1.0f - w / 3.0f) / 3.0f, 0.25f * (1.0f - w / 2.0f) };
    const float toRight[lines] { 1.0f - w / 2.0f, 0.5f * (1.0f - w / 3.0f), (1.0f - w / 6.0f) / 3.0f, 0.25f };
    const float lfoStep = get (lfoRate) / sr;
    const float vibrato = 0.05f * get (lfoAmount);
    const float maxDelay = (float) (line[0].size() - 2);
    // The damping filter delays the loop too: a line of sr/f alone rings flat of f (34 cents at
    // 200 Hz, 146 cents at 1 kHz), so each line gives up the filter's phase delay at its frequency.
    float lag[lines];
    // The correction is taken at the frequency without vibrato, which keeps the arctangent out of
    // the sample loop.
    for (int k = 0; k < lines; ++k)
        lag[k] = dampingDelay (a, BuiltinFxMath::twoPi * BuiltinFxMath::warpFrequency (frequency[k], sampleRate) / sampleRate);
    const auto wet = BuiltinDryWet::of (get (mix));

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        const float xL = BuiltinFxMath::finiteOr0 (inL), xR = BuiltinFxMath::finiteOr0 (inR);
        const float V = 1.0f + vibrato * BuiltinLfo::sine (lfoPhase.advance (lfoStep));
        // The difference between the sides excites the lines only through Bleed; at zero, opposite
        // left and right signals cancel and ring nothing.
        const float e = h * (0.5f * (xL + xR) + bleedAmount * (xL - xR));

        float sumL = 0.0f, sumR = 0.0f;
        for (int k = 0; k < lines; ++k)
        {
            const float f = (float) BuiltinFxMath::warpFrequency (V * frequency[k], sampleRate);
            // A partial whose period less the lag drops under two samples is held at two, so its
            // pitch stops rising there.
            const float D = juce::jlimit (2.0f, maxDelay, sr / f - lag[k]);
            float& s = damping[k];
            // Reading before writing means the excitation is heard only after a trip through the
            // line. The damped value serves as both output and feedback.
            s = (1.0f - a) * s + a * line[k].read (D);
            line[k].write (fb * s + e);
            sumL += toLeft[k] * s;
            sumR += toRight[k] * s;
        }

        const auto ms = BuiltinMidSide::encode (sumL, sumR, sideWeight);
        frames.write (i, wet (inL, gOut * ms.left()), wet (inR, gOut * ms.right()));
    }
    // The damped value was also written into its line, so a bad one empties that line too;
    // otherwise the next read could bring it back.
    for (int k = 0; k < lines; ++k)
        if (BuiltinFxMath::resetIfNonFinite (damping[k]))
            line[k].clear();
    buffer.setNotClear();
}
