// Audio thread: processBlock and processBands; message thread: construction, prepare, reset, state.
#include "builtin/effects2/BuiltinMultibandDynamicsProcessor.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinState.h"

using namespace BuiltinParams;

// Splits each sample into three bands, follows the level of each and scales it by a gain taken
// from two thresholds. processBlock first turns the parameters into block values held in members,
// then processPairs hands sample pairs to a lambda that runs processBands for the left and then
// the right channel. processBands relies on those block values, so it must not run before they are
// set. The crossover memories belong to a channel, while a band's envelope is stepped by both,
// which ties their gains together.
BuiltinMultibandDynamicsProcessor::BuiltinMultibandDynamicsProcessor()
    : BuiltinFxBase ("Multiband Dynamics", sidechainBuses())
{
    const char* const prefixes[3] = { "Lo", "Mid", "Hi" };
    // The prefix becomes part of seven parameter IDs, such as LoThrAbove, so changing one gives
    // those parameters a new identity.
    for (int b = 0; b < 3; ++b)
    {
        const juce::String id (prefixes[b]), name = id + " ";
        auto& band = bands[b];
        band.on = addBool (*this, id + "On", name + "On", true);
        band.thrAbove = addFloat (*this, id + "ThrAbove", name + "Thr Above", -60.0f, 0.0f, 0.1f, 1.0f, -12.0f);
        band.ratioAbove = addFloat (*this, id + "RatioAbove", name + "Ratio Above", 0.25f, 10.0f, 0.01f, 0.5f, 2.0f);
        band.thrBelow = addFloat (*this, id + "ThrBelow", name + "Thr Below", -60.0f, 0.0f, 0.1f, 1.0f, -48.0f);
        band.ratioBelow = addFloat (*this, id + "RatioBelow", name + "Ratio Below", 0.25f, 10.0f, 0.01f, 0.5f, 2.0f);
        band.input = addFloat (*this, id + "Input", name + "Input", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
        band.output = addFloat (*this, id + "Out", name + "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    }
    // The two split ranges meet at 1000 Hz, so the low split cannot pass the high one and the
    // middle band stays between them.
    splitLo = addFloat (*this, "splitLo", "Split Low", 50.0f, 1000.0f, 1.0f, 0.4f, 200.0f);
    splitHi = addFloat (*this, "splitHi", "Split High", 1000.0f, 10000.0f, 1.0f, 0.4f, 2500.0f);
    attack = addFloat (*this, "attack", "Attack", 0.1f, 50.0f, 0.1f, 0.4f, 5.0f);
    release = addFloat (*this, "release", "Release", 10.0f, 500.0f, 1.0f, 0.4f, 80.0f);
    amount = addFloat (*this, "amount", "Amount", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    timeScale = addFloat (*this, "timeScale", "Time Scale", 0.25f, 4.0f, 0.01f, 0.5f, 1.0f);
    // Kept for saved state; the knee would only act where a band is already past its
    // threshold, where it blends fully, so it changes nothing.
    softKnee = addBool (*this, "softKnee", "Soft Knee", true);
    rmsPeak = addChoice (*this, "rmsPeak", "RMS / Peak", { "RMS", "Peak" }, 0);
    dynamics.addSidechainParameters (*this);
}

bool BuiltinMultibandDynamicsProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return sidechainLayoutOk (layout);
}

void BuiltinMultibandDynamicsProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    dynamics.prepare (sampleRate);
    reset();
}

void BuiltinMultibandDynamicsProcessor::reset()
{
    for (auto& band : bands)
        band.envelope = 0.0f;
    for (auto& channel : channels)
        channel = {};
    dynamics.reset();
}

float BuiltinMultibandDynamicsProcessor::bandGain (float L, float TA, float TB, float eA, float eB) noexcept
{
    if (TA > 0.000001f && L > TA)
        return std::pow (L / TA, eA);
    if (L > 0.000001f && L < TB)
        return std::pow (TB / L, eB);
    return 1.0f;
}

float BuiltinMultibandDynamicsProcessor::processBands (float x, float s, Channel& channel) noexcept
{
    const float lo = onePoleStep (channel.audio.lo, x, cLo);
    const float hi = onePoleStep (channel.audio.hi, x, cHi);
    // The parts add up to x by construction: with x 1, lo 0.2 and hi 0.7 they are 0.2, 0.5 and
    // 0.3. Bands at unity gain therefore give the input back, whatever the split frequencies, and
    // the mix with dry at the end does not colour the sound.
    float part[3] = { lo, hi - lo, x - hi };

    float detected[3] {};
    if (detectSidechain)
    {
        const float dlo = onePoleStep (channel.detector.lo, s, cLo);
        const float dhi = onePoleStep (channel.detector.hi, s, cHi);
        detected[0] = dlo;
        detected[1] = dhi - dlo;
        detected[2] = s - dhi;
    }

    for (int b = 0; b < 3; ++b)
    {
        const auto& k = now[b];
        // A band that is switched off enters the sum as it was split, without its input or output
        // gain, and its envelope stands still.
        if (! k.on)
            continue;
        const float v = k.inputGain * part[b];
        // The band's own level is measured after its input gain, so that gain also moves it
        // against the thresholds. A sidechain level is not affected by it.
        const float q = detectSidechain ? detected[b] : v;
        // In RMS mode the envelope smooths the square, and the root taken for L brings it back to
        // the linear scale of TA and TB.
        const float p = rms ? q * q : std::abs (q);
        float& e = bands[b].envelope;
        // After a level that is not finite the follower starts again from silence at once: held
        // to the block's end, it read as no level and let the rest of the block through at full
        // gain.
        if (! std::isfinite (p))
            e = 0.0f;
        else
            onePoleStep (e, p, p > e ? attackCoeff : releaseCoeff);
        const float L = rms ? std::sqrt (std::max (e, 1.0e-12f)) : e;
        // The ceiling, about 15.8 in linear terms, limits the dynamics gain alone. The output gain
        // comes after it and can still add its own 24 dB.
        part[b] = v * std::min (bandGain (L, k.TA, k.TB, k.eA, k.eB), ceilingGain) * k.outputGain;
    }
    return (1.0f - amountNow) * x + amountNow * (part[0] + part[1] + part[2]);
}

void BuiltinMultibandDynamicsProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (buffer.getNumSamples() < 1)
        return;

    juce::ScopedNoDenormals noDenormals;
    const float sr = (float) sampleRate;
    cLo = BuiltinFxMath::onePoleCoefficient (get (splitLo), sampleRate);
    cHi = BuiltinFxMath::onePoleCoefficient (get (splitHi), sampleRate);
    const float scale = get (timeScale);
    // Share of the old envelope kept per sample: 5 ms at time scale 1 and 48 kHz is 240 samples,
    // so exp(-1/240), about 0.996. The time scale stretches attack and release alike.
    attackCoeff = std::exp (-1.0f / (get (attack) * 0.001f * scale * sr));
    releaseCoeff = std::exp (-1.0f / (get (release) * 0.001f * scale * sr));
    rms = index (rmsPeak) == 0;
    amountNow = get (amount);
    detectSidechain = dynamics.sidechainSwitchedOn();
    for (int b = 0; b < 3; ++b)
    {
        const auto& band = bands[b];
        // The order must match the fields of BandBlock. The last two are the exponents for
        // bandGain: ratio 2 gives eA -0.5 and eB 0.5, ratio 1 gives 0 and so no change, and ratio
        // 0.25 gives 3 and -3, which pushes levels away from the thresholds instead of towards
        // them. The lower bound keeps the division away from zero.
        now[b] = { on (band.on),
                   BuiltinFxMath::dbToGain (get (band.input)),
                   BuiltinFxMath::dbToGain (get (band.output)),
                   BuiltinFxMath::dbToGain (get (band.thrAbove)),
                   BuiltinFxMath::dbToGain (get (band.thrBelow)),
                   1.0f / std::max (get (band.ratioAbove), 0.25f) - 1.0f,
                   1.0f - 1.0f / std::max (get (band.ratioBelow), 0.25f) };
    }

    // Both samples are replaced in place. A mono buffer leaves channels[1] untouched and steps
    // each envelope once per sample.
    dynamics.processPairs (*this, buffer, sampleRate, [this] (float& l, float& r, float sl, float sr2, bool stereo) {
        l = processBands (l, sl, channels[0]);
        if (stereo)
            r = processBands (r, sr2, channels[1]);
    });

    // A non-finite sample reaches the crossovers and the envelopes; each recursion starts again.
    for (auto& channel : channels)
        if (! (std::isfinite (channel.audio.lo) && std::isfinite (channel.audio.hi)
               && std::isfinite (channel.detector.lo) && std::isfinite (channel.detector.hi)))
            channel = {};
    for (auto& band : bands)
        BuiltinFxMath::resetIfNonFinite (band.envelope);
}
