// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinEqEightProcessor.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

BuiltinEqEightProcessor::BuiltinEqEightProcessor()
    : BuiltinFxBase ("EQ Eight")
{
    for (int b = 0; b < 8; ++b)
    {
        const juce::String id = "b" + juce::String (b + 1), name = "B" + juce::String (b + 1);
        auto& band = bands[b];
        band.on = addBool (*this, id + "On", name + " On", b == 0 || b == 3 || b == 7);
        band.freq = addFloat (*this, id + "Freq", name + " Freq", 20.0f, 20000.0f, 0.1f, 0.35f, 40.0f * (float) (1 << b));
        band.gain = addFloat (*this, id + "Gain", name + " Gain", -15.0f, 15.0f, 0.1f, 1.0f, 0.0f);
        band.q = addFloat (*this, id + "Q", name + " Q", 0.1f, 18.0f, 0.01f, 0.4f, 1.0f);
        if (b == 0 || b == 7)
            band.type = addChoice (*this, id + "Type", name + " Type", { "Bell", "Shelf", "Cut" }, 1);
    }
}

void BuiltinEqEightProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    for (auto& settings : applied)
        settings = {}; // the coefficients depend on the rate: every band is set again
    reset();
    updateCoeffs();
}

void BuiltinEqEightProcessor::reset()
{
    for (auto& channel : sections)
        for (auto& s : channel)
            s.clearState();
}

void BuiltinEqEightProcessor::updateCoeffs() noexcept
{
    enum { bell, shelf, cut };
    for (int b = 0; b < 8; ++b)
    {
        const auto& band = bands[b];
        const int type = band.type != nullptr ? index (band.type) : bell;
        const float gainDb = get (band.gain);
        const bool flat = ! on (band.on) || (type != cut && std::abs (gainDb) < 0.01f);
        const float f = get (band.freq), q = std::max (get (band.q), 0.05f);

        // A band's sections are set again only when what they are made from has moved: the
        // cookbook forms cost several transcendental calls per band, and most blocks change
        // nothing. A flat band's settings beyond its flatness do not matter.
        const BandSettings now { true, flat, type, flat ? 0.0f : gainDb, flat ? 0.0f : f, flat ? 0.0f : q };
        if (now == applied[b])
            continue;
        applied[b] = now;
        flatBand[b] = flat;

        auto& s = sections[0][b];
        if (flat)
            s.setIdentity(); // a flat band is bypassed exactly
        else if (b == 0 && type == shelf)
            s.setLowShelf (f, q, gainDb, sampleRate);
        else if (b == 7 && type == shelf)
            s.setHighShelf (f, q, gainDb, sampleRate);
        else if (b == 0 && type == cut)
            s.setHighPass (f, q, sampleRate);
        else if (b == 7 && type == cut)
            s.setLowPass (f, q, sampleRate);
        else
            s.setPeaking (f, q, gainDb, sampleRate);

        // The right channel's section takes the same coefficients and keeps its own states
        // (cleared as the left one's are when the band turns flat).
        sections[1][b].followCoefficientsOf (s);
    }
}

void BuiltinEqEightProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    updateCoeffs();
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    // A flat band is an identity section with clear memories: skipping it gives the same
    // samples, and keeps even non-finite input from spreading through its memories. The two
    // channels of a band run in one loop.
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : nullptr;
    for (int b = 0; b < 8; ++b)
        if (! flatBand[b])
        {
            if (right != nullptr)
                sections[0][b].processPairInPlace (sections[1][b], left, right, numSamples);
            else
                sections[0][b].processInPlace (left, numSamples);
            sections[0][b].recover();
            sections[1][b].recover();
        }
    buffer.setNotClear();
}
