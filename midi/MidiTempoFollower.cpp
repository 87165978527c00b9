// MIDI input thread (timing clock), audio thread (watchdog, audio follower, tempo application) and
// message thread (set_tempo_follower); each function's header line says which.
#include "midi/MidiTempoFollower.h"
#include "session/SessionRules.h"

#include <cmath>

// Derives a tempo from two independent sources and picks one per block. Timing clock ticks are
// summed into beats and smoothed under clockLock, then copied by this method, which needs that
// lock held, into atomics that are read without it. Audio onsets are timed by counting samples,
// and the mean of recent intervals goes to followedBpm. tempoForBlock reads only the published
// atomics and prefers the audio follower to the clock.
void MidiTempoFollower::publishClockLocked() noexcept
{
    externalClockBpm.store (smoothedBpm, std::memory_order_release);
    externalClockActive.store (acceptedBeats > 0 && ! stopped, std::memory_order_release);
}

void MidiTempoFollower::handleTimingClock (double now) noexcept
{
    const juce::SpinLock::ScopedLockType guard (clockLock);
    stopped = false;
    // The first tick has nothing to measure from (lastTickSeconds starts at -1), so it only sets
    // the reference time.
    if (lastTickSeconds >= 0.0)
    {
        const double gap = now - lastTickSeconds;
        // A gap this long or not positive breaks the run, so the partial beat is dropped and
        // counting restarts from this tick.
        if (! std::isfinite (gap) || gap <= 0.0 || gap >= 0.25)
        {
            gapSum = 0.0;
            gapCount = 0;
        }
        else
        {
            gapSum += gap;
            // 24 ticks give one beat: gaps of about 20.83 ms add up to 0.5 s, which is 120 BPM.
            if (++gapCount == 24)
            {
                const double beat = gapSum;
                gapSum = 0.0;
                gapCount = 0;
                // A beat of the tempo range: 0.2 s (300 BPM) to 1.5 s (40 BPM).
                if (beat >= 60.0 / SessionRules::maxTempo && beat <= 60.0 / SessionRules::minTempo)
                {
                    const double target = SessionRules::clampTempo (60.0 / beat);
                    const double step = juce::jlimit (-8.0, 8.0, target - smoothedBpm);
                    // This equals smoothedBpm + 0.35 * step, so one beat moves the tempo by at
                    // most 2.8 BPM: from 120 towards 150, step is limited to 8 and the result is
                    // 122.8.
                    const double next = SessionRules::clampTempo (0.65 * smoothedBpm + 0.35 * (smoothedBpm + step));
                    smoothedBpm = std::isfinite (next) ? next : SessionRules::defaultTempo;
                    ++acceptedBeats;
                }
            }
        }
    }
    lastTickSeconds = now;
    publishClockLocked();
}

void MidiTempoFollower::checkClockTimeout (double now) noexcept
{
    if (! clockLock.tryEnter())
        return;
    // The accepted beats stay: the next tick makes the clock active again at once.
    if (lastTickSeconds >= 0.0 && now - lastTickSeconds > 0.5)
    {
        stopped = true;
        gapSum = 0.0;
        gapCount = 0;
    }
    publishClockLocked();
    clockLock.exit();
}

