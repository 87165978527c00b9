// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinReverbProcessor.h"
#include "builtin/common/BuiltinDelayRead.h"
#include "builtin/common/BuiltinParams.h"
#include "hosting/BuiltinState.h"

using namespace BuiltinParams;
using BuiltinDelayRead::fractional;
using BuiltinDelayRead::wrap;

namespace
{
constexpr float kEarlyMs[8] = { 7.1f, 11.3f, 16.7f, 22.9f, 29.1f, 37.7f, 46.3f, 55.9f };
constexpr float kFdnMs[8] = { 29.7f, 37.1f, 41.3f, 43.7f, 47.9f, 53.3f, 59.3f, 67.1f };
constexpr float kEarlyPans[8] = { 0.25f, 0.75f, 0.5f, 0.75f, 0.25f, 0.5f, 0.25f, 0.75f };
constexpr float kDiffuserMs[4] = { 4.7f, 7.3f, 11.9f, 17.3f };
constexpr float twoPi = juce::MathConstants<float>::twoPi;

void sizeLine (BuiltinReverbProcessor::DelayLine& line, int length)
{
    line.buf.assign ((size_t) length, 0.0f);
    line.pos = 0;
}

/** Writes, then advances: the read-after-write lines. */
inline void push (BuiltinReverbProcessor::DelayLine& line, float x) noexcept
{
    line.buf[(size_t) line.pos] = x;
    line.pos = line.pos + 1 == (int) line.buf.size() ? 0 : line.pos + 1;
}

inline float readAt (const BuiltinReverbProcessor::DelayLine& line, float d) noexcept
{
    const int len = (int) line.buf.size();
    return fractional (line.buf.data(), len, line.pos, juce::jlimit (1.0f, (float) (len - 2), d));
}

inline float roundHalfAway (float x) noexcept { return std::round (x); }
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

    sizeLine (predelayL, length (0.3));
    sizeLine (predelayR, length (0.3));
    sizeLine (earlyL, length (0.2));
    sizeLine (earlyR, length (0.2));
    sizeLine (chorusL, length (0.05));
    sizeLine (chorusR, length (0.05));
    for (auto* stages : { diffL, diffR })
        for (int s = 0; s < 4; ++s)
        {
            stages[s].buf.assign ((size_t) length (0.08), 0.0f);
            stages[s].pos = 0;
        }
    for (int k = 0; k < 8; ++k)
    {
        sizeLine (fdnL[k], length (0.5));
        sizeLine (fdnR[k], length (0.5));
        dampL[k] = dampR[k] = shelfStateL[k] = shelfStateR[k] = 0.0f;
    }
    chorusPhase = spinPhase = 0.0f;
    hiCutL = hiCutR = loCutL = loCutR = 0.0f;
    smoothedSize = get (size);
    std::copy (std::begin (kEarlyMs), std::end (kEarlyMs), earlyMs);
    std::copy (std::begin (kEarlyPans), std::end (kEarlyPans), earlyPans);
    computeTapGains();
}

void BuiltinReverbProcessor::releaseResources()
{
    for (auto* line : { &predelayL, &predelayR, &earlyL, &earlyR })
        line->buf.clear();
    for (int k = 0; k < 8; ++k)
    {
        fdnL[k].buf.clear();
        fdnR[k].buf.clear();
    }
}

void BuiltinReverbProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < 1 || predelayL.buf.empty())
        return;

    juce::ScopedNoDenormals noDenormals;
    const float fs = (float) sampleRate;
    float* chL = buffer.getWritePointer (0);
    float* chR = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : chL;

    computeTapGains();
    const float decayValue = get (decay);
    const float t60 = decayValue < 0.0f ? 0.2f : 0.2f * std::pow (100.0f, std::min (decayValue, 1.0f));
    const float T = t60 * fs;

    const int predelayLen = (int) predelayL.buf.size();
    int P = (int) roundHalfAway (get (predelay) * 0.001f * fs);
    P = P < 1 ? 1 : std::min (P, predelayLen - 2);

    const float reflectGain = std::exp (get (reflect) * 0.115129254f);
    const float lateGain = std::exp (get (diffuseMix) * 0.115129254f);

    auto limitFrequency = [fs] (float F) { return F < 20.0f ? 20.0f : std::min (F, 0.45f * fs); };
    auto onePoleAlpha = [&] (float F) { return 1.0f - std::min (std::exp (-twoPi * limitFrequency (F) / fs), 0.999f); };
    const float alphaLo = onePoleAlpha (get (loCut));
    const float alphaHi = onePoleAlpha (get (hiCut));
    const float alphaShelf = onePoleAlpha (get (shelfLo));
    const float shelfMix = juce::jlimit (0.0f, 1.0f, 0.15f + 0.85f * (get (shelfLoGain) + 24.0f) / 48.0f);

    const float hiGain = get (shelfHiGain);
    float dampK = 1.0f - hiGain / 48.0f;
    if (hiGain / 24.0f > 0.5f)
        dampK = 0.75f;
    else if (hiGain / 24.0f < -0.5f)
        dampK = 1.25f;
    const float dampC = juce::jlimit (0.05f, 0.98f, std::min (std::exp (-twoPi * limitFrequency (get (shelfHi)) / fs), 0.999f) * dampK);

    const float sizeCoeff = 1.0f - std::exp (-1.0f / (0.08f * fs));
    const float sizeTarget = get (size);

    const float diffGain = juce::jlimit (0.0f, 0.85f, 0.15f + 0.7f * get (diffusion));
    const float scaleValue = get (scale);
    for (int s = 0; s < 4; ++s)
    {
        const float ms = kDiffuserMs[s] * (0.5f + 1.2f * scaleValue) * (0.35f + 0.9f * smoothedSize);
        const int len = (int) diffL[s].buf.size();
        auto fit = [len] (float samples) { return std::min (std::max ((int) roundHalfAway (samples), 2), len - 2); };
        diffL[s].delay = fit (ms * 0.001f * fs);
        diffR[s].delay = fit (ms * 1.07f * 0.001f * fs);
        diffL[s].gain = diffR[s].gain = diffGain;
    }

    const float chorusInc = get (chorusRate) * twoPi / fs;
    const float chorusBase = 0.008f * fs;
    const float chorusDepth = get (chorusAmt) * 0.004f * fs;
    const bool chorusActive = chorusOn->get() && get (chorusAmt) > 0.0001f;
    const float spinInc = get (spinRate) * twoPi / fs;
    const bool spinning = spinOn->get();
    const float spinDepth = 0.15f * get (spinAmt);
    const float C = 0.7f + 0.8f * scaleValue;
    const bool frozen = freeze->get();
    const bool filterLoop = ! (frozen && freezeFlat->get());
    const float mixValue = get (mix), widthValue = get (width);
    const int earlyLen = (int) earlyL.buf.size();
    const int fdnLen = (int) fdnL[0].buf.size();
    const int chorusLen = (int) chorusL.buf.size();

    for (int i = 0; i < numSamples; ++i)
    {
        smoothedSize += sizeCoeff * (sizeTarget - smoothedSize);
        const float S = 0.35f + 0.9f * smoothedSize;

        const float xL = chL[i], xR = chR[i];
        loCutL += alphaLo * (xL - loCutL);
        loCutR += alphaLo * (xR - loCutR);
        hiCutL += alphaHi * ((xL - loCutL) - hiCutL);
        hiCutR += alphaHi * ((xR - loCutR) - hiCutR);

        push (predelayL, hiCutL);
        push (predelayR, hiCutR);
        const float pL = predelayL.buf[(size_t) wrap (predelayL.pos - P, predelayLen)];
        const float pR = predelayR.buf[(size_t) wrap (predelayR.pos - P, predelayLen)];
        push (earlyL, pL);
        push (earlyR, pR);

        spinPhase += spinInc;
        if (spinPhase > twoPi)
            spinPhase -= twoPi;
        const float spinMs = spinning ? spinDepth * std::sin (spinPhase) : 0.0f;

        float eL = 0.0f, eR = 0.0f;
        for (int k = 0; k < 8; ++k)
        {
            const float t = std::max (earlyMs[k] * S + spinMs * (0.3f + 0.1f * (float) k), 0.5f);
            const float dL = juce::jlimit (1.0f, (float) (earlyLen - 2), t * 0.001f * fs);
            const float dR = juce::jlimit (1.0f, (float) (earlyLen - 2), 1.03f * t * 0.001f * fs);
            eL += earlyGains[k] * readAt (earlyL, dL) * (1.0f - earlyPans[k]);
            eR += earlyGains[k] * readAt (earlyR, dR) * earlyPans[k];
        }

        float yL = frozen ? 0.0f : pL, yR = frozen ? 0.0f : pR;
        for (auto* stages : { diffL, diffR })
        {
            float& y = stages == diffL ? yL : yR;
            for (int s = 0; s < 4; ++s)
            {
                auto& ap = stages[s];
                const int len = (int) ap.buf.size();
                const float v = ap.buf[(size_t) wrap (ap.pos - ap.delay, len)];
                ap.buf[(size_t) ap.pos] = y + ap.gain * v;
                ap.pos = ap.pos + 1 == len ? 0 : ap.pos + 1;
                y = v - ap.gain * y;
            }
        }

        float rL[8], rR[8], d[8], sumL = 0.0f, sumR = 0.0f;
        for (int k = 0; k < 8; ++k)
        {
            d[k] = fdnMs[k] * S * C * 0.001f * fs;
            const float dk = d[k] < 2.0f ? 2.0f : std::min (d[k], (float) (fdnLen - 2));
            rL[k] = readAt (fdnL[k], dk);
            rR[k] = readAt (fdnR[k], dk * (1.0f + 0.012f * (float) k));
            sumL += rL[k];
            sumR += rR[k];
        }

        float outL = 0.0f, outR = 0.0f;
        for (int k = 0; k < 8; ++k)
        {
            const float g = frozen ? 0.9995f : std::min (std::pow (10.0f, -3.0f * std::max (d[k], 2.0f) / T), 0.9997f);
            float vL = rL[k] - 0.25f * sumL;
            float vR = rR[k] - 0.25f * sumR;
            if (filterLoop)
            {
                shelfStateL[k] += alphaShelf * (vL - shelfStateL[k]);
                vL = vL + shelfMix * (shelfStateL[k] - vL);
                dampL[k] = (1.0f - dampC) * vL + dampC * dampL[k];
                vL = dampL[k];
                shelfStateR[k] += alphaShelf * (vR - shelfStateR[k]);
                vR = vR + shelfMix * (shelfStateR[k] - vR);
                dampR[k] = (1.0f - dampC) * vR + dampC * dampR[k];
                vR = dampR[k];
            }
            push (fdnL[k], vL * g + 0.125f * yL);
            push (fdnR[k], vR * g + 0.125f * yR);
            outL += (k % 2 == 0 ? 1.0f : -1.0f) * rL[k];
            outR += ((k & 2) == 0 ? 1.0f : -1.0f) * rR[k];
        }

        float lateL = lateGain / 8.0f * outL, lateR = lateGain / 8.0f * outR;
        if (chorusActive)
        {
            chorusPhase += chorusInc;
            if (chorusPhase > twoPi)
                chorusPhase -= twoPi;
            push (chorusL, lateL);
            push (chorusR, lateR);
            lateL = fractional (chorusL.buf.data(), chorusLen, chorusL.pos,
                                juce::jlimit (1.0f, (float) (chorusLen - 2), chorusBase + chorusDepth * std::sin (chorusPhase)));
            lateR = fractional (chorusR.buf.data(), chorusLen, chorusR.pos,
                                juce::jlimit (1.0f, (float) (chorusLen - 2), chorusBase + chorusDepth * std::sin (chorusPhase + 1.7f)));
        }

        const float wetL = reflectGain * eL + lateL, wetR = reflectGain * eR + lateR;
        const float mid = 0.5f * (wetL + wetR), side = 0.5f * (wetL - wetR) * widthValue;
        chL[i] = mixValue * (mid + side) + (1.0f - mixValue) * xL;
        chR[i] = mixValue * (mid - side) + (1.0f - mixValue) * xR;
    }
}
