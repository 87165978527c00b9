#pragma once
// The two tempo followers: MIDI timing clock (MIDI input thread, under the clock lock) and onsets of
// an audio input pair (audio thread). Each function says which thread calls it.

#include <JuceHeader.h>
#include <atomic>
#include <cstdint>

class MidiTempoFollower
{
public:
    // ---- External clock (24 timing clocks per beat).

    // One timing clock (F8) at `nowSeconds` (monotonic). MIDI input thread: waits for the clock lock.
    void handleTimingClock (double nowSeconds) noexcept;

    // Marks the clock stopped after more than 0.5 s without a tick, and publishes.
    // Audio thread: one try of the clock lock; a busy lock skips this pass.
    void checkClockTimeout (double nowSeconds) noexcept;

    // ---- Audio-input follower.

    // Follows onsets of the chosen input pair while running; decays the activity otherwise.
    // Audio thread: no lock, no allocation.
    void processTempoFollowerInput (const float* const* inputs, int numInputs, int numSamples, double sampleRate) noexcept;

    // set_tempo_follower. Message thread: atomic stores only.
    void setTempoFollower (bool enabled, int pairIndex, bool running) noexcept;

    // ---- Tempo application.

    // The tempo the block should use: the audio follower's when it runs and found one, else the
    // external clock's while it is active; each only when it differs from `transportBpm` by more
    // than 0.05 BPM. Returns transportBpm itself when nothing applies. Audio thread: lock-free.
    double tempoForBlock (double transportBpm) const noexcept;

    // The published values. Any thread, without a lock.
    bool enabled() const noexcept { return tempoFollowerEnabled.load (std::memory_order_acquire); }
    bool running() const noexcept { return tempoFollowerRunning.load (std::memory_order_acquire); }
    int32_t inputPairIndex() const noexcept { return inputPair.load (std::memory_order_acquire); }
    float activity() const noexcept { return tempoFollowerActivity.load (std::memory_order_acquire); }
    double followedTempo() const noexcept { return followedBpm.load (std::memory_order_acquire); }
    double clockTempo() const noexcept { return externalClockBpm.load (std::memory_order_acquire); }
    bool clockActive() const noexcept { return externalClockActive.load (std::memory_order_acquire); }

    // The input pair the preferences name (0..3). Message thread: an atomic store only.
    void setInputPair (int32_t pair) noexcept { inputPair.store (pair, std::memory_order_release); }

private:
    friend struct MidiTempoFollowerTestAccess;

    std::atomic<bool> tempoFollowerEnabled { false };
    std::atomic<bool> tempoFollowerRunning { false };
    std::atomic<int32_t> inputPair { 0 };            // 0 inputs 1/2, 1 3/4, 2 5/6, 3 7/8
    std::atomic<float> tempoFollowerActivity { 0.0f };
    std::atomic<double> followedBpm { 0.0 };
    std::atomic<double> externalClockBpm { 0.0 };
    std::atomic<bool> externalClockActive { false };

    void publishClockLocked() noexcept;

    // External clock, under clockLock.
    juce::SpinLock clockLock;
    double smoothedBpm = 120.0;
    double lastTickSeconds = -1.0;
    double gapSum = 0.0;
    int gapCount = 0;
    bool stopped = false;
    uint64_t acceptedBeats = 0;

    // Audio follower, audio thread only.
    double envelope = 0.0;
    float previousEnvelope = 0.0f;
    double time = 0.0;
    double lastOnset = -1.0;
    double intervals[8] {};
    int intervalCount = 0;
    int intervalPosition = 0;
};
