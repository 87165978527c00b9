#pragma once
// A reference for the built-in devices' random draws, written from the generator's definition:
// the 48-bit linear congruential step and the two ways a device draws from it.

#include <cstdint>

namespace builtintest
{
struct LcgModel
{
    uint64_t seed = 1;

    /** seed ← (seed·0x5DEECE66D + 11) mod 2^48; the output is bits 16 to 47 of the new seed. */
    uint32_t next()
    {
        seed = (seed * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1);
        return (uint32_t) (seed >> 16);
    }

    /** output / 2^32, at most 0.99999988. */
    double uniform()
    {
        const double u = (float) next() / 4294967296.0f;
        return u < 0.99999988 ? u : 0.99999988;
    }

    /** (output·n) >> 32. */
    int below (int n) { return (int) (((uint64_t) next() * (uint64_t) n) >> 32); }
};
} // namespace builtintest
