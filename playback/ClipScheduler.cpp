// Message thread, except pickUpGraph and renderBlock, which the audio thread calls.
#include "playback/ClipScheduler.h"

#include "engine/DeferredDeleteQueue.h"
#include "playback/ClipRendering.h"
#include "playback/SampleLoading.h"
#include "session/SessionLimits.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{
// Chunks this far outside the window played or prefetched since the last trim stay resident.
constexpr int64_t trimMarginFrames = 131072;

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
    // The worker reaches an asset only through the store, so a request for an asset already dropped does nothing.
    prefetch.serve = [this] (const PrefetchWorker::Request& request) {
        for (auto& asset : sampleStore.snapshotAssets())
            if (asset.get() == request.asset)
            {
                sampleStore.ensureRange (*asset, request.startFrame, request.endFrame, formatManager);
                sampleStore.trim (*asset, trimMarginFrames);
                return;
            }
    };
}

void ClipScheduler::preBufferBang (const RtGraph& graph, double beat, double bpm) noexcept
{
    // The look-ahead grows with new misses and shrinks back while none come.
    const auto misses = sampleStore.missCount.load (std::memory_order_relaxed);
    const auto fresh = misses - audioMissBaseline;
    audioMissBaseline = misses;
    if (prefetch.pending() >= PrefetchWorker::maxPending)
        return;
    double lookAhead = prefetch.lookAheadSeconds.load (std::memory_order_relaxed);
    lookAhead = fresh > 0 ? juce::jmin (3.0, lookAhead + 0.35 + 0.05 * (double) std::min<unsigned long long> (fresh, 8))
                          : juce::jmax (0.75, lookAhead * 0.985);
    prefetch.lookAheadSeconds.store (lookAhead, std::memory_order_relaxed);

    const int clipCount = (int) graph.clips.size();
    if (clipCount == 0)
        return;
    const double windowBeats = lookAhead * juce::jmax (bpm, 1.0) / 60.0;
    for (int scanned = 0; scanned < juce::jmin (8, clipCount); ++scanned)
    {
        const auto& clip = graph.clips[(size_t) (prefetchCursor++ % (uint64_t) clipCount)];
        if (clip.asset == nullptr || clip.bakedL != nullptr || clip.usesVoice)
            continue;
        if (clip.trackIndex >= 0 && clip.trackIndex < (int) graph.tracks.size() && graph.tracks[(size_t) clip.trackIndex].muted)
            continue;
        const double from = juce::jmax (0.0, beat - clip.startBeat);
        const double to = juce::jmin (clip.lengthBeats, beat + windowBeats - clip.startBeat);
        if (to <= from)
            continue;
        // The window's frames at a few points; a clip loop that wraps inside it adds its start.
        double lo = std::numeric_limits<double>::max(), hi = 0.0;
        constexpr int points = 16;
        for (int p = 0; p <= points; ++p)
        {
            const double frame = ClipRendering::directReadPosition (clip, from + (to - from) * p / points, bpm);
            lo = juce::jmin (lo, frame);
            hi = juce::jmax (hi, frame);
        }
        if (clip.loopOn && to >= clip.loopStartBeat)
            lo = juce::jmin (lo, ClipRendering::directReadPosition (clip, clip.loopStartBeat, bpm));
        const auto first = (int64_t) juce::jmax (0.0, std::floor (lo));
        const auto last = (int64_t) juce::jmax (0.0, std::ceil (hi)) + 2;
        clip.asset->notePrefetch (first);
        clip.asset->notePrefetch (last);
        bool missing = false;
        for (int64_t chunk = first / SampleStore::chunkFrames * SampleStore::chunkFrames; chunk <= last && ! missing; chunk += SampleStore::chunkFrames)
            missing = ! SampleStore::Store::hasChunk (*clip.asset, chunk);
        if (missing && ! prefetch.push (clip.asset, first, last))
            return;
    }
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
