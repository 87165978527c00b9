// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinPhaserFlangerProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

namespace
{
// Runs one of two modulated effects in place, chosen per block by the mode. The flanger reads two
// short delay lines at a swept delay and writes input plus feedback back into them; the phaser
// sends input plus the previous output through a chain of allpass stages whose coefficients follow
// the same sine. Both share the phase, the feedback amount and the dry/wet mix, and each keeps its
// own state between blocks. This table turns the poles choice into a stage count.
constexpr int kPoleCounts[4] = { 2, 4, 6, 8 };
}

BuiltinPhaserFlangerProcessor::BuiltinPhaserFlangerProcessor()
    : BuiltinFxBase ("Phaser-Flanger"),
      mode (addChoice (*this, "mode", "Mode", { "Phaser", "Flanger" }, 0)),
      rate (addFloat (*this, "rate", "Rate", 0.01f, 10.0f, 0.01f, 0.4f, 0.4f)),
      amount (addFloat (*this, "amount", "Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      feedback (addFloat (*this, "feedback", "Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.3f)),
      poles (addChoice (*this, "poles", "Poles", { "2", "4", "6", "8" }, 2)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f))
{
}

void BuiltinPhaserFlangerProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // 20 ms and 8 samples of room; the flanger sweep reaches 5 ms at most, plus the right
    // channel's 0.7 sample.
    const int length = (int) std::floor (0.02 * sampleRate) + 8;
    lineL.prepare (length);
    lineR.prepare (length);
    reset();
}

void BuiltinPhaserFlangerProcessor::reset()
{
    lineL.clear();
    lineR.clear();
    phase.reset();
    lastL = lastR = 0.0f;
    std::fill (std::begin (stagesL), std::end (stagesL), 0.0f);
    std::fill (std::begin (stagesR), std::end (stagesR), 0.0f);
}

void BuiltinPhaserFlangerProcessor::releaseResources()
{
    lineL.release();
    lineR.release();
}

void BuiltinPhaserFlangerProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < 1)
        return;

    const int polesIndex = juce::jlimit (0, 3, index (poles));
    const int P = kPoleCounts[polesIndex];
    const float inc = get (rate) / (float) sampleRate;
    const float amountValue = get (amount), fb = get (feedback);
    const auto wet = BuiltinDryWet::of (get (mix));

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : nullptr;

    if (index (mode) == 1)
    {
        // In flanger mode the poles choice scales the feedback instead: 2 poles give 0.6625 and 8
        // give 1, so the loop gain stays at or below the parameter's 0.95.
        const float u = 0.55f + 0.45f * (float) P / 8.0f;
        const float maxRead = (float) (lineL.size() - 2);
        for (int i = 0; i < numSamples; ++i)
        {
            const float inL = left[i];
            const float inR = right != nullptr ? right[i] : inL;
            // Released lines: the wet signal is the input itself.
            float wetL = inL, wetR = inR;
            if (! lineL.empty())
            {
                // The sweep starts at 0.5 ms and its width grows with amount: at 0.5 it runs up to
                // 2.75 ms, which at 48000 Hz is 24 to 132 samples.
                const float dL = (0.5f + 4.5f * amountValue * (0.5f + 0.5f * BuiltinLfo::sine (phase.phase))) * 0.001f * (float) sampleRate;
                wetL = lineL.read (juce::jlimit (1.0f, maxRead, dL));
                // The right line is read 0.7 sample later, which sets the channels slightly apart
                // even for mono input.
                wetR = lineR.read (juce::jlimit (1.0f, maxRead, dL + 0.7f));
                // Written after the read, so the feedback comes from samples already in the line
                // and the delay cannot fall below one sample.
                lineL.write (inL + wetL * fb * u);
                lineR.write (inR + wetR * fb * u);
            }
            phase.advance (inc);
            left[i] = wet (inL, wetL);
            if (right != nullptr)
                right[i] = wet (inR, wetR);
        }
        buffer.setNotClear();
        return;
    }

    const float J = 0.85f * (0.3f + 0.7f * amountValue);
    const bool decayUnused = polesIndex <= 2;
    auto chain = [&] (float x, float* states, float lfo) {
        for (int s = 0; s < P; ++s)
        {
            // The stages agree when lfo is 0.5 and spread apart towards its ends. With amount 0.5
            // and lfo 1, stage 0 gets 0.6525 and stage 5 gets 0.5525; with lfo 0 they get 0.1 and
            // 0.2. The clamp keeps the coefficient below 1, which the stage needs to be stable.
            const float a = juce::jlimit (0.05f, 0.98f, J * lfo + 0.1f + 0.04f * (float) s * (0.5f - lfo));
            const float y = a * x + states[s];
            // One state per stage is enough for a first-order allpass: it keeps the part of this
            // sample that the next one needs, so it must use the new y and the old x.
            states[s] = x - a * y;
            x = y;
        }
        // States beyond the chosen pole count lose a tenth per sample, so that raising the count
        // later does not let out a stale value as a click.
        if (decayUnused)
            for (int s = P; s < 8; ++s)
                states[s] *= 0.9f;
        return x;
    };

    for (int i = 0; i < numSamples; ++i)
    {
        const float lfo = 0.5f + 0.5f * BuiltinLfo::sine (phase.phase);
        phase.advance (inc);
        const float inL = left[i];
        const float inR = right != nullptr ? right[i] : inL;
        // The feedback is the chain's output of the previous sample, taken before the dry/wet mix,
        // so the mix does not change the resonance.
        lastL = chain (inL + fb * lastL, stagesL, lfo);
        lastR = chain (inR + fb * lastR, stagesR, lfo);
        left[i] = wet (inL, lastL);
        if (right != nullptr)
            right[i] = wet (inR, lastR);
    }
    // Each channel's stages and feedback are one recursion: a bad value restarts all of it.
    using BuiltinFxMath::resetIfNonFinite;
    if (resetIfNonFinite (stagesL) | resetIfNonFinite (lastL))
    {
        std::fill (std::begin (stagesL), std::end (stagesL), 0.0f);
        lastL = 0.0f;
    }
    if (resetIfNonFinite (stagesR) | resetIfNonFinite (lastR))
    {
        std::fill (std::begin (stagesR), std::end (stagesR), 0.0f);
        lastR = 0.0f;
    }
    buffer.setNotClear();
}
