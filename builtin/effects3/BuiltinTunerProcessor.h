#pragma once
// Tuner: detects the input's pitch by normalised autocorrelation over a 25 ms ring and publishes
// frequency, pitch class and cents into its own output parameters; the audio passes unchanged.
// processBlock runs on the audio thread; construction, prepare and delivery on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinPublishedValue.h"

#include <vector>

class BuiltinTunerProcessor : public BuiltinFxBase
{
public:
    BuiltinTunerProcessor();

    /** Sizes the ring for the rate (trunc(sr) / 40 samples) and clears the analysis. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the ring, the write index and the smoothed frequency; allocates nothing. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock; measurements go to the publisher. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Message thread: sets the output parameters from the latest detection at once (the timer
        does the same every few tens of milliseconds). */
    void deliverMeasurements() { publisher.deliverAll(); }

private:
    void detect() noexcept;

    juce::AudioParameterFloat *reference, *frequency, *cents, *note;
    juce::AudioParameterChoice* spelling;
    BuiltinPublisher publisher;
    BuiltinPublishedValue &frequencyOut, &centsOut, &noteOut;

    std::vector<float> ring;
    std::vector<float> window;
    std::vector<double> correlations;
    int writeIndex = 0;
    int sinceSearch = 0;
    int filled = 0;
    float smoothed = 0.0f;
    bool detected = false;
};
