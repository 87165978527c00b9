#pragma once
// Stereo look-ahead delay of the dynamics devices. prepare and release run on the message thread;
// process and clear on the audio thread without allocating.

#include "builtin/common/BuiltinFxMath.h"

#include <algorithm>
#include <vector>

/** A pair of rings of one size N and one write index. An empty ring, or a delay of 0 or not below
    N, passes the signal undelayed. Like a delay line it stores a non-finite sample as 0. */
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

    /** Zeroes the ring and its write index without allocating. */
    void clear() noexcept
    {
        std::fill (left.begin(), left.end(), 0.0f);
        std::fill (right.begin(), right.end(), 0.0f);
        writeIndex = 0;
    }

    int size() const noexcept { return (int) left.size(); }
    int capacity() const noexcept { return ringSize; }

    /** Writes the pair, replaces it with the pair delayed by `delay`. */
    inline void process (float& l, float& r, int delay) noexcept
    {
        const int n = (int) left.size();
        if (n <= 0)
            return;

        left[(size_t) writeIndex] = BuiltinFxMath::finiteOr0 (l);
        right[(size_t) writeIndex] = BuiltinFxMath::finiteOr0 (r);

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
