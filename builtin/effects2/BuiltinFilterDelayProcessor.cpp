// Audio thread: processBlock; message thread: construction, prepare, reset, release, state.
#include "builtin/effects2/BuiltinFilterDelayProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"
#include "builtin/effects2/BuiltinSyncDivisions.h"

using namespace BuiltinParams;
using BuiltinFxMath::feedbackGuard;

// Feeds the mono sum into three parallel delay taps and adds their panned outputs to the stereo
// dry signal. For each sample, a tap that is on reads its line, optionally band-passes the result,
// applies volume, adds it to the output and writes input plus feedback back. The taps share no
// signal with one another. Lines must be prepared before processBlock does any work, and reset
// also forces the filter coefficients to be recomputed.
BuiltinFilterDelayProcessor::BuiltinFilterDelayProcessor() : BuiltinFxBase ("Filter Delay")
{
    const char* const prefixes[3] = { "L", "C", "R" };
    const float times[3] = { 0.25f, 0.375f, 0.5f };
    const float pans[3] = { -1.0f, 0.0f, 1.0f };
    for (int t = 0; t < 3; ++t)
    {
        // The prefix keeps the identifiers of the taps apart: the first tap's time gets the id
        // "LTime" and the name "L Time".
        const juce::String id (prefixes[t]), name = id + " ";
        auto& tap = taps[t];
        tap.on = addBool (*this, id + "On", name + "On", true);
        tap.sync = addBool (*this, id + "Sync", name + "Sync", false);
        tap.syncDiv = addChoice (*this, id + "SyncDiv", name + "Sync Div", BuiltinSyncDivisions::choices(), BuiltinSyncDivisions::quarter);
        tap.time = addFloat (*this, id + "Time", name + "Time", 0.01f, 2.0f, 0.001f, 0.4f, times[t]);
        tap.fb = addFloat (*this, id + "Fb", name + "Fb", 0.0f, 0.95f, 0.01f, 1.0f, 0.3f);
        tap.pan = addFloat (*this, id + "Pan", name + "Pan", -1.0f, 1.0f, 0.01f, 1.0f, pans[t]);
        tap.filterFreq = addFloat (*this, id + "FilterFreq", name + "Filter Freq", 50.0f, 18000.0f, 1.0f, 0.35f, 1000.0f);
        tap.filterWidth = addFloat (*this, id + "FilterWidth", name + "Filter Width", 0.25f, 16.0f, 0.01f, 0.4f, 8.0f);
        tap.vol = addFloat (*this, id + "Vol", name + "Vol", 0.0f, 1.0f, 0.01f, 1.0f, 0.7f);
        tap.filterOn = addBool (*this, id + "FilterOn", name + "Filter On", true);
    }
    dry = addFloat (*this, "dry", "Dry", 0.0f, 1.0f, 0.01f, 1.0f, 0.6f);
}

void BuiltinFilterDelayProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    // The longest free time is 2 s, so 2.5 s leaves a margin.
    for (auto& tap : taps)
        tap.line.prepare ((int) (2.5 * sampleRate) + 8);
    reset();
}

void BuiltinFilterDelayProcessor::reset()
{
    for (auto& tap : taps)
    {
        tap.line.clear();
        tap.filter.reset();
        tap.cachedFreq = -1.0f; // the tangent depends on the rate, which prepareToPlay may change
    }
}

void BuiltinFilterDelayProcessor::releaseResources()
{
    for (auto& tap : taps)
        tap.line.release();
}

void BuiltinFilterDelayProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    // The first line can stand for the three, as they are prepared and released together.
    if (buffer.getNumChannels() < 1 || numSamples < 1 || taps[0].line.empty())
        return;

    juce::ScopedNoDenormals noDenormals;
    const float sr = (float) sampleRate;
    BuiltinStereoFrames frames (buffer);
    const float dryGain = get (dry);
    // The play head's position holds for the whole block, so its tempo is read once.
    const double bpm = BuiltinTempo::hostBpm (*this);

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = frames.inLeft (i), xR = frames.inRight (i);
        // Halving the sum keeps two equal channels at their own level. The taps are mono from here
        // on, and their stereo placement comes from pan alone.
        const float m = (xL + xR) / 2.0f;
        float aL = 0.0f, aR = 0.0f;

        for (auto& tap : taps)
        {
            // A tap that is off is neither read nor written, so its line keeps the old audio,
            // which is heard when the tap is turned on again.
            if (! on (tap.on))
                continue;

            const float t = on (tap.sync) ? (float) BuiltinSyncDivisions::seconds (index (tap.syncDiv), bpm) : get (tap.time);
            // Time changes are not smoothed: the read point jumps. A time beyond the line, such as
            // 3 s, is held at the longest readable delay.
            float y = tap.line.read (BuiltinFxMath::clampOrLow (t * sr, 1.0f, (float) (tap.line.size() - 2)));

            if (on (tap.filterOn))
            {
                const float freq = get (tap.filterFreq), width = get (tap.filterWidth);
                // The initial -1 lies outside both parameter ranges, so the first filtered sample
                // computes the coefficients. Resetting the frequency alone is enough to force
                // this, since either difference triggers it.
                if (freq != tap.cachedFreq || width != tap.cachedWidth)
                {
                    tap.cachedFreq = freq;
                    tap.cachedWidth = width;
                    tap.g = BuiltinSvf::gainFor (freq, sr);
                    // The damping is the inverse of the width, so the default of 8 gives 0.125.
                    tap.k = 1.0f / juce::jlimit (0.2f, 20.0f, width);
                    tap.denominator = BuiltinSvf::denominatorFor (tap.g, tap.k);
                }
                // The band-pass is scaled by its damping so that its gain at the centre is 1 (raw,
                // it is the width): with any feedback below 1 the loop then decays instead of
                // ringing up to the guard.
                y = feedbackGuard (tap.k * tap.filter.tick<true> (y, tap.g, tap.denominator).bandPass);
            }

            // Feedback is taken after the volume, so volume also shortens the decay: at the
            // defaults each pass is scaled by 0.7 * 0.3 = 0.21.
            const float e = feedbackGuard (get (tap.vol) * y);
            const float pan = get (tap.pan);
            // The angle runs from 0 to a quarter turn: pan -1 gives weights 1 and 0, and pan 0
            // gives about 0.707 each. The starting value of 2 is no valid pan, so the first use
            // computes them.
            if (pan != tap.cachedPan)
            {
                tap.cachedPan = pan;
                const float theta = (pan + 1.0f) * BuiltinFxMath::piF / 4.0f;
                tap.left = std::cos (theta);
                tap.right = std::sin (theta);
            }
            aL += e * tap.left;
            aR += e * tap.right;

            // Writing after the read puts this sample's input and feedback into the line for later
            // samples.
            tap.line.write (feedbackGuard (m + get (tap.fb) * e));
        }

        frames.write (i, feedbackGuard (dryGain * xL + aL), feedbackGuard (dryGain * xR + aR));
    }
    // Repeats can sound while the input is silent, so a buffer that arrived flagged as clear must
    // lose that flag or the new samples could be treated as silence.
    buffer.setNotClear();
}
