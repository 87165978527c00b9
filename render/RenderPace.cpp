// The render's choice of workers (see RenderPace.h).
#include "render/RenderPace.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
// Each window's measure weighs as much as all the earlier ones of that count in a row: the machine's load moves.
constexpr double newWeight = 0.5;
// A trial of the slower way costs (slower - 1) of a window; spread over this many windows' worth of blocks it
// costs 2 % of the render.
constexpr double retryCostShare = 0.02;
constexpr int fewestWindowsBeforeRetry = 4;
constexpr int mostWindowsBeforeRetry = 128;
} // namespace

RenderPace::RenderPace (int threads) noexcept
    : most (std::clamp (threads, 0, maxWorkers)), beside (most), current (most)
{
    std::fill (std::begin (perFrame), std::end (perFrame), -1.0);
    std::fill (std::begin (measuredAt), std::end (measuredAt), (int64_t) 0);
}

int RenderPace::workersForFreeCores (int threads, double freeCores) noexcept
{
    if (! std::isfinite (freeCores))
        return std::max (threads, 0);
    return std::clamp ((int) std::floor (freeCores + 0.5) - 1, 0, std::max (threads, 0));
}

int RenderPace::windowsBeforeRetry (double slowerOverFaster) noexcept
{
    if (! std::isfinite (slowerOverFaster))
        return mostWindowsBeforeRetry;
    const double windows = std::ceil ((slowerOverFaster - 1.0) / retryCostShare);
    return (int) std::clamp (windows, (double) fewestWindowsBeforeRetry, (double) mostWindowsBeforeRetry);
}

void RenderPace::machineFree (double freeCores) noexcept
{
    if (freeCores < 0.0)
        return;
    beside = workersForFreeCores (most, freeCores);
    roomForAll = freeCores >= (double) most + 0.5;
    // No core free: the next block already runs without workers.
    if (beside == 0 && current > 0)
    {
        current = beside;
        blocksIn = 0;
        windowSeconds = 0.0;
        windowFrames = 0;
    }
}

int RenderPace::blockTook (int workers, int frames, double seconds) noexcept
{
    if (workers != current || frames < 1 || ! (seconds >= 0.0))
        return current;   // a block of another choice, or nothing to measure
    windowSeconds += seconds;
    windowFrames += frames;
    if (++blocksIn < windowBlocks)
        return current;

    ++window;
    const double measured = windowSeconds / (double) windowFrames;
    // A count measured in the window before weighs in; one measured longer ago is a trial, and the machine may have
    // changed since: the new measure stands alone.
    auto& known = perFrame[current];
    known = known < 0.0 || window - measuredAt[current] > 1 ? measured : known + newWeight * (measured - known);
    measuredAt[current] = window;
    blocksIn = 0;
    windowSeconds = 0.0;
    windowFrames = 0;
    chooseNext();
    return current;
}

void RenderPace::chooseNext() noexcept
{
    if (beside == 0)
    {
        current = 0;
        return;
    }
    // A core free for the render thread and each worker: nothing deschedules them, nothing to try.
    if (roomForAll)
    {
        current = beside;
        return;
    }
    // The ways to choose from: the workers the free cores allow, none, and all of them (the reading of the cores
    // is an estimate: the blocks may still render faster with every worker). Each is measured once first.
    const int ways[] = { beside, 0, most };
    for (const int way : ways)
        if (perFrame[way] < 0.0)
        {
            current = way;
            return;
        }
    int fastest = beside;
    for (const int way : ways)
        fastest = perFrame[way] < perFrame[fastest] ? way : fastest;
    // A slower way is tried again once it has waited long enough for how much slower it was.
    for (const int way : ways)
        if (way != fastest && window - measuredAt[way] >= windowsBeforeRetry (perFrame[way] / perFrame[fastest]))
        {
            current = way;
            return;
        }
    current = fastest;
}