void MidiTempoFollower::processTempoFollowerInput (const float* const* inputs, int numInputs, int numSamples,
                                                   double sampleRate) noexcept
{
    // Written as a negated comparison so that a NaN sample rate is turned away as well as zero or
    // a negative one.
    if (! tempoFollowerRunning.load (std::memory_order_acquire) || ! (sampleRate > 0.0))
    {
        tempoFollowerActivity.store (0.95f * tempoFollowerActivity.load (std::memory_order_relaxed), std::memory_order_relaxed);
        return;
    }
    const int pair = juce::jlimit (0, 3, (int) inputPair.load (std::memory_order_relaxed));
    const int leftIndex = 2 * pair;
    if (inputs == nullptr || numInputs < leftIndex + 1 || inputs[leftIndex] == nullptr)
        return;
    const float* left = inputs[leftIndex];
    // With no usable right channel the left one stands in for it, so the average below is simply
    // the left level.
    const float* right = leftIndex + 1 < numInputs && inputs[leftIndex + 1] != nullptr ? inputs[leftIndex + 1] : left;

    constexpr float threshold = 0.08f;
    const double step = 1.0 / sampleRate;
    float peak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        const float x = (std::abs (left[i]) + std::abs (right[i])) * 0.5f;
        peak = juce::jmax (peak, x);
        // The envelope rises by 1% and falls by 5% of the difference per sample, so a single
        // full-scale sample lifts it from 0 to only 0.01, and about nine in a row are needed to
        // pass 0.08.
        envelope += (x - envelope) * (envelope < x ? 0.01 : 0.05);
        time += step;
        // An onset is the upward crossing of the threshold; another within 0.12 s of the last is
        // ignored, so one hit is not counted twice.
        if (envelope > (double) threshold && previousEnvelope <= threshold && (lastOnset < 0.0 || time - lastOnset > 0.12))
        {
            const double interval = time - lastOnset;
            // An interval outside 0.2 to 2 s is not stored, yet lastOnset still moves, so the next
            // interval is measured from this onset.
            if (lastOnset >= 0.0 && interval > 0.2 && interval < 2.0)
            {
                intervals[intervalPosition % 8] = interval;
                intervalPosition = (intervalPosition + 1) % 8;
                // Slots fill from index 0, so the first intervalCount entries are valid; once at
                // 8, new intervals replace the oldest.
                intervalCount = juce::jmin (intervalCount + 1, 8);
                if (intervalCount >= 3)
                {
                    double sum = 0.0;
                    for (int k = 0; k < intervalCount; ++k)
                        sum += intervals[k];
                    // Intervals of 0.48, 0.50 and 0.52 s average 0.5 s and give 120 BPM.
                    const double tempo = 60.0 / (sum / intervalCount);
                    // The audio follower's own window, narrower than the transport's tempo range.
                    if (tempo >= 40.0 && tempo <= 240.0)
                        followedBpm.store (tempo, std::memory_order_release);
                }
            }
            lastOnset = time;
        }
        previousEnvelope = (float) envelope;
    }
    // Holds the block's peak and lets it fall by a tenth per block, so short hits stay visible to
    // readers.
    tempoFollowerActivity.store (juce::jmax (peak, 0.9f * tempoFollowerActivity.load (std::memory_order_relaxed)),
                                 std::memory_order_relaxed);
}

void MidiTempoFollower::setTempoFollower (bool enabled, int pairIndex, bool running) noexcept
{
    tempoFollowerEnabled.store (enabled, std::memory_order_release);
    inputPair.store (juce::jlimit (0, 3, pairIndex), std::memory_order_release);
    if (! enabled)
    {
        tempoFollowerRunning.store (false, std::memory_order_release);
        // Zero means no tempo found, which makes tempoForBlock pass over the follower.
        followedBpm.store (0.0, std::memory_order_release);
        tempoFollowerActivity.store (0.0f, std::memory_order_release);
    }
    // Running can only be switched on together with, or after, enabling.
    if (! (running && ! enabled))
    {
        tempoFollowerRunning.store (running, std::memory_order_release);
        if (! running)
            followedBpm.store (0.0, std::memory_order_release);
    }
}

double MidiTempoFollower::tempoForBlock (double transportBpm) const noexcept
{
    const double followed = followedBpm.load (std::memory_order_acquire);
    // Once the follower has a tempo the clock is not consulted, even when the difference is too
    // small to change anything.
    if (tempoFollowerRunning.load (std::memory_order_acquire) && followed > 0.0)
        return std::abs (followed - transportBpm) > 0.05 ? followed : transportBpm;

    const double clock = externalClockBpm.load (std::memory_order_acquire);
    if (externalClockActive.load (std::memory_order_acquire) && clock > 0.0 && std::abs (clock - transportBpm) > 0.05)
        return SessionRules::tempoOrDefault (clock);
    return transportBpm;
}
