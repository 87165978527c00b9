// Message thread gathers and waits; the loading pool's threads open, convert and decode.
#include "playback/SampleLoading.h"

#include "playback/SessionCompiler.h"

#include <atomic>
#include <cmath>
#include <map>

namespace SampleLoading
{

// A path seen before only ORs its flags into the task it already has: clips A (hiQ), B, A
// (ramMode) give two tasks, A with both flags and then B.
std::vector<ClipLoadTask> gatherTasks (const SessionIR& session, double lookAheadSeconds)
{
    std::vector<ClipLoadTask> tasks;
    tasks.reserve (256);
    // Holds indices into tasks rather than pointers, which would dangle once the vector grows past
    // its reserve.
    std::map<juce::String, size_t> byPath;
    for (const auto& track : session.tracks)
    {
        if (! SessionCompiler::playsAudioClips (track))
            continue;
        for (const auto& clip : track.clips)
        {
            if (! SessionCompiler::clipIsLoaded (clip))
                continue;
            const auto path = SessionCompiler::absoluteSamplePath (clip.path);
            const auto found = byPath.find (path);
            if (found != byPath.end())
            {
                auto& task = tasks[found->second];
                task.hiQ = task.hiQ || clip.hiQ;
                task.ramMode = task.ramMode || clip.ramMode;
                continue;
            }
            ClipLoadTask task;
            task.path = path;
            task.hiQ = clip.hiQ;
            task.ramMode = clip.ramMode;
            task.preloadSeconds = juce::jmax (lookAheadSeconds, 4.0);
            // The size before the push is the index the new task is about to get.
            byPath.emplace (path, tasks.size());
            tasks.push_back (std::move (task));
        }
    }
    return tasks;
}

// Blocks the calling thread until the jobs have counted themselves out, so it must not be called
// from a thread of the same pool: its jobs could be left without a thread to run on.
int runPhase (std::vector<ClipLoadTask>& tasks, orvantix::platform::WorkerPool& pool, const std::function<void (ClipLoadTask&)>& handle)
{
    if (tasks.empty())
        return 0;

    struct Shared
    {
        std::atomic<size_t> next { 0 };
        std::atomic<int> running { 0 };
        juce::WaitableEvent finished;
    };
    // Shared by the jobs and this call: the last job may still be inside signal() when the wait
    // below returns, and state on this stack would then be gone under it. tasks and handle can be
    // captured by reference because a job touches neither after jobDone.
    auto shared = std::make_shared<Shared>();
    const int jobs = (int) juce::jmin ((size_t) juce::jmax (pool.threadCount(), 1), tasks.size());
    // The full count is set before the first job is queued; counting up per job would let a quick
    // first job reach zero and end the wait early.
    shared->running.store (jobs);
    auto jobDone = [shared] {
        if (shared->running.fetch_sub (1) == 1)
            shared->finished.signal();
    };

    for (int j = 0; j < jobs; ++j)
    {
        const bool queued = pool.addJob ([shared, &tasks, &handle, &pool, jobDone] {
            for (size_t i = shared->next.fetch_add (1); i < tasks.size() && ! pool.stopRequested(); i = shared->next.fetch_add (1))
            {
                try
                {
                    handle (tasks[i]);
                }
                catch (...)
                {
                    // Swallowed here because an exception leaving the loop would skip jobDone, and
                    // the wait would never end.
                    tasks[i].loaded = false;
                }
            }
            jobDone();
        });
        if (! queued)
            jobDone(); // the pool is shutting down: nothing of this job will run
    }
    shared->finished.wait();
    return jobs;
}

int64_t preloadFrames (double preloadSeconds, double playRate)
{
    // 4 s at 44,100 Hz give 176,400 frames; 4 s at 22,050 Hz give 88,200 and are raised to
    // 131,072.
    const auto n = (int64_t) std::ceil (preloadSeconds * playRate);
    return juce::jmax<int64_t> (n, 131072);
}

PhaseJobs loadAll (std::vector<ClipLoadTask>& tasks, orvantix::platform::WorkerPool& pool, SampleStore::Store& store,
                   juce::AudioFormatManager& formats, double sampleRate)
{
    PhaseJobs jobs;
    jobs.open = runPhase (tasks, pool, [&store, &formats] (ClipLoadTask& task) {
        std::shared_ptr<SampleStore::Asset> asset;
        if (store.open (juce::File (task.path), formats, asset).isEmpty() && asset != nullptr)
        {
            task.asset = std::move (asset);
            task.loaded = true;
        }
    });

    // Read without a lock: runPhase has returned, so no job writes the tasks any more.
    const bool anyLoaded = std::any_of (tasks.begin(), tasks.end(), [] (const ClipLoadTask& t) { return t.loaded && t.asset != nullptr; });
    if (! anyLoaded)
        return jobs;

    jobs.prepare = runPhase (tasks, pool, [&store, &formats, sampleRate] (ClipLoadTask& task) {
        if (! task.loaded || task.asset == nullptr)
            return;
        auto& asset = *task.asset;
        // The rate is settled before anything is preloaded: a conversion installs a whole buffer
        // with a new length and drops the chunks, so chunks decoded earlier would be wasted. After
        // a conversion the calls below find the asset whole and return at once.
        if (store.ensurePlaybackRate (asset, sampleRate, formats, task.hiQ).isNotEmpty())
        {
            task.loaded = false;
            return;
        }
        juce::String error;
        if (task.ramMode)
        {
            error = store.promoteToWhole (asset, formats);
        }
        else if (task.preloadSeconds > 0.0)
        {
            int64_t length = 0;
            double rate = 0.0;
            {
                // Length and rate are copied under one hold, since a conversion on another thread
                // changes both under this lock.
                const juce::SpinLock::ScopedLockType hold (asset.lock);
                length = asset.lengthFrames;
                rate = asset.playRate;
            }
            error = store.ensureRange (asset, 0, juce::jmin (length, preloadFrames (task.preloadSeconds, rate)), formats);
        }
        if (error.isNotEmpty())
            task.loaded = false;
    });
    return jobs;
}

} // namespace SampleLoading
