// Message thread, except pickUpGraph and renderBlock, which the audio thread calls.
#include "playback/ClipScheduler.h"

#include "engine/DeferredDeleteQueue.h"
#include <cstring>
#include <thread>

ClipScheduler::ClipScheduler()
    : pool (juce::jmax (2, (int) std::thread::hardware_concurrency()), "clip scheduler")
{
    formatManager.registerBasicFormats();
}

ClipScheduler::~ClipScheduler()
{
    pool.shutdown();
    release();
}

void ClipScheduler::publishGraph (std::shared_ptr<const RtGraph> graph)
{
    std::lock_guard<std::mutex> publishing (publishMutex);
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

void ClipScheduler::release()
{
    if (prefetch.isThreadRunning())
        prefetch.stopThread (2000);
    voiceBank.releaseAll();
    std::shared_ptr<const RtGraph> dropped;
    {
        std::lock_guard<std::mutex> publishing (publishMutex);
        const juce::SpinLock::ScopedLockType guard (graphLock);
        graphSlot.swap (dropped);
    }
    DeferredDeleteQueue::retire (dropped);
    sampleStore.clear();
}
