// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinAmpProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;
using BuiltinFxMath::finiteOr0;

namespace
{
// Rows are picked by the index of the "amp" choice, so their order must match that list, and
// model() must clamp to the last row if one is added. Column meanings and order are those given at
// Model; processBlock reads them by number.
const BuiltinAmpProcessor::Model kAmpModels[] {
    { 3.5f, 1.1f, 0.08f, 110.0f, 850.0f, 4200.0f, 0.08f, 0.08f, 0.02f, 70.0f, 0.0f, 3200.0f },   // Clean
    { 7.0f, 1.2f, 0.12f, 100.0f, 900.0f, 3800.0f, 0.18f, 0.14f, 0.04f, 75.0f, 0.05f, 3000.0f },  // Boost
    { 12.0f, 1.35f, 0.22f, 95.0f, 750.0f, 3400.0f, 0.42f, 0.28f, 0.08f, 65.0f, 0.0f, 2800.0f },  // Blues
    { 18.0f, 1.45f, 0.18f, 105.0f, 700.0f, 3200.0f, 0.32f, 0.22f, 0.06f, 80.0f, 0.08f, 2900.0f }, // Rock
    { 28.0f, 1.55f, 0.16f, 115.0f, 950.0f, 3600.0f, 0.28f, 0.18f, 0.05f, 90.0f, 0.1f, 3500.0f },  // Lead
    { 40.0f, 1.7f, 0.2f, 100.0f, 650.0f, 3000.0f, 0.55f, 0.32f, 0.07f, 85.0f, 0.35f, 3100.0f },  // Heavy
    { 14.0f, 1.25f, 0.14f, 55.0f, 380.0f, 2200.0f, 0.48f, 0.38f, 0.05f, 35.0f, 0.45f, 2400.0f }, // Bass
};

/** A tone band: the identity when its gain is within 0.01 dB of flat or the rate is unusable. */
template <typename Setter>
void setBand (BuiltinFxBiquad& section, float dB, double sampleRate, Setter&& set)
{
    // A knob at its centre gives 0 dB and so lands here, as do bass and treble by default.
    if (std::abs (dB) < 0.01f || sampleRate < 1.0)
        section.setIdentity();
    else
        set (section);
}
} // namespace

