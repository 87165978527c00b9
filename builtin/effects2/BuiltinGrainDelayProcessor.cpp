// Audio thread: processBlock; message thread: construction, prepare, reset, release, state.
#include "builtin/effects2/BuiltinGrainDelayProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"
#include "builtin/effects2/BuiltinSyncDivisions.h"

using namespace BuiltinParams;

// Reads two delay lines at one shared, moving distance, shapes what comes back with a
// raised-cosine window and writes it in again with the input. processBlock carries phase, ratio
// and offset from sample to sample and across blocks, and draws a new ratio and offset when phase
// wraps. Only prepareToPlay gives the lines a length, and it then calls reset, so a block that
// arrives before it leaves the buffer as it was.
BuiltinGrainDelayProcessor::BuiltinGrainDelayProcessor() : BuiltinFxBase ("Grain Delay")
{
    delay = addFloat (*this, "delay", "Delay", 0.01f, 1.0f, 0.001f, 0.4f, 0.15f);
    spray = addFloat (*this, "spray", "Spray", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f);
    pitch = addFloat (*this, "pitch", "Pitch", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f);
    randomPitch = addFloat (*this, "randomPitch", "Random Pitch", 0.0f, 12.0f, 0.1f, 1.0f, 0.0f);
    feedback = addFloat (*this, "feedback", "Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.2f);
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f);
    frequency = addFloat (*this, "frequency", "Frequency", 1.0f, 80.0f, 0.1f, 0.4f, 20.0f);
    sync = addBool (*this, "sync", "Sync", false);
    syncDiv = addChoice (*this, "syncDiv", "Sync Div", BuiltinSyncDivisions::choices(), BuiltinSyncDivisions::quarter);
}

void BuiltinGrainDelayProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    // One and a half seconds holds the longest unsynced read: 1 s of delay, 0.05 s of spray and,
    // at 24 semitones (ratio 4), a sweep of 0.03 * 3 = 0.09 s, 1.14 s together. A longer synced
    // time is cut to the line by the clamps in processBlock.
    const int length = (int) (1.5 * sampleRate) + 8;
    lineL.prepare (length);
    lineR.prepare (length);
    reset();
}

void BuiltinGrainDelayProcessor::reset()
{
    lineL.clear();
    lineR.clear();
    phase = 0.0f;
    ratio = 1.0f;
    offset = 0.0f;
    random.restart();
}

void BuiltinGrainDelayProcessor::releaseResources()
{
    lineL.release();
    lineR.release();
}

void BuiltinGrainDelayProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || lineL.empty())
        return;

    juce::ScopedNoDenormals noDenormals;
    const float sr = (float) sampleRate;
    BuiltinStereoFrames frames (buffer);

    const float seconds = on (sync) ? (float) BuiltinSyncDivisions::seconds (index (syncDiv), BuiltinTempo::hostBpm (*this))
                                    : get (delay);
    const float base = seconds * sr;
    const float sprayRange = get (spray) * 0.05f * sr;
    // Phase gained per sample: 20 Hz at 48 kHz gives 1/2400, a grain of 2400 samples.
    const float increment = get (frequency) / sr;
    const float grainLength = std::max (0.03f * sr, 32.0f);
    const float pitchNow = get (pitch), pitchSpread = get (randomPitch);
    const float fb = get (feedback);
    const float wet = get (mix), dry = 1.0f - wet;
    const float maxRead = (float) (lineL.size() - 2);

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = frames.inLeft (i), xR = frames.inRight (i);

        phase += increment;
        // The window is close to zero at the wrap, so the read position can jump here without a
        // click. Pitch, spread and spray changes therefore wait for the next grain. The remainder
        // of phase is kept so that the grain rate does not drift.
        if (phase >= 1.0f)
        {
            phase -= 1.0f;
            const float u1 = random.uniform(), u2 = random.uniform();
            offset = (2.0f * u1 - 1.0f) * sprayRange;
            ratio = std::exp2 ((pitchNow + pitchSpread * (2.0f * u2 - 1.0f)) / 12.0f);
        }

        const float start = BuiltinFxMath::clampOrLow (base + offset, 1.0f, maxRead);
        // The sweep can leave the range that start was held to, so the sum is clamped a second
        // time before it is used to read.
        const float d = BuiltinFxMath::clampOrLow (start + grainLength * phase * (ratio - 1.0f), 1.0f, maxRead);
        // One tap serves both lines. That holds because they are given the same length and are
        // written once each per sample; writing only one of them would part the channels.
        const auto tap = lineL.tap (d);
        const float window = 0.5f - 0.5f * std::cos (BuiltinFxMath::twoPiF * phase);
        const float eL = window * lineL.read (tap);
        const float eR = window * lineR.read (tap);

        // What goes back is the windowed grain, so each pass is scaled by at most fb, 0.95 at the
        // top of its range.
        lineL.write (xL + fb * eL);
        lineR.write (xR + fb * eR);

        frames.write (i, dry * xL + wet * eL, dry * xR + wet * eR);
    }
    // The lines can still sound when the input is silent, and JUCE may treat a buffer still
    // flagged as clear as silence.
    buffer.setNotClear();
}
