#pragma once
// The dry/wet mix every built-in device ends with. Audio thread: no allocation, no locks.

/** dry·(1 − w) + wet·w for a wet share w, with 1 − w computed once per block. A share of 0 gives
    the dry sample and 1 the wet sample exactly, whatever the other holds as long as it is finite. */
struct BuiltinDryWet
{
    float wetGain = 1.0f, dryGain = 0.0f;

    static BuiltinDryWet of (float wetShare) noexcept { return { wetShare, 1.0f - wetShare }; }

    inline float operator() (float dry, float wet) const noexcept { return dry * dryGain + wet * wetGain; }
};