BuiltinAmpProcessor::BuiltinAmpProcessor()
    : BuiltinFxBase ("Amp"),
      amp (addChoice (*this, "amp", "Amp", { "Clean", "Boost", "Blues", "Rock", "Lead", "Heavy", "Bass" }, 2)),
      gain (addFloat (*this, "gain", "Gain", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      volume (addFloat (*this, "volume", "Volume", 0.0f, 1.0f, 0.01f, 1.0f, 0.7f)),
      bass (addFloat (*this, "bass", "Bass", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      mid (addFloat (*this, "mid", "Mid", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      treble (addFloat (*this, "treble", "Treble", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      presence (addFloat (*this, "presence", "Presence", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      outputMode (addChoice (*this, "outputMode", "Output", { "Mono", "Dual" }, 0)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

const BuiltinAmpProcessor::Model& BuiltinAmpProcessor::model (int ampIndex) noexcept
{
    return kAmpModels[juce::jlimit (0, 6, ampIndex)];
}

float BuiltinAmpProcessor::asym (float v, float a) noexcept
{
    // Both halves meet at 0 but bend differently, which adds even harmonics. With a = 0.22 the
    // upper half has slope 1.033 and ceiling 1, the lower half slope about 1.16 and ceiling about
    // 0.974.
    if (v >= 0.0f)
        return std::tanh ((1.0f + 0.15f * a) * v);
    return (1.0f - 0.12f * a) * std::tanh ((1.0f + 0.85f * a) * v);
}

void BuiltinAmpProcessor::Chain::clear() noexcept
{
    // Only memories are zeroed; the tone sections keep their coefficients, which processBlock sets
    // anew for each block.
    inputHp = interstage = presence = dcBlock = 0.0f;
    bass.clearState();
    mid.clearState();
    treble.clearState();
}

bool BuiltinAmpProcessor::Chain::recover() noexcept
{
    // The single | matters: || would stop at the first section that reports a reset and leave the
    // others unchecked.
    bool any = bass.recover() | mid.recover() | treble.recover();
    any |= BuiltinFxMath::resetIfNonFinite (inputHp);
    any |= BuiltinFxMath::resetIfNonFinite (interstage);
    any |= BuiltinFxMath::resetIfNonFinite (presence);
    any |= BuiltinFxMath::resetIfNonFinite (dcBlock);
    return any;
}

void BuiltinAmpProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinAmpProcessor::reset()
{
    left.clear();
    right.clear();
    sag = 0.0f;
    std::fill (std::begin (ring), std::end (ring), 0.0f);
    ringIndex = 0;
}

void BuiltinAmpProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const Model& R = model (index (amp));
    // The floor at 0 keeps pow away from a negative base, which gives NaN with a fractional
    // exponent. For Blues at gain 0.4, f = 0.4^1.35, about 0.29, so g1 is about 2.9 and g2 about
    // 4.0.
    const float f = std::pow (std::max (get (gain), 0.0f), R[1]);
    const float g1 = 1.0f + 0.55f * f * R[0], g2 = 1.0f + 0.85f * f * R[0];
    const float vol = get (volume);
    const float g3 = 0.4f + 1.7f * vol;
    const float k = (0.35f + 0.65f * vol) * R[6];
    const float sagScale = f + 0.5f, sagDepth = 0.55f * R[7];
    const float bias = R[8], asymmetry = R[2];
    // Runs from -0.25 to 1.25 and crosses zero at a presence of about 0.17; below that the stage
    // cuts the highs instead of lifting them.
    const float presenceGain = 1.5f * get (presence) - 0.25f;

    // The tone stack is set on the right chain and followed by the left, states kept (and
    // cleared on both when a band turns flat: a left chain that kept the states of its last
    // filter under the identity gave NaN when the band came back).
    const float bassDb = (get (bass) - 0.5f) * 18.0f;
    // The scoop both narrows the knob's range and shifts its centre. Heavy, with 0.35, sits at
    // -1.4 dB when the knob is centred and reaches about +5.1 dB at full, while a voicing without
    // scoop spans -8 to +8 dB.
    const float midDb = (get (mid) - 0.5f) * 16.0f * (1.0f - 0.55f * R[10]) - 4.0f * R[10];
    const float trebleDb = (get (treble) - 0.5f) * 16.0f;
    const double sr = sampleRate;
    setBand (right.bass, bassDb, sr, [&] (BuiltinFxBiquad& s) { s.setLowShelf (R[3], 0.707, bassDb, sr); });
    setBand (right.mid, midDb, sr, [&] (BuiltinFxBiquad& s) { s.setPeaking (R[4], std::max (0.7 + 0.6 * R[10], 0.05), midDb, sr); });
    setBand (right.treble, trebleDb, sr, [&] (BuiltinFxBiquad& s) { s.setHighShelf (R[5], 0.707, trebleDb, sr); });
    left.bass.followCoefficientsOf (right.bass);
    left.mid.followCoefficientsOf (right.mid);
    left.treble.followCoefficientsOf (right.treble);

    const float cIn = BuiltinOnePole::coefficient (R[9], sr);
    const float cInterstage = BuiltinOnePole::coefficient (1.6f * R[9], sr);
    const float cPresence = BuiltinOnePole::coefficient (R[11], sr);
    const float cDcBlock = BuiltinOnePole::coefficient (5.0f, sr);
    const float sagAttack = BuiltinFxMath::followerCoefficient (8.0f, sr);
    const float sagRelease = BuiltinFxMath::followerCoefficient (25.0f, sr);
    // About 0.12 ms: 48000 Hz gives 5.76, rounded to 6 samples. The ceiling of 15 follows from the
    // 16-slot ring, where a delay of 16 would wrap round to the sample just written.
    const int delay = juce::jlimit (2, 15, (int) std::round (0.00012 * sr));
    const auto wet = BuiltinDryWet::of (get (mix));

    // Runs one sample through a whole chain and advances every memory in c, so it must be called
    // exactly once per sample for each chain in use. The argument s is the sag factor, which
    // lowers the drive into the power stage.
    auto chain = [&] (Chain& c, float x, float s) {
        const float u = x - onePoleStep (c.inputHp, x, cIn);
        const float y1 = asym (g1 * u + 0.7f * bias, 0.85f * asymmetry);
        // Subtracts only 65% of the low-pass, so the lowest frequencies keep about a third of
        // their level while the highs pass in full.
        const float w = y1 - 0.65f * onePoleStep (c.interstage, y1, cInterstage);
        const float y2 = asym (g2 * w + bias, asymmetry);
        const float t = c.treble.process (c.mid.process (c.bass.process (y2)));
        // The square term is positive for either sign of t, so it pushes both half-waves the same
        // way and makes the power stage lopsided.
        const float p = std::tanh (g3 * s * t + 0.35f * k * t * t);
        // Adds back a scaled copy of what lies above the presence split, leaving the lows as they
        // were.
        const float r = p + presenceGain * (p - onePoleStep (c.presence, p, cPresence));
        // The stage bias and the square term leave an offset that a coupling capacitor would not
        // pass: without this 5 Hz high-pass, silence came out as a constant of up to 0.6.
        return std::tanh (0.95f * (r - onePoleStep (c.dcBlock, r, cDcBlock)));
    };

    const bool dual = index (outputMode) == 1;
    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        // The chains are recursive, so a single NaN or infinity would stay in their memories; such
        // samples enter as 0.
        const float xL = finiteOr0 (inL), xR = finiteOr0 (inR);
        // One follower on the mono sum serves both chains, so they sag together. For Blues at gain
        // 0.4, a steady input of 1 brings sag to about 0.79 and s to 1 - 0.154 * 0.79, about 0.88.
        followEnvelope (sag, sagScale * std::abs ((xL + xR) * 0.5f), sagAttack, sagRelease);
        const float s = 1.0f - sagDepth * sag;

        if (dual)
        {
            const float yL = chain (left, xL, s);
            ring[ringIndex] = xR;
            // Masking with 15 wraps negative positions as well: index 2 with a delay of 6 gives
            // -4, which becomes slot 12. The write has to come first, since this slot count is
            // measured back from the current sample.
            const float delayed = ring[(ringIndex - delay) & 15];
            ringIndex = (ringIndex + 1) & 15;
            const float yR = chain (right, 0.98f * delayed + 0.02f * xR, 0.99f * s);
            frames.write (i, wet (inL, yL), wet (inR, yR));
        }
        else
        {
            const float y = chain (right, (xL + xR) * 0.5f, s);
            frames.write (i, wet (inL, y), wet (inR, y));
        }
    }
    // In "Mono" the left chain follows the right one, so a switch to "Dual" starts from equal states.
    if (! dual)
        left = right;
    // Comes after the copy, so both chains are checked whichever mode ran. A non-finite memory
    // left in place would spoil every later block.
    left.recover();
    right.recover();
    BuiltinFxMath::resetIfNonFinite (sag);
    buffer.setNotClear();
}
