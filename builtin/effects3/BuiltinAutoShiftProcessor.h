#pragma once
// Auto Shift: a 25 ms delay line whose length follows the pitch ratio of a shift amount, pulled
// towards the nearest note of a scale, with a vibrato on the ratio and a formant control that
// scales the wet level. processBlock runs on the audio thread; everything else on the message
// thread.

#include "dsp/DelayLine.h"
#include "hosting/BuiltinFxBase.h"
#include "hosting/BuiltinLatencyReport.h"

class BuiltinAutoShiftProcessor : public BuiltinFxBase, public BuiltinLatencyReport
{
public:
    BuiltinAutoShiftProcessor();

    /** Sizes both lines to trunc(0.08·sr) + 8 zeroed samples and clears the vibrato phase. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Empties both lines: blocks pass through untouched until the next prepareToPlay. */
    void releaseResources() override;
    /** Clears the lines and the vibrato phase without allocating; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The shift in semitones the delay follows: `shift` moved `correction` of the way onto a
        blend (by `smooth`) of itself and its nearest note of the scale (index 0 "Chromatic" to 3
        "Pentatonic", root 0 = C to 11). A tie between two notes goes to the lower one. Pure. */
    static float effectiveShift (float shift, float correction, float smooth, int scale, int root) noexcept;

    /** The wet path's delay, rounded: 25 ms over the ratio of the effective shift (the centre the
        vibrato swings the delay around); 0 before a prepare and after a release. The dry share of
        a mix below 1 is not delayed. Any thread, no locks. */
    int latencyForSettings() const noexcept override;

private:
    /** The effective shift of the current settings, in semitones. */
    float shiftNow() const noexcept;
    /** Each line's length at a rate: 80 ms and 8 samples. */
    static int lineLength (double rate) noexcept { return (int) (0.08 * rate) + 8; }

    juce::AudioParameterFloat *shift, *formant, *smooth, *correction, *vibrato, *vibratoRate;
    juce::AudioParameterChoice *scale, *root;
    juce::AudioParameterFloat* mix;

    DelayLine lines[2];
    float vibratoPhase = 0.0f;
};
