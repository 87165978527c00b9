#pragma once
// Delay-line reads shared by the built-in time-based effects; audio thread, no allocation.

#include <cmath>

namespace BuiltinDelayRead
{
/** index mod len in 0..len-1, for any int index. */
inline int wrap (int index, int len) noexcept
{
    index %= len;
    return index < 0 ? index + len : index;
}

/** Linear read at a fractional delay d behind pos: (1-f)*buf[pos-n] + f*buf[pos-n-1]. */
inline float fractional (const float* buf, int len, int pos, float d) noexcept
{
    const int n = (int) std::floor (d);
    const float f = d - (float) n;
    return (1.0f - f) * buf[wrap (pos - n, len)] + f * buf[wrap (pos - n - 1, len)];
}
} // namespace BuiltinDelayRead
