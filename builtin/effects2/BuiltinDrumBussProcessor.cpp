// Audio thread: processBlock and curve; message thread: construction, prepare, reset, state.
#include "builtin/effects2/BuiltinDrumBussProcessor.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;
using BuiltinFxMath::feedbackGuard;

// Drives a stereo pair through one chain whose gain changes follow a single level, the louder side
// after trim. That level feeds the transient followers, the compressor and the boom envelope, so
// both sides get the same gain and the stereo balance holds. The signal itself is compressed,
// driven through curve, blended with a harder clip and a low-pass, and given the resonator's
// output before mixing with the untrimmed input. Follower and filter states carry over between
// blocks and are checked at the end of each.
BuiltinDrumBussProcessor::BuiltinDrumBussProcessor() : BuiltinFxBase ("Drum Buss")
{
    trim = addFloat (*this, "trim", "Trim", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    drive = addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f);
    distType = addChoice (*this, "distType", "Dist Type", { "Soft", "Medium", "Hard" }, 0);
    crunch = addFloat (*this, "crunch", "Crunch", 0.0f, 1.0f, 0.01f, 1.0f, 0.15f);
    damp = addFloat (*this, "damp", "Damp", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f);
    transient = addFloat (*this, "transient", "Transient", -1.0f, 1.0f, 0.01f, 1.0f, 0.2f);
    boom = addFloat (*this, "boom", "Boom", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    boomFreq = addFloat (*this, "boomFreq", "Boom Freq", 30.0f, 150.0f, 1.0f, 1.0f, 60.0f);
    decay = addFloat (*this, "decay", "Decay", 0.1f, 2.0f, 0.01f, 1.0f, 0.5f);
    comp = addBool (*this, "comp", "Comp", true);
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    output = addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
}

void BuiltinDrumBussProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinDrumBussProcessor::reset()
{
    compEnvelope = fastPeak = slowPeak = 0.0f;
    dampL = dampR = 0.0f;
    resonator.reset();
    boomEnvelope = 0.0f;
}

float BuiltinDrumBussProcessor::curve (float u, int type) noexcept
{
    if (type == 1)
        return std::tanh (1.5f * u);
    // The slope steepens before the clip: 0.25 gives 0.375, and the limit is reached at |u| = 0.5,
    // where 0.5·(1 + 1) = 1.
    if (type == 2)
        return juce::jlimit (-1.0f, 1.0f, u * (1.0f + 2.0f * std::abs (u)));
    return std::tanh (u);
}

void BuiltinDrumBussProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    juce::ScopedNoDenormals noDenormals;
    const float sr = (float) sampleRate;
    BuiltinStereoFrames frames (buffer);

    const float trimGain = BuiltinFxMath::dbToGain (get (trim));
    const float outGain = BuiltinFxMath::dbToGain (get (output));
    const float driveGain = 1.0f + 8.0f * get (drive);
    const int type = index (distType);
    const float crunchAmount = get (crunch);
    const bool crunching = crunchAmount > 0.001f;
    const float crunchGain = 1.0f + 4.0f * crunchAmount;
    const float dampAmount = get (damp);
    // Damp acts twice: it moves the corner from 4000 down to 1000 Hz and also sets how much of the
    // filtered signal replaces the direct one.
    const float dampCoeff = std::exp (-BuiltinFxMath::twoPiF * (4000.0f - 3000.0f * dampAmount) / sr);
    const float shape = get (transient);
    const float boomAmount = get (boom);
    const bool booming = boomAmount > 0.001f;
    const float g = std::tan (BuiltinFxMath::piF * get (boomFreq) / sr);
    const float denominator = BuiltinSvf::denominatorFor (g, 1.0f);
    // Decay is a time constant in seconds: at 0.5 s and 48 kHz a factor of exp(−1/24000) per
    // sample falls to about 37 % after 24000 samples.
    const float boomCoeff = std::exp (-1.0f / (get (decay) * sr));
    const bool compressing = on (comp);
    const float wet = get (mix), dry = 1.0f - wet;

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = frames.inLeft (i), xR = frames.inRight (i);
        float a = trimGain * xL, b = trimGain * xR;
        const float level = std::max (std::abs (a), std::abs (b));

        // These coefficients are fixed per sample, so the followers react in less time at higher
        // rates.
        onePoleStep (fastPeak, level, 0.7f);
        onePoleStep (slowPeak, level, 0.995f);
        // The fast follower leads on an attack and drops below the slow one on a release, so the
        // sign tells the two apart. A gap of 0.125 already reaches the limit.
        const float t = juce::jlimit (-1.0f, 1.0f, 8.0f * (fastPeak - slowPeak));

        if (compressing)
        {
            onePoleStep (compEnvelope, level, 0.98f);
            // There is no threshold or make-up gain: an envelope of 0.5 gives 1/2.05, about 0.49,
            // and a steady level x comes out as x/(1 + 2.1x), which stays below about 0.48.
            const float reduce = 1.0f / (1.0f + 2.1f * compEnvelope);
            a *= reduce;
            b *= reduce;
        }

        // Drive 0.2 gives 2.6, and Transient 0.2 on a full attack raises it to 2.6·1.2 = 3.12. The
        // bracket spans 0 to 2, so the drive never turns negative.
        const float shaped = driveGain * (1.0f + shape * t);
        float yL = curve (shaped * a, type);
        float yR = curve (shaped * b, type);

        if (crunching)
        {
            // The clip works on the output of the curve with a gain of up to 5, and blending it in
            // keeps small settings close to the driven signal.
            yL = (1.0f - crunchAmount) * yL + crunchAmount * juce::jlimit (-1.0f, 1.0f, crunchGain * yL);
            yR = (1.0f - crunchAmount) * yR + crunchAmount * juce::jlimit (-1.0f, 1.0f, crunchGain * yR);
        }

        yL = (1.0f - dampAmount) * yL + dampAmount * onePoleStep (dampL, yL, dampCoeff);
        yR = (1.0f - dampAmount) * yR + dampAmount * onePoleStep (dampR, yR, dampCoeff);

        // With boom off neither its envelope nor the resonator advances, so both resume from their
        // old state when it returns.
        if (booming)
        {
            // The resonator is fed the level envelope rather than the audio, and its output goes
            // equally to both sides after damping.
            onePoleStep (boomEnvelope, level, boomCoeff);
            const float body = 2.0f * boomAmount * feedbackGuard (resonator.tick<true> (boomEnvelope, g, denominator).bandPass);
            yL += body;
            yR += body;
        }

        frames.write (i, dry * xL + outGain * wet * yL, dry * xR + outGain * wet * yR);
    }

    // A non-finite input reaches the followers and filters; each starts again from rest.
    float states[] = { compEnvelope, fastPeak, slowPeak, dampL, dampR, boomEnvelope };
    // The array holds copies, so the members have to be zeroed by name as well.
    if (BuiltinFxMath::resetIfNonFinite (states))
    {
        compEnvelope = fastPeak = slowPeak = dampL = dampR = boomEnvelope = 0.0f;
        resonator.reset();
    }
    resonator.recover();
    buffer.setNotClear();
}
