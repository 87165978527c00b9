// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinDelayProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinState.h"
#include "builtin/common/BuiltinTempo.h"

using namespace BuiltinParams;
using BuiltinFxMath::feedbackGuard;

namespace
{
// Runs two delay lines whose outputs return, band-passed if wanted, to their own or the opposite
// line's input. Each block turns the parameters into target times in samples, a feedback gain and
// filter coefficients; the sample loop then glides or snaps the read distances, reads both lines,
// filters, writes and mixes. The output takes the line's reading before the filter, so the first
// echo is unfiltered and each later one has passed it once more. prepareToPlay must size the lines
// first, as processBlock does nothing while the left one is empty.
constexpr int kSyncSixteenths[8] = { 1, 2, 3, 4, 5, 6, 8, 16 };
using BuiltinFxMath::twoPiF;

float sanitise (float v, float lo, float hi, float fallback) noexcept
{
    // Infinity also takes the fallback, not the nearer limit.
    return std::isfinite (v) ? juce::jlimit (lo, hi, v) : fallback;
}
} // namespace

BuiltinDelayProcessor::BuiltinDelayProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // Must stay in step with kSyncSixteenths, which the choice indexes: the default index 2 shows
    // "3" and means three sixteenths, 0.375 s at 120 BPM, the same as Time's default.
    const juce::StringArray divisions { "1", "2", "3", "4", "5", "6", "8", "16" };
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    time = addFloat (*this, "time", "Time", 0.01f, 2.0f, 0.001f, 0.4f, 0.375f);
    feedback = addFloat (*this, "feedback", "Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.21f);
    tone = addFloat (*this, "tone", "Tone", 0.0f, 1.0f, 0.01f, 1.0f, 0.65f);
    sync = addBool (*this, "sync", "Sync", true);
    syncDiv = addChoice (*this, "syncDiv", "Sync Div", divisions, 2);
    offset = addFloat (*this, "offset", "Offset", -50.0f, 50.0f, 0.1f, 1.0f, 0.0f);
    link = addBool (*this, "link", "Link", true);
    timeR = addFloat (*this, "timeR", "Time R", 0.01f, 2.0f, 0.001f, 0.4f, 0.375f);
    syncDivR = addChoice (*this, "syncDivR", "Sync Div R", divisions, 2);
    offsetR = addFloat (*this, "offsetR", "Offset R", -50.0f, 50.0f, 0.1f, 1.0f, 0.0f);
    pingPong = addBool (*this, "pingPong", "Ping Pong", false);
    freeze = addBool (*this, "freeze", "Freeze", false);
    filterOn = addBool (*this, "filterOn", "Filter", true);
    filterFreq = addFloat (*this, "filterFreq", "Filter Freq", 50.0f, 18000.0f, 1.0f, 0.35f, 1000.0f);
    filterWidth = addFloat (*this, "filterWidth", "Filter Width", 0.25f, 16.0f, 0.01f, 0.4f, 8.0f);
    lfoDelay = addFloat (*this, "lfoDelay", "LFO Delay", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    lfoFilter = addFloat (*this, "lfoFilter", "LFO Filter", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    lfoRate = addFloat (*this, "lfoRate", "LFO Rate", 0.01f, 20.0f, 0.01f, 0.4f, 0.5f);
    smoothMode = addChoice (*this, "smoothMode", "Smoothing", { "Repitch", "Fade", "Jump" }, 0);
}

void BuiltinDelayProcessor::getStateInformation (juce::MemoryBlock& destData) { writeBuiltinState (*this, destData); }
void BuiltinDelayProcessor::setStateInformation (const void* data, int sizeInBytes) { readBuiltinState (*this, data, sizeInBytes); }
bool BuiltinDelayProcessor::isBusesLayoutSupported (const BusesLayout& layout) const { return stereoLayoutOk (layout); }

void BuiltinDelayProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    // Times are limited to 2.4 s, but the LFO can add 8 %, giving 2.592 s. That exceeds the 2.5 s
    // held here, so the loop limits the read distance again.
    const int length = (int) std::ceil (2.5 * sampleRate);
    lineL.prepare (length);
    lineR.prepare (length);
    reset();
}

void BuiltinDelayProcessor::reset()
{
    // The filter states pass feedbackGuard and the lines store no non-finite value, so nothing
    // here can stay non-finite after a bad sample; reset() only clears the tail.
    lineL.clear();
    lineR.clear();
    // 0.375 s is 18000 samples at 48 kHz. Unless Jump is chosen, the first block after a reset
    // glides from there to its own target.
    currentL.snap ((float) (0.375 * sampleRate));
    currentR.snap ((float) (0.375 * sampleRate));
    lfoPhase.reset();
    filterL.reset();
    filterR.reset();
}

void BuiltinDelayProcessor::releaseResources()
{
    lineL.release();
    lineR.release();
}

void BuiltinDelayProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < 1 || lineL.empty())
        return;

    juce::ScopedNoDenormals noDenormals;
    float* chL = buffer.getWritePointer (0);
    float* chR = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : chL;
    const float fs = (float) sampleRate;

    const bool frozen = on (freeze);
    const auto wet = BuiltinDryWet::of (sanitise (get (mix), 0.0f, 1.0f, 1.0f));
    // Freeze mutes the input to the lines and recirculates at 0.999, so with the filter off the
    // held sound still fades, to half after about 693 passes.
    const float fbGain = frozen ? 0.999f : sanitise (get (feedback), 0.0f, 1.0f, 0.21f);
    const float leftTime = sanitise (get (time), 0.001f, 2.4f, 0.375f);
    const float rightTime = sanitise (get (timeR), 0.001f, 2.4f, leftTime);

    const float centreBase = sanitise (get (filterFreq), 50.0f, 18000.0f, 1000.0f);
    const float widthValue = sanitise (get (filterWidth), 0.1f, 24.0f, 8.0f);
    const float toneValue = get (tone);
    // Tone moves the filter's centre by a factor of 0.5 to 1.5. Its default 0.65 gives 1.15, which
    // is also the fallback, so 1000 Hz becomes 1150 Hz.
    const float toneFactor = std::isfinite (toneValue) ? 0.5f + juce::jlimit (0.0f, 1.0f, toneValue) : 1.15f;
    auto depth = [] (float v, float scaleBy) {
        const float d = scaleBy * v;
        // A NaN, zero or negative depth becomes 0, which the loop reads as no modulation.
        return std::isfinite (d) && d > 0.0f ? std::min (d, 1.0f) : 0.0f;
    };
    const float timeDepth = depth (get (lfoDelay), 0.08f);
    const float filterDepth = depth (get (lfoFilter), 0.5f);
    const float lfoInc = twoPiF * sanitise (get (lfoRate), 0.01f, 20.0f, 0.5f) / fs;

    float secondsL, secondsR;
    if (! on (sync))
    {
        // Offset is a percentage of the time: 2 s at +50 % asks for 3 s, which the limit below
        // cuts to 2.4 s.
        secondsL = leftTime * (1.0f + 0.01f * get (offset));
        secondsR = on (link) ? secondsL : rightTime * (1.0f + 0.01f * get (offsetR));
    }
    else
    {
        const double bpm = BuiltinTempo::hostBpm (*this, ownTempo > 1.0f ? ownTempo : 120.0);
        auto synced = [bpm] (juce::AudioParameterChoice* division, juce::AudioParameterFloat* off) {
            const int sixteenths = kSyncSixteenths[juce::jlimit (0, 7, index (division))];
            return (float) BuiltinTempo::syncedSeconds (sixteenths, bpm) * (1.0f + 0.01f * get (off));
        };
        secondsL = synced (syncDiv, offset);
        secondsR = on (link) ? secondsL : synced (syncDivR, offsetR);
    }
    const float targetL = juce::jlimit (0.001f, 2.4f, secondsL) * fs;
    const float targetR = juce::jlimit (0.001f, 2.4f, secondsR) * fs;

    const int smoothing = index (smoothMode);
    const bool jump = smoothing == 2;
    // Repitch and Fade both slide the read distance, with 0.08 s and 0.02 s as their constants;
    // Jump snaps it in the loop and leaves glide unused.
    const float tau = smoothing == 1 ? 0.02f : 0.08f;
    const float glide = jump ? 1.0f : BuiltinFxMath::smoothingCoefficient (tau, fs);

    float centre = centreBase * toneFactor;
    centre = std::isfinite (centre) ? juce::jlimit (50.0f, 18000.0f, centre) : centreBase;
    // The damping is the inverse of the width value, so a higher Filter Width gives a narrower
    // band: 8 gives 0.125, and 0.25 gives 4.
    const float k = widthValue < 0.2f ? 5.0f : 1.0f / std::min (widthValue, 20.0f);
    const bool filtering = on (filterOn), crossed = on (pingPong);
    // The floor of 1 keeps the range given to jlimit valid however short the line is.
    const float maxRead = (float) std::max (1, lineL.size() - 2);

    // Without modulation the LFO values are never used and the filter's coefficients hold for
    // the whole block: both are then computed once, with the same values per sample.
    const bool modulated = timeDepth > 0.0f || filterDepth > 0.0f;
    auto filterGain = [&] (float fc) {
        return BuiltinSvf::gainFor (fc < 50.0f ? 50.0f : std::min (fc, 18000.0f), fs);
    };
    float g = filterGain (centre);
    float denominator = BuiltinSvf::denominatorFor (g, k);

    for (int i = 0; i < numSamples; ++i)
    {
        // The phase advances even without modulation, so raising a depth later joins an LFO that
        // has kept running.
        const float phase = lfoPhase.advance (lfoInc, twoPiF);
        const float sL = modulated ? std::sin (phase) : 0.0f;
        const float sR = modulated ? std::sin (phase + 1.3f) : 0.0f;

        // At full LFO Delay an 18000-sample target swings between 16560 and 19440. The swing
        // enters as the target, so in the gliding modes it is smoothed as well.
        const float tL = targetL * (1.0f + timeDepth * sL);
        const float tR = targetR * (1.0f + timeDepth * sR);
        if (jump)
        {
            currentL.snap (tL);
            currentR.snap (tR);
        }
        else
        {
            currentL.next (tL, glide);
            currentR.next (tR, glide);
        }

        // Both lines are read before either is written, so with ping-pong each side receives the
        // other's output from the same sample step.
        const float wetL = lineL.read (juce::jlimit (1.0f, maxRead, currentL.value));
        const float wetR = lineR.read (juce::jlimit (1.0f, maxRead, currentR.value));

        float fL = wetL, fR = wetR;
        if (filtering)
        {
            if (filterDepth > 0.0f)
            {
                // One sweep serves both filters, taken from the left LFO value: at full depth a
                // centre of 1150 Hz moves between 575 and 1725 Hz. The denominator depends on g,
                // so the two must be renewed together.
                g = filterGain (centre * (1.0f + filterDepth * sL));
                denominator = BuiltinSvf::denominatorFor (g, k);
            }
            // The band-pass is scaled by its damping so that its gain at the centre is 1: with
            // any feedback below 1 the loop then decays instead of ringing up.
            fL = feedbackGuard (k * filterL.tick<true> (wetL, g, denominator).bandPass);
            fR = feedbackGuard (k * filterR.tick<true> (wetR, g, denominator).bandPass);
        }

        // Only the feed into the lines is muted by freeze; the mix below still takes the live
        // input as its dry side.
        const float inL = frozen ? 0.0f : chL[i];
        const float inR = frozen ? 0.0f : chR[i];
        lineL.write (feedbackGuard (inL + fbGain * (crossed ? fR : fL)));
        lineR.write (feedbackGuard (inR + fbGain * (crossed ? fL : fR)));

        chL[i] = feedbackGuard (wet (chL[i], wetL));
        chR[i] = feedbackGuard (wet (chR[i], wetR));
    }
}
