// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects3/BuiltinBinResonatorProcessor.h"
#include "builtin/common/BuiltinFastMath.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;
using BuiltinFxMath::twoPiF;

namespace
{
constexpr int kHarmCounts[] { 4, 8, 12, 16 };
enum ModMode { none, chorus, wanderMode, granular };
} // namespace

BuiltinSpectralResonatorProcessor::BuiltinSpectralResonatorProcessor()
    : BuiltinFxBase ("Spectral Resonator"),
      pitch (addFloat (*this, "pitch", "Pitch", 20.0f, 2000.0f, 0.1f, 0.4f, 110.0f)),
      decay (addFloat (*this, "decay", "Decay", 0.0f, 1.0f, 0.01f, 1.0f, 0.7f)),
      stretch (addFloat (*this, "stretch", "Stretch", 0.5f, 2.0f, 0.01f, 1.0f, 1.0f)),
      shift (addFloat (*this, "shift", "Shift", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      hfDamp (addFloat (*this, "hfDamp", "HF Damp", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f)),
      lfDamp (addFloat (*this, "lfDamp", "LF Damp", 0.0f, 1.0f, 0.01f, 1.0f, 0.1f)),
      harmonics (addChoice (*this, "harmonics", "Harmonics", { "4", "8", "12", "16" }, 3)),
      unison (addChoice (*this, "unison", "Unison", { "1", "2", "3", "4" }, 0)),
      uniAmt (addFloat (*this, "uniAmt", "Uni Amt", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      modMode (addChoice (*this, "modMode", "Mod Mode", { "None", "Chorus", "Wander", "Granular" }, 0)),
      modRate (addFloat (*this, "modRate", "Mod Rate", 0.05f, 20.0f, 0.01f, 0.4f, 2.5f)),
      pchMod (addFloat (*this, "pchMod", "Pitch Mod", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.45f)),
      inputSend (addFloat (*this, "inputSend", "Input Send", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinSpectralResonatorProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinSpectralResonatorProcessor::reset()
{
    clearState();
    random.restart();
}

void BuiltinSpectralResonatorProcessor::clearState() noexcept
{
    for (auto& channel : resonators)
        for (auto& harmonic : channel)
            for (auto& voice : harmonic)
                voice.reset();
    for (auto& p : unisonPhase)
        p = 0.0f;
    modPhase = 0.0f;
    wander = 0.0f;
    runPosition = 0;
    runSmooth = false;
}

void BuiltinSpectralResonatorProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float sr = (float) sampleRate;
    const int h = kHarmCounts[juce::jlimit (0, 3, index (harmonics))];
    const int u = juce::jlimit (0, maxVoices - 1, index (unison));
    const int v = u + 1;
    const float f0 = get (pitch) * std::exp2 (get (shift) / 12.0f);
    const float rMax = 0.88f + 0.11f * get (decay);
    const float k = (float) (std::max (h, 2) - 1);
    const float detuneDepth = 0.04f * get (uniAmt);
    const float modDepth = 0.08f * get (pchMod);
    const float norm = 1.0f / std::sqrt ((float) std::max (h * v, 1));
    const float modStep = get (modRate) / sr;
    const float wanderStep = 0.001f * get (modRate);
    const int mode = index (modMode);
    const float spread = get (stretch);
    const float hf = get (hfDamp), lf = get (lfDamp);
    const float send = get (inputSend);
    const float wetShare = get (mix);
    const float lowest = twoPiF * 20.0f / sr, topHz = 0.45f * sr;

    // The block's pitch, radius and weight of every resonator, and the resonators' phasors, laid
    // out by voice and then harmonic, so that the harmonics of one voice run side by side; the
    // phasors go back to the resonators at the end of the block.
    float harmonicHz[maxHarmonics], radius[maxHarmonics];
    float weight[maxVoices][maxHarmonics], detune[maxVoices];
    float re[2][maxVoices][maxHarmonics], im[2][maxVoices][maxHarmonics];
    for (int j = 0; j < h; ++j)
    {
        const float place = (float) j / k;
        const float damping = juce::jlimit (0.5f, 0.999f, 1.0f - hf * place - lf * (1.0f - place));
        harmonicHz[j] = f0 * (float) (j + 1) * spread;
        radius[j] = rMax * damping;
        for (int voice = 0; voice < v; ++voice)
        {
            weight[voice][j] = (1.0f - radius[j]) / (1.0f + 0.2f * (float) j + 0.1f * (float) voice);
            for (int ch = 0; ch < 2; ++ch)
            {
                re[ch][voice][j] = resonators[ch][j][voice].re;
                im[ch][voice][j] = resonators[ch][j][voice].im;
            }
        }
    }
    for (int voice = 0; voice < v; ++voice)
        detune[voice] = u >= 1 ? detuneDepth * ((float) voice / (float) u - 0.5f) : 0.0f;
    const float halfDepth = 0.5f * detuneDepth;

    // The unit pole terms of a voice of a harmonic, at a unison phase and the pitch modulator's
    // shift: cos θ, sin θ (as 2·sin(θ/2)·cos(θ/2), precise near 0) and cot θ. The sine of the
    // phase is read in cycles: its error of a few 1e-7 is scaled by at most 0.02 octaves.
    auto unitPole = [&] (int voice, int j, float phase, float modShift) noexcept {
        const float vibrato = BuiltinFastMath::sinCycles (phase * (1.0f / twoPiF));
        const float f = harmonicHz[j] * BuiltinFastMath::exp2 (detune[voice] + halfDepth * vibrato + modShift);
        const float w = f < 20.0f ? lowest : twoPiF * std::min (f, topHz) / sr;
        const float c = BuiltinFastMath::cosHalfTurn (w);
        const float sine = 2.0f * BuiltinFastMath::sinSmall (0.5f * w) * BuiltinFastMath::cosHalfTurn (0.5f * w);
        return UnitPole { c, sine, c / sine };
    };
    // Without unison depth, and without a pitch modulator or its depth, nothing moves the
    // pitches: their poles hold for the block, the same as taken sample by sample.
    const bool pitchHeld = detuneDepth == 0.0f && (mode == none || modDepth == 0.0f);
    // The unison phases and the chorus are smooth: they move a pole by a small fraction of an
    // octave over a run, along a curve a straight line follows to about 2e-5 octaves, so their
    // poles are taken exactly at a run's first and last samples and interpolated in between.
    // The wandering and granular modulators step at random every sample: theirs are taken sample
    // by sample.
    const bool smoothPitch = ! pitchHeld && (mode == none || mode == chorus || modDepth == 0.0f);
    UnitPole heldPole[maxVoices][maxHarmonics];
    if (pitchHeld)
        for (int voice = 0; voice < v; ++voice)
            for (int j = 0; j < h; ++j)
                heldPole[voice][j] = unitPole (voice, j, unisonPhase[j], 0.0f);

    // Each harmonic's phase takes its voices' steps in voice order, as one loop over the voices
    // of each harmonic would.
    auto advancePhases = [&] (int voice) noexcept {
        const float phaseStep = (float) (voice + 1) * 0.0001f;
        for (int j = 0; j < h; ++j)
        {
            unisonPhase[j] += phaseStep;
            if (unisonPhase[j] > twoPiF)
                unisonPhase[j] -= twoPiF;
        }
    };

    // A run begins every runLength samples from the last reset, in whatever block it falls: the
    // modulator goes through all its samples, its random draws in their order, and with smooth
    // pitches the phases go through the whole run too, the poles at its ends giving each
    // sample's by a straight line. So the output is the same for every partition into blocks;
    // a setting moved inside a run reaches the pitches' modulation from the next run.
    auto beginRun = [&]() noexcept {
        for (int n = 0; n < runLength; ++n)
        {
            modPhase += modStep;
            if (modPhase >= 1.0f)
                modPhase -= 1.0f;
            wander = juce::jlimit (-1.0f, 1.0f, wander + (2.0f * random.uniform() - 1.0f) * wanderStep);
            float mod = 0.0f;
            if (mode == chorus)
                mod = BuiltinFastMath::sinCycles (modPhase);
            else if (mode == wanderMode)
                mod = wander;
            else if (mode == granular)
            {
                const float u2 = random.uniform();
                mod = modPhase < 0.5f ? u2 : -u2;
            }
            runShift[n] = mod * modDepth;
        }
        runSmooth = smoothPitch;
        runVoices = v;
        runHarmonics = h;
        if (! smoothPitch)
            return;
        for (int n = 0; n < runLength; ++n)
            for (int voice = 0; voice < v; ++voice)
            {
                advancePhases (voice);
                if (n == 0)
                    for (int j = 0; j < h; ++j)
                        runFirst[voice][j] = unitPole (voice, j, unisonPhase[j], runShift[0]);
                if (n == runLength - 1)
                    for (int j = 0; j < h; ++j)
                    {
                        const auto last = unitPole (voice, j, unisonPhase[j], runShift[n]);
                        const auto& first = runFirst[voice][j];
                        constexpr float steps = (float) (runLength - 1);
                        runStep[voice][j] = { (last.c - first.c) / steps, (last.s - first.s) / steps, (last.cot - first.cot) / steps };
                    }
            }
    };

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        if (runPosition == 0)
            beginRun();
        const float along = (float) runPosition;
        const float x[2] { frames.inLeft (i), frames.inRight (i) };
        const float e[2] { x[0] * send, x[1] * send };
        // The harmonics of each voice run side by side, in straight-line arithmetic.
        float harmonicSum[2][maxHarmonics] {};
        // Each resonator's weight is taken at its input, the same at fixed settings as at its
        // output: with (1 − R) weighting what goes in, a phasor never exceeds the input's peak
        // however its radius moves, where one rung up at a long decay and read out at a short
        // one was multiplied many times over.
        auto ring = [&] (int voice, int j, const UnitPole& p) noexcept {
            const float pr = radius[j] * p.c, pi = radius[j] * p.s;
            for (int ch = 0; ch < 2; ++ch)
            {
                const float r0 = re[ch][voice][j], i0 = im[ch][voice][j];
                const float nr = pr * r0 - pi * i0 + weight[voice][j] * e[ch];
                const float ni = pi * r0 + pr * i0;
                re[ch][voice][j] = nr;
                im[ch][voice][j] = ni;
                harmonicSum[ch][j] += nr + p.cot * ni;
            }
        };
        for (int voice = 0; voice < v; ++voice)
        {
            // The phases advance sample by sample unless the run took them through already.
            if (! runSmooth)
                advancePhases (voice);
            if (pitchHeld)
            {
                for (int j = 0; j < h; ++j)
                    ring (voice, j, heldPole[voice][j]);
            }
            else if (runSmooth)
            {
                // Voices and harmonics added inside the run take their poles sample by sample
                // until the next run.
                for (int j = 0; j < h; ++j)
                {
                    const auto& a = runFirst[voice][j];
                    const auto& d = runStep[voice][j];
                    if (voice < runVoices && j < runHarmonics)
                        ring (voice, j, UnitPole { a.c + along * d.c, a.s + along * d.s, a.cot + along * d.cot });
                    else
                        ring (voice, j, unitPole (voice, j, unisonPhase[j], runShift[runPosition]));
                }
            }
            else
            {
                // Every voice's pitch moves every sample, and so does its pole.
                for (int j = 0; j < h; ++j)
                    ring (voice, j, unitPole (voice, j, unisonPhase[j], runShift[runPosition]));
            }
        }
        float sum[2] { 0.0f, 0.0f };
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < h; ++j)
                sum[ch] += harmonicSum[ch][j];
        frames.write (i, x[0] * (1.0f - wetShare) + norm * sum[0] * wetShare,
                      x[1] * (1.0f - wetShare) + norm * sum[1] * wetShare);
        runPosition = (runPosition + 1) % runLength;
    }

    for (int ch = 0; ch < 2; ++ch)
        for (int j = 0; j < h; ++j)
            for (int voice = 0; voice < v; ++voice)
            {
                resonators[ch][j][voice].re = re[ch][voice][j];
                resonators[ch][j][voice].im = im[ch][voice][j];
            }

    // A bad input sample reaches every resonator; each channel's bank starts again from rest.
    for (auto& channel : resonators)
    {
        bool bad = false;
        for (auto& harmonic : channel)
            for (auto& voice : harmonic)
                bad |= voice.recover();
        if (bad)
            for (auto& harmonic : channel)
                for (auto& voice : harmonic)
                    voice.reset();
    }
    buffer.setNotClear();
}
