// Audio thread: processBlock and what it calls; message thread: construction, prepare, release,
// state.
#include "builtin/effects2/BuiltinShifterProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

#include <limits>

using namespace BuiltinParams;
using BuiltinFxMath::twoPiF;

namespace
{
/** A phase in cycles brought back into 0..1 after a step of less than one cycle either way. */
inline float wrapOnce (float phase) noexcept
{
    if (phase >= 1.0f)
        return phase - 1.0f;
    return phase < 0.0f ? phase + 1.0f : phase;
}
} // namespace

BuiltinShifterProcessor::PitchRead::Geometry BuiltinShifterProcessor::PitchRead::geometry (float window, float ratio, double sampleRate, int historySize) noexcept
{
    // The stretch compared at a splice: 10 ms, at most half the window.
    const int compared = juce::jlimit (8, juce::jmax (8, (int) (0.5f * window)), (int) (0.01 * sampleRate));
    // The reads reach at most about two windows back, and the comparison a stretch further.
    const float w = juce::jlimit (16.0f, juce::jmax (16.0f, (float) (historySize - 4 - compared) / 2.4f), window);
    // Jumps are searched over the window's last part: up to 20 ms, so a tone down to 50 Hz
    // finds a jump of whole periods, and at most half the window.
    const float span = std::min (0.5f * w, (float) (0.02 * sampleRate));
    const int shortest = juce::jmax (1, (int) (w - span));
    // The old read must stay within the window while it fades out: the fade lasts at most half
    // the time a read takes to cross the shortest jump, and at most half a window.
    const float drift = std::max (std::abs (1.0f - ratio), 1.0e-6f);
    const float fade = juce::jlimit (1.0f, 0.5f * w, 0.5f * (float) shortest / drift);
    return { w, fade, shortest, compared };
}

int BuiltinShifterProcessor::PitchRead::bestJump (const DelayLine& history, float from, int direction,
                                                  const Geometry& g, float* scratch) const noexcept
{
    const int last = history.size() - 2;
    const int d0 = juce::jlimit (1, juce::jmax (1, last - g.compared), (int) from);
    const int reach = direction > 0 ? last - g.compared - d0 : d0 - 1;
    const int longest = juce::jmin ((int) g.window, reach);
    if (longest < 1)
        return 1;
    const int shortest = juce::jmin (g.shortestJump, longest);

    // The stretch of history every candidate lies in, laid out by delay from its newest sample.
    const int newest = direction > 0 ? d0 : d0 - longest;
    const int count = longest + g.compared;
    for (int i = 0; i < count; ++i)
        scratch[i] = history.at (newest + i);
    const float* before = scratch + (d0 - newest);
    auto candidate = [&] (int jump) { return scratch + (d0 + direction * jump - newest); };
    auto dot = [n = g.compared] (const float* x, const float* y, int stride) {
        float s[4] {};
        int k = 0;
        for (; k + 3 * stride < n; k += 4 * stride)
            for (int j = 0; j < 4; ++j)
                s[j] += x[k + j * stride] * y[k + j * stride];
        for (; k < n; k += stride)
            s[0] += x[k] * y[k];
        return (s[0] + s[1]) + (s[2] + s[3]);
    };

    // The correlation of the stretch before the old read with the stretch before the read a jump
    // away ranks the jumps by its ratio to the candidate's root energy (the old stretch's energy
    // is the same for all). Every second jump first, over every second sample, from the whole
    // window down, so that silence or a tie keeps the full window; the candidate's energy runs
    // along, two samples in and two out per jump. Then the best one's neighbours at every sample.
    const int lastTerm = ((g.compared - 1) / 2) * 2;
    double energy = 0.0;
    for (int k = 0; k <= lastTerm; k += 2)
        energy += (double) candidate (longest)[k] * candidate (longest)[k];
    int best = longest;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (int jump = longest; jump >= shortest; jump -= 2)
    {
        const float* b = candidate (jump);
        if (jump != longest)
        {
            // Two samples closer to the old read: the stretch moves by two towards it.
            const float* previous = candidate (jump + 2);
            const float in = direction > 0 ? b[0] : b[lastTerm], out = direction > 0 ? previous[lastTerm] : previous[0];
            energy = std::max (0.0, energy + (double) in * in - (double) out * out);
        }
        if (const double score = dot (before, b, 2) / std::sqrt (energy + 1.0e-30); score > bestScore)
        {
            bestScore = score;
            best = jump;
        }
    }
    auto fine = [&] (int jump) {
        const float* b = candidate (jump);
        return dot (before, b, 1) / std::sqrt ((double) dot (b, b, 1) + 1.0e-30);
    };
    int refined = best;
    double refinedScore = fine (best);
    for (const int jump : { best - 1, best + 1 })
        if (jump >= shortest && jump <= longest)
            if (const double score = fine (jump); score > refinedScore)
            {
                refinedScore = score;
                refined = jump;
            }
    return refined;
}

