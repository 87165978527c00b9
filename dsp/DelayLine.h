#pragma once
// Delay line of the engine's path delays and the built-in time-based devices. prepare and release
// (which size memory) run on the message thread; write, the reads and clear run on the audio thread
// without allocating.

#include "dsp/SampleGuards.h"

#include <algorithm>
#include <vector>

/** A ring of floats with one write position. A line never holds a non-finite value: a NaN or an
    infinity written to it is stored as 0, so one bad sample cannot circulate in a device's
    feedback path. Reads count back from the write position, whether they come before the
    write of a sample (read-then-write lines) or after it (write-then-read lines). */
class DelayLine
{
public:
    /** Sizes the line to `length` samples (at least 4) and zeroes it; message thread only. */
    void prepare (int length)
    {
        samples.assign ((size_t) std::max (length, 4), 0.0f);
        pos = 0;
        cacheLength();
    }

    /** Empties the line, keeping its capacity (the write position is kept); message thread. */
    void release() noexcept
    {
        samples.clear();
        cacheLength();
    }

    /** Zeroes the line and its write position without allocating. */
    void clear() noexcept
    {
        std::fill (samples.begin(), samples.end(), 0.0f);
        pos = 0;
    }

    bool empty() const noexcept { return length == 0; }
    int size() const noexcept { return length; }

    /** Stores x at the write position (non-finite as 0) and advances it. */
    inline void write (float x) noexcept
    {
        samples[(size_t) pos] = SampleGuards::finiteOr0 (x);
        pos = pos + 1 == length ? 0 : pos + 1;
    }

    /** The index the next write goes to, 0..size − 1: for devices that keep read positions of
        their own in ring indices rather than as delays. */
    int writeIndex() const noexcept { return pos; }

    /** The sample stored at a ring index, 0..size − 1. */
    inline float atIndex (int index) const noexcept { return samples[(size_t) index]; }

    /** The sample `delay` positions behind the write position, delay in 0..size − 1. */
    inline float at (int delay) const noexcept { return samples[(size_t) behind (delay)]; }

    /** Linear read at a fractional delay d behind the write position:
        (1 − f)·line[pos − n] + f·line[pos − n − 1] with n = ⌊d⌋ and f = d − n. The delay is held
        to 0..size − 2 (a NaN reads at 0) so no read leaves the line; callers clamp to their own
        range first. */
    inline float read (float d) const noexcept { return read (tap (d)); }

    /** A fractional delay split once into its whole and fractional parts, for a read position
        that holds for many samples. */
    struct Tap
    {
        int whole = 0;
        float fraction = 0.0f;
    };

    /** The tap of a delay, held to 0..size − 2 as read() holds it. */
    inline Tap tap (float d) const noexcept
    {
        d = SampleGuards::clampOrLow (d, 0.0f, maxDelay);
        const int n = (int) d;
        return { n, d - (float) n };
    }

    /** read() at a tap: the same value as read() at the delay the tap was made from. */
    inline float read (Tap t) const noexcept
    {
        const int first = behind (t.whole);
        const int second = first == 0 ? length - 1 : first - 1;
        return (1.0f - t.fraction) * samples[(size_t) first] + t.fraction * samples[(size_t) second];
    }

    /** write() of n samples in turn. */
    inline void writeRun (const float* x, int n) noexcept
    {
        while (n > 0)
        {
            const int m = std::min (n, length - pos);
            float* to = samples.data() + pos;
            for (int i = 0; i < m; ++i)
                to[i] = SampleGuards::finiteOr0 (x[i]);
            pos = pos + m == length ? 0 : pos + m;
            x += m;
            n -= m;
        }
    }

    /** What read (t) gives before each of the next n writes, as if each read came just before its
        write: out[i] is read at the tap after i writes. The run's own writes must lie beyond
        what it reads, t.whole ≥ n; then a run of reads, writeRun of the same n samples, and n
        pairs of read then write give the same values. */
    inline void readRun (Tap t, float* out, int n) const noexcept
    {
        int first = behind (t.whole);
        const float a = 1.0f - t.fraction, b = t.fraction;
        while (n > 0)
        {
            // Both reads of a sample stay inside the ring without wrapping over a stretch
            // from `first` (at least 1) to the end of the ring.
            if (first == 0)
            {
                *out++ = a * samples[0] + b * samples[(size_t) length - 1];
                first = 1;
                --n;
                continue;
            }
            const int m = std::min (n, length - first);
            const float* from = samples.data() + first;
            for (int i = 0; i < m; ++i)
                out[i] = a * from[i] + b * from[i - 1];
            out += m;
            n -= m;
            first = first + m == length ? 0 : first + m;
        }
    }

    /** at (delay) before each of the next n writes, as if each read came just before its write:
        out[i] is the sample `delay` behind the write position after i writes. The run's own
        writes must lie beyond what it reads, delay ≥ n. */
    inline void readRun (int delay, float* out, int n) const noexcept
    {
        int from = behind (delay);
        while (n > 0)
        {
            const int m = std::min (n, length - from);
            std::copy (samples.data() + from, samples.data() + from + m, out);
            out += m;
            n -= m;
            from = 0;
        }
    }

    /** After writeRun of n samples, read (delays[i]) as it stood just after the i-th of those
        writes, for write-then-read lines: out[i] is read at delays[i] behind the write position
        that followed write i. No later write of the run may have replaced what a read takes:
        every delay must lie in 1..size − n (outside it the caller goes sample by sample). */
    inline void readRunAfterWrites (const float* delays, float* out, int n) const noexcept
    {
        // Each read's whole delay and weight first, side by side (this vectorises). A slowly moving
        // delay keeps its whole part over most runs: its reads are then two neighbouring stretches
        // of the ring, read as such; otherwise each read takes its own pair of ring indices.
        constexpr int chunk = 64;
        const float* ring = samples.data();
        int first = pos - n + 1; // the write position after the run's first write, unwrapped
        for (int start = 0; start < n; start += chunk, first += chunk)
        {
            const int m = std::min (chunk, n - start);
            int whole[chunk];
            float fraction[chunk];
            for (int i = 0; i < m; ++i)
            {
                const float d = SampleGuards::clampOrLow (delays[start + i], 0.0f, maxDelay);
                whole[i] = (int) d;
                fraction[i] = d - (float) whole[i];
            }
            int moved = 0;
            for (int i = 1; i < m; ++i)
                moved |= whole[i] ^ whole[0];
            // Two wraps keep even a read beyond the precondition inside the ring (n ≤ size).
            auto wrap = [this] (int at) {
                at += at < 0 ? length : 0;
                return at + (at < 0 ? length : 0);
            };
            const int at0 = wrap (first - whole[0]);
            float* to = out + start;
            if (moved == 0 && at0 >= 1 && at0 + m <= length)
            {
                const float* a = ring + at0;
                for (int i = 0; i < m; ++i)
                    to[i] = (1.0f - fraction[i]) * a[i] + fraction[i] * a[i - 1];
                continue;
            }
            for (int i = 0; i < m; ++i)
            {
                const int at = wrap (first + i - whole[i]);
                const int before = (at == 0 ? length : at) - 1;
                to[i] = (1.0f - fraction[i]) * ring[at] + fraction[i] * ring[before];
            }
        }
    }

private:
    inline int behind (int delay) const noexcept
    {
        const int index = pos - delay;
        return index < 0 ? index + length : index;
    }

    void cacheLength() noexcept
    {
        length = (int) samples.size();
        maxDelay = (float) std::max (length - 2, 0);
    }

    std::vector<float> samples;
    int pos = 0;
    int length = 0;
    float maxDelay = 0.0f;
};
