#pragma once
// Detector building blocks shared by the built-in dynamics and filter devices. process calls run
// on the audio thread; prepare/release (which size memory) on the message thread only.

#include <cmath>
#include <vector>

/** One-pole low-pass s = c*s + (1-c)*x; the complementary high-pass is x - s. */
struct BuiltinOnePole
{
    float state = 0.0f;

    /** Low-pass output; no allocation, no locks. */
    inline float lowPass (float x, float c) noexcept
    {
        state = std::fma (c, state, x * (1.0f - c));
        return state;
    }

    /** High-pass output (input minus the low-pass); no allocation, no locks. */
    inline float highPass (float x, float c) noexcept { return x - lowPass (x, c); }

    static float coefficient (float frequency, double sampleRate) noexcept
    {
        return (float) std::exp (-6.283185307179586 * frequency / sampleRate);
    }
};

/** Attack/release follower: attack while the level rises above the state, release otherwise. */
inline float followEnvelope (float& envelope, float level, float attackCoeff, float releaseCoeff) noexcept
{
    const float k = level > envelope ? attackCoeff : releaseCoeff;
    envelope = k * envelope + (1.0f - k) * level;
    return envelope;
}

/** Stereo look-ahead delay ring; an empty ring or a delay of 0 (or not below the size) passes
    the signal undelayed. */
class BuiltinLookaheadRing
{
public:
    /** Sizes and zeroes the ring; message thread only. */
    void prepare (int size)
    {
        left.assign ((size_t) std::max (size, 0), 0.0f);
        right.assign ((size_t) std::max (size, 0), 0.0f);
        ringSize = (int) left.size();
        writeIndex = 0;
    }

    /** Empties the ring, keeping its capacity; message thread only. */
    void release()
    {
        left.clear();
        right.clear();
    }

    int size() const noexcept { return (int) left.size(); }
    int capacity() const noexcept { return ringSize; }

    /** Writes the pair, replaces it with the pair delayed by `delay`; no allocation, no locks. */
    inline void process (float& l, float& r, int delay) noexcept
    {
        const int n = (int) left.size();
        if (n <= 0)
            return;

        left[(size_t) writeIndex] = l;
        right[(size_t) writeIndex] = r;

        if (delay > 0 && delay < n)
        {
            int readIndex = writeIndex - delay;
            if (readIndex < 0)
                readIndex += n;
            l = left[(size_t) readIndex];
            r = right[(size_t) readIndex];
        }

        writeIndex = writeIndex + 1 == n ? 0 : writeIndex + 1;
    }

private:
    std::vector<float> left, right;
    int writeIndex = 0;
    int ringSize = 0;
};
