// Audio thread: route, beginBlock, filter, reset and recover; message thread: addParameters.
#include "builtin/common/BuiltinSidechain.h"

void BuiltinSidechain::addParameters (juce::AudioProcessor& processor)
{
    using namespace BuiltinParams;
    sidechainOn = addBool (processor, "sidechainOn", "Sidechain", false);
    sideListen = addBool (processor, "sideListen", "Side Listen", false);
    scHpf = addFloat (processor, "scHpf", "SC HPF", 20.0f, 2000.0f, 1.0f, 0.4f, 150.0f);
    scEqOn = addBool (processor, "scEqOn", "SC EQ", false);
    scEqFreq = addFloat (processor, "scEqFreq", "SC EQ Freq", 50.0f, 8000.0f, 1.0f, 0.4f, 200.0f);
    scEqGain = addFloat (processor, "scEqGain", "SC EQ Gain", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
}

// Clears the filter memories of both channels; the coefficients and the EQ switch are set again by
// beginBlock.
void BuiltinSidechain::reset() noexcept
{
    detector.hpfL.reset();
    detector.hpfR.reset();
    detector.eqL.clearState();
    detector.eqR.clearState();
}

bool BuiltinSidechain::recover() noexcept
{
    // Each channel's chain is one recursion: a bad value anywhere in it restarts the chain.
    auto& d = detector;
    bool recovered = false;
    // The single | evaluates both recover calls. When either stage reports a bad value, both
    // stages of this channel are cleared, while the other channel keeps its memories.
    if (d.hpfL.recover() | d.eqL.recover())
    {
        d.hpfL.reset();
        d.eqL.clearState();
        recovered = true;
    }
    if (d.hpfR.recover() | d.eqR.recover())
    {
        d.hpfR.reset();
        d.eqR.clearState();
        recovered = true;
    }
    return recovered;
}

BuiltinSidechainRouting BuiltinSidechain::route (juce::AudioProcessor& processor,
                                                 juce::AudioBuffer<float>& buffer) const noexcept
{
    BuiltinSidechainRouting r;
    const int bufferChannels = buffer.getNumChannels();
    const int inputBuses = processor.getBusCount (true);

    // With a second input bus the buffer also carries the sidechain channels, so the main width
    // comes from bus 0. A mono main with a stereo side gives 3 channels but mainChannels = 1,
    // which keeps channel 1 from being written as the main right.
    int mainChannels = bufferChannels;
    if (inputBuses >= 2)
        if (auto* main = processor.getBus (true, 0))
            mainChannels = juce::jmin (main->getNumberOfChannels(), bufferChannels);

    if (mainChannels <= 0)
        return r;

    r.mainL = buffer.getWritePointer (0);
    r.mainR = mainChannels >= 2 ? buffer.getWritePointer (1) : nullptr;
    // The detector starts on the main signal and stays there unless every sidechain test below
    // passes.
    r.detectL = r.mainL;
    r.detectR = r.mainR != nullptr ? r.mainR : r.mainL;

    if (inputBuses >= 2 && BuiltinParams::on (sidechainOn))
    {
        auto* side = processor.getBus (true, 1);
        if (side != nullptr && side->isEnabled())
        {
            const int first = processor.getChannelIndexInProcessBlockBuffer (true, 1, 0);
            // For a stereo main and side in 4 channels, first = 2 and available = min (2, 4 − 2) =
            // 2. In a 2-channel buffer available is 0 and no pointer is taken past the end.
            const int available = juce::jmin (side->getNumberOfChannels(), bufferChannels - first);
            if (first >= 0 && available >= 1)
            {
                r.detectL = buffer.getReadPointer (first);
                r.detectR = available >= 2 ? buffer.getReadPointer (first + 1) : r.detectL;
            }
        }
    }
    return r;
}

// Must run before blockDetector copies the detector, or the block would filter with the previous
// settings.
void BuiltinSidechain::beginBlock (double sampleRate) noexcept
{
    using namespace BuiltinParams;
    listen = on (sideListen);
    sidechainOnNow = on (sidechainOn);
    auto& d = detector;
    d.hpfCoeff = BuiltinFxMath::onePoleCoefficient (get (scHpf), std::max (sampleRate, 1.0));

    d.eqOn = on (scEqOn);
    const float gain = get (scEqGain);
    // A gain within 0.01 of zero or a rate below 1 gets identity coefficients. eqOn is left as it
    // is, so filter still runs the EQ stage when the switch is on.
    if (d.eqOn && sampleRate >= 1.0 && std::abs (gain) >= 0.01f)
    {
        d.eqL.setPeaking (get (scEqFreq), 1.0, gain, sampleRate);
        d.eqR.setPeaking (get (scEqFreq), 1.0, gain, sampleRate);
    }
    else
    {
        d.eqL.setIdentity();
        d.eqR.setIdentity();
    }
}
