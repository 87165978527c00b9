// Audio thread: processBlock and what it calls; message thread: construction, prepare, release,
// state.
#include "builtin/effects3/BuiltinAutoShiftProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinScales.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;

// Delays each channel by 25 ms divided by a pitch ratio and mixes the result with the dry input.
// The ratio comes from the shift, pulled towards a note of the chosen scale, plus a sine vibrato
// that sways the delay sample by sample. shiftNow feeds both processBlock and latencyForSettings,
// so the reported latency follows the delay in use. prepareToPlay sizes the lines before any block
// can be processed; after releaseResources blocks pass unchanged and the latency is 0.
BuiltinAutoShiftProcessor::BuiltinAutoShiftProcessor()
    : BuiltinFxBase ("Auto Shift"),
      shift (addFloat (*this, "shift", "Shift", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f)),
      formant (addFloat (*this, "formant", "Formant", -100.0f, 100.0f, 0.1f, 1.0f, 0.0f)),
      smooth (addFloat (*this, "smooth", "Smooth", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      correction (addFloat (*this, "correction", "Correction", 0.0f, 1.0f, 0.01f, 1.0f, 0.7f)),
      vibrato (addFloat (*this, "vibrato", "Vibrato", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      vibratoRate (addFloat (*this, "vibratoRate", "Vib Rate", 2.0f, 15.0f, 0.1f, 1.0f, 5.5f)),
      scale (addChoice (*this, "scale", "Scale",
                        { BuiltinScales::kScaleNames[0], BuiltinScales::kScaleNames[1],
                          BuiltinScales::kScaleNames[2], BuiltinScales::kScaleNames[3] }, 0)),
      root (addChoice (*this, "root", "Root", juce::StringArray (BuiltinScales::kRootNames, 12), 0)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinAutoShiftProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    for (auto& line : lines)
        line.prepare (lineLength (sampleRate));
    setLatencyRate (sampleRate);
    reset();
}

void BuiltinAutoShiftProcessor::releaseResources()
{
    setLatencyRate (0.0);
    for (auto& line : lines)
        line.release();
}

void BuiltinAutoShiftProcessor::reset()
{
    for (auto& line : lines)
        line.clear();
    vibratoPhase = 0.0f;
}

// Finds the scale note nearest to the rounded shift, then moves the shift towards it by correction
// · (1 − smooth) of the distance. For example, shift 3 with nearest note 2, correction 0.7 and
// smooth 0.4 moves 0.42 of the way, to 2.58. Smooth 1 therefore cancels the correction; nothing
// here is smoothed over time.
float BuiltinAutoShiftProcessor::effectiveShift (float shiftAmount, float correctionAmount, float smoothAmount,
                                                 int scaleIndex, int rootIndex) noexcept
{
    // Scale 0, or an index out of range, leaves the shift uncorrected.
    if (scaleIndex <= 0 || scaleIndex > 3)
        return shiftAmount;
    // "Pentatonic" here is the major pentatonic, not the shared table of that name.
    int count = 0;
    const int32_t* degrees = scaleIndex == 3 ? BuiltinScales::kPenMajor : BuiltinScales::scaleDegrees (scaleIndex, count);
    if (scaleIndex == 3)
        count = 5;

    const int c = (int) std::round (shiftAmount);
    int best = c, distance = 99;
    // The search has to start two octaves down: with root 11, an offset of −12 would begin at −1
    // and miss shifts near −12.
    for (int offset = -24; offset <= 24; offset += 12)
        for (int d = 0; d < count; ++d)
        {
            const int candidate = rootIndex + offset + degrees[d];
            // A strict comparison, so of two equally near notes the first one met stays.
            if (std::abs (candidate - c) < distance)
            {
                best = candidate;
                distance = std::abs (candidate - c);
            }
        }
    const float q = (float) best;
    return shiftAmount * (1.0f - correctionAmount)
         + correctionAmount * (smoothAmount * shiftAmount + (1.0f - smoothAmount) * q);
}

float BuiltinAutoShiftProcessor::shiftNow() const noexcept
{
    return effectiveShift (get (shift), get (correction), get (smooth), index (scale), index (root));
}

int BuiltinAutoShiftProcessor::latencyForSettings() const noexcept
{
    const double rate = preparedRate();
    if (! (rate > 0.0))
        return 0;
    // Vibrato is left out, so this is the centre it sways around: at 48 kHz 1200 samples for no
    // shift, 600 for +12 and 2400 for −12. The ratio's floor of 0.25 caps the delay at 100 ms.
    // Keep this formula and its limits in step with processBlock.
    const float d = 0.025f * (float) rate / std::max (std::exp2 (shiftNow() / 12.0f), 0.25f);
    return (int) std::lround (juce::jlimit (1.0f, (float) (lineLength (rate) - 2), d));
}

void BuiltinAutoShiftProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || lines[0].empty())
        return;

    const float shifted = shiftNow();
    const float sr = (float) sampleRate;
    const float baseDelay = 0.025f * sr;
    // In semitones: full vibrato swings the shift by half a semitone either way.
    const float depth = 0.5f * get (vibrato);
    const float step = get (vibratoRate) / sr;
    // Formant acts purely as a wet level, from about 0.71 at −100 to 1.41 at +100.
    const float wetGain = std::exp2 (get (formant) / 200.0f);
    const auto wet = BuiltinDryWet::of (get (mix));
    const float maxDelay[2] { (float) (lines[0].size() - 2), (float) (lines[1].size() - 2) };

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float in[2] { frames.inLeft (i), frames.inRight (i) };
        const float v = depth * std::sin (BuiltinFxMath::twoPiF * vibratoPhase);
        vibratoPhase += step;
        // One subtraction is enough, as a step is at most 15 / sr, far below a cycle.
        if (vibratoPhase >= 1.0f)
            vibratoPhase -= 1.0f;
        const float ratio = std::exp2 ((shifted + v) / 12.0f);
        // One delay serves both channels, which keeps them aligned. At 48 kHz with no shift, full
        // vibrato moves it between about 1166 and 1235 samples.
        const float d = baseDelay / std::max (ratio, 0.25f);

        float out[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            // The delay is at least one sample, so reading before this sample's write gives the
            // same value as writing first.
            const float y = lines[ch].read (juce::jlimit (1.0f, maxDelay[ch], d));
            lines[ch].write (in[ch]);
            out[ch] = wet (in[ch], wetGain * y);
        }
        frames.write (i, out[0], out[1]);
    }
    buffer.setNotClear();
}
