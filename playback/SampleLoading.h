#pragma once
// Message thread, with the work on the clip scheduler's loading pool: before a graph is compiled, every sample file
// the session's clips play is opened, brought to the session rate where a clip asks for it, and made resident far
// enough for playback to start (the first seconds, or the whole file in RAM mode). Nothing here fails a publication:
// a file that cannot be loaded leaves its clips out of the graph.

#include "platform/WorkerPool.h"
#include "playback/SampleStore.h"
#include "session/SessionIR.h"

#include <JuceHeader.h>
#include <functional>
#include <memory>
#include <vector>

namespace SampleLoading
{

// One distinct sample file of a publication.
struct ClipLoadTask
{
    juce::String path;      // absolute
    bool hiQ = false;       // some clip of the file asks for a conversion to the session rate
    bool ramMode = false;   // some clip of the file asks for the whole file in memory
    double preloadSeconds = 4.0;   // of the file's start; 0 preloads nothing (the caller preloads elsewhere)
    std::shared_ptr<SampleStore::Asset> asset;
    bool loaded = false;
};

// One task per distinct absolute path of the enabled audio clips of audio tracks, in document order, with the
// clips' flags ORed. preloadSeconds is the larger of the look-ahead and 4 seconds.
std::vector<ClipLoadTask> gatherTasks (const SessionIR& session, double lookAheadSeconds);

// Runs `handle` once per task on at most one job per pool thread, the jobs pulling tasks through a shared index,
// and waits until every task is handled; returns the number of jobs it ran (0 without tasks). An exception in
// `handle` leaves that task not loaded, and so does a pool that is shutting down (its jobs stop taking tasks).
int runPhase (std::vector<ClipLoadTask>& tasks, orvantix::platform::WorkerPool& pool, const std::function<void (ClipLoadTask&)>& handle);

// The two phases: open every file, then settle each opened file's rate, promote RAM-mode files to whole
// residence and preload the start of the others. Returns the number of jobs of each phase, for the callers
// that want to know.
struct PhaseJobs
{
    int open = 0;
    int prepare = 0;
};
PhaseJobs loadAll (std::vector<ClipLoadTask>& tasks, orvantix::platform::WorkerPool& pool, SampleStore::Store& store,
                   juce::AudioFormatManager& formats, double sampleRate);

// Frames preloaded from the start of a file playing at playRate: the preload time's frames, at least 131,072.
int64_t preloadFrames (double preloadSeconds, double playRate);

} // namespace SampleLoading
