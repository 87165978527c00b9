// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinFpInjectProcessor.h"
#include "builtin/common/BuiltinParams.h"

#include <cstring>

using namespace BuiltinParams;

// Overwrites the start or the whole of every channel with one 32-bit float pattern per block,
// whatever the input was. The mode picks the pattern through patternFor, or in Cycle mode a
// counter steps through the seven patterns from block to block until reset starts it again.
BuiltinFpInjectProcessor::BuiltinFpInjectProcessor()
    : BuiltinFxBase ("FP Inject"),
      mode (addChoice (*this, "mode", "Mode",
                       { "QuietNaN", "SignallingNaN", "+Inf", "-Inf", "+FltMax", "-FltMax", "Subnormal", "Cycle" }, 0)),
      fillAll (addBool (*this, "fillAll", "Fill All", true))
{
}

void BuiltinFpInjectProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
}

void BuiltinFpInjectProcessor::reset()
{
    cycleCounter = 0;
}

uint32_t BuiltinFpInjectProcessor::patternFor (int modeIndex) noexcept
{
    switch (modeIndex)
    {
        // An all-ones exponent with a non-zero fraction is a NaN; the top fraction bit is clear
        // here and set in the default pattern, which makes that one quiet.
        case 1: return 0x7F800001u;
        case 2: return 0x7F800000u;
        case 3: return 0xFF800000u;
        case 4: return 0x7F7FFFFFu;
        case 5: return 0xFF7FFFFFu;
        case 6: return 0x00000001u;
        default: return 0x7FC00000u;
    }
}

void BuiltinFpInjectProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    int m = index (mode);
    if (m == 7)
    {
        // One step per block, not per sample: blocks 0 to 6 get patterns 0 to 6 and block 7 starts
        // again at the quiet NaN.
        m = cycleCounter % 7;
        ++cycleCounter;
    }

    // Copied as bits so that no float operation (or flush-to-zero) can alter the pattern.
    const uint32_t bits = patternFor (m);
    // With the switch off only the first sample of each channel is replaced and the rest passes
    // through.
    const int count = on (fillAll) ? numSamples : 1;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < count; ++i)
            std::memcpy (data + i, &bits, sizeof (bits));
    }
    buffer.setNotClear();
}
