#pragma once
// Phase accumulator of the built-in LFOs. Audio thread: no allocation, no locks.

/** A phase in 0..period (1 for cycles, 2π for radians) that advances by an increment and wraps
    once by subtracting the period when it reaches it. */
struct BuiltinPhasor
{
    float phase = 0.0f;

    /** Adds the increment (0 ≤ increment < period) and returns the new phase. */
    inline float advance (float increment, float period = 1.0f) noexcept
    {
        phase += increment;
        if (phase >= period)
            phase -= period;
        return phase;
    }

    void reset() noexcept { phase = 0.0f; }
};
