// Audio thread: processBlock and what it calls; message thread: construction, prepare, release,
// state.
#include "builtin/effects3/BuiltinFreezeDelayProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;
using BuiltinFxMath::feedbackGuard;

namespace
{
// Runs each stereo sample through a capture ring and a feedback delay, in either order, then
// through a tilt filter and a level gate, and fades the result in over the dry signal. The freeze
// control and the retrigger mode decide when a capture starts, and a capture restarts the read
// position and the fade. That read position also drives the left and right modulation of the delay
// time. The ring and the delay lines advance by one step per sample, even when the delay is
// switched off. prepareToPlay sizes the storage; until then, and after a release, blocks pass
// through unchanged.
enum Retrigger { manual, onsets, synced };

/** Linear read of a ring of `length` samples at delay d behind index q (0 ≤ d, whole part
    below length): (1 − f)·B[q − n] + f·B[q − n − 1], the indices wrapped into the ring. */
inline float ringRead (const std::vector<float>& ring, int length, int q, float d) noexcept
{
    // With length 10, q = 5 and d = 7.25, the whole part is 7 and the first index is -2, which
    // wraps to 8. The result is 0.75·B[8] + 0.25·B[7].
    const int n = (int) d;
    const float f = d - (float) n;
    int first = (q - n) % length;
    if (first < 0)
        first += length;
    const int second = first == 0 ? length - 1 : first - 1;
    return ring[(size_t) first] * (1.0f - f) + ring[(size_t) second] * f;
}
} // namespace

/** What a block reads from its parameters, once. */
struct BuiltinSpectralTimeProcessor::Block
{
    // Both stages take their settings from here, so they see the same values for the whole block
    // even if a parameter moves meanwhile.
    float freeze, spray, shiftRatio, delaySamples, feedback, resolution, inputSend, maxDelay;
};

