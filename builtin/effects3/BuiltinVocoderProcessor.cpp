// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects3/BuiltinVocoderProcessor.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinState.h"

using namespace BuiltinParams;

namespace
{
// The left main input is split into bands whose envelopes scale the matching bands of a carrier:
// noise, a saw, the input itself or a sidechain. Each block first settles the parameters, finds
// the sidechain and computes the band coefficients; the sample loop then runs the filters, adds
// hiss, gates and mixes. Filter memories, envelopes, saw phase and random generator persist across
// blocks, so prepareToPlay must set the rate and clear them first. The enumerator order matches
// the carrier list in the constructor.
enum Carrier { noise, external, modulator, saw };
// Indexed by the bands choice. The last entry also runs 16 bands and differs from the third by its
// larger width factor. maxBands must be no smaller than the largest entry, since it sizes the
// arrays.
constexpr int kBandCounts[] { 4, 8, 16, 16 };
} // namespace

BuiltinVocoderProcessor::BuiltinVocoderProcessor()
    : BuiltinFxBase ("Vocoder", sidechainBuses()),
      carrier (addChoice (*this, "carrier", "Carrier", { "Noise", "External", "Modulator", "Saw" }, 0)),
      bands (addChoice (*this, "bands", "Bands", { "4", "8", "16", "32" }, 2)),
      rangeLo (addFloat (*this, "rangeLo", "Range Lo", 50.0f, 2000.0f, 1.0f, 0.4f, 100.0f)),
      rangeHi (addFloat (*this, "rangeHi", "Range Hi", 500.0f, 16000.0f, 1.0f, 0.4f, 8000.0f)),
      bandwidth (addFloat (*this, "bandwidth", "Bandwidth", 0.1f, 4.0f, 0.01f, 0.5f, 1.0f)),
      depth (addFloat (*this, "depth", "Depth", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      attack (addFloat (*this, "attack", "Attack", 0.1f, 100.0f, 0.1f, 0.4f, 5.0f)),
      release (addFloat (*this, "release", "Release", 1.0f, 500.0f, 1.0f, 0.4f, 50.0f)),
      formant (addFloat (*this, "formant", "Formant", 0.5f, 2.0f, 0.01f, 1.0f, 1.0f)),
      unvoiced (addFloat (*this, "unvoiced", "Unvoiced", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      enhance (addFloat (*this, "enhance", "Enhance", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f)),
      gate (addFloat (*this, "gate", "Gate", 0.0f, 1.0f, 0.01f, 1.0f, 0.05f)),
      level (addFloat (*this, "level", "Level", -24.0f, 12.0f, 0.1f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      monoStereo (addChoice (*this, "monoStereo", "Mono/Stereo", { "Mono", "Stereo" }, 1)),
      sidechainOn (addBool (*this, "sidechainOn", "Sidechain", false)),
      sideListen (addBool (*this, "sideListen", "Side Listen", false)),
      scHpf (addFloat (*this, "scHpf", "SC HPF", 20.0f, 2000.0f, 1.0f, 0.4f, 150.0f))
{
}

bool BuiltinVocoderProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return sidechainLayoutOk (layout);
}

void BuiltinVocoderProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinVocoderProcessor::reset()
{
    // Every slot is cleared, not just those in use, because the band count can rise later without
    // another reset.
    for (auto* memory : { envelopes, modLow, modBand, carLowL, carBandL, carLowR, carBandR })
        std::fill (memory, memory + maxBands, 0.0f);
    sawPhase = 0.0f;
    sideLowL = sideLowR = 0.0f;
    random.restart();
}

void BuiltinVocoderProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    const int bufferChannels = buffer.getNumChannels();
    const int inputBuses = getBusCount (true);
    int mainChannels = std::min (bufferChannels, 2);
    // Sidechain channels share this buffer, so the main bus sets the limit: a mono main with a
    // mono sidechain has two channels, and the second must not be taken for the right one.
    if (inputBuses >= 2)
        mainChannels = std::min (mainChannels, getBus (true, 0)->getNumberOfChannels());
    if (numSamples < 1 || mainChannels < 1)
        return;
    float* left = buffer.getWritePointer (0);
    float* right = mainChannels >= 2 ? buffer.getWritePointer (1) : nullptr;

    const double sr = sampleRate;
    const int carrierIndex = index (carrier);
    const int bandIndex = juce::jlimit (0, 3, index (bands));
    const int count = kBandCounts[bandIndex];
    // Keeps the range in order even when the knobs cross: low 2000 with high 500 gives lo = 450
    // and hi = 500.
    const float lo = std::min (get (rangeLo), 0.9f * get (rangeHi));
    const float hi = std::max (get (rangeHi), 1.1f * lo);
    const float width = get (bandwidth) * (bandIndex == 3 ? 1.8f : 1.0f);
    const float attackCoeff = BuiltinFxMath::followerCoefficient (get (attack), sr);
    const float releaseCoeff = BuiltinFxMath::followerCoefficient (get (release), sr);
    const float outGain = BuiltinFxMath::dbToGain (get (level));
    const float hpCoeff = (float) std::exp (-BuiltinFxMath::twoPi * get (scHpf) / std::max (sr, 1.0));
    const float formantScale = get (formant);
    // The saw plays 110 Hz times the formant setting, so formant moves its pitch along with the
    // band centres.
    const float sawStep = (float) (110.0 * formantScale / sr);
    const float depthNow = get (depth), unvoicedNow = get (unvoiced), enhanceNow = get (enhance);
    const float gateNow = get (gate);
    const float wetShare = get (mix);
    const bool mono = index (monoStereo) == 0;
    const bool listen = on (sideListen);
    // Keeps the summed bands from growing with their number: 16 bands are scaled by 0.25, 4 by
    // 0.5.
    const float bandNorm = 1.0f / std::sqrt ((float) count);

    // The sidechain: requested by the carrier or the switch, available when its bus is there and
    // enabled, and active for this block when it carries any signal.
    const bool requested = carrierIndex == external || on (sidechainOn);
    const float* sideL = nullptr;
    const float* sideR = nullptr;
    if (requested && inputBuses >= 2)
        if (auto* bus = getBus (true, 1); bus != nullptr && bus->isEnabled() && bus->getNumberOfChannels() >= 1)
        {
            const int first = getChannelIndexInProcessBlockBuffer (true, 1, 0);
            if (first >= 0 && first < bufferChannels)
            {
                // A mono sidechain feeds both sides. sideL and sideR are set together, so testing
                // sideL is enough further down.
                sideL = buffer.getReadPointer (first);
                sideR = bus->getNumberOfChannels() >= 2 && first + 1 < bufferChannels ? buffer.getReadPointer (first + 1) : sideL;
            }
        }
    // Decided for the whole block: one sample above 0.000001 on either side is enough.
    bool active = false;
    if (sideL != nullptr)
    {
        float loudest = 0.0f;
        for (int i = 0; i < numSamples; ++i)
            loudest = std::max ({ loudest, std::abs (sideL[i]), std::abs (sideR[i]) });
        active = loudest > 0.000001f;
    }

    float a[maxBands], b[maxBands];
    for (int k = 0; k < count; ++k)
    {
        // Centres are spaced by equal ratios: four bands from 100 to 8000 Hz fall near 100, 431,
        // 1857 and 8000. A single band would sit at lo, avoiding a division by zero.
        const double place = count > 1 ? (double) k / (double) (count - 1) : 0.0;
        const double f = juce::jlimit (40.0, 0.45 * sr, lo * std::pow ((double) hi / lo, place) * formantScale);
        // Sets how far the second corner lies from the first: f = 1000 at width 1 gives q = 1000 /
        // 290, about 3.4, and so a corner of 290 Hz. The limits hold that corner between f / 8 and
        // 2f.
        const double q = juce::jlimit (0.5, 8.0, f / (40.0 + 0.25 * f * width));
        a[k] = BuiltinFxMath::onePoleCoefficient (f, sr);
        b[k] = BuiltinFxMath::onePoleCoefficient (f / q, sr);
    }

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = left[i];
        const float xR = right != nullptr ? right[i] : xL;
        // Without a sidechain, both sides take the right input, or the left one when the main bus
        // is mono.
        const float sL = sideL != nullptr ? sideL[i] : xR;
        const float sR = sideL != nullptr ? sideR[i] : xR;
        // Subtracting the low-passed signal leaves the highs. This runs whatever the carrier, so
        // the filter memory stays current.
        const float hL = sL - onePoleStep (sideLowL, sL, hpCoeff);
        const float hR = sR - onePoleStep (sideLowR, sR, hpCoeff);
        // Listening replaces the output and skips the rest, so the band filters, envelopes and saw
        // phase stand still meanwhile.
        if (listen)
        {
            left[i] = hL;
            if (right != nullptr)
                right[i] = hR;
            continue;
        }

        float cL, cR;
        // A requested sidechain overrides the carrier choice. While it is silent, the unfiltered
        // right input stands in for it.
        if (requested)
        {
            cL = active ? hL : xR;
            cR = active ? hR : xR;
        }
        else if (carrierIndex == modulator)
            cL = cR = xL;
        else if (carrierIndex == noise)
            cL = cR = 2.0f * random.uniform() - 1.0f;
        else
            cL = cR = 2.0f * sawPhase - 1.0f;
        if (carrierIndex == saw)
        {
            sawPhase += sawStep;
            // One subtraction is enough because the step is far below 1 at audio rates.
            if (sawPhase >= 1.0f)
                sawPhase -= 1.0f;
        }

        float yL = 0.0f, yR = 0.0f, sum = 0.0f;
        for (int k = 0; k < count; ++k)
        {
            // The order matters: the second low-pass reads the first one's new value, and their
            // difference is the band. Only the left input is analysed, for both outputs.
            onePoleStep (modLow[k], xL, a[k]);
            onePoleStep (modBand[k], modLow[k], b[k]);
            const float m = std::abs (modLow[k] - modBand[k]);
            followEnvelope (envelopes[k], m, attackCoeff, releaseCoeff);
            const float shape = envelopes[k] * depthNow;
            // The carrier uses the same coefficients as the analysis, so each envelope shapes the
            // frequencies it was measured on.
            onePoleStep (carLowL[k], cL, a[k]);
            onePoleStep (carBandL[k], carLowL[k], b[k]);
            yL += (carLowL[k] - carBandL[k]) * shape;
            onePoleStep (carLowR[k], cR, a[k]);
            onePoleStep (carBandR[k], carLowR[k], b[k]);
            yR += (carLowR[k] - carBandR[k]) * shape;
            // Sums the immediate band levels, not the envelopes, so the hiss and gate below
            // respond without attack or release.
            sum += m;
        }
        yL *= bandNorm;
        yR *= bandNorm;

        // Falls from 1 at silence to 0 once the band sum reaches 0.25; a sum of 0.1 gives 0.6. The
        // hiss is therefore strongest when the bands are quiet.
        const float voiced = 1.0f - std::min (4.0f * sum, 1.0f);
        const float hiss = (2.0f * random.uniform() - 1.0f) * voiced * unvoicedNow;
        yL += hiss;
        yR += hiss;
        // Pushes the output away from the lowest band's second low-pass of the input: enhance 0.2
        // gives 1.2 * yL - 0.2 * modBand[0].
        yL += enhanceNow * (yL - modBand[0]);
        yR += enhanceNow * (yR - modBand[0]);
        // A ramp rather than a switch: gate 0.05 starts to open at a sum of 0.0125 and is fully
        // open at 0.035. The added 0.01 keeps the divisor above zero at gate 0.
        const float g = juce::jlimit (0.0f, 1.0f, (sum - 0.25f * gateNow) / (0.25f * gateNow + 0.01f));
        yL *= g * outGain;
        yR *= g * outGain;
        const float wetL = mono ? 0.5f * (yL + yR) : yL;
        const float wetR = mono ? 0.5f * (yL + yR) : yR;

        // With a mono main bus only the left result is written, and wetR is dropped.
        left[i] = xL * (1.0f - wetShare) + wetL * wetShare;
        if (right != nullptr)
            right[i] = xR * (1.0f - wetShare) + wetR * wetShare;
    }

    // A bad sample must not leave a filter stuck; each recursion starts again from rest.
    BuiltinFxMath::resetIfNonFinite (sideLowL);
    BuiltinFxMath::resetIfNonFinite (sideLowR);
    // These three feed one another, so a bad value in one means all are cleared together.
    for (auto* memory : { modLow, modBand, envelopes })
        if (! BuiltinFxMath::allFinite (memory, count))
        {
            std::fill (modLow, modLow + maxBands, 0.0f);
            std::fill (modBand, modBand + maxBands, 0.0f);
            std::fill (envelopes, envelopes + maxBands, 0.0f);
            break;
        }
    // The carrier sides are checked separately, so a fault on one does not interrupt the other.
    if (! (BuiltinFxMath::allFinite (carLowL, count) && BuiltinFxMath::allFinite (carBandL, count)))
    {
        std::fill (carLowL, carLowL + maxBands, 0.0f);
        std::fill (carBandL, carBandL + maxBands, 0.0f);
    }
    if (! (BuiltinFxMath::allFinite (carLowR, count) && BuiltinFxMath::allFinite (carBandR, count)))
    {
        std::fill (carLowR, carLowR + maxBands, 0.0f);
        std::fill (carBandR, carBandR + maxBands, 0.0f);
    }
    buffer.setNotClear();
}
