#pragma once
// One biquad section of the built-in effects. process() is called on the audio thread; the
// coefficient setters are cheap and allocation-free, so devices call them once per block there.

#include "builtin/common/BuiltinFxMath.h"

/** Seven floats: b0, b1, b2, a1, a2 (divided by a0) and the transposed direct form II memories. */
struct BuiltinFxBiquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    /** One sample through the section; no allocation, no locks. */
    inline float process (float x) noexcept
    {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    /** n samples in place, the same arithmetic as process() per sample; the section is held in
        locals so the memories stay in registers. No allocation, no locks. */
    inline void processInPlace (float* data, int n) noexcept
    {
        const float c0 = b0, c1 = b1, c2 = b2, d1 = a1, d2 = a2;
        float s1 = z1, s2 = z2;
        for (int i = 0; i < n; ++i)
        {
            const float x = data[i];
            const float y = c0 * x + s1;
            s1 = c1 * x - d1 * y + s2;
            s2 = c2 * x - d2 * y;
            data[i] = y;
        }
        z1 = s1;
        z2 = s2;
    }

    /** processInPlace of this section over `left` and of `other` over `right` in one loop, so
        that the two recursions overlap; the same arithmetic per sample as processInPlace on
        each. No allocation, no locks. */
    inline void processPairInPlace (BuiltinFxBiquad& other, float* left, float* right, int n) noexcept
    {
        const float c0 = b0, c1 = b1, c2 = b2, d1 = a1, d2 = a2;
        const float e0 = other.b0, e1 = other.b1, e2 = other.b2, f1 = other.a1, f2 = other.a2;
        float s1 = z1, s2 = z2, t1 = other.z1, t2 = other.z2;
        for (int i = 0; i < n; ++i)
        {
            const float x = left[i], u = right[i];
            const float y = c0 * x + s1;
            const float v = e0 * u + t1;
            s1 = c1 * x - d1 * y + s2;
            t1 = e1 * u - f1 * v + t2;
            s2 = c2 * x - d2 * y;
            t2 = e2 * u - f2 * v;
            left[i] = y;
            right[i] = v;
        }
        z1 = s1;
        z2 = s2;
        other.z1 = t1;
        other.z2 = t2;
    }

    void clearState() noexcept { z1 = z2 = 0.0f; }

    /** Per-block recovery: non-finite memories are cleared (both, since each feeds the other);
        returns whether they were. Finite memories are left exactly as they are. */
    bool recover() noexcept
    {
        if (std::isfinite (z1) && std::isfinite (z2))
            return false;
        clearState();
        return true;
    }

    /** Passes the signal unchanged from the next sample: identity coefficients and cleared
        memories. Identity coefficients alone would shift the memories of the filter the section
        was into its output and leave them out of balance for the next filter it becomes; a
        section that turns flat and back every few samples (a band gain moved through 0 dB by
        automation at small blocks) then grew without bound. */
    void setIdentity() noexcept
    {
        b0 = 1.0f;
        b1 = b2 = a1 = a2 = 0.0f;
        clearState();
    }

    bool isIdentity() const noexcept { return b0 == 1.0f && b1 == 0.0f && b2 == 0.0f && a1 == 0.0f && a2 == 0.0f; }

    /** Takes the coefficients of `leader` (the other channel's section of one band), keeping its
        own memories; when the leader is the identity it clears them as the leader's were, so that
        both channels start the next filter from rest alike. */
    void followCoefficientsOf (const BuiltinFxBiquad& leader) noexcept
    {
        b0 = leader.b0;
        b1 = leader.b1;
        b2 = leader.b2;
        a1 = leader.a1;
        a2 = leader.a2;
        if (leader.isIdentity())
            clearState();
    }

    // The Audio EQ Cookbook forms, with alpha = sin w0 / (2Q) throughout; memories are kept.
    void setLowPass (double frequency, double q, double sampleRate) noexcept;
    void setHighPass (double frequency, double q, double sampleRate) noexcept;
    void setPeaking (double frequency, double q, double gainDb, double sampleRate) noexcept;
    void setLowShelf (double frequency, double q, double gainDb, double sampleRate) noexcept;
    void setHighShelf (double frequency, double q, double gainDb, double sampleRate) noexcept;

private:
    void store (double nb0, double nb1, double nb2, double na0, double na1, double na2) noexcept;
};
