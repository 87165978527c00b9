// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinChorusProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Thickens the input by averaging two or four modulated reads from a delay line per channel, then
// saturating, low-passing and optionally narrowing the result. That wet pair feeds back into the
// lines and is mixed with the dry input. prepareToPlay sizes the lines from the sample rate and
// must run before processBlock, which leaves the buffer untouched while the left line is empty, as
// it does after releaseResources.
BuiltinChorusProcessor::BuiltinChorusProcessor()
    : BuiltinFxBase ("Chorus-Ensemble"),
      rate (addFloat (*this, "rate", "Rate", 0.01f, 10.0f, 0.01f, 0.4f, 0.6f)),
      amount (addFloat (*this, "amount", "Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      feedback (addFloat (*this, "feedback", "Feedback", 0.0f, 0.9f, 0.01f, 1.0f, 0.1f)),
      width (addFloat (*this, "width", "Width", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      warmth (addFloat (*this, "warmth", "Warmth", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      mode (addChoice (*this, "mode", "Mode", { "Chorus", "Ensemble" }, 0))
{
}

void BuiltinChorusProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // Asks for 50 ms plus 8 samples. The longest delay, ensemble voice 3 at full amount, is 10 + 8
    // + 5.1 = 23.1 ms plus at most 7.4 samples.
    const int length = (int) std::floor (0.05 * sampleRate) + 8;
    lineL.prepare (length);
    lineR.prepare (length);
    reset();
}

void BuiltinChorusProcessor::reset()
{
    lineL.clear();
    lineR.clear();
    phase.reset();
    lowL = lowR = 0.0f;
}

void BuiltinChorusProcessor::releaseResources()
{
    lineL.release();
    lineR.release();
}

void BuiltinChorusProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (lineL.empty() || numSamples < 1 || buffer.getNumChannels() < 1)
        return;

    const bool ensemble = index (mode) == 1;
    const int V = ensemble ? 4 : 2;
    const float baseMs = ensemble ? 10.0f : 8.0f;
    const float depthMs = (ensemble ? 8.0f : 6.0f) * get (amount);
    const float warmthValue = get (warmth);
    // Warmth lowers the cutoff from 8 kHz at 0 to 2 kHz at 1.
    const float w = BuiltinFxMath::onePoleCoefficient (8000.0f - 6000.0f * warmthValue, sampleRate);
    const float K = 1.0f + 0.35f * warmthValue;
    const float inc = get (rate) / (float) sampleRate;
    const float widthValue = get (width), fb = get (feedback);
    const auto wet = BuiltinDryWet::of (get (mix));
    const float msToSamples = 0.001f * (float) sampleRate;

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : nullptr;
    const float maxRead = (float) (lineL.size() - 2);

    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = left[i];
        // Mono input feeds both lines, so the width step below still has a pair to work on.
        const float inR = right != nullptr ? right[i] : inL;

        float sumL = 0.0f, sumR = 0.0f;
        for (int j = 0; j < V; ++j)
        {
            // Spreads the voices evenly over one LFO cycle, a quarter cycle apart with four, and
            // maps the sine to 0..1 so the sweep only lengthens the base delay.
            const float sweep = 0.5f + 0.5f * BuiltinLfo::sine ((float) j / (float) V + phase.phase);
            // For ensemble voice 2 at amount 0.4 and mid sweep: 10 + 1.6 + 3.4 = 15 ms, or 720
            // samples at 48 kHz.
            const float dL = (baseMs + depthMs * sweep + 1.7f * (float) j) * msToSamples;
            // The right voices lag by 1.5 samples even at zero width, and by 5 to 7.4 samples at
            // full width.
            const float dR = dL + 1.5f + widthValue * (3.5f + 0.8f * (float) j);
            sumL += lineL.read (juce::jlimit (1.0f, maxRead, dL));
            sumR += lineR.read (juce::jlimit (1.0f, maxRead, dR));
        }

        // Dividing by the voice count keeps the drive into tanh comparable between modes.
        float wetL = onePoleStep (lowL, std::tanh (K * sumL / (float) V), w);
        float wetR = onePoleStep (lowR, std::tanh (K * sumR / (float) V), w);
        if (widthValue < 0.999f)
        {
            const auto narrowed = BuiltinMidSide::encode (wetL, wetR, widthValue);
            wetL = narrowed.left();
            wetR = narrowed.right();
        }

        // Feedback is taken before the dry/wet mix, so the mix setting does not alter the repeats.
        lineL.write (inL + wetL * fb);
        lineR.write (inR + wetR * fb);
        phase.advance (inc);

        left[i] = wet (inL, wetL);
        if (right != nullptr)
            right[i] = wet (inR, wetR);
    }
    // The low-pass feeds on its own last value, so a non-finite one would otherwise persist into
    // later blocks.
    BuiltinFxMath::resetIfNonFinite (lowL);
    BuiltinFxMath::resetIfNonFinite (lowR);
    buffer.setNotClear();
}
