#pragma once
// Job thread: the dither of rendered files, a 32-bit xorshift generator started once per file.

#include <cstdint>

namespace OfflineRender
{

class Dither
{
public:
    static constexpr uint32_t seed = 0xC0FFEE;

    // mode 1 rectangular (half a step either way), 2 triangular (a step either way); bits at 32 or above, or
    // any other mode, give no dither. The step is 2^(1 - bits).
    Dither (int mode, int bitsWritten) noexcept
        : kind (bitsWritten <= 31 && (mode == 1 || mode == 2) ? mode : 0),
          step (1.0f / (float) (1u << (unsigned) ((bitsWritten < 8 ? 8 : bitsWritten) - 1)))
    {
    }

    bool active() const noexcept { return kind != 0; }

    // The next value in [0, 1).
    float uniform() noexcept
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (float) (state >> 8) / 16777216.0f;
    }

    // The dither of one sample.
    float next() noexcept
    {
        if (kind == 1)
            return step * (uniform() - 0.5f);
        const float a = uniform();
        return step * (a + uniform() - 1.0f);
    }

    // Adds dither to `frames` samples of one channel, continuing the sequence.
    void apply (float* samples, int64_t frames) noexcept
    {
        if (active())
            for (int64_t i = 0; i < frames; ++i)
                samples[i] += next();
    }

private:
    int kind;
    float step;
    uint32_t state = seed;
};

} // namespace OfflineRender
