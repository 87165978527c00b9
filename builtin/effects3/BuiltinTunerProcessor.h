#pragma once
// Tuner: detects the input's pitch by normalised autocorrelation over a 25 ms ring and publishes
// frequency, pitch class and cents into its own output parameters; the audio passes unchanged.
// processBlock runs on the audio thread; construction, prepare and delivery on the message thread.

#include "builtin/common/BuiltinPublishedValue.h"
#include "hosting/BuiltinFxBase.h"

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
    /** Lays the ring out oldest first as the window the next search reads. */
    void takeWindow() noexcept;
    /** How many lags a search correlates: one below the shortest period to one above the
        longest; 0 at a rate too low to search. */
    int lagCount() const noexcept;
    /** The correlations of the window's next `count` lags; returns whether every lag is done. */
    bool correlate (int count) noexcept;
    /** Picks the period from the window's correlations and publishes it. */
    void conclude() noexcept;

    juce::AudioParameterFloat *reference, *frequency, *cents, *note;
    juce::AudioParameterChoice* spelling;
    BuiltinPublisher publisher;
    BuiltinPublishedValue &frequencyOut, &centsOut, &noteOut;

    std::vector<float> ring;
    std::vector<float> window;
    std::vector<double> correlations;
    int writeIndex = 0;
    int sinceSearch = 0;
    /** The next lag of the window being searched; searching is false between searches. */
    int nextLag = 0;
    bool searching = false;
    int filled = 0;
    float smoothed = 0.0f;
    bool detected = false;
};
