#pragma once
// Delay lines that line up what a track hands on before its output stage: the feed of a track routed into another
// track, each send, and a bus track's own clips and input against the feeds it receives. Built and sized on the
// message thread for the amounts delay compensation worked out; used by the thread that runs the track chains.

#include "dsp/DelayLine.h"
#include "session/SessionRules.h"

#include <JuceHeader.h>
#include <cstdint>
#include <vector>

// One stereo delay of a fixed whole number of samples.
class PathDelay
{
public:
    // Message thread: sizes the line for delaySamples (at least 1) and zeroes it.
    void prepare (int delaySamples);

    int delay() const noexcept { return amount; }

    // Whether the line still holds delayed signal to play out.
    bool pending() const noexcept { return tail > 0; }

    // Delays the first n frames of the buffer in place (channel 0 left; right from channel 1, or channel 0 again).
    void process (juce::AudioBuffer<float>& buffer, int n) noexcept;

    // Adds the first n frames of `from` times gain, delayed, into the two channels of `into`; `from` is unchanged.
    // The gain applies as the frames go in, so what the line still holds plays out at the level it was sent with.
    void addDelayed (const juce::AudioBuffer<float>& from, juce::AudioBuffer<float>& into, int n, float gain) noexcept;

    // Zeroes the line, if anything was written since the last clear.
    void clear() noexcept;

    // At the end of a track's block: a line that did not run in it (its send or route was off) forgets what it held,
    // so nothing of it is heard when it runs again.
    void settle() noexcept;

private:
    template <typename Out>
    void run (const juce::AudioBuffer<float>& from, int n, float gain, Out&& out) noexcept;

    DelayLine lines[2];
    int amount = 0, tail = 0;
    bool written = false, ran = false;
};

struct PathDelays
{
    static constexpr int tracks = SessionRules::maxTracks, sends = SessionRules::maxSends;

    // Samples of delay, by track index: of its own clips and input before its feed joins them, of what it routes
    // into another track, and of each send slot. 0 means no delay.
    struct Amounts
    {
        int32_t input[tracks] {};
        int32_t feed[tracks] {};
        int32_t send[tracks][sends] {};

        bool any() const noexcept;
        bool operator== (const Amounts& other) const noexcept;
        bool operator!= (const Amounts& other) const noexcept { return ! (*this == other); }
    };

    // Message thread: a line for every amount above 0.
    explicit PathDelays (const Amounts& amounts);

    // The line of a track's input, feed or send, or null when it is not delayed. Indices out of range give null.
    PathDelay* input (int t) noexcept { return line (t >= 0 && t < tracks ? inputLine[t] : -1); }
    PathDelay* feed (int t) noexcept { return line (t >= 0 && t < tracks ? feedLine[t] : -1); }
    PathDelay* send (int t, int slot) noexcept { return line (t >= 0 && t < tracks && slot >= 0 && slot < sends ? sendLine[t][slot] : -1); }

    // Whether any line of the track still holds delayed signal.
    bool pending (int t) noexcept;

    // Forgets what the lines of one track, or of every track, hold; settles the lines of a track after its block.
    void clearTrack (int t) noexcept;
    void settleTrack (int t) noexcept;
    void clear() noexcept;

    const Amounts amounts;

private:
    PathDelay* line (int index) noexcept { return index >= 0 ? &lines[(size_t) index] : nullptr; }
    template <typename Fn>
    void forEachOf (int t, Fn&& fn) noexcept;

    std::vector<PathDelay> lines;
    int16_t inputLine[tracks], feedLine[tracks], sendLine[tracks][sends];
};
