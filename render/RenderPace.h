#pragma once
// How many render workers a render of the whole mix runs beside its own thread, chosen again as it runs: as many
// as the cores the other programs leave free allow (one for the render thread, a worker for each other one), all
// of them, or none, whichever its blocks measure fastest with. A busy machine deschedules a worker in the middle of
// a task, and the block waits for it: then fewer workers, or none, render faster.
//
// Where the cores are contended (or their load is not known) the render moves between those ways in windows of
// blocks: it keeps the one whose blocks took least time a frame, and tries each other one again after a number of
// windows that grows with how much slower it was, so that the trials cost a few per cent at most. With no core
// free it uses no worker; where a core is free for the render thread and every worker, it uses them all. Pure: the
// caller measures the blocks and reads the machine. The render thread.

#include <cstdint>

class RenderPace
{
public:
    static constexpr int windowBlocks = 32;     // blocks measured before the choice is made again
    static constexpr int maxWorkers = 64;

    // For a render whose workers number `threads` (what the pool started).
    explicit RenderPace (int threads) noexcept;

    // The workers that `freeCores` cores allow beside the render thread, at most `threads`.
    static int workersForFreeCores (int threads, double freeCores) noexcept;
    // Windows to stay on the faster way before the slower one is tried again, from how much slower it measured.
    static int windowsBeforeRetry (double slowerOverFaster) noexcept;

    // A new reading of the cores free for this render (negative: unknown, nothing changes).
    void machineFree (double freeCores) noexcept;
    // A block of `frames` frames took `seconds` with `workers` of them beside the render thread: the workers the next
    // block runs with.
    int blockTook (int workers, int frames, double seconds) noexcept;
    // The workers the next block runs with.
    int workers() const noexcept { return current; }
    // The workers the free cores allow now (the way with workers).
    int besideNow() const noexcept { return beside; }

private:
    void chooseNext() noexcept;

    const int most;
    int beside;              // the workers the machine allows now
    bool roomForAll = false; // the last reading found a core free for the render thread and every worker
    int current;             // the workers of the window being measured
    int blocksIn = 0;        // blocks of the window so far
    double windowSeconds = 0.0;
    int64_t windowFrames = 0;
    // Seconds a frame measured with each count of workers (negative: not measured), and the window each was last
    // measured in.
    double perFrame[maxWorkers + 1];
    int64_t measuredAt[maxWorkers + 1];
    int64_t window = 0;
};