float BuiltinShifterProcessor::PitchRead::next (const DelayLine& history, float speed, const Geometry& g,
                                                float* scratch) noexcept
{
    // At a ratio of 1 the read holds still half a window back.
    if (delay < 0.0f)
        delay = startDelay (g);
    // A read moving at `speed` times the input changes its delay by 1 − speed samples a frame.
    const float drift = 1.0f - speed;
    delay += drift;
    if (fade < 1.0f)
        fadingDelay += drift;
    else if (drift < 0.0f && delay <= 1.0f - g.fade * drift)
        splice (history, +1, g, scratch);
    else if (drift > 0.0f && delay >= 1.0f + g.window + g.fade * drift)
        splice (history, -1, g, scratch);
    delay = BuiltinFxMath::clampOrLow (delay, 1.0f, (float) (history.size() - 2));

    if (fade >= 1.0f)
        return history.read (delay);
    fade = std::min (1.0f, fade + 1.0f / g.fade);
    const float s = std::sin (BuiltinFxMath::halfPiF * fade);
    const float weight = s * s;
    return weight * history.read (delay) + (1.0f - weight) * history.read (fadingDelay);
}

void BuiltinShifterProcessor::PitchRead::splice (const DelayLine& history, int direction, const Geometry& g,
                                                 float* scratch) noexcept
{
    fadingDelay = delay;
    delay += (float) (direction * bestJump (history, delay, direction, g, scratch));
    fade = 0.0f;
}

