// Message thread, except pickUpGraph and renderBlock, which the audio thread calls.
#include "playback/ClipScheduler.h"

#include "engine/DeferredDeleteQueue.h"
#include "playback/SampleLoading.h"
#include "session/SessionLimits.h"
#include <cstring>
#include <mutex>
#include <thread>

namespace
{
// Two threads on machines that report fewer than three, else one per hardware thread.
int loadingThreads()
{
    const int reported = (int) std::thread::hardware_concurrency();
    return reported < 3 ? 2 : reported;
}
} // namespace

ClipScheduler::ClipScheduler()
    : pool (loadingThreads(), "clip scheduler")
{
    formatManager.registerBasicFormats();
}

ClipScheduler::~ClipScheduler()
{
    pool.shutdown();
    release();
}

void ClipScheduler::resetPlayback()
{
    prefetch.generation.fetch_add (1, std::memory_order_acq_rel);
    for (auto& voice : voiceBank.voices)
        voice.needsReset.store (true, std::memory_order_release);
    voiceBank.resetAll.store (true, std::memory_order_release);
    sampleStore.resetPrefetchWindows();
    prefetch.lookAheadSeconds.store (1.0, std::memory_order_release);
    lastReadMisses = sampleStore.missCount.load (std::memory_order_acquire);
}

juce::String ClipScheduler::publishSession (const SessionIR& session, Publication kind)
{
    if (auto error = SessionLimits::validateSessionIRDimensions (session); error.isNotEmpty())
        return error;

    try
    {
        const std::lock_guard<Mutex> publishing (publishMutex);
        if (kind == Publication::full)
        {
            resetPlayback();
            auto tasks = SampleLoading::gatherTasks (session, prefetch.lookAheadSeconds.load (std::memory_order_acquire));
            SampleLoading::loadAll (tasks, pool, sampleStore, formatManager, sampleRate.load (std::memory_order_acquire));
        }

        SessionCompiler::Sources sources;
        sources.openAsset = [this] (const juce::String& path) {
            std::shared_ptr<SampleStore::Asset> asset;
            sampleStore.open (juce::File (path), formatManager, asset);
            return asset;
        };
        sources.bakeComplex = bakeComplex;
        sources.missCounter = &sampleStore.missCount;

        auto graph = std::make_shared<RtGraph>();
        if (auto error = SessionCompiler::compile (session, sources, *graph); error.isNotEmpty())
            return error;

        publishGraph (std::move (graph));
        sampleStore.dropUnused();
        return {};
    }
    catch (...)
    {
        return "publish_session: out of memory";
    }
}

void ClipScheduler::publishGraph (std::shared_ptr<const RtGraph> graph)
{
    const std::lock_guard<Mutex> publishing (publishMutex);
    {
        const juce::SpinLock::ScopedLockType guard (graphLock);
        graphSlot.swap (graph);
    }
    // The replaced graph: if the audio thread still holds it, its copy keeps it alive until it
    // retires it; otherwise it goes through the queue here.
    DeferredDeleteQueue::retire (graph);
}

std::shared_ptr<const RtGraph> ClipScheduler::publishedGraph() const
{
    const juce::SpinLock::ScopedLockType guard (graphLock);
    return graphSlot;
}

void ClipScheduler::pickUpGraph (std::shared_ptr<const RtGraph>& audioCopy) noexcept
{
    if (! graphLock.tryEnter())
        return;
    if (graphSlot != audioCopy)
    {
        auto previous = std::move (audioCopy);
        audioCopy = graphSlot;
        DeferredDeleteQueue::retire (previous);
    }
    graphLock.exit();
}

int ClipScheduler::renderBlock (const RtGraph& graph, juce::AudioBuffer<float>& mix, juce::AudioBuffer<float>& scratch,
                                LanePeaks (&lanes)[maxLanePeaks]) noexcept
{
    if (! mix.hasBeenCleared())
        mix.clear();
    if (! scratch.hasBeenCleared())
        scratch.clear();
    const int count = juce::jmin ((int) graph.tracks.size(), maxLanePeaks);
    for (int i = 0; i < count; ++i)
    {
        std::memcpy (lanes[i].id, graph.tracks[(size_t) i].id, sizeof (lanes[i].id));
        lanes[i].id[63] = 0;
        lanes[i].left = lanes[i].right = 0.0f;
    }
    return count;
}

void ClipScheduler::suspendPlayback()
{
    if (prefetch.isThreadRunning())
        prefetch.stopThread (2000);
    voiceBank.releaseAll();
    sampleStore.resetPrefetchWindows();
    prefetch.generation.fetch_add (1, std::memory_order_acq_rel);
}

void ClipScheduler::release()
{
    if (prefetch.isThreadRunning())
        prefetch.stopThread (2000);
    voiceBank.releaseAll();
    std::shared_ptr<const RtGraph> dropped;
    {
        const std::lock_guard<Mutex> publishing (publishMutex);
        const juce::SpinLock::ScopedLockType guard (graphLock);
        graphSlot.swap (dropped);
    }
    DeferredDeleteQueue::retire (dropped);
    sampleStore.clear();
}
