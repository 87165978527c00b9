// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinResonatorsProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;

namespace
{
// Feeds the input to a bank of tuned two-pole resonators per channel, sums them by voice gain,
// filters the sum and narrows or widens it before the mix. processBlock fixes the base note,
// decay, colour and filter for the block, works out a pole for each voice, and then follows voice
// gains and pitches sample by sample. The poles are shared by both channels, while the resonator
// and filter memories belong to one channel and ring on across blocks.
constexpr float kDefGain[] { 0.7f, 0.5f, 0.4f, 0.35f };
// Semitones above the base voice, close to its 2nd, 3rd, 4th and 5th harmonics: 19 semitones is a
// ratio of about 2.997.
constexpr float kDefPitch[] { 12.0f, 19.0f, 24.0f, 28.0f };
} // namespace

BuiltinResonatorsProcessor::BuiltinResonatorsProcessor()
    : BuiltinFxBase ("Resonators"),
      mode (addChoice (*this, "mode", "Mode", { "A", "B" }, 0)),
      note (addFloat (*this, "note", "Note", 20.0f, 5000.0f, 0.1f, 0.4f, 110.0f)),
      decay (addFloat (*this, "decay", "Decay", 0.0f, 1.0f, 0.01f, 1.0f, 0.6f)),
      color (addFloat (*this, "color", "Color", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      constDecay (addBool (*this, "constDecay", "Const Decay", false)),
      filterType (addChoice (*this, "filterType", "Filter Type", { "Low Pass", "High Pass", "Band Pass" }, 2)),
      filterFreq (addFloat (*this, "filterFreq", "Filter Freq", 20.0f, 12000.0f, 1.0f, 0.35f, 2000.0f)),
      width (addFloat (*this, "width", "Width", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f))
{
    // The base voice has no gain or pitch parameter, so numbering starts at 2 and the arrays at k
    // - 2. A larger voice count needs more entries in both default tables.
    for (int k = 2; k <= voices; ++k)
    {
        const auto n = juce::String (k);
        voiceGain[k - 2] = addFloat (*this, "g" + n, "Gain " + n, 0.0f, 1.0f, 0.01f, 1.0f, kDefGain[k - 2]);
        voicePitch[k - 2] = addFloat (*this, "p" + n, "Pitch " + n, -24.0f, 24.0f, 0.1f, 1.0f, kDefPitch[k - 2]);
    }
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f);
}

void BuiltinResonatorsProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinResonatorsProcessor::reset()
{
    for (auto& channel : resonators)
        for (auto& r : channel)
            r.reset();
    shape[0].reset();
    shape[1].reset();
}

void BuiltinResonatorsProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float d = get (decay);
    // r is the share of its amplitude the ring keeps over one period of the base voice. Taken
    // per sample instead, the default 0.939 is a time constant of 16 samples: the "resonators"
    // were a low-pass lump peaking at DC and tuned only near the top of the decay range.
    const float r = on (constDecay) ? 0.92f + 0.07f * d : 0.85f + 0.149f * d;
    const float c = BuiltinOnePole::coefficient (get (filterFreq), sampleRate);
    // Runs from 0.2 to 1, so some of the side signal remains even at width 0.
    const float sideWeight = 0.2f + 0.8f * get (width);
    const bool modeB = index (mode) == 1;
    const float colour = get (color);
    const float base = get (note);
    const int type = index (filterType);
    const auto wet = BuiltinDryWet::of (get (mix));

    float factor[voices], pitch[voices];
    double gain[voices];
    Resonator::Pole pole[voices];
    // In mode B colour spreads the voices apart, the fifth by 4 percent at colour 0.5. In mode A
    // it shifts them all together, from 0.8 to 1.2 times the note, with 0.5 leaving it in place.
    for (int k = 0; k < voices; ++k)
        factor[k] = modeB ? 1.0f + 0.02f * (float) k * colour : 0.8f + 0.4f * colour;
    auto voiceFrequency = [&] (int k, float semitones) {
        return BuiltinFxMath::warpFrequency (factor[k] * base * std::exp2 (semitones / 12.0f), sampleRate);
    };
    // Turns the share kept per period into a share per sample, as f / sampleRate periods pass in
    // each. Decay 0.6 without constant decay gives r 0.939; at 110 Hz and 48 kHz the radius is
    // about 0.99986, a time constant near 7000 samples or 145 ms. All voices use the base voice's
    // radius, so higher ones do not die away sooner. The pitch is passed as 0 because pitch[0] is
    // not filled in yet.
    const double radius = std::pow ((double) r, voiceFrequency (0, 0.0f) / sampleRate);
    // A resonance grows roughly as 1 / (1 - radius), so this factor keeps a long decay from
    // becoming much louder than a short one.
    const double norm = 1.0 - radius;
    // The pole angle that puts the magnitude peak, not just the pole, at the voice's frequency:
    // cos θ = 2R/(1 + R²)·cos ω.
    const double peakTuning = 2.0 * radius / (1.0 + radius * radius);
    // Reads pitch[k], so that must be stored before the call. 2R/(1 + R²) does not exceed 1 for a
    // real R, which keeps the argument of acos within its range.
    auto tune = [&] (int k) {
        const double w = BuiltinFxMath::twoPi * voiceFrequency (k, pitch[k]) / sampleRate;
        pole[k] = Resonator::Pole::at (radius, std::acos (peakTuning * std::cos (w)));
    };
    for (int k = 0; k < voices; ++k)
    {
        pitch[k] = k == 0 ? 0.0f : get (voicePitch[k - 1]);
        gain[k] = k == 0 ? 1.0f : get (voiceGain[k - 1]);
        tune (k);
    }

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        // The voices' own gains and pitches act from the next sample, not the next block.
        for (int k = 1; k < voices; ++k)
        {
            gain[k] = get (voiceGain[k - 1]);
            const float p = get (voicePitch[k - 1]);
            // Tuning costs a power, a cosine and an arc cosine, so it is repeated only for a voice
            // whose pitch has moved. Gains are cheap enough to be read every time.
            if (p != pitch[k])
            {
                pitch[k] = p;
                tune (k);
            }
        }

        const float in[2] { frames.inLeft (i), frames.inRight (i) };
        float filtered[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            // One bad sample would stay in the resonators' feedback, so it becomes zero here; the
            // dry side of the mix still receives in[ch].
            const float x = BuiltinFxMath::finiteOr0 (in[ch]);
            double sum = 0.0;
            for (int k = 0; k < voices; ++k)
                sum += gain[k] * resonators[ch][k].step (x, pole[k]);
            const float acc = (float) (norm * sum);
            const float lp = shape[ch].lowPass (acc, c);
            filtered[ch] = type == 0 ? lp : (type == 1 ? acc - lp : acc - (1.0f - c) * lp);
        }

        const auto ms = BuiltinMidSide::encode (filtered[0], filtered[1], sideWeight);
        frames.write (i, wet (in[0], ms.left()), wet (in[1], ms.right()));
    }
    for (int ch = 0; ch < 2; ++ch)
    {
        // A bad resonator has already fed the shared filter through the sum, so one failure clears
        // the whole channel, while the other channel rings on. The |= is deliberate in effect:
        // unlike ||, it lets recover run on each resonator even after one has failed.
        bool bad = shape[ch].recover();
        for (auto& res : resonators[ch])
            bad |= res.recover();
        if (bad)
        {
            shape[ch].reset();
            for (auto& res : resonators[ch])
                res.reset();
        }
    }
    buffer.setNotClear();
}
