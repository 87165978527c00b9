// Destroying the engine while its worker pools are busy: every running job finishes, however long it
// takes after the stop signal, and no thread is killed (a killed thread aborts the whole process).

#include "engine/HostEngine.h"
#include "support/PartAccess.h"
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

TEST (EngineShutdown, DestroyingAnEngineWaitsForBusyPoolsWithoutKillingAThread)
{
    struct Progress
    {
        std::atomic<int> started { 0 }, finished { 0 }, queuedRan { 0 };
    } progress;

    // A job that sees the stop signal and still works on for a second: twice the half second after
    // which juce::ThreadPool kills a thread that has not stopped.
    auto slowJob = [&progress] (orvantix::platform::WorkerPool& pool)
    {
        return [&progress, &pool]
        {
            progress.started.fetch_add (1);
            while (! pool.stopRequested())
                std::this_thread::yield();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (1);
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            progress.finished.fetch_add (1);
        };
    };

    auto engine = std::make_unique<HostEngine>();
    auto& load = DeviceSlotsTestAccess::loadPool (engine->slots());
    auto& clips = ClipSchedulerTestAccess::pool (engine->scheduler());
    for (int i = 0; i < load.threadCount(); ++i)
        ASSERT_TRUE (load.addJob (slowJob (load)));
    for (int i = 0; i < clips.threadCount(); ++i)
        ASSERT_TRUE (clips.addJob (slowJob (clips)));
    // Queued behind busy threads: dropped by the shutdown, never run.
    ASSERT_TRUE (load.addJob ([&progress] { progress.queuedRan.fetch_add (1); }));

    const int busy = load.threadCount() + clips.threadCount();
    while (progress.started.load() < busy)
        std::this_thread::yield();

    engine.reset();
    EXPECT_EQ (progress.finished.load(), busy);
    EXPECT_EQ (progress.queuedRan.load(), 0);
}
