// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinAutoFilterProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFastMath.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinState.h"

#include <algorithm>

using namespace BuiltinParams;

namespace
{
/** The LFO wave at each of n phases, in place: one loop per wave, so that the sine's
    polynomial runs side by side. */
void wavesAt (int wave, float* p, int n) noexcept
{
    switch (wave)
    {
        case 1: for (int k = 0; k < n; ++k) p[k] = BuiltinLfo::triangle (p[k]); break;
        case 2: for (int k = 0; k < n; ++k) p[k] = BuiltinLfo::sawUp (p[k]); break;
        case 3: for (int k = 0; k < n; ++k) p[k] = BuiltinLfo::square (p[k]); break;
        case 4: for (int k = 0; k < n; ++k) p[k] = BuiltinLfo::staircase (p[k]); break;
        default: for (int k = 0; k < n; ++k) p[k] = BuiltinFastMath::sinCycles (p[k]); break;
    }
}

enum { lowpass, highpass, bandpass, notch, morphType, dj, combType, vowel };
enum { svf, dfm, ms2, prd };
} // namespace

BuiltinAutoFilterProcessor::BuiltinAutoFilterProcessor()
    : BuiltinFxBase ("Auto Filter", sidechainBuses()),
      cutoff (addFloat (*this, "cutoff", "Frequency", 20.0f, 18000.0f, 0.1f, 0.35f, 1000.0f)),
      resonance (addFloat (*this, "resonance", "Resonance", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      type (addChoice (*this, "type", "Type", { "Lowpass", "Highpass", "Bandpass", "Notch", "Morph", "DJ", "Comb", "Vowel" }, 0)),
      circuit (addChoice (*this, "circuit", "Circuit", { "SVF", "DFM", "MS2", "PRD" }, 0)),
      slope (addChoice (*this, "slope", "Slope", { "12 dB", "24 dB" }, 1)),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      morph (addFloat (*this, "morph", "Morph", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      lfoRate (addFloat (*this, "lfoRate", "LFO Rate", 0.01f, 20.0f, 0.01f, 0.4f, 0.5f)),
      lfoAmount (addFloat (*this, "lfoAmount", "LFO Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      lfoPhase (addFloat (*this, "lfoPhase", "LFO Phase", 0.0f, 360.0f, 1.0f, 1.0f, 0.0f)),
      lfoSpin (addFloat (*this, "lfoSpin", "LFO Spin", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      lfoWave (addChoice (*this, "lfoWave", "LFO Wave", { "Sine", "Triangle", "Saw", "Square", "S&H" }, 0)),
      envAmount (addFloat (*this, "envAmount", "Env Amount", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      envAttack (addFloat (*this, "envAttack", "Env Attack", 0.1f, 500.0f, 0.1f, 0.4f, 5.0f)),
      envRelease (addFloat (*this, "envRelease", "Env Release", 1.0f, 2000.0f, 1.0f, 0.4f, 100.0f)),
      output (addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      clip (addBool (*this, "clip", "Clip", false)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
    sidechain.addParameters (*this);
}

bool BuiltinAutoFilterProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return sidechainLayoutOk (layout);
}

void BuiltinAutoFilterProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
}

void BuiltinAutoFilterProcessor::reset()
{
    phaseL.reset();
    phaseR.reset();
    envelope = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
    {
        first[ch].reset();
        second[ch].reset();
        comb[ch] = 0.0f;
    }
    sidechain.reset();
}

void BuiltinAutoFilterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1)
        return;

    const auto route = sidechain.route (*this, buffer);
    if (route.mainL == nullptr)
        return;

    const int t = index (type);
    const int c = index (circuit);
    const bool twoStages = index (slope) == 1 && t < 4;
    const int wave = index (lfoWave);
    const float res = get (resonance);
    const float circuitScale = c == ms2 ? 1.445f : (c == prd ? 2.05f : (c == dfm ? 1.35f : 1.0f));
    const float d = 1.0f / (0.5f + 9.5f * res * circuitScale);
    const float g = 1.0f + 8.0f * get (drive);
    const float ka = BuiltinFxMath::followerCoefficient (get (envAttack), sampleRate);
    const float kr = BuiltinFxMath::followerCoefficient (get (envRelease), sampleRate);
    const float o = BuiltinFxMath::dbToGain (get (output));
    const auto wet = BuiltinDryWet::of (get (mix));
    const float srf = (float) sampleRate;
    const float rate = get (lfoRate), spin = get (lfoSpin);
    const float incL = (1.0f - 0.35f * spin) * rate / srf;
    const float incR = (1.0f + 0.35f * spin) * rate / srf;
    const float offset = get (lfoPhase) / 360.0f;
    const float fcBase = get (cutoff), mo = get (morph);
    const float lfoAmt = get (lfoAmount), envAmt = get (envAmount);
    const float vowelScale = std::exp2 ((fcBase / 1000.0f - 1.0f) * 0.5f);
    const float F1 = std::min (vowelScale * ((1.0f - mo) * 800.0f + mo * 350.0f), 0.25f * srf);
    const float F2 = std::min (vowelScale * ((1.0f - mo) * 1200.0f + mo * 600.0f), 0.25f * srf);
    using BuiltinFxMath::piF;
    const float f1 = 2.0f * std::sin (piF * F1 / srf), f2 = 2.0f * std::sin (piF * F2 / srf);
    const float fb = (0.3f + 0.65f * res) * (2.0f * mo - 1.0f);
    const float wLow = mo < 0.5f ? 1.0f - 2.0f * mo : 0.0f;
    const float wBand = mo < 0.5f ? 2.0f * mo : 2.0f - 2.0f * mo;
    const float wHigh = mo < 0.5f ? 0.0f : 2.0f * mo - 1.0f;
    const bool scOn = sidechain.sidechainSwitchedOn(), doClip = on (clip);
    const float prdDrive = 1.0f + 1.5f * res;
    sidechain.beginBlock (sampleRate);
    const bool listen = sidechain.listening();
    // The detector filters in a copy of the block's own, which stays in registers while the
    // samples are written.
    auto detector = sidechain.blockDetector();

    float* main[2] = { route.mainL, route.mainR };
    const int channels = route.mainR != nullptr ? 2 : 1;

    auto limitCutoff = [srf] (float fc, bool quarterLimit) {
        float limited = std::min (fc, 0.45f * srf);
        if (fc < 20.0f)
            limited = 20.0f;
        if (quarterLimit && limited > 0.25f * srf)
            limited = 0.25f * srf;
        return limited;
    };

    // Without LFO the waves are never used; without LFO and envelope (or in DJ mode without LFO)
    // the cutoff holds for the whole block, and its coefficients are computed once. Otherwise
    // they follow the cutoff's exponent sample by sample, through the polynomial exp2 and sine
    // (the argument of the sine is at most π/4, the cutoff being held to a quarter of the rate).
    const bool lfoUsed = lfoAmt != 0.0f;
    const bool cutoffHeld = ! lfoUsed && (t == dj || envAmt == 0.0f);
    auto filterExponent = [&] (float lfo, float e) {
        return t == dj ? 4.0f * (2.0f * mo - 1.0f) + 2.0f * lfo * lfoAmt : 3.0f * lfo * lfoAmt + 4.0f * e * envAmt;
    };
    auto filterCoefficient = [&] (float exponent) {
        return 2.0f * BuiltinFastMath::sinSmall (piF * limitCutoff (fcBase * BuiltinFastMath::exp2 (exponent), true) / srf);
    };
    // The comb's pole exp(−1/D), D = min(sr/fc, 200) samples, or e^−0.5 below two samples.
    auto combExponent = [&] (float lfo, float e) { return 3.0f * lfo * lfoAmt + 4.0f * e * envAmt; };
    auto combPole = [&] (float exponent) {
        const float ratio = srf / limitCutoff (fcBase * BuiltinFastMath::exp2 (exponent), false);
        return ratio < 2.0f ? 0.60653f : BuiltinFastMath::exp (-1.0f / std::min (ratio, 200.0f));
    };
    const float heldFilterF = filterCoefficient (filterExponent (0.0f, 0.0f));
    const float heldCombQ = combPole (combExponent (0.0f, 0.0f));

    if (listen)
    {
        // Side listen: the filtered detector pair replaces the main signal; the envelope and the
        // LFO stand still.
        for (int i = 0; i < numSamples; ++i)
        {
            float dl = route.detectL[i];
            float dr = route.detectR[i];
            detector.filter (dl, dr);
            main[0][i] = juce::jlimit (-8.0f, 8.0f, dl);
            if (channels == 2)
                main[1][i] = juce::jlimit (-8.0f, 8.0f, dr);
        }
    }
    else
    {
        // The block goes in runs: per sample of a run the detector, the drive, the envelope and
        // the LFO phases, which carry from sample to sample; then the LFO waves and the
        // coefficients of the whole run, in loops with nothing carried, which run side by side;
        // then the filters. Each sample's arithmetic is the same as one sample at a time.
        // The filter states in copies of their own, which stay out of reach of the samples'
        // writes (the compiler cannot tell those from the members), stored back after the block.
        Stage stage1[2] = { first[0], first[1] }, stage2[2] = { second[0], second[1] };
        float combState[2] = { comb[0], comb[1] };
        constexpr int runLength = 32;
        float dry[2][runLength], x[2][runLength], lfo[2][runLength], env[runLength], coefficient[2][runLength];
        for (int start = 0; start < numSamples; start += runLength)
        {
            const int n = std::min (runLength, numSamples - start);
            for (int k = 0; k < n; ++k)
            {
                const int i = start + k;
                float dl = route.detectL[i];
                float dr = route.detectR[i];
                detector.filter (dl, dr);
                dl = juce::jlimit (-8.0f, 8.0f, dl);
                dr = juce::jlimit (-8.0f, 8.0f, dr);

                dry[0][k] = main[0][i];
                dry[1][k] = channels == 2 ? main[1][i] : main[0][i];
                // A bad sample is heard as silence: the drive's tanh would make an infinity full scale.
                float v[2] = { BuiltinFxMath::finiteOr0 (dry[0][k]), BuiltinFxMath::finiteOr0 (dry[1][k]) };
                if (g > 1.01f)
                    for (auto& s : v)
                    {
                        s = std::tanh (g * s);
                        if (c == dfm)
                            s = std::tanh ((1.0f + res) * s);
                    }
                x[0][k] = v[0];
                x[1][k] = v[1];

                const float level = scOn ? detectorLevel (dl, dr) : detectorLevel (v[0], v[1]);
                followEnvelope (envelope, level, ka, kr);
                envelope = juce::jlimit (0.0f, 2.0f, envelope);
                env[k] = envelope;

                // The phases each wave is read at: the left one before it advances, the right
                // one after, with the offset.
                lfo[0][k] = phaseL.phase;
                phaseL.advance (incL);
                const float shifted = phaseR.advance (incR) + offset;
                lfo[1][k] = shifted - std::floor (shifted);
            }

            if (lfoUsed)
                for (auto& side : lfo)
                    wavesAt (wave, side, n);
            else
                for (auto& side : lfo)
                    std::fill (side, side + n, 0.0f);

            // The comb follows the left LFO on both channels.
            if (t == combType)
            {
                for (int k = 0; k < n; ++k)
                    coefficient[0][k] = cutoffHeld ? heldCombQ : combPole (combExponent (lfo[0][k], env[k]));
            }
            else if (t != vowel)
            {
                for (int ch = 0; ch < channels; ++ch)
                    for (int k = 0; k < n; ++k)
                        coefficient[ch][k] = cutoffHeld ? heldFilterF : filterCoefficient (filterExponent (lfo[ch][k], env[k]));
            }

            // Sample by sample with the channels inside, so that the two channels' recursions
            // overlap.
            for (int k = 0; k < n; ++k)
            {
                for (int ch = 0; ch < channels; ++ch)
                {
                    const float in = x[ch][k];
                    float result;

                    if (t == combType)
                    {
                        const float q = coefficient[0][k];
                        combState[ch] = in + 0.995f * fb * combState[ch];
                        result = in + fb * q * combState[ch];
                    }
                    else if (t == vowel)
                    {
                        stage1[ch].tick (in, f1, d);
                        stage2[ch].tick (in, f2, d);
                        result = 0.5f * (stage1[ch].bp + stage2[ch].bp);
                    }
                    else
                    {
                        const float f = coefficient[ch][k];
                        auto respond = [&] (Stage& stage, float input) {
                            stage.tick (input, f, d);
                            switch (t)
                            {
                                case highpass: return stage.hp;
                                case bandpass: return stage.bp;
                                case notch: return input - stage.bp;
                                case morphType: return wLow * stage.lp + wBand * stage.bp + wHigh * stage.hp;
                                case dj: return mo < 0.5f ? stage.lp : stage.hp;
                                default: return stage.lp;
                            }
                        };
                        result = respond (stage1[ch], in);
                        if (twoStages)
                            result = respond (stage2[ch], result);
                        if (c == prd)
                            result = std::tanh (prdDrive * result);
                    }

                    float y = o * result;
                    if (doClip)
                        y = std::tanh (y);
                    main[ch][start + k] = wet (dry[ch][k], y);
                }
            }
        }
        for (int ch = 0; ch < 2; ++ch)
        {
            first[ch] = stage1[ch];
            second[ch] = stage2[ch];
            comb[ch] = combState[ch];
        }
    }
    // A channel's two stages and comb are one chain: a bad value anywhere restarts the chain.
    for (int ch = 0; ch < 2; ++ch)
        if (first[ch].recover() | second[ch].recover() | BuiltinFxMath::resetIfNonFinite (comb[ch]))
        {
            first[ch].reset();
            second[ch].reset();
            comb[ch] = 0.0f;
        }
    BuiltinFxMath::resetIfNonFinite (envelope);
    sidechain.keep (detector);
    sidechain.recover();
    buffer.setNotClear();
}
