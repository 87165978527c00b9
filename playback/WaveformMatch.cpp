// Message thread for the preparation; the audio thread for the search, which allocates nothing and takes no lock.
#include "playback/WaveformMatch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace
{
// What moving a grain by the whole search range costs, in units of normalised correlation.
constexpr float offsetCost = 0.05f;
constexpr float silent = 1.0e-12f;
// How far below the best coarse score a nearer peak may lie and still be refined.
constexpr float contenderMargin = 0.1f;

// For offsets o = 0 .. count - 1: cross[o] = sum over k of target[k] x mix[k + o], and energy[o] = sum over k of
// weight[k] x mixSquared[k + o], k = 0 .. length - 1. The offsets are the inner loop, over adjacent memory.
void correlate (const float* __restrict target, const float* __restrict weight, const float* __restrict mix,
                const float* __restrict mixSquared, int length, int count, float* __restrict cross,
                float* __restrict energy) noexcept
{
    std::fill (cross, cross + count, 0.0f);
    std::fill (energy, energy + count, 0.0f);
    for (int k = 0; k < length; ++k)
    {
        const float t = target[k], w = weight[k];
        if (w <= 0.0f) // nothing held at this sample
            continue;
        const float* m = mix + k;
        const float* m2 = mixSquared + k;
        for (int o = 0; o < count; ++o)
        {
            cross[o] += t * m[o];
            energy[o] += w * m2[o];
        }
    }
}

// The held audio's energy in the same weighting as the candidate's: the sum of target² / weight.
float heldEnergy (const float* target, const float* weight, int length) noexcept
{
    float sum = 0.0f;
    for (int k = 0; k < length; ++k)
        if (weight[k] > silent)
            sum += target[k] * target[k] / weight[k];
    return sum;
}

// Averages of `decimation` samples: out[i] is the mean of in[i x decimation ...].
void average (const float* in, float* out, int count) noexcept
{
    constexpr float scale = 1.0f / (float) WaveformMatch::decimation;
    for (int i = 0; i < count; ++i)
    {
        float sum = 0.0f;
        for (int r = 0; r < WaveformMatch::decimation; ++r)
            sum += in[i * WaveformMatch::decimation + r];
        out[i] = sum * scale;
    }
}

// Scores of `count` correlated offsets, offset o lying first + o x spacing samples from the nominal place: the
// correlation normalised by both energies, less the cost of the distance. Written over `cross`; the index of the
// best is returned.
int score (float* cross, const float* energy, float held, int count, int first, int spacing, int range) noexcept
{
    int best = 0;
    for (int o = 0; o < count; ++o)
    {
        const float e = energy[o];
        const float similarity = e > silent ? cross[o] / std::sqrt (held * e) : 0.0f;
        cross[o] = similarity - offsetCost * (float) std::abs (first + o * spacing) / (float) range;
        if (cross[o] > cross[best])
            best = o;
    }
    return best;
}

// The local best of the coarse scores nearest to the middle one (offset 0) that comes within `margin` of the best
// score: averaged over four samples, a peak of a high tone can score well below its true height, and the peak
// nearest the nominal place is then refined beside the best.
int nearestContender (const float* scores, int count, int best, float margin) noexcept
{
    const int middle = count / 2;
    for (int distance = 0; distance <= middle; ++distance)
        for (const int o : { middle - distance, middle + distance })
        {
            if (o < 0 || o >= count || scores[o] < scores[best] - margin)
                continue;
            if ((o == 0 || scores[o] >= scores[o - 1]) && (o == count - 1 || scores[o] >= scores[o + 1]))
                return o;
        }
    return best;
}
} // namespace

