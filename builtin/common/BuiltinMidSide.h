#pragma once
// Mid/side coding with a width on the side, shared by the stereo devices. Pure: no allocation.

struct BuiltinMidSide
{
    float mid = 0.0f, side = 0.0f;

    /** mid = (l + r)/2 and side = w·(l − r)/2: width 0 is mono, 1 leaves the pair as it was. */
    static BuiltinMidSide encode (float l, float r, float width) noexcept
    {
        return { (l + r) * 0.5f, (l - r) * 0.5f * width };
    }

    float left() const noexcept { return mid + side; }
    float right() const noexcept { return mid - side; }
};
