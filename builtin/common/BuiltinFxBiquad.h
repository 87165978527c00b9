#pragma once
// One second-order section of the built-in effects, in the trapezoidal state-variable form.
// process() is called on the audio thread; the coefficient setters are cheap and allocation-free,
// so devices call them once per block there.

#include "builtin/common/BuiltinFxMath.h"

/** The cookbook responses (low-pass, high-pass, peaking, low and high shelf) run as a trapezoidal
    state-variable filter: with g = tan(π·f/sr) (scaled by √A for the shelves) and damping k,
    per sample
        v3 = x − s2,  v1 = a1·s1 + a2·v3 (the band-pass),  v2 = s2 + a2·s1 + a3·v3 (the low-pass),
        s1 = 2·v1 − s1,  s2 = 2·v2 − s2,  y = m0·x + m1·v1 + m2·v2,
    where a1 = 1/(1 + g·(g + k)), a2 = g·a1, a3 = g·a2. At fixed settings this is the cookbook's
    bilinear transform of the same analogue prototype, so the response is the cookbook's. Unlike
    the direct forms, its states stay bounded however the settings move: for every g ≥ 0 and
    k ≥ 0 one step without input never lengthens the state vector (s1, s2), so settings changed
    every sample cannot pump it up; the direct form's memories, kept across coefficient jumps,
    grew without bound. */
struct BuiltinFxBiquad
{
    float a1 = 1.0f, a2 = 0.0f, a3 = 0.0f;
    float m0 = 1.0f, m1 = 0.0f, m2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;

    /** One sample through the section; no allocation, no locks. */
    inline float process (float x) noexcept { return step (x, s1, s2); }

    /** n samples in place, the same arithmetic as process() per sample; the states are held in
        locals so they stay in registers. No allocation, no locks. */
    inline void processInPlace (float* data, int n) noexcept
    {
        float t1 = s1, t2 = s2;
        for (int i = 0; i < n; ++i)
            data[i] = step (data[i], t1, t2);
        s1 = t1;
        s2 = t2;
    }

    /** processInPlace of this section over `left` and of `other` over `right` in one loop, so
        that the two recursions overlap; the same arithmetic per sample as processInPlace on
        each. No allocation, no locks. */
    inline void processPairInPlace (BuiltinFxBiquad& other, float* left, float* right, int n) noexcept
    {
        float t1 = s1, t2 = s2, u1 = other.s1, u2 = other.s2;
        for (int i = 0; i < n; ++i)
        {
            left[i] = step (left[i], t1, t2);
            right[i] = other.step (right[i], u1, u2);
        }
        s1 = t1;
        s2 = t2;
        other.s1 = u1;
        other.s2 = u2;
    }

    void clearState() noexcept { s1 = s2 = 0.0f; }

    /** Per-block recovery: non-finite states are cleared (both, since each feeds the other);
        returns whether they were. Finite states are left exactly as they are. */
    bool recover() noexcept
    {
        if (std::isfinite (s1) && std::isfinite (s2))
            return false;
        clearState();
        return true;
    }

    /** Passes the signal unchanged from the next sample, bit for bit: identity coefficients and
        cleared states, so that the filter it becomes next starts from rest. */
    void setIdentity() noexcept
    {
        a1 = 1.0f;
        a2 = a3 = 0.0f;
        m0 = 1.0f;
        m1 = m2 = 0.0f;
        clearState();
    }

    bool isIdentity() const noexcept { return a2 == 0.0f && m0 == 1.0f && m1 == 0.0f && m2 == 0.0f; }

    /** Takes the coefficients of `leader` (the other channel's section of one band), keeping its
        own states; when the leader is the identity it clears them as the leader's were, so that
        both channels start the next filter from rest alike. */
    void followCoefficientsOf (const BuiltinFxBiquad& leader) noexcept
    {
        a1 = leader.a1;
        a2 = leader.a2;
        a3 = leader.a3;
        m0 = leader.m0;
        m1 = leader.m1;
        m2 = leader.m2;
        if (leader.isIdentity())
            clearState();
    }

    // The Audio EQ Cookbook responses, with alpha = sin w0 / (2Q) throughout and the frequency
    // held to 20 Hz .. 0.45·sr; states are kept.
    void setLowPass (double frequency, double q, double sampleRate) noexcept;
    void setHighPass (double frequency, double q, double sampleRate) noexcept;
    void setPeaking (double frequency, double q, double gainDb, double sampleRate) noexcept;
    void setLowShelf (double frequency, double q, double gainDb, double sampleRate) noexcept;
    void setHighShelf (double frequency, double q, double gainDb, double sampleRate) noexcept;

private:
    inline float step (float x, float& t1, float& t2) const noexcept
    {
        const float v3 = x - t2;
        const float v1 = a1 * t1 + a2 * v3;
        const float v2 = t2 + a2 * t1 + a3 * v3;
        t1 = 2.0f * v1 - t1;
        t2 = 2.0f * v2 - t2;
        return m0 * x + m1 * v1 + m2 * v2;
    }

    void store (double g, double k, double nm0, double nm1, double nm2) noexcept;
};