BuiltinShifterProcessor::BuiltinShifterProcessor()
    : BuiltinFxBase ("Shifter"),
      mode (addChoice (*this, "mode", "Mode", { "Pitch", "Freq", "Ring" }, 0)),
      coarse (addFloat (*this, "coarse", "Coarse", -24.0f, 24.0f, 1.0f, 1.0f, 0.0f)),
      fine (addFloat (*this, "fine", "Fine", -100.0f, 100.0f, 1.0f, 1.0f, 0.0f)),
      wide (addFloat (*this, "wide", "Wide", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      window (addFloat (*this, "window", "Window", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      delayOn (addBool (*this, "delayOn", "Delay On", false)),
      delayTime (addFloat (*this, "delayTime", "Delay Time", 1.0f, 500.0f, 0.1f, 0.4f, 80.0f)),
      delayFeedback (addFloat (*this, "delayFeedback", "Delay Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.3f)),
      lfoRate (addFloat (*this, "lfoRate", "LFO Rate", 0.01f, 20.0f, 0.01f, 0.35f, 1.0f)),
      lfoAmount (addFloat (*this, "lfoAmount", "LFO Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinShifterProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    historyL.prepare (historyLength (sampleRate));
    historyR.prepare (historyLength (sampleRate));
    spliceScratch.assign ((size_t) historyLength (sampleRate), 0.0f);
    setLatencyRate (sampleRate);
    reset();
}

void BuiltinShifterProcessor::reset()
{
    historyL.clear();
    historyR.clear();
    pitchRead[0].reset();
    pitchRead[1].reset();
    lfoPhase.reset();
    oscPhase = 0.0f;
}

void BuiltinShifterProcessor::releaseResources()
{
    setLatencyRate (0.0);
    historyL.release();
    historyR.release();
}

float BuiltinShifterProcessor::pitchWindow (double rate) const noexcept
{
    return (float) ((0.01 + 0.04 * (0.5 + 0.5 * get (window))) * rate);
}

int BuiltinShifterProcessor::latencyForSettings() const noexcept
{
    const double rate = preparedRate();
    const int m = index (mode);
    if (! (rate > 0.0) || m == 1 || m == 2)
        return 0;
    const float ratio = std::exp2 ((get (coarse) + get (fine) / 100.0f) / 12.0f);
    return (int) std::lround (PitchRead::startDelay (PitchRead::geometry (pitchWindow (rate), ratio, rate, historyLength (rate))));
}

void BuiltinShifterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || historyL.empty())
        return;

    const float sr = (float) sampleRate;
    const int m = index (mode);
    const float st = get (coarse) + get (fine) / 100.0f;
    const float ratio = std::exp2 (st / 12.0f);
    const float wideValue = get (wide);
    // Reads are taken before the current sample is written, so a delay of d reaches d samples back.
    const float maxDelay = (float) (historyL.size() - 2);
    const float delaySamples = get (delayTime) * 0.001f * sr;
    const float delayLeft = juce::jlimit (1.0f, maxDelay, delaySamples);
    const float delayRight = juce::jlimit (1.0f, maxDelay, (1.0f + 0.1f * wideValue) * delaySamples);
    const bool delayed = on (delayOn);
    const float feedback = get (delayFeedback);
    const float G = 1.0f + 8.0f * get (drive);
    const float lfoStep = get (lfoRate) / sr;
    const float lfoDepth = get (lfoAmount);
    const float W = pitchWindow (sampleRate);
    // The right read runs 1 + 0.15·wide times faster than the left, over a window as much longer.
    const float spread = 1.0f + 0.15f * wideValue;
    const auto pitchLeft = PitchRead::geometry (W, ratio, sampleRate, historyL.size());
    const auto pitchRight = PitchRead::geometry (spread * W, spread * ratio, sampleRate, historyR.size());
    const float freqStep = 20.0f * st / sr, ringStep = 25.0f * st / sr;
    const auto wet = BuiltinDryWet::of (get (mix));

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        const float xL = BuiltinFxMath::finiteOr0 (inL), xR = BuiltinFxMath::finiteOr0 (inR);
        const float lfo = lfoDepth * BuiltinLfo::sine (lfoPhase.advance (lfoStep));

        float yL, yR;
        if (m == 1)
        {
            oscPhase = wrapOnce (oscPhase + freqStep * (1.0f + lfo));
            const float c = std::cos (twoPiF * oscPhase);
            yL = xL * c;
            yR = xR * c;
        }
        else if (m == 2)
        {
            oscPhase = wrapOnce (oscPhase + ringStep);
            const float phi = twoPiF * oscPhase;
            const float c = std::cos (phi), s = std::sin (phi);
            yL = std::tanh (G * (xL * c - wideValue * xR * s));
            yR = std::tanh (G * (xR * c + wideValue * xL * s));
        }
        else
        {
            yL = pitchRead[0].next (historyL, ratio * (1.0f + 0.1f * lfo), pitchLeft, spliceScratch.data());
            yR = pitchRead[1].next (historyR, ratio * (1.0f + 0.15f * wideValue + 0.1f * lfo), pitchRight, spliceScratch.data());
        }

        if (delayed)
        {
            // The histories hold the dry input: this blends in a delayed copy, nothing is fed back.
            yL = (1.0f - feedback) * yL + feedback * historyL.read (delayLeft);
            yR = (1.0f - feedback) * yR + feedback * historyR.read (delayRight);
        }
        historyL.write (xL);
        historyR.write (xR);

        frames.write (i, wet (inL, yL), wet (inR, yR));
    }
    buffer.setNotClear();
}
