#pragma once
// Diffuser stage of the built-in reverb. The line is sized on the message thread; process runs on
// the audio thread without allocating.

#include "dsp/DelayLine.h"

#include <algorithm>

/** A delay line read D samples back before each write: v = line[D]; write x + g·v; output
    v − g·x. Its impulse response is −g, then g^(m−1) at m·D. (The output mixes the input, not the
    written value, so unlike the lattice allpass its magnitude is not flat: it rises to
    (1 + g² − g)/(1 − g) at DC.) */
struct BuiltinAllpass
{
    DelayLine line;
    int delay = 100;
    float gain = 0.5f;

    inline float process (float x) noexcept
    {
        const float v = line.at (delay);
        line.write (x + gain * v);
        return v - gain * x;
    }

    /** process() over x[0..n) in place, the same values: a run at a time where the delay is at
        least a run long (the reads then never reach the run's own writes), else sample by sample. */
    inline void processRun (float* x, int n) noexcept
    {
        constexpr int run = 64;
        for (int start = 0; start < n; start += run)
        {
            const int m = std::min (run, n - start);
            float* y = x + start;
            if (delay < m)
            {
                for (int i = 0; i < m; ++i)
                    y[i] = process (y[i]);
                continue;
            }
            float v[run], w[run];
            line.readRun (delay, v, m);
            for (int i = 0; i < m; ++i)
                w[i] = y[i] + gain * v[i];
            line.writeRun (w, m);
            for (int i = 0; i < m; ++i)
                y[i] = v[i] - gain * y[i];
        }
    }
};
