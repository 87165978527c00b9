#pragma once
// The "spectrum" device: peak levels of three bands of the mono sum (below 200 Hz, 200 to 2500 Hz, above
// 2500 Hz), published once per block into its own output parameters, and a tilt equaliser on
// the audio. processBlock runs on the audio thread; construction, prepare and delivery on the
// message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinFxBiquad.h"
#include "builtin/common/BuiltinPublishedValue.h"

class BuiltinBandMeterProcessor : public BuiltinFxBase
{
public:
    BuiltinBandMeterProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every filter memory, both tilt memories and the displays; allocates nothing. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock; levels go to the publisher. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Message thread: sets the output parameters from the latest block at once (the timer does
        the same every few tens of milliseconds). */
    void deliverMeasurements() { publisher.deliverAll(); }

private:
    juce::AudioParameterFloat *tilt, *range;
    juce::AudioParameterBool* freeze;
    juce::AudioParameterFloat *peakLo, *peakMid, *peakHi;
    BuiltinPublisher publisher;
    BuiltinPublishedValue &loOut, &midOut, &hiOut;

    // low: two low-passes at 200 Hz; high: two high-passes at 2500 Hz; mid: two high-passes at
    // 200 Hz then two low-passes at 2500 Hz.
    BuiltinFxBiquad low[2], high[2], mid[4];
    float tiltLow = 0.0f, tiltHigh = 0.0f;
    float display[3] {};
};