void WaveformMatch::prepare (int maxLength, int maxRange)
{
    maxLength = std::max (maxLength, 1);
    maxRange = std::max (maxRange, 0);
    lengthCapacity = maxLength;
    rangeCapacity = maxRange;
    target.assign ((size_t) maxLength, 0.0f);
    weight.assign ((size_t) maxLength, 0.0f);
    mix.assign ((size_t) (maxLength + 2 * maxRange), 0.0f);
    mixSquared.assign (mix.size(), 0.0f);
    coarseTarget.assign ((size_t) (maxLength / decimation + 1), 0.0f);
    coarseWeight.assign (coarseTarget.size(), 0.0f);
    coarseMix.assign ((size_t) (maxLength / decimation + 2 * (maxRange / decimation) + 1), 0.0f);
    coarseMixSquared.assign (coarseMix.size(), 0.0f);
    cross.assign ((size_t) std::max (2 * (maxRange / decimation) + 1, 2 * decimation - 1), 0.0f);
    energy.assign (cross.size(), 0.0f);
}

bool WaveformMatch::fits (int length, int range) const noexcept
{
    return length >= 1 && range >= 0 && length <= lengthCapacity && range <= rangeCapacity;
}

int WaveformMatch::bestOffset (const float* heldLeft, const float* heldRight, const float* heldWeight,
                               const float* window, const float* candidateLeft, const float* candidateRight,
                               int length, int range) noexcept
{
    if (range < 1 || ! fits (length, range))
        return 0;
    for (int k = 0; k < length; ++k)
    {
        const float w = window[k];
        target[(size_t) k] = w * (heldLeft[k] + heldRight[k]);
        weight[(size_t) k] = heldWeight[k] > 0.0f ? w * heldWeight[k] : 0.0f;
    }
    const int reach = length + 2 * range;
    for (int j = 0; j < reach; ++j)
    {
        const float m = candidateLeft[j] + candidateRight[j];
        mix[(size_t) j] = m;
        mixSquared[(size_t) j] = m * m;
    }
    const float held = heldEnergy (target.data(), weight.data(), length);
    if (! (held > silent))
        return 0;

    // Coarse pass. The candidate's averages begin where the farthest coarse offset lands, so that every coarse
    // offset lines up with them. It leaves one or two places to refine.
    int centres[2] = { 0, 0 };
    const int coarseRange = range / decimation, coarseLength = length / decimation;
    if (coarseRange > 0 && coarseLength > 0)
    {
        const int skew = range - coarseRange * decimation;
        const int count = 2 * coarseRange + 1;
        average (target.data(), coarseTarget.data(), coarseLength);
        average (weight.data(), coarseWeight.data(), coarseLength);
        average (mix.data() + skew, coarseMix.data(), coarseLength + 2 * coarseRange);
        for (int j = 0; j < coarseLength + 2 * coarseRange; ++j)
            coarseMixSquared[(size_t) j] = coarseMix[(size_t) j] * coarseMix[(size_t) j];
        const float coarseHeld = heldEnergy (coarseTarget.data(), coarseWeight.data(), coarseLength);
        if (coarseHeld > silent)
        {
            correlate (coarseTarget.data(), coarseWeight.data(), coarseMix.data(), coarseMixSquared.data(),
                       coarseLength, count, cross.data(), energy.data());
            const int first = -coarseRange * decimation;
            const int best = score (cross.data(), energy.data(), coarseHeld, count, first, decimation, range);
            centres[0] = first + decimation * best;
            centres[1] = first + decimation * nearestContender (cross.data(), count, best, contenderMargin);
        }
    }

    // Fine pass: every offset within a coarse step of each place the coarse pass left.
    int chosen = 0;
    float bestScore = -std::numeric_limits<float>::infinity();
    for (int c = 0; c < (centres[1] != centres[0] ? 2 : 1); ++c)
    {
        const int low = std::max (-range, centres[c] - (decimation - 1));
        const int high = std::min (range, centres[c] + decimation - 1);
        correlate (target.data(), weight.data(), mix.data() + range + low, mixSquared.data() + range + low, length,
                   high - low + 1, cross.data(), energy.data());
        const int best = score (cross.data(), energy.data(), held, high - low + 1, low, 1, range);
        if (cross[(size_t) best] > bestScore)
        {
            bestScore = cross[(size_t) best];
            chosen = low + best;
        }
    }
    return chosen;
}
