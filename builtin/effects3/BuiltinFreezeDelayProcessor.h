#pragma once
// Spectral Time: a freezer (a ring that captures the input and replays it from a moving read
// position) and a modulated feedback delay in either order, then a tilt filter, a level gate and
// the dry/wet stage. The wet path is heard through a fade gain that rises while a freeze is
// engaged. Time-domain throughout. processBlock runs on the audio thread; everything else on the
// message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "dsp/DelayLine.h"

#include <vector>

class BuiltinSpectralTimeProcessor : public BuiltinFxBase
{
public:
    BuiltinSpectralTimeProcessor();

    /** Sizes the four lines to trunc(4.5·sr) + 8 zeroed samples (the freezer ring uses a quarter
        of its lines) and clears every state. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Empties the four lines: blocks pass through untouched until the next prepareToPlay. */
    void releaseResources() override;
    /** Clears the lines and every state as prepareToPlay does, without allocating; not during
        processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    double getTailLengthSeconds() const override { return 8.0; }

private:
    struct Block;
    void delayStage (const Block& b, float& u, float& v) noexcept;
    void freezerStage (const Block& b, float& u, float& v) noexcept;

    juce::AudioParameterBool *freezerOn, *delayOn;
    juce::AudioParameterFloat *freeze, *fadeIn, *fadeOut;
    juce::AudioParameterChoice* retrigger;
    juce::AudioParameterFloat *interval, *tilt, *spray, *mask, *shift, *time, *feedback, *resolution, *mix,
        *inputSend;
    juce::AudioParameterChoice* order;

    DelayLine delay[2];
    std::vector<float> frozen[2];
    int lineLength = 0;   // S, the length of all four lines; 0 while released
    int writeIndex = 0;   // w, shared by the four lines
    int ringLength = 64;  // N, the part of the freezer lines the ring runs over
    float ringPosition = 0.0f, syncTimer = 0.0f, envelope = 0.0f, previousEnvelope = 0.0f, fadeGain = 0.0f;
    float tiltLow[2] {};
    float sprayL = 0.0f, sprayR = 0.0f;
    bool engaged = false;
};
