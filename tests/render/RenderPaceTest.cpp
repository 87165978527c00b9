// The render's choice of workers, fed block times as a machine would give them: it keeps the way that renders
// fastest (the workers on a quiet machine, the render thread alone where workers lose, as many as the free cores
// allow where that is best), spends little on trying the others, follows the machine when that changes, and runs
// no worker where no core is free.
#include "render/RenderPace.h"

#include <gtest/gtest.h>
#include <functional>

namespace
{
constexpr int frames = 512;

struct Run
{
    int blocks[RenderPace::maxWorkers + 1] {};
    double seconds = 0.0;
};

// `count` blocks through the pace, each taking what `perBlock` says for the workers it runs with.
Run play (RenderPace& pace, int count, const std::function<double (int workers)>& perBlock)
{
    Run run;
    for (int b = 0; b < count; ++b)
    {
        const int workers = pace.workers();
        ++run.blocks[workers];
        const double took = perBlock (workers);
        run.seconds += took;
        pace.blockTook (workers, frames, took);
    }
    return run;
}
} // namespace

TEST (RenderPace, WorkersFollowTheFreeCores)
{
    struct Case { int threads; double free; int workers; };
    const Case cases[] = { { 7, 8.0, 7 }, { 7, 7.6, 7 }, { 7, 7.4, 6 }, { 7, 4.0, 3 }, { 7, 1.6, 1 }, { 7, 1.4, 0 },
                           { 7, 0.0, 0 }, { 3, 8.0, 3 }, { 0, 8.0, 0 }, { 7, -2.0, 0 } };
    for (const auto& c : cases)
        EXPECT_EQ (RenderPace::workersForFreeCores (c.threads, c.free), c.workers) << c.threads << " threads, " << c.free << " free";

    // The trials of the slower way come the rarer the slower it is.
    EXPECT_EQ (RenderPace::windowsBeforeRetry (1.0), 4);
    EXPECT_EQ (RenderPace::windowsBeforeRetry (1.2), 10);
    EXPECT_EQ (RenderPace::windowsBeforeRetry (2.0), 50);
    EXPECT_EQ (RenderPace::windowsBeforeRetry (30.0), 128);

    // Fewer free cores are measured from the next window on; none takes the workers out from the next block on;
    // more let them back in once measured.
    RenderPace pace (7);
    EXPECT_EQ (pace.workers(), 7);
    pace.machineFree (3.0);
    EXPECT_EQ (pace.besideNow(), 2);
    pace.machineFree (-1.0);   // an unknown reading changes nothing
    EXPECT_EQ (pace.besideNow(), 2);
    play (pace, RenderPace::windowBlocks, [] (int) { return 1.0e-3; });
    EXPECT_EQ (pace.workers(), 2);
    pace.machineFree (0.5);
    EXPECT_EQ (pace.workers(), 0);
    play (pace, 4 * RenderPace::windowBlocks, [] (int) { return 1.0e-3; });
    EXPECT_EQ (pace.workers(), 0);   // no free core: no trial either
    pace.machineFree (8.0);
    const auto back = play (pace, 2 * RenderPace::windowBlocks, [] (int w) { return 1.0e-3 / (1 + w); });
    EXPECT_GT (back.blocks[7], 0);
}

