/*
 * Tallies each handed-over block into a window that ends at 64 blocks or the second stall, then
 * either resets the hold length or starts a hold, which later blocks count down.
 */
#include "mix/LivePace.h"

#include <algorithm>

void LivePace::handedOver (double micros, double oneThreadMicros, double periodMicros) noexcept
{
    if (holdLeft > 0)
        --holdLeft;
    sum += micros;
    oneThreadSum += oneThreadMicros;
    if (micros - oneThreadMicros >= stallShare * periodMicros)
        ++stalls;
    if (++blocksIn >= windowBlocks || stalls >= stallsPerWindow)
        endWindow();
}

void LivePace::ranAlone() noexcept
{
    if (holdLeft > 0)
        --holdLeft;
}

void LivePace::endWindow() noexcept
{
    const bool pays = stalls < stallsPerWindow && sum < payingShare * oneThreadSum;
    if (pays)
    {
        holdFactor = 1;
    }
    else
    {
        // Read before the factor doubles: the first failure holds 2048 blocks, the next 4096.
        holdLeft = nextHoldBlocks();
        holdFactor = std::min (holdFactor * 2, longestHoldFactor);
        ++holdCount;
    }
    blocksIn = stalls = 0;
    sum = oneThreadSum = 0.0;
}
