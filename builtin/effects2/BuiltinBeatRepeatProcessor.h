#pragma once
// Records its input into a four-second ring and, at a tempo-based interval and with a set
// chance, replays the latest grid-length slice: gated, pitched (with a glide), stepping down in
// gain, optionally low-passed, and mixed into, inserted in place of, or gated against the input.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinRandom.h"
#include "dsp/DelayLine.h"

class BuiltinBeatRepeatProcessor : public BuiltinFxBase
{
public:
    BuiltinBeatRepeatProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the rings, the repeat and the countdown as prepareToPlay does, and restarts the
        random sequence from a fixed seed so that what follows a reset (a render, a transport
        jump) comes out the same every time; allocates nothing; not during processBlock. */
    void reset() override;
    /** Empties the rings; blocks then pass unchanged until the next prepareToPlay. */
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Interval lengths in beats, by the "interval" index. */
    static constexpr float kIntervalBeats[7] = { 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f, 16.0f };
    /** Slice lengths in sixteenth notes, by the "grid" index; the triplet entries are 3 and 6. */
    static constexpr float kGridSixteenths[8] = { 0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 16.0f };

    /** The highest a repeat's pitch glides, in semitones: with "Pitch Decay" the pitch rises as
        the read position advances, and the faster it advances the faster it rises, so without
        a ceiling the read rate runs away within one slice and the block never ends. */
    static constexpr float maxPitchSemitones = 48.0f;

    /** The seed reset() restarts the random sequence from. */
    static constexpr juce::int64 resetSeed = 0x62656174;

private:

    juce::AudioParameterChoice* interval;
    juce::AudioParameterFloat *offset, *chance;
    juce::AudioParameterChoice* grid;
    juce::AudioParameterFloat *gate, *pitch, *pitchDecay, *variation;
    juce::AudioParameterChoice* mixMode;
    juce::AudioParameterFloat *volume, *decay;
    juce::AudioParameterBool *repeat, *filterOn;
    juce::AudioParameterFloat *filterFreq, *filterWidth;
    juce::AudioParameterBool* noTriplets;

    DelayLine lineL, lineR;
    int readIndex = 0;    // R, a ring index
    int sliceLength = 0;  // Ls of the current repeat, samples
    bool active = false;  // a repeat has started since "repeat" was last off
    float gain = 1.0f;    // G
    float readPhase = 0.0f; // P
    float pitchTime = 0.0f; // τ, slices read
    float countdown = 0.0f; // C, samples to the next trigger test
    float remaining = 0.0f; // Q, samples of playback left
    float lowL = 0.0f, lowR = 0.0f;
    BuiltinRandom random { resetSeed };
};