TEST (RenderPace, KeepsTheFasterWayAndTriesTheOtherRarely)
{
    struct Case
    {
        const char* name;
        std::function<double (int)> perBlock;
        int faster;                // the workers the pace should settle on
        double mostTrialShare;     // of the blocks, at most, on the other way
    };
    const Case cases[] = {
        // A quiet machine: seven workers render 2.3 times as fast.
        { "workers faster", [] (int w) { return w == 0 ? 390.0e-6 : 170.0e-6; }, 7, 0.05 },
        // A busy one: every block with workers waits for a descheduled one and takes three times as long.
        { "workers slower", [] (int w) { return w == 0 ? 400.0e-6 : 1200.0e-6; }, 0, 0.05 },
        // Hardly apart: trials come often, and cost little.
        { "nearly the same", [] (int w) { return w == 0 ? 400.0e-6 : 390.0e-6; }, 7, 0.35 },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        RenderPace pace (7);
        const int blocks = 5625;   // a minute at 48 kHz in blocks of 512
        const auto run = play (pace, blocks, test.perBlock);
        const int other = test.faster == 0 ? 7 : 0;
        EXPECT_EQ (run.blocks[test.faster] + run.blocks[other], blocks);
        EXPECT_LE (run.blocks[other], test.mostTrialShare * blocks);
        EXPECT_GE (run.blocks[other], RenderPace::windowBlocks);   // the other way was measured
        // What the trials cost against the faster way alone.
        const double best = blocks * test.perBlock (test.faster);
        EXPECT_LT (run.seconds, best * 1.04);
    }
}

TEST (RenderPace, FollowsTheMachineWhenItChanges)
{
    RenderPace pace (7);
    bool busy = true;
    const auto perBlock = [&] (int w) { return w == 0 ? 400.0e-6 : (busy ? 1200.0e-6 : 170.0e-6); };
    play (pace, 2000, perBlock);
    EXPECT_EQ (pace.workers(), 0);
    // The load goes: a trial of the workers finds them faster within the longest wait between trials.
    busy = false;
    const auto after = play (pace, 128 * RenderPace::windowBlocks + 4 * RenderPace::windowBlocks, perBlock);
    EXPECT_EQ (pace.workers(), 7);
    EXPECT_GT (after.blocks[7], 0);
    // And back: the workers lose again and the pace leaves them at once.
    busy = true;
    const auto again = play (pace, 10 * RenderPace::windowBlocks, perBlock);
    EXPECT_EQ (pace.workers(), 0);
    EXPECT_LE (again.blocks[7], 2 * RenderPace::windowBlocks);
    // A block of a count it did not ask for is not measured.
    EXPECT_EQ (pace.blockTook (5, frames, 1.0), 0);
}

// With a core free for every thread of the render, nothing deschedules its workers: it uses them all and tries no
// block without them. A reading of fewer free cores starts the trials again.
TEST (RenderPace, AQuietMachineUsesEveryWorkerWithoutTrials)
{
    RenderPace pace (7);
    pace.machineFree (7.6);
    const auto quiet = play (pace, 40 * RenderPace::windowBlocks, [] (int w) { return w == 0 ? 390.0e-6 : 170.0e-6; });
    EXPECT_EQ (quiet.blocks[7], 40 * RenderPace::windowBlocks);
    pace.machineFree (6.0);
    const auto busier = play (pace, 40 * RenderPace::windowBlocks, [] (int w) { return w == 0 ? 390.0e-6 : 300.0e-6; });
    EXPECT_GT (busier.blocks[0], 0);
    EXPECT_GT (busier.blocks[5], busier.blocks[0]);
}

// As many workers as the free cores allow may beat both none and all of them, or all of them may still be best:
// the pace finds either.
TEST (RenderPace, FindsTheBestOfNoneTheFreeCoresAndAll)
{
    struct Case { const char* name; double three, seven; int best; };
    const Case cases[] = { { "the free cores' workers best", 250.0e-6, 550.0e-6, 3 }, { "every worker best", 250.0e-6, 180.0e-6, 7 } };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        RenderPace pace (7);
        pace.machineFree (4.0);
        const auto run = play (pace, 5625, [&] (int w) { return w == 0 ? 400.0e-6 : w == 3 ? test.three : w == 7 ? test.seven : 1.0; });
        EXPECT_EQ (pace.workers(), test.best);
        EXPECT_GT (run.blocks[test.best], 5625 * 0.9);
        EXPECT_EQ (run.blocks[0] + run.blocks[3] + run.blocks[7], 5625);
    }
}
