#pragma once
// Diffuser stage of the built-in reverb. The line is sized on the message thread; process runs on
// the audio thread without allocating.

#include "dsp/DelayLine.h"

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
};
