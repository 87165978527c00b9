#pragma once
// Looper: one stereo loop of up to 30 seconds, recorded, played, overdubbed, cleared and undone
// through its parameters alone. processBlock runs on the audio thread; construction, prepare,
// release and state on the message thread.

#include "builtin/common/BuiltinFxBase.h"

#include <vector>

class BuiltinLooperProcessor : public BuiltinFxBase
{
public:
    BuiltinLooperProcessor();

    /** Allocates the loop and its undo copy, 30 seconds each, and empties both: any recorded loop
        is lost. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Frees the loop memory; until the next prepare the audio passes untouched. */
    void releaseResources() override;
    /** Empties the loop and its undo copy and rewinds, as prepareToPlay does, without allocating. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock; no block costs more than its own samples. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Recorded loop length in samples (0 when empty); for tests and diagnostics. */
    int loopLengthSamples() const noexcept { return loopLength; }

private:
    enum Transport { stop, record, play, overdub, clear };
    enum Monitor { always, never, recordOrOverdub };

    juce::AudioParameterChoice* transport;
    juce::AudioParameterFloat *feedback, *speed;
    juce::AudioParameterBool* reverse;
    juce::AudioParameterChoice *recordBars, *monitor;
    juce::AudioParameterBool* undo;
    juce::AudioParameterFloat* mix;

    // Two stereo pairs: the live loop and the undo copy. Starting a recording or undoing swaps
    // which pair is live instead of copying 30 seconds of audio inside one callback; only the
    // first `loopLength` samples of the live pair are ever read, so the other pair's old contents
    // never sound.
    std::vector<float> pairs[2][2];
    int live = 0;
    int capacity = 0;
    int recordPosition = 0, loopLength = 0, undoLength = 0;
    // In double precision: a float position at tens of seconds of samples rounds the speed
    // (0.3 plays as 0.25 beyond about 22 s at 48 kHz), detuning long loops.
    double playPosition = 0.0;
    int previousTransport = stop;
    bool undoLatch = false;
};
