// Audio thread: processBlock and reset; message thread: construction, prepare, release, delivery.
#include "builtin/effects3/BuiltinExternalReturn.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinState.h"

#include <cmath>

using namespace BuiltinParams;

// Mixes a captured hardware return into the track with gain, polarity and an optional delay. The
// audio thread finds the main and return channels in one buffer, runs the return through two delay
// lines and blends it with the dry signal. The same computation gives both that delay and the
// latency reported to the host, so the two stay in step. An active block ends by publishing the
// figure, and the message thread passes it to setLatencySamples. prepareToPlay has to come first,
// since it sizes the lines and sets the rate.
BuiltinExternalReturn::BuiltinExternalReturn (juce::String displayName, bool instrument)
    : BuiltinFxBase (std::move (displayName), BusesProperties()
                                                  .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                                  .withInput ("Return", juce::AudioChannelSet::stereo(), false)
                                                  .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      isInstrument (instrument)
{
    // For the instrument, gainTo and hwOutStart stay null, so code that reads them has to test the
    // pointer first, as hardwareRouting does.
    if (! instrument)
        gainTo = addFloat (*this, "gainTo", "Gain To", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    gainFrom = addFloat (*this, "gainFrom", "Gain From", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    latency = addFloat (*this, "latency", "Latency", 0.0f, 100.0f, 0.01f, 0.4f, 0.0f);
    latencySamples = addBool (*this, "latencySamples", "Latency Samples", false);
    invert = addBool (*this, "invert", "Invert", false);
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    hwInStart = addInt (*this, "hwInStart", "HW In Start", 0, 31, 0);
    if (! instrument)
        hwOutStart = addInt (*this, "hwOutStart", "HW Out Start", 0, 31, 0);
    hwChannels = addInt (*this, "hwChannels", "HW Channels", 1, 2, 2);
    active = addBool (*this, "active", "Active", true);

    // setLatencySamples tells the processor's listeners under their lock: never on the audio thread.
    publisher.addDelivery ([this] {
        int samples = 0;
        if (latencyOut.take (samples))
            setLatencySamples (samples);
    });
}

bool BuiltinExternalReturn::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return sidechainLayoutOk (layout);
}

void BuiltinExternalReturn::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // The latency setting reaches 100 ms and the lines hold 120 ms: at 48000 Hz that is 5768
    // samples for a delay of at most 4800. A rate of zero still gives 8 samples.
    const int length = newSampleRate > 0.0 ? (int) std::trunc (0.12 * newSampleRate) + 8 : 8;
    returnLeft.prepare (length);
    returnRight.prepare (length);
    // The rate goes in before the latency is worked out, because latencyForSettings returns 0
    // while the prepared rate is not positive.
    setLatencyRate (newSampleRate);
    setLatencySamples (latencyForSettings());
}

void BuiltinExternalReturn::releaseResources()
{
    setLatencyRate (0.0);
    returnLeft.release();
    returnRight.release();
}

void BuiltinExternalReturn::reset()
{
    returnLeft.clear();
    returnRight.clear();
}

double BuiltinExternalReturn::delayInSamples (double rate) const noexcept
{
    const double value = get (latency);
    // One value serves two units: a setting of 10 means 480 samples at 48000 Hz, or exactly 10
    // with latencySamples on. A negative or NaN result fails the comparison below and becomes 0.
    const double d = on (latencySamples) ? value : value * 0.001 * rate;
    return d > 0.0 ? d : 0.0;
}

int BuiltinExternalReturn::latencyForSettings() const noexcept
{
    const double rate = preparedRate();
    if (! (rate > 0.0))
        return 0;
    return (int) std::round (delayInSamples (rate));
}

HardwareInsert::Routing BuiltinExternalReturn::hardwareRouting() const noexcept
{
    Routing routing;
    routing.active = active->get();
    routing.inputStart = hwInStart->get();
    routing.outputStart = hwOutStart != nullptr ? hwOutStart->get() : 0;
    routing.channels = hwChannels->get();
    routing.sendGainDb = gainTo != nullptr ? gainTo->get() : 0.0f;
    return routing;
}

void BuiltinExternalReturn::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    if (numSamples < 1 || numChannels < 1)
        return;

    // The main channels and the return, through the processor's bus view of the buffer, held to
    // the channels the buffer really has.
    int mainFirst = 0, mainCount = juce::jmin (2, numChannels), returnFirst = 0, returnCount = 0;
    if (getBusCount (true) >= 2)
    {
        mainFirst = getChannelIndexInProcessBlockBuffer (true, 0, 0);
        mainCount = juce::jmin (2, getChannelCountOfBus (true, 0), numChannels - mainFirst);
        // Without an enabled return bus the count stays 0 and the wet signal is silence, so at a
        // mix of 1 the track falls silent as well.
        if (auto* bus = getBus (true, 1); bus != nullptr && bus->isEnabled() && getChannelCountOfBus (true, 1) > 0)
        {
            returnFirst = getChannelIndexInProcessBlockBuffer (true, 1, 0);
            // A return that starts beyond the buffer's last channel would give a negative count,
            // hence the floor of 0.
            returnCount = juce::jmax (0, juce::jmin (2, getChannelCountOfBus (true, 1), numChannels - returnFirst));
        }
    }
    if (mainCount < 1)
        return;

    float* left = buffer.getWritePointer (mainFirst);
    float* right = mainCount > 1 ? buffer.getWritePointer (mainFirst + 1) : nullptr;
    if (! on (active))
    {
        // While switched off, the effect leaves the track as it is, but the instrument clears its
        // main channels.
        if (isInstrument)
            for (int ch = 0; ch < mainCount; ++ch)
                buffer.clear (mainFirst + ch, 0, numSamples);
        return;
    }

    float g = BuiltinFxMath::dbToGain (get (gainFrom));
    if (on (invert))
        g = -g;
    const float m = get (mix);
    const double d = delayInSamples (sampleRate);
    // Below half a sample the return is mixed directly. This agrees with latencyForSettings: 0.4
    // rounds to 0, while 0.5 rounds to 1 and plays at the minimum delay of 1.
    const bool delayed = d >= 0.5 && ! returnLeft.empty();
    const float t = delayed ? (float) juce::jlimit (1.0, (double) returnLeft.size() - 2.0, d) : 0.0f;

    const float* returnL = returnCount > 0 ? buffer.getReadPointer (returnFirst) : nullptr;
    // A mono return feeds both sides.
    const float* returnR = returnCount > 1 ? buffer.getReadPointer (returnFirst + 1) : returnL;
    for (int i = 0; i < numSamples; ++i)
    {
        float rl = returnL != nullptr ? returnL[i] : 0.0f;
        float rr = returnR != nullptr ? returnR[i] : 0.0f;
        if (delayed)
        {
            // Read before the write at the same position: the value written t samples earlier.
            const float yl = returnLeft.read (t), yr = returnRight.read (t);
            returnLeft.write (rl);
            returnRight.write (rr);
            rl = yl;
            rr = yr;
        }
        const float xl = left[i];
        left[i] = xl * (1.0f - m) + g * rl * m;
        if (right != nullptr)
            right[i] = right[i] * (1.0f - m) + g * rr * m;
    }
    latencyOut.publish (latencyForSettings());
}
