#pragma once
// Waveshaping curves shared by the distortion devices. Pure functions: any thread, no allocation.

namespace BuiltinWaveshape
{
/** Folds u back into [−1, 1] by reflecting it at ±1 (u ← 2 − u above 1, −2 − u below −1) at most
    `maxReflections` times, then holds what is still outside to the range. A non-finite u gives a
    non-finite result. */
inline float foldBack (float u, int maxReflections) noexcept
{
    for (int k = 0; k < maxReflections && (u > 1.0f || u < -1.0f); ++k)
        u = u > 1.0f ? 2.0f - u : -2.0f - u;
    return u < -1.0f ? -1.0f : (u > 1.0f ? 1.0f : u);
}
} // namespace BuiltinWaveshape
