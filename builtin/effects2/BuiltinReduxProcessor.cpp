// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinReduxProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"
#include "platform/FlushToZero.h"

using namespace BuiltinParams;

// Holds input samples for a number of frames, rounds them to a coarse grid and blends that with a
// tanh curve, then smooths and mixes the result. processBlock captures both channels at the same
// frame, so they share one hold length, and keeps the held values and the count between blocks so
// that a step can cross a block boundary. Jitter and DC shift draw from one random sequence, so
// the order of the draws decides what a repeated render gives.
BuiltinReduxProcessor::BuiltinReduxProcessor()
    : BuiltinFxBase ("Redux"),
      bits (addFloat (*this, "bits", "Bits", 1.0f, 16.0f, 0.1f, 1.0f, 8.0f)),
      downsample (addFloat (*this, "downsample", "Downsample", 1.0f, 64.0f, 0.1f, 0.5f, 4.0f)),
      shape (addFloat (*this, "shape", "Shape", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      jitter (addBool (*this, "jitter", "Jitter", false)),
      dcShift (addBool (*this, "dcShift", "DC Shift", false)),
      postFilter (addBool (*this, "postFilter", "Post Filter", true)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinReduxProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinReduxProcessor::reset()
{
    held[0] = held[1] = 0.0f;
    post[0].reset();
    post[1].reset();
    holdLeft = 0;
    random.restart();
}

void BuiltinReduxProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;
    orvantix::platform::ScopedFlushToZero flushToZero;

    // Steps per unit of level: 8 bits give 255, a grid of 1/255. The range starts at 1 bit, which
    // gives 1 step and the values -1, 0 and 1, so the division by steps has no zero to meet.
    const float steps = std::exp2 (get (bits)) - 1.0f;
    const int baseHold = std::max (1, (int) std::round (get (downsample)));
    const float aPost = BuiltinOnePole::coefficient (6000.0f, sampleRate);
    const float s = get (shape);
    const float p = 1.0f + 4.0f * s, q = 1.0f + 2.0f * s;
    const bool jitterOn = on (jitter), shiftOn = on (dcShift), filterOn = on (postFilter);
    const auto wet = BuiltinDryWet::of (get (mix));

    auto take = [&] (float x) {
        float v = juce::jlimit (-1.0f, 1.0f, BuiltinFxMath::finiteOr0 (x));
        // The offset is within 0.04 either way and is drawn per captured sample, so left and right
        // differ. It comes after the limit, so v can slightly exceed 1.
        if (shiftOn)
            v += (random.uniform() - 0.5f) * 0.08f;
        const float stepped = std::round (v * steps) / steps;
        return (1.0f - s) * stepped + s * std::tanh (v * p) / q;
    };

    BuiltinStereoFrames frames (buffer);
    int32_t hold = holdLeft;
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        // With jitter a draw is made every frame, used or not, so the sequence moves with time and
        // not with the number of captures. A base of 4 gives 3, 4 or 5, and a base of 1 gives 1 or
        // 2.
        const int candidate = jitterOn ? std::max (1, baseHold - 1 + random.below (3)) : baseHold;
        // A capture happens when the count is 1 or less: a hold of 4 counts 3, 2, 1 over the next
        // three frames and captures on the fourth. The zero left by reset captures at once.
        if (hold >= 2)
            --hold;
        else
        {
            held[0] = take (inL);
            held[1] = take (inR);
            hold = candidate;
        }

        float wetL = held[0], wetR = held[1];
        if (filterOn)
        {
            wetL = post[0].lowPass (wetL, aPost);
            wetR = post[1].lowPass (wetR, aPost);
        }
        frames.write (i, wet (inL, wetL), wet (inR, wetR));
    }
    holdLeft = hold;
    post[0].recover();
    post[1].recover();
    buffer.setNotClear();
}
