// Audio thread: processBlock; message thread: construction, prepare, reset, release, state.
#include "builtin/effects2/BuiltinBeatRepeatProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"
#include "builtin/common/BuiltinTempo.h"

using namespace BuiltinParams;

// Keeps recording the input into two rings while a countdown, stepped once per sample, decides
// when to draw a chance for a new repeat. A successful draw fixes the slice length, start point
// and playing time, and the read position then moves through the ring at the pitch's rate until
// that time runs out. Slice, countdown and filter states persist across blocks, so a repeat can
// span several of them. prepareToPlay must size the rings before any block is processed; with
// empty rings processBlock returns at once.
BuiltinBeatRepeatProcessor::BuiltinBeatRepeatProcessor() : BuiltinFxBase ("Beat Repeat")
{
    interval = addChoice (*this, "interval", "Interval", { "1/16", "1/8", "1/4", "1/2", "1", "2", "4" }, 4);
    offset = addFloat (*this, "offset", "Offset", -50.0f, 50.0f, 0.1f, 1.0f, 0.0f);
    chance = addFloat (*this, "chance", "Chance", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    grid = addChoice (*this, "grid", "Grid", { "1/32", "1/16", "1/8", "1/8T", "1/4", "1/4T", "1/2", "1" }, 1);
    gate = addFloat (*this, "gate", "Gate", 0.01f, 1.0f, 0.01f, 1.0f, 1.0f);
    pitch = addFloat (*this, "pitch", "Pitch", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f);
    pitchDecay = addFloat (*this, "pitchDecay", "Pitch Decay", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    variation = addFloat (*this, "variation", "Variation", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    mixMode = addChoice (*this, "mixMode", "Mix Mode", { "Mix", "Insert", "Gate" }, 0);
    volume = addFloat (*this, "volume", "Volume", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    decay = addFloat (*this, "decay", "Decay", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f);
    repeat = addBool (*this, "repeat", "Repeat", true);
    filterOn = addBool (*this, "filterOn", "Filter", false);
    filterFreq = addFloat (*this, "filterFreq", "Filter Freq", 50.0f, 18000.0f, 1.0f, 0.35f, 2000.0f);
    // Kept for saved state and the parameter list; the low-pass has no width to set.
    filterWidth = addFloat (*this, "filterWidth", "Filter Width", 0.25f, 16.0f, 0.01f, 0.4f, 8.0f);
    noTriplets = addBool (*this, "noTriplets", "No Triplets", false);
}

void BuiltinBeatRepeatProcessor::prepareToPlay (double newSampleRate, int)
{
    // The rate comes first because both the ring length and reset() are worked out from it.
    sampleRate = usableSampleRate (newSampleRate);
    const int length = (int) (4.0 * sampleRate) + 8;
    lineL.prepare (length);
    lineR.prepare (length);
    reset();
}

void BuiltinBeatRepeatProcessor::reset()
{
    lineL.clear();
    lineR.clear();
    readIndex = 0;
    sliceLength = (int) (0.125 * sampleRate);
    active = false;
    gain = 1.0f;
    readPhase = pitchTime = remaining = 0.0f;
    lowL = lowR = 0.0f;
    countdown = (float) sampleRate; // the first trigger test comes one second in
    random.restart();
}

void BuiltinBeatRepeatProcessor::releaseResources()
{
    lineL.release();
    lineR.release();
}

void BuiltinBeatRepeatProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || lineL.empty())
        return;

    juce::ScopedNoDenormals noDenormals;
    BuiltinStereoFrames frames (buffer);

    // Recording goes on while repeats are off, so a slice is ready as soon as they are switched
    // on. The buffer itself is left untouched, and the countdown stands still.
    if (! on (repeat))
    {
        for (int i = 0; i < numSamples; ++i)
        {
            lineL.write (frames.inLeft (i));
            lineR.write (frames.inRight (i));
        }
        gain = 1.0f;
        active = false;
        return;
    }

    const float sr = (float) sampleRate;
    const int N = lineL.size();
    const float beat = (float) (60.0 / BuiltinTempo::hostBpm (*this));
    // Offset stretches or shrinks the interval by a percentage instead of shifting it. At 120 BPM
    // and 48000 Hz, interval "1" is 4 beats of 0.5 s, or 96000 samples; an offset of -50 makes it
    // 48000.
    const float intervalSamples = kIntervalBeats[juce::jlimit (0, 6, index (interval))] * beat * (1.0f + get (offset) / 100.0f) * sr;
    int gridIndex = juce::jlimit (0, 7, index (grid));
    // Each of these entries drops to the next shorter one: index 3 (3 sixteenths) becomes 2 (2
    // sixteenths), and 5 (6 sixteenths) becomes 4 (4 sixteenths).
    if (on (noTriplets) && (gridIndex == 3 || gridIndex == 5))
        gridIndex -= 1;
    // At 120 BPM and 48000 Hz a "1/16" grid gives 0.5 * 1 / 4 * 48000 = 6000 samples. The upper
    // bound keeps a slow tempo from asking for more than the ring holds.
    const int baseSlice = std::min (std::max ((int) (beat * kGridSixteenths[gridIndex] / 4.0f * sr), 32), N - 2);
    const float stepDown = 1.0f - 0.3f * get (decay);
    const float lowCoeff = std::exp (-BuiltinFxMath::twoPiF * get (filterFreq) / sr);
    const bool filtering = on (filterOn);
    const float chanceNow = get (chance), variationNow = get (variation), gateNow = get (gate);
    const float pitchNow = get (pitch), glide = 12.0f * get (pitchDecay);
    const float level = get (volume);
    const int mode = index (mixMode);

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = frames.inLeft (i), xR = frames.inRight (i);
        lineL.write (xL);
        lineR.write (xR);

        countdown -= 1.0f;
        if (countdown <= 0.0f)
        {
            // Rearmed before the draw, so a failed chance also waits a full interval for the next
            // test.
            countdown = intervalSamples;
            if (random.uniform() <= chanceNow)
            {
                sliceLength = baseSlice;
                if (variationNow > 0.001f)
                {
                    // Moves the length by up to half of itself either way: at full variation 6000
                    // becomes anything from about 3000 to 9000.
                    const int varied = baseSlice + (int) ((2.0f * random.uniform() - 1.0f) * variationNow * (float) baseSlice * 0.5f);
                    sliceLength = varied < 32 ? 32 : std::min (varied, N - 2);
                }
                // From the write index (just past this sample), Ls back, plus a drawn offset.
                const int start = lineL.writeIndex() - sliceLength + (int) (random.uniform() * variationNow * (float) sliceLength);
                // The remainder of a negative number is negative in C++, hence the second step:
                // with N = 1000, a start of -300 gives -300, then 700.
                readIndex = ((start % N) + N) % N;
                active = true;
                // Counted in output samples, not ring samples, so the pitch changes how much of
                // the ring is read but not how long the repeat lasts.
                remaining = gateNow * (float) sliceLength;
                gain = 1.0f;
                readPhase = 0.0f;
                pitchTime = 0.0f;
            }
        }

        float yL = 0.0f, yR = 0.0f;
        const bool playing = active && remaining > 0.0f;
        if (playing)
        {
            // The rate is 2^(semitones / 12) ring samples per output sample. At -12 it is 0.5, so
            // each ring sample is heard twice; at +12 every second one is skipped, as nothing is
            // interpolated.
            readPhase += std::exp2 (std::min (pitchNow + glide * pitchTime, maxPitchSemitones) / 12.0f);
            while (readPhase >= 1.0f)
            {
                readIndex = readIndex + 1 == N ? 0 : readIndex + 1;
                if (readIndex % sliceLength == 0)
                    gain *= stepDown;
                readPhase -= 1.0f;
                // Reaches 1 after one slice length has been read, so full "Pitch Decay" raises the
                // pitch by 12 semitones per slice read.
                pitchTime += 1.0f / (float) sliceLength;
            }
            yL = lineL.atIndex (readIndex) * gain * level;
            yR = lineR.atIndex (readIndex) * gain * level;
            if (filtering)
            {
                yL = onePoleStep (lowL, yL, lowCoeff);
                yR = onePoleStep (lowR, yR, lowCoeff);
            }
            remaining -= 1.0f;
        }

        float oL, oR;
        // With no repeat playing yL and yR are 0, so "Insert" is silent between repeats, while the
        // other two modes let the input through.
        if (mode == 1)
        {
            oL = yL;
            oR = yR;
        }
        else if (mode == 2)
        {
            const bool gated = active && remaining > 0.0f;
            oL = gated ? yL : xL;
            oR = gated ? yR : xR;
        }
        else
        {
            oL = xL + yL;
            oR = xR + yR;
        }
        frames.write (i, oL, oR);
    }
    buffer.setNotClear();
}
