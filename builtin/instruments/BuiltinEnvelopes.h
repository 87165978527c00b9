#pragma once
// Amplitude envelopes of the built-in instruments. Each step updates a voice's `env` once per
// sample and returns false when the voice has ended (its end test holds after the update).
// Audio thread: no allocation, no lock.

#include "builtin/instruments/BuiltinVoicePool.h"

#include <cmath>

namespace BuiltinEnvelopes
{
/** exp(−1 / (seconds · sample rate)); 0 (an immediate step) for a time or rate that is not above 0. */
inline float timeCoefficient (float seconds, double sampleRate) noexcept
{
    const double samples = (double) seconds * sampleRate;
    return samples > 0.0 ? (float) std::exp (-1.0 / samples) : 0.0f;
}

/** Attack towards 1 while held, release towards 0 once released; ends released below 0.001. */
struct Ar
{
    float attack = 0.0f;
    float release = 0.0f;

    static Ar make (float attackSeconds, float releaseSeconds, double sampleRate) noexcept
    {
        return { timeCoefficient (attackSeconds, sampleRate), timeCoefficient (releaseSeconds, sampleRate) };
    }

    bool step (BuiltinVoice& v) const noexcept { return stepTowards (v, v.released ? 0.0f : 1.0f); }

    /** The same rule towards a target the instrument chooses (one that ignores note-offs). */
    bool stepTowards (BuiltinVoice& v, float target) const noexcept
    {
        const float c = target > v.env ? attack : release;
        v.env = c * v.env + target * (1.0f - c);
        return ! (v.released && v.env < 0.001f);
    }
};

/** A fixed one-pole glide: 0.995 per sample towards 1 while held, towards 0 once released. */
inline bool smoothStep (BuiltinVoice& v) noexcept
{
    v.env = 0.995f * v.env + (v.released ? 0.0f : 0.005f);
    return ! (v.released && v.env < 0.001f);
}

/** Falls by the decay time whether released or not; ends below 0.0005. */
struct Decay
{
    float coefficient = 0.0f;

    static Decay make (float decaySeconds, double sampleRate) noexcept { return { timeCoefficient (decaySeconds, sampleRate) }; }

    bool step (BuiltinVoice& v) const noexcept
    {
        v.env *= coefficient;
        return v.env >= 0.0005f;
    }
};
} // namespace BuiltinEnvelopes