// C++ initialises members in the order the class declares them, so that order, not this list,
// decides the order of the add calls. The choice lists have to match how processBlock reads them:
// Retrigger follows the enum, and index 1 of Order puts the delay first.
BuiltinSpectralTimeProcessor::BuiltinSpectralTimeProcessor()
    : BuiltinFxBase ("Spectral Time"),
      freezerOn (addBool (*this, "freezerOn", "Freezer On", true)),
      delayOn (addBool (*this, "delayOn", "Delay On", true)),
      freeze (addFloat (*this, "freeze", "Freeze", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      fadeIn (addFloat (*this, "fadeIn", "Fade In", 1.0f, 500.0f, 1.0f, 0.4f, 30.0f)),
      fadeOut (addFloat (*this, "fadeOut", "Fade Out", 1.0f, 500.0f, 1.0f, 0.4f, 80.0f)),
      retrigger (addChoice (*this, "retrigger", "Retrigger", { "Manual", "Onsets", "Sync" }, 0)),
      interval (addFloat (*this, "interval", "Interval", 0.05f, 4.0f, 0.01f, 0.4f, 0.5f)),
      tilt (addFloat (*this, "tilt", "Tilt", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      spray (addFloat (*this, "spray", "Spray", 0.0f, 1.0f, 0.01f, 1.0f, 0.15f)),
      mask (addFloat (*this, "mask", "Mask", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      shift (addFloat (*this, "shift", "Shift", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      time (addFloat (*this, "time", "Time", 0.01f, 4.0f, 0.001f, 0.4f, 0.5f)),
      feedback (addFloat (*this, "feedback", "Feedback", 0.0f, 0.98f, 0.01f, 1.0f, 0.55f)),
      resolution (addFloat (*this, "resolution", "Resolution", 0.0f, 1.0f, 0.01f, 1.0f, 0.65f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      inputSend (addFloat (*this, "inputSend", "Input Send", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      order (addChoice (*this, "order", "Order", { "Frz>Dly", "Dly>Frz" }, 0))
{
}

void BuiltinSpectralTimeProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    // At 48000 Hz the lines hold 216008 samples and the ring runs over 54002 of them, a little
    // over 1.1 seconds.
    lineLength = (int) (4.5 * sampleRate) + 8;
    for (int ch = 0; ch < 2; ++ch)
    {
        delay[ch].prepare (lineLength);
        frozen[ch].assign ((size_t) lineLength, 0.0f);
    }
    ringLength = std::max (64, lineLength / 4);
    reset();
}

void BuiltinSpectralTimeProcessor::releaseResources()
{
    for (int ch = 0; ch < 2; ++ch)
    {
        delay[ch].release();
        frozen[ch].clear();
    }
    // A length of 0 is what makes processBlock leave the buffer alone after a release.
    lineLength = 0;
}

void BuiltinSpectralTimeProcessor::reset()
{
    for (int ch = 0; ch < 2; ++ch)
    {
        delay[ch].clear();
        std::fill (frozen[ch].begin(), frozen[ch].end(), 0.0f);
        tiltLow[ch] = 0.0f;
    }
    writeIndex = 0;
    ringPosition = syncTimer = envelope = previousEnvelope = fadeGain = 0.0f;
    sprayL = sprayR = 0.0f;
    engaged = false;
}

void BuiltinSpectralTimeProcessor::delayStage (const Block& b, float& u, float& v) noexcept
{
    // The shift works by scaling the delay time: 0.5 s at 48000 Hz is 24000 samples, and +12
    // semitones give a ratio of 2 and a delay of 12000. The spray offsets move the two channels
    // apart.
    float d[2] { (1.0f + sprayL) * b.delaySamples / b.shiftRatio, (1.0f + sprayR) * b.delaySamples / b.shiftRatio };
    const float grid = 1.0f + 48.0f * b.resolution;
    float out[2];
    const float in[2] { u, v };
    for (int ch = 0; ch < 2; ++ch)
    {
        d[ch] = juce::jlimit (1.0f, b.maxDelay, d[ch]);
        // Below 0.98 the delay snaps down to a grid that widens with the resolution. At 0.65 the
        // grid is 32.2 samples, so 24000 becomes 745 · 32.2 = 23989. The second limit is needed
        // because a delay shorter than one grid step snaps to 0.
        if (b.resolution < 0.98f)
            d[ch] = juce::jlimit (1.0f, b.maxDelay, grid * std::floor (d[ch] / grid));
        // The lines' write index is w: the read comes before this sample's write.
        const float r = delay[ch].read (d[ch]);
        // The guard sits inside the loop, so what is fed back has passed through it before the
        // line stores it.
        delay[ch].write (feedbackGuard (in[ch] * b.inputSend + r * b.feedback));
        out[ch] = feedbackGuard (r);
    }
    u = out[0];
    v = out[1];
}

void BuiltinSpectralTimeProcessor::freezerStage (const Block& b, float& u, float& v) noexcept
{
    const int r = writeIndex % ringLength;
    // The ring is written only while a capture is engaged; otherwise it keeps its last contents
    // for the read below.
    if (engaged)
    {
        // A non-finite sample is stored as 0, since the ring would otherwise replay it.
        frozen[0][(size_t) r] = BuiltinFxMath::finiteOr0 (u);
        frozen[1][(size_t) r] = BuiltinFxMath::finiteOr0 (v);
    }
    float position = ringPosition;
    if (b.resolution < 0.98f)
    {
        const float h = 1.0f + 32.0f * b.resolution;
        position = h * std::floor (ringPosition / h);
    }
    // The write above comes first here, unlike in delayStage, so a delay of 0 would return the
    // sample just stored. The floor of 1 keeps the read behind it.
    const float d = juce::jlimit (1.0f, b.maxDelay, position);
    const float fl = ringRead (frozen[0], ringLength, r, d);
    const float fr = ringRead (frozen[1], ringLength, r, d);

    // The delay grows by half a sample per sample at full freeze, so the read point moves through
    // a running capture at half speed. The wrap keeps the position below the ring length, as
    // ringRead requires.
    ringPosition += 0.5f * b.freeze;
    if (ringPosition >= (float) ringLength)
        ringPosition -= (float) ringLength;
    else if (ringPosition < 0.0f)
        ringPosition += (float) ringLength;

    u = u * (1.0f - b.freeze) + fl * b.freeze;
    v = v * (1.0f - b.freeze) + fr * b.freeze;
}

void BuiltinSpectralTimeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || lineLength == 0 || delay[0].empty())
        return;

    const float sr = (float) sampleRate;
    Block b;
    b.maxDelay = (float) (lineLength - 2);
    b.freeze = get (freeze);
    b.spray = get (spray);
    b.delaySamples = juce::jlimit (1.0f, b.maxDelay, get (time) * sr);
    // At the lowest shift, -24 semitones, the ratio is exactly the floor of 0.25, which makes the
    // delay four times as long before it is limited to the line.
    b.shiftRatio = std::max (std::exp2 (get (shift) / 12.0f), 0.25f);
    b.feedback = get (feedback);
    b.resolution = get (resolution);
    b.inputSend = get (inputSend);

    const bool freezerActive = on (freezerOn), delayActive = on (delayOn);
    const bool delayFirst = index (order) == 1;
    const int mode = index (retrigger);
    const float intervalSeconds = get (interval);
    // The step is the inverse of the fade length in samples: 30 ms at 48000 Hz gives 1/1440, so
    // the gain goes from 0 to 1 in 1440 samples.
    const float fadeInStep = 1000.0f / std::max (get (fadeIn) * sr, 1.0f);
    const float fadeOutStep = 1000.0f / std::max (get (fadeOut) * sr, 1.0f);
    const float attack = std::exp (-1.0f / (0.003f * sr)), release = std::exp (-1.0f / (0.05f * sr));
    const float tc = juce::jlimit (-1.0f, 1.0f, get (tilt));
    const float split = 0.02f + 0.45f * (0.5f + 0.5f * tc);
    const float lowGain = 1.0f - 0.5f * tc, highGain = 1.0f + 0.5f * tc;
    const float maskAmount = get (mask);
    const float wetShare = get (mix);

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float x = frames.inLeft (i), y = frames.inRight (i);
        const float level = 0.5f * (std::abs (x) + std::abs (y));
        followEnvelope (envelope, level, attack, release);

        // A freeze starts a capture when the control passes 0.5. While it is held, an onset or a
        // tick of the sync timer captures afresh (and fades the wet path in again); neither
        // starts a freeze by itself.
        bool retriggered = false;
        if (mode == synced)
        {
            syncTimer += 1.0f / sr;
            if (syncTimer >= intervalSeconds)
            {
                syncTimer = 0.0f;
                retriggered = true;
            }
        }
        else if (mode == onsets)
            retriggered = envelope > 1.6f * previousEnvelope + 0.002f && level > 0.01f;
        // Starting above 0.5 and letting go below 0.1 leaves a band in which the current state
        // holds, so a control resting near one threshold does not switch back and forth.
        const bool started = b.freeze > 0.5f && ! engaged;
        if (b.freeze < 0.1f)
            engaged = false;
        if (freezerActive && (started || (retriggered && engaged)))
        {
            engaged = true;
            ringPosition = 0.0f;
            fadeGain = 0.0f;
        }
        previousEnvelope = envelope;

        if (b.freeze > 0.05f && engaged)
            fadeGain = std::min (fadeGain + fadeInStep, 1.0f);
        else
            fadeGain = std::max (fadeGain - fadeOutStep, 0.0f);

        // The offsets come from the read position before freezerStage advances it. Right after a
        // capture the position is 0, so the left offset is 0 and the right one equals the full
        // spray.
        sprayL = std::sin (0.07f * ringPosition) * b.spray;
        sprayR = std::cos (0.09f * ringPosition) * b.spray;

        float s[2] { x, y };
        if (delayFirst)
        {
            if (delayActive)
                delayStage (b, s[0], s[1]);
            if (freezerActive)
                freezerStage (b, s[0], s[1]);
        }
        else
        {
            if (freezerActive)
                freezerStage (b, s[0], s[1]);
            if (delayActive)
                delayStage (b, s[0], s[1]);
        }
        if (! delayActive)
            for (auto& line : delay)
                line.write (line.at (0)); // the lines keep their contents and follow w

        for (int ch = 0; ch < 2; ++ch)
        {
            // The low part and the remainder add up to the input, so a tilt of 0 changes nothing.
            // At +1 the gains are 0.5 and 1.5.
            const float low = onePoleStep (tiltLow[ch], s[ch], 1.0f - split);
            s[ch] = low * lowGain + (s[ch] - low) * highGain;
        }
        if (maskAmount > 0.01f)
        {
            // The gate follows the wet level of the single sample, without smoothing. With a mask
            // of 0.5 it is closed up to 0.125 and fully open from 0.385.
            const float g = juce::jlimit (0.0f, 1.0f,
                                          (0.5f * (std::abs (s[0]) + std::abs (s[1])) - 0.25f * maskAmount)
                                              / (0.01f + 0.5f * maskAmount));
            s[0] *= g;
            s[1] *= g;
        }
        writeIndex = writeIndex + 1 == lineLength ? 0 : writeIndex + 1;

        // x·(1 − mix) + mix·(x·(1 − gain) + s·gain), in the form that gives x exactly while the
        // fade gain is 0.
        const float wetGain = wetShare * fadeGain;
        frames.write (i, x + wetGain * (s[0] - x), y + wetGain * (s[1] - y));
    }

    // One bad input sample must not leave the follower or the tilt filter stuck.
    if (! (std::isfinite (envelope) && std::isfinite (previousEnvelope)))
        envelope = previousEnvelope = 0.0f;
    for (auto& low : tiltLow)
        BuiltinFxMath::resetIfNonFinite (low);
    // A JUCE buffer flagged as clear may be treated as silence by later operations, even though
    // samples have been written to it.
    buffer.setNotClear();
}
