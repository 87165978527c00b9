// Audio thread: processBlock; message thread: construction, prepare, reset, release, state.
#include "builtin/effects2/BuiltinEchoProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"
#include "builtin/effects2/BuiltinSyncDivisions.h"

using namespace BuiltinParams;
using BuiltinFxMath::feedbackGuard;
using BuiltinFxMath::twoPiF;

// Repeats the input through two delay lines whose filtered outputs feed back into their inputs.
// The constructor registers the parameters, prepareToPlay sizes the lines and ends in reset, and
// processBlock returns early while the lines are empty. A block first turns the parameters into
// delay targets and gains, then for each sample reads both lines, filters the reads, writes input
// plus feedback, and mixes the reads with the dry signal. Read delays, LFO phase and filter
// memories carry over from block to block.
BuiltinEchoProcessor::BuiltinEchoProcessor() : BuiltinFxBase ("Echo")
{
    time = addFloat (*this, "time", "Time", 0.01f, 2.0f, 0.001f, 0.4f, 0.375f);
    timeR = addFloat (*this, "timeR", "Time R", 0.01f, 2.0f, 0.001f, 0.4f, 0.375f);
    feedback = addFloat (*this, "feedback", "Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.45f);
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f);
    inputGain = addFloat (*this, "inputGain", "Input Gain", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    offset = addFloat (*this, "offset", "Offset", -50.0f, 50.0f, 0.1f, 1.0f, 0.0f);
    reverb = addFloat (*this, "reverb", "Reverb", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    stereo = addFloat (*this, "stereo", "Stereo", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f);
    modDelay = addFloat (*this, "modDelay", "Mod Delay", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    modFilter = addFloat (*this, "modFilter", "Mod Filter", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    modRate = addFloat (*this, "modRate", "Mod Rate", 0.01f, 20.0f, 0.01f, 0.4f, 0.5f);
    sync = addBool (*this, "sync", "Sync", true);
    link = addBool (*this, "link", "Link", true);
    pingPong = addBool (*this, "pingPong", "Ping Pong", false);
    invertFb = addBool (*this, "invertFb", "Invert FB", false);
    filterOn = addBool (*this, "filterOn", "Filter", true);
    repitch = addBool (*this, "repitch", "Repitch", true);
    syncDiv = addChoice (*this, "syncDiv", "Sync Div", BuiltinSyncDivisions::choices(), BuiltinSyncDivisions::quarter);
    channelMode = addChoice (*this, "channelMode", "Channel", { "Stereo", "Ping", "MidSide" }, 0);
    hp = addFloat (*this, "hp", "HP", 20.0f, 2000.0f, 1.0f, 0.4f, 80.0f);
    lp = addFloat (*this, "lp", "LP", 500.0f, 20000.0f, 1.0f, 0.35f, 8000.0f);
    hpRes = addFloat (*this, "hpRes", "HP Res", 0.0f, 1.0f, 0.01f, 1.0f, 0.1f);
    lpRes = addFloat (*this, "lpRes", "LP Res", 0.0f, 1.0f, 0.01f, 1.0f, 0.1f);
}

void BuiltinEchoProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    // The 2.5 s hold the longest unmodulated target, 2.4 s, with room to spare: 120008 samples at
    // 48 kHz. The rate must be stored first, since this length and the delays set in reset both
    // use it.
    const int length = (int) (2.5 * sampleRate) + 8;
    lineL.prepare (length);
    lineR.prepare (length);
    reset();
}

void BuiltinEchoProcessor::reset()
{
    lineL.clear();
    lineR.clear();
    // With repitch on, the first block after a reset glides from 0.375 s to its targets, which
    // differ from that even at the default time because of the stereo spread.
    delayL.snap ((float) (0.375 * sampleRate));
    delayR.snap ((float) (0.375 * sampleRate));
    lfo.reset();
    stateL = {};
    stateR = {};
}

void BuiltinEchoProcessor::releaseResources()
{
    lineL.release();
    lineR.release();
}

void BuiltinEchoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || lineL.empty())
        return;

    juce::ScopedNoDenormals noDenormals;
    const float sr = (float) sampleRate;
    BuiltinStereoFrames frames (buffer);

    // Offset is a percentage of the delay time: 10 gives a factor of 1.1, and the range of -50 to
    // 50 gives 0.5 to 1.5.
    const float o = 1.0f + get (offset) / 100.0f;
    float tL, tR;
    // Synced, both lines share one time, so the two time parameters and the link have no effect.
    if (on (sync))
    {
        tL = tR = (float) BuiltinSyncDivisions::seconds (index (syncDiv), BuiltinTempo::hostBpm (*this)) * o;
    }
    else
    {
        tL = get (time) * o;
        tR = on (link) ? tL : get (timeR) * o;
    }
    const float spread = get (stereo);
    // Spread shortens the left delay and lengthens the right. At 0.5 the factors are 0.875 and
    // 1.125, so 0.375 s becomes about 0.328 s and 0.422 s.
    const float targetL = juce::jlimit (0.001f, 2.4f, tL * (1.0f - 0.25f * spread)) * sr;
    const float targetR = juce::jlimit (0.001f, 2.4f, tR * (1.0f + 0.25f * spread)) * sr;

    const float gin = BuiltinFxMath::dbToGain (get (inputGain));
    const float fb = on (invertFb) ? -get (feedback) : get (feedback);
    const int mode = index (channelMode);
    // Either control crosses the feedback. In mid/side mode the lines hold mid and side, so
    // crossing swaps those rather than left and right.
    const bool crossed = mode == 1 || on (pingPong);
    const bool midSide = mode == 2;
    const float lfoInc = twoPiF * get (modRate) / sr;
    const bool gliding = on (repitch);
    const float glide = BuiltinFxMath::smoothingCoefficient (0.08f, sr);
    const float timeDepth = 0.08f * get (modDelay);
    const float filterDepth = 0.5f * get (modFilter);
    const bool modulated = timeDepth != 0.0f || filterDepth != 0.0f;

    const bool filtering = on (filterOn);
    const float aH = std::exp (-twoPiF * get (hp) / sr);
    // At full resonance both gains are 1.85, about 3.4 together; even with feedback at 0.95 the
    // loop can then grow, so the guards have to bound it.
    const float gH = 1.0f + 0.85f * get (hpRes);
    const float gL = 1.0f + 0.85f * get (lpRes);
    const float lpBase = get (lp);
    // The upper limit makes unmodulated LP settings from 18 to 20 kHz sound alike, and catches a
    // modulated 20 kHz setting that would swing up to 30 kHz.
    auto lowPassCoefficient = [sr] (float f) {
        return std::exp (-twoPiF * (f < 50.0f ? 50.0f : std::min (f, 18000.0f)) / sr);
    };
    float aL = lowPassCoefficient (lpBase);

    const float smear = get (reverb);
    const bool smearing = smear > 0.001f;
    const float wet = get (mix), dry = 1.0f - wet;
    // Modulation can ask for more than the line holds: 2.4 s swung up by 8% is 2.592 s. The reads
    // are therefore clamped to this limit.
    const float maxRead = (float) (lineL.size() - 2);

    // The loop filter of one line: a one-pole high-pass and low-pass, each followed by its
    // resonance gain, every value guarded since the gains can lift the loop above unity.
    auto loopFilter = [&] (float w, LineState& s) {
        s.highPass = feedbackGuard (onePoleStep (s.highPass, w, aH));
        const float u = feedbackGuard (gH * (w - s.highPass));
        s.lowPass = feedbackGuard (onePoleStep (s.lowPass, u, aL));
        return feedbackGuard (gL * s.lowPass);
    };

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = frames.inLeft (i), xR = frames.inRight (i);

        // The phase advances even with both depths at 0, so turning modulation up joins a running
        // LFO instead of restarting it.
        const float phi = lfo.advance (lfoInc, twoPiF);
        // Without modulation the sines are multiplied by 0: they are left out, same values.
        const float sinL = modulated ? std::sin (phi) : 0.0f;
        const float sinR = modulated ? std::sin (phi + 1.3f) : 0.0f;
        const float wantL = targetL * (1.0f + timeDepth * sinL);
        const float wantR = targetR * (1.0f + timeDepth * sinR);
        // Gliding moves the read point gradually, which bends the pitch of the repeats; snapping
        // jumps straight to the new delay.
        if (gliding)
        {
            delayL.next (wantL, glide);
            delayR.next (wantR, glide);
        }
        else
        {
            delayL.snap (wantL);
            delayR.snap (wantR);
        }

        const float iL = gin * xL, iR = gin * xR;
        float a = iL, b = iR;
        if (midSide)
        {
            const auto ms = BuiltinMidSide::encode (iL, iR, 1.0f);
            a = ms.mid;
            b = ms.side;
        }

        float wL = lineL.read (BuiltinFxMath::clampOrLow (delayL.value, 1.0f, maxRead));
        float wR = lineR.read (BuiltinFxMath::clampOrLow (delayR.value, 1.0f, maxRead));

        if (filtering)
        {
            // loopFilter captures aL by reference, so this update reaches both lines, each driven
            // by the left sine. At full depth a base of 8000 Hz moves between 4000 and 12000 Hz.
            if (filterDepth != 0.0f)
                aL = lowPassCoefficient (lpBase * (1.0f + filterDepth * sinL));
            wL = loopFilter (wL, stateL);
            wR = loopFilter (wR, stateR);
        }

        float eL = feedbackGuard (wL), eR = feedbackGuard (wR);
        // The smear is added to the output copies only. The feedback below takes wL and wR, so
        // smearing does not build up from repeat to repeat.
        if (smearing)
        {
            eL += smear * onePoleStep (stateL.smear, eL, 0.85f);
            eR += smear * onePoleStep (stateR.smear, eR, 0.85f);
        }

        // Both lines were read before either is written, so crossed feedback uses two values from
        // the same moment.
        lineL.write (feedbackGuard (a + fb * (crossed ? wR : wL)));
        lineR.write (feedbackGuard (b + fb * (crossed ? wL : wR)));

        const BuiltinMidSide out { eL, eR };
        const float oL = midSide ? out.left() : eL;
        const float oR = midSide ? out.right() : eR;
        // The dry part is the untouched input: input gain affects just what enters the lines.
        frames.write (i, feedbackGuard (dry * xL + wet * oL), feedbackGuard (dry * xR + wet * oR));
    }
    buffer.setNotClear();
}
