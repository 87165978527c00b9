// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinReverbProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFastMath.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinParams.h"
#include "hosting/BuiltinState.h"

#include <limits>

using namespace BuiltinParams;
using BuiltinFxMath::twoPiF;

namespace
{
constexpr float kEarlyMs[8] = { 7.1f, 11.3f, 16.7f, 22.9f, 29.1f, 37.7f, 46.3f, 55.9f };
constexpr float kFdnMs[8] = { 29.7f, 37.1f, 41.3f, 43.7f, 47.9f, 53.3f, 59.3f, 67.1f };
constexpr float kEarlyPans[8] = { 0.25f, 0.75f, 0.5f, 0.75f, 0.25f, 0.5f, 0.25f, 0.75f };
constexpr float kDiffuserMs[4] = { 4.7f, 7.3f, 11.9f, 17.3f };

inline float roundHalfAway (float x) noexcept { return std::round (x); }

/** The read of a network or chorus line, held to 1..length − 2. */
inline float readClamped (const DelayLine& line, float d) noexcept
{
    return line.read (juce::jlimit (1.0f, (float) (line.size() - 2), d));
}

/** The pole of a one-pole at the warped frequency, at most 0.999. */
inline float clampedPole (float frequency, float fs) noexcept
{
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
    if (freeze->get())
        return 30.0;
    const float d = get (decay);
    const double tail = d < 0.0f ? 0.24 : 0.24 * std::pow (100.0, std::min (d, 1.0f));
    return juce::jlimit (0.5, 25.0, tail);
}

void BuiltinReverbProcessor::computeTapGains() noexcept
{
    const float s = get (shape);
    const float a = s <= 0.5f ? 2.0f * s : 2.0f * s - 1.0f;
    const float b = s <= 0.5f ? 1.0f - 2.0f * s : 2.0f - 2.0f * s;
    for (int k = 0; k < 8; ++k)
        earlyGains[k] = (0.55f + 0.45f * (((float) k / 7.0f) * a + ((float) (7 - k) / 7.0f) * b)) * (1.0f - 0.08f * (float) k);
}

void BuiltinReverbProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    auto length = [this] (double factor) { return std::max (4, (int) std::ceil (factor * sampleRate)); };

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
        gainExponent[k] = std::numeric_limits<float>::quiet_NaN();
    }
    chorusPhase.reset();
    spinPhase.reset();
    hiCutL = hiCutR = loCutL = loCutR = 0.0f;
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

void BuiltinReverbProcessor::updateNetwork (float S, float C, float fs, float T, bool frozen, int lineLength) noexcept
{
    networkS = S;
    for (int k = 0; k < 8; ++k)
    {
        const float d = fdnMs[k] * S * C * 0.001f * fs;
        fdnDelay[k] = d;
        const float dk = d < 2.0f ? 2.0f : std::min (d, (float) (lineLength - 2));
        fdnTapL[k] = fdnL[k].tap (juce::jlimit (1.0f, (float) (lineLength - 2), dk));
        fdnTapR[k] = fdnR[k].tap (juce::jlimit (1.0f, (float) (lineLength - 2), dk * (1.0f + 0.012f * (float) k)));
        if (frozen)
        {
            fdnGain[k] = 0.9995f;
            continue;
        }
        const float exponent = -3.0f * std::max (d, 2.0f) / T;
        if (exponent != gainExponent[k])
        {
            gainExponent[k] = exponent;
            gainPower[k] = std::pow (10.0f, exponent);
        }
        fdnGain[k] = std::min (gainPower[k], 0.9997f);
    }
}

void BuiltinReverbProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < 1 || predelayL.empty())
        return;

    juce::ScopedNoDenormals noDenormals;
    const float fs = (float) sampleRate;
    float* chL = buffer.getWritePointer (0);
    float* chR = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : chL;

    computeTapGains();
    const float decayValue = get (decay);
    const float t60 = decayValue < 0.0f ? 0.2f : 0.2f * std::pow (100.0f, std::min (decayValue, 1.0f));
    const float T = t60 * fs;

    int P = (int) roundHalfAway (get (predelay) * 0.001f * fs);
    P = P < 1 ? 1 : std::min (P, predelayL.size() - 2);

    const float reflectGain = BuiltinFxMath::dbToGain (get (reflect));
    const float lateGain = BuiltinFxMath::dbToGain (get (diffuseMix));

    const float alphaLo = onePoleAlpha (get (loCut), fs);
    const float alphaHi = onePoleAlpha (get (hiCut), fs);
    const float alphaShelf = onePoleAlpha (get (shelfLo), fs);
    const float shelfMix = juce::jlimit (0.0f, 1.0f, 0.15f + 0.85f * (get (shelfLoGain) + 24.0f) / 48.0f);

    const float hiGain = get (shelfHiGain);
    float dampK = 1.0f - hiGain / 48.0f;
    if (hiGain / 24.0f > 0.5f)
        dampK = 0.75f;
    else if (hiGain / 24.0f < -0.5f)
        dampK = 1.25f;
    const float dampC = juce::jlimit (0.05f, 0.98f, clampedPole (get (shelfHi), fs) * dampK);

    const float sizeCoeff = BuiltinFxMath::smoothingCoefficient (0.08f, fs);
    const float sizeTarget = get (size);

    const float diffGain = juce::jlimit (0.0f, 0.85f, 0.15f + 0.7f * get (diffusion));
    const float scaleValue = get (scale);
    for (int s = 0; s < 4; ++s)
    {
        const float ms = kDiffuserMs[s] * (0.5f + 1.2f * scaleValue) * (0.35f + 0.9f * smoothedSize.value);
        const int len = diffL[s].line.size();
        auto fit = [len] (float samples) { return std::min (std::max ((int) roundHalfAway (samples), 2), len - 2); };
        diffL[s].delay = fit (ms * 0.001f * fs);
        diffR[s].delay = fit (ms * 1.07f * 0.001f * fs);
        diffL[s].gain = diffR[s].gain = diffGain;
    }

    const float chorusInc = get (chorusRate) * twoPiF / fs;
    const float chorusBase = 0.008f * fs;
    const float chorusDepth = get (chorusAmt) * 0.004f * fs;
    const bool chorusActive = chorusOn->get() && get (chorusAmt) > 0.0001f;
    const float spinInc = get (spinRate) * twoPiF / fs;
    const bool spinning = spinOn->get();
    const float spinDepth = 0.15f * get (spinAmt);
    const float C = 0.7f + 0.8f * scaleValue;
    const bool frozen = freeze->get();
    const bool filterLoop = ! (frozen && freezeFlat->get());
    const auto wetMix = BuiltinDryWet::of (get (mix));
    const float widthValue = get (width);
    const float earlyMax = (float) (earlyL.size() - 2);
    const int fdnLen = fdnL[0].size();
    // The spin and chorus phases run in radians; their sines are the polynomial ones, in cycles.
    constexpr float inverseTwoPi = 1.0f / twoPiF;
    float spinWeight[8];
    for (int k = 0; k < 8; ++k)
        spinWeight[k] = 0.3f + 0.1f * (float) k;

    // The network's step for one sample, from its lines' reads: the feedback matrix, the
    // in-loop shelf and damping, the values to write back (with the diffused input) and the
    // late sound's pair.
    auto networkStep = [&] (const float* rL, const float* rR, float yL, float yR, float* wL, float* wR, float& outL, float& outR) noexcept {
        float sumL = 0.0f, sumR = 0.0f;
        for (int k = 0; k < 8; ++k)
        {
            sumL += rL[k];
            sumR += rR[k];
        }
        outL = outR = 0.0f;
        for (int k = 0; k < 8; ++k)
        {
            float vL = rL[k] - 0.25f * sumL;
            float vR = rR[k] - 0.25f * sumR;
            if (filterLoop)
            {
                vL = vL + shelfMix * (onePoleTowards (shelfStateL[k], vL, alphaShelf) - vL);
                vL = onePoleStep (dampL[k], vL, dampC);
                vR = vR + shelfMix * (onePoleTowards (shelfStateR[k], vR, alphaShelf) - vR);
                vR = onePoleStep (dampR[k], vR, dampC);
            }
            wL[k] = vL * fdnGain[k] + 0.125f * yL;
            wR[k] = vR * fdnGain[k] + 0.125f * yR;
            outL += (k % 2 == 0 ? 1.0f : -1.0f) * rL[k];
            outR += ((k & 2) == 0 ? 1.0f : -1.0f) * rR[k];
        }
    };

    // The block goes in runs of up to runLength samples: first the input filters, predelay,
    // early taps and diffusers of each sample; then the network; then the chorus and the output.
    // The network's lines are read a run at a time, and written a run at a time, when the size
    // holds over the run and every line is at least a run long (its reads then never reach the
    // run's own writes); otherwise it goes sample by sample, read then written. Either way each
    // sample's arithmetic is the same.
    constexpr int runLength = 32;
    networkS = -1.0f; // block values (T, C, freeze) may have changed: recompute at the first sample
    for (int start = 0; start < numSamples; start += runLength)
    {
        const int n = std::min (runLength, numSamples - start);
        float sizeAt[runLength], dryL[runLength], dryR[runLength], earlyOutL[runLength], earlyOutR[runLength],
            diffusedL[runLength], diffusedR[runLength];
        bool sizeHeld = true;
        for (int k = 0; k < n; ++k)
        {
            const int i = start + k;
            const float S = 0.35f + 0.9f * smoothedSize.next (sizeTarget, sizeCoeff);
            sizeAt[k] = S;
            sizeHeld = sizeHeld && S == sizeAt[0];

            const float xL = chL[i], xR = chR[i];
            dryL[k] = xL;
            dryR[k] = xR;
            onePoleTowards (loCutL, xL, alphaLo);
            onePoleTowards (loCutR, xR, alphaLo);
            onePoleTowards (hiCutL, xL - loCutL, alphaHi);
            onePoleTowards (hiCutR, xR - loCutR, alphaHi);

            predelayL.write (hiCutL);
            predelayR.write (hiCutR);
            const float pL = predelayL.at (P);
            const float pR = predelayR.at (P);
            earlyL.write (pL);
            earlyR.write (pR);

            // The spin phase runs while spin is off too, so switching it on resumes where it would be.
            const float spin = spinPhase.advance (spinInc, twoPiF);
            const float spinMs = spinning ? spinDepth * BuiltinFastMath::sinCycles (spin * inverseTwoPi) : 0.0f;

            float eL = 0.0f, eR = 0.0f;
            for (int t = 0; t < 8; ++t)
            {
                const float ms = std::max (earlyMs[t] * S + spinMs * spinWeight[t], 0.5f);
                const float dL = juce::jlimit (1.0f, earlyMax, ms * 0.001f * fs);
                const float dR = juce::jlimit (1.0f, earlyMax, 1.03f * ms * 0.001f * fs);
                eL += earlyGains[t] * earlyL.read (dL) * (1.0f - earlyPans[t]);
                eR += earlyGains[t] * earlyR.read (dR) * earlyPans[t];
            }
            earlyOutL[k] = eL;
            earlyOutR[k] = eR;

            float yL = frozen ? 0.0f : pL, yR = frozen ? 0.0f : pR;
            for (int d = 0; d < 4; ++d)
                yL = diffL[d].process (yL);
            for (int d = 0; d < 4; ++d)
                yR = diffR[d].process (yR);
            diffusedL[k] = yL;
            diffusedR[k] = yR;
        }

        float lateOutL[runLength], lateOutR[runLength];
        if (sizeHeld && sizeAt[0] != networkS)
            updateNetwork (sizeAt[0], C, fs, T, frozen, fdnLen);
        bool linesLongEnough = sizeHeld;
        for (int k = 0; k < 8 && linesLongEnough; ++k)
            linesLongEnough = fdnTapL[k].whole >= n && fdnTapR[k].whole >= n;
        if (linesLongEnough)
        {
            float readL[8][runLength], readR[8][runLength], writeL[8][runLength], writeR[8][runLength];
            for (int k = 0; k < 8; ++k)
            {
                fdnL[k].readRun (fdnTapL[k], readL[k], n);
                fdnR[k].readRun (fdnTapR[k], readR[k], n);
            }
            for (int j = 0; j < n; ++j)
            {
                float rL[8], rR[8], wL[8], wR[8];
                for (int k = 0; k < 8; ++k)
                {
                    rL[k] = readL[k][j];
                    rR[k] = readR[k][j];
                }
                networkStep (rL, rR, diffusedL[j], diffusedR[j], wL, wR, lateOutL[j], lateOutR[j]);
                for (int k = 0; k < 8; ++k)
                {
                    writeL[k][j] = wL[k];
                    writeR[k][j] = wR[k];
                }
            }
            for (int k = 0; k < 8; ++k)
            {
                fdnL[k].writeRun (writeL[k], n);
                fdnR[k].writeRun (writeR[k], n);
            }
        }
        else
        {
            for (int j = 0; j < n; ++j)
            {
                if (sizeAt[j] != networkS)
                    updateNetwork (sizeAt[j], C, fs, T, frozen, fdnLen);
                float rL[8], rR[8], wL[8], wR[8];
                for (int k = 0; k < 8; ++k)
                {
                    rL[k] = fdnL[k].read (fdnTapL[k]);
                    rR[k] = fdnR[k].read (fdnTapR[k]);
                }
                networkStep (rL, rR, diffusedL[j], diffusedR[j], wL, wR, lateOutL[j], lateOutR[j]);
                for (int k = 0; k < 8; ++k)
                {
                    fdnL[k].write (wL[k]);
                    fdnR[k].write (wR[k]);
                }
            }
        }

        for (int k = 0; k < n; ++k)
        {
            float lateL = lateGain / 8.0f * lateOutL[k], lateR = lateGain / 8.0f * lateOutR[k];
            if (chorusActive)
            {
                const float phase = chorusPhase.advance (chorusInc, twoPiF);
                chorusL.write (lateL);
                chorusR.write (lateR);
                lateL = readClamped (chorusL, chorusBase + chorusDepth * BuiltinFastMath::sinCycles (phase * inverseTwoPi));
                lateR = readClamped (chorusR, chorusBase + chorusDepth * BuiltinFastMath::sinCycles ((phase + 1.7f) * inverseTwoPi));
            }

            const auto wet = BuiltinMidSide::encode (reflectGain * earlyOutL[k] + lateL, reflectGain * earlyOutR[k] + lateR, widthValue);
            chL[start + k] = wetMix (dryL[k], wet.left());
            chR[start + k] = wetMix (dryR[k], wet.right());
        }
    }
    recoverNonFinite();
}
