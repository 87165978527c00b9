// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinGateProcessor.h"
#include "hosting/BuiltinState.h"

using namespace BuiltinParams;

// Follows the level that the shared sidechain dynamics hand over for each sample and moves one
// gain between 1 and the floor, applied alike to both channels. An open gate refills the hold
// count, a closed one first uses it up, then either stays put between the two thresholds or falls
// to the floor. Envelope, gain and hold count live in members between blocks and in locals during
// one.
BuiltinGateProcessor::BuiltinGateProcessor()
    : BuiltinFxBase ("Gate", sidechainBuses()),
      threshold (addFloat (*this, "threshold", "Threshold", -70.0f, 0.0f, 0.1f, 1.0f, -40.0f)),
      attack (addFloat (*this, "attack", "Attack", 0.1f, 100.0f, 0.1f, 0.4f, 1.0f)),
      hold (addFloat (*this, "hold", "Hold", 0.0f, 500.0f, 0.1f, 0.4f, 0.0f)),
      release (addFloat (*this, "release", "Release", 10.0f, 1000.0f, 1.0f, 0.4f, 150.0f)),
      floorDb (addFloat (*this, "floor", "Floor", -70.0f, 0.0f, 0.1f, 1.0f, -70.0f)),
      returnDb (addFloat (*this, "return", "Return", 0.0f, 24.0f, 0.1f, 1.0f, 3.0f))
{
    dynamics.addLookahead (*this);
    flip = addBool (*this, "flip", "Flip", false);
    dynamics.addSidechainParameters (*this);
}

bool BuiltinGateProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return sidechainLayoutOk (layout);
}

void BuiltinGateProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    dynamics.prepare (sampleRate);
    setLatencyRate (sampleRate);
    reset();
}

void BuiltinGateProcessor::reset()
{
    envelope = 0.0f;
    // The gate starts open, so after a reset quiet input fades down at the release rate instead of
    // starting muted.
    gateGain = 1.0f;
    holdCounter = 0.0f;
    dynamics.reset();
}

void BuiltinGateProcessor::releaseResources()
{
    setLatencyRate (0.0);
    dynamics.release();
}

void BuiltinGateProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (buffer.getNumSamples() < 1)
        return;

    using BuiltinFxMath::dbToGain;
    const float tl = dbToGain (get (threshold));
    // The closing threshold lies the return amount below the opening one: -40 dB with a return of
    // 3 dB closes below -43 dB.
    const float tc = tl * dbToGain (-get (returnDb));
    const float f = dbToGain (get (floorDb));
    const float ka = BuiltinFxMath::followerCoefficient (get (attack), sampleRate);
    const float kr = BuiltinFxMath::followerCoefficient (get (release), sampleRate);
    // Hold time in samples, as the count drops by one per sample: 10 ms at 48000 Hz is 480.
    const float H = get (hold) * 0.001f * (float) sampleRate;
    const bool flipped = on (flip);

    // The follower, the gain and the hold count in locals, which stay in registers.
    float envelopeNow = envelope, gain = gateGain, held = holdCounter;
    dynamics.process (*this, buffer, sampleRate, [&] (float& l, float& r, float level) {
        const float e = followEnvelope (envelopeNow, level, ka, kr);
        const bool open = flipped ? e < tl : e >= tl;

        float target;
        if (open)
        {
            held = H;
            target = 1.0f;
        }
        else if (held > 0.0f)
        {
            held -= 1.0f;
            target = 1.0f;
        }
        else if (! flipped && e > tc)
        {
            // Between the two thresholds the gain aims at itself and so stays where it is, which
            // stops chatter around the threshold. Flipped mode has no such zone.
            target = gain;
        }
        else
        {
            target = f;
        }

        // Attack is the speed of opening and release the speed of closing, whichever rule chose
        // the target.
        onePoleStep (gain, target, target > gain ? ka : kr);
        l *= gain;
        r *= gain;
    });
    envelope = envelopeNow;
    gateGain = gain;
    holdCounter = held;
    // Only the follower takes in the signal level; the gain aims at 1, the floor or itself, so a
    // bad level cannot reach it.
    BuiltinFxMath::resetIfNonFinite (envelope);
}
