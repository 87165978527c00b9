// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinGateProcessor.h"
#include "hosting/BuiltinState.h"

using namespace BuiltinParams;

BuiltinGateProcessor::BuiltinGateProcessor()
    : BuiltinFxBase ("Gate", sidechainBuses()),
      threshold (addFloat (*this, "threshold", "Threshold", -70.0f, 0.0f, 0.1f, 1.0f, -40.0f)),
      attack (addFloat (*this, "attack", "Attack", 0.1f, 100.0f, 0.1f, 0.4f, 1.0f)),
      hold (addFloat (*this, "hold", "Hold", 0.0f, 500.0f, 0.1f, 0.4f, 0.0f)),
      release (addFloat (*this, "release", "Release", 10.0f, 1000.0f, 1.0f, 0.4f, 150.0f)),
      floorDb (addFloat (*this, "floor", "Floor", -70.0f, 0.0f, 0.1f, 1.0f, -70.0f)),
      returnDb (addFloat (*this, "return", "Return", 0.0f, 24.0f, 0.1f, 1.0f, 3.0f)),
      lookahead (addChoice (*this, "lookahead", "Lookahead", { "0 ms", "1 ms", "10 ms" }, 0)),
      flip (addBool (*this, "flip", "Flip", false))
{
    sidechain.addParameters (*this);
}

bool BuiltinGateProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return sidechainLayoutOk (layout);
}

void BuiltinGateProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    envelope = 0.0f;
    gateGain = 1.0f;
    holdCounter = 0.0f;
    sidechain.reset();
    ring.prepare ((int) std::ceil (0.01 * sampleRate) + 4);
}

void BuiltinGateProcessor::releaseResources()
{
    ring.release();
}

void BuiltinGateProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1)
        return;

    const auto route = sidechain.route (*this, buffer);
    if (route.mainL == nullptr)
        return;

    const int la = index (lookahead);
    const int D = la == 1 ? (int) (0.001 * sampleRate) : (la == 2 ? (int) (0.01 * sampleRate) : 0);
    sidechain.beginBlock (sampleRate);

    using BuiltinFxMath::dbToGain;
    const float tl = dbToGain (get (threshold));
    const float tc = tl * dbToGain (-get (returnDb));
    const float f = dbToGain (get (floorDb));
    const float ka = BuiltinFxMath::followerCoefficient (get (attack), sampleRate);
    const float kr = BuiltinFxMath::followerCoefficient (get (release), sampleRate);
    const float H = get (hold) * 0.001f * (float) sampleRate;
    const bool flipped = on (flip);
    const bool listen = sidechain.listening();

    float* left = route.mainL;
    float* right = route.mainR;

    for (int i = 0; i < numSamples; ++i)
    {
        float l = left[i];
        float r = right != nullptr ? right[i] : l;
        float dl = route.detectL[i], dr = route.detectR[i];
        sidechain.filter (dl, dr);

        if (listen)
        {
            left[i] = dl;
            if (right != nullptr)
                right[i] = dr;
            continue;
        }

        ring.process (l, r, D);

        const float e = followEnvelope (envelope, std::max (std::abs (dl), std::abs (dr)), ka, kr);
        const bool open = flipped ? e < tl : e >= tl;

        float target;
        if (open)
        {
            holdCounter = H;
            target = 1.0f;
        }
        else if (holdCounter > 0.0f)
        {
            holdCounter -= 1.0f;
            target = 1.0f;
        }
        else if (! flipped && e > tc)
        {
            target = gateGain;
        }
        else
        {
            target = f;
        }

        const float kg = target > gateGain ? ka : kr;
        gateGain = kg * gateGain + (1.0f - kg) * target;

        left[i] = l * gateGain;
        if (right != nullptr)
            right[i] = r * gateGain;
    }
    buffer.setNotClear();
}
