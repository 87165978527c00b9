// Message thread, except pickUpGraph and renderBlock, which the audio thread calls.
#include "playback/ClipScheduler.h"

#include "engine/DeferredDeleteQueue.h"
#include "playback/ClipRendering.h"
#include "playback/SampleLoading.h"
#include "playback/WarpMap.h"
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
// The file frame a clip reads around at a clip-local beat: the direct path's position, or for a stretch voice the
// clip mapping itself (voices read at their pitch around it).
double readPosition (const RtClipView& clip, double localBeat, double bpm) noexcept
{
    if (clip.usesVoice)
        return WarpMap::clipFrame (clip, localBeat, juce::jmax (bpm, 1.0) / 60.0);
    return ClipRendering::directReadPosition (clip, localBeat, bpm);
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

ClipScheduler::PrefetchWindow ClipScheduler::prefetchWindow (double lookAheadSeconds, double bpm) noexcept
{
    PrefetchWindow w;
    w.beats = juce::jmax (juce::jmax (bpm, 1.0) / 60.0 * lookAheadSeconds, 0.5);
    w.fineStep = juce::jmax (w.beats / 24.0, 1.0 / 64.0);
    w.coarseStep = juce::jmax (w.beats / 12.0, 1.0 / 32.0);
    return w;
}

bool ClipScheduler::queueChunk (const RtClipView& clip, int64_t chunkStart) noexcept
{
    if (chunkStart < 0 || chunkStart >= (int64_t) clip.bakedLength || SampleStore::Store::hasChunk (*clip.asset, chunkStart))
        return true;
    return prefetch.push (clip.asset, chunkStart, chunkStart + SampleStore::chunkFrames);
}

bool ClipScheduler::requestFileSpan (const RtClipView& clip, double fromFrame, double toFrame) noexcept
{
    if (clip.asset == nullptr || clip.bakedL != nullptr || clip.bakedLength <= 0 || (fromFrame < 0.0 && toFrame < 0.0))
        return true;
    if (fromFrame < 0.0)
        fromFrame = toFrame;
    if (toFrame < 0.0)
        toFrame = fromFrame;
    const auto chunkOf = [] (double frame) {
        const auto f = juce::jmax ((int64_t) 0, (int64_t) frame);
        return f / SampleStore::chunkFrames * SampleStore::chunkFrames;
    };
    const auto first = chunkOf (juce::jmin (fromFrame, toFrame)), last = chunkOf (juce::jmax (fromFrame, toFrame));
    for (auto c = first; c <= last && c < (int64_t) clip.bakedLength; c += SampleStore::chunkFrames)
    {
        clip.asset->notePrefetch (c);
        if (! queueChunk (clip, c))
            return false;
    }
    return true;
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
    const auto window = prefetchWindow (lookAhead, bpm);
    const auto ringOpen = [this] { return prefetch.pending() < PrefetchWorker::maxPending; };
    constexpr auto chunk = (double) SampleStore::chunkFrames;
    for (int scanned = 0; scanned < juce::jmin (8, clipCount) && ringOpen(); ++scanned)
    {
        const auto& clip = graph.clips[(size_t) (prefetchCursor++ % (uint64_t) clipCount)];
        if (clip.asset == nullptr || clip.bakedL != nullptr)
            continue;
        if (clip.trackIndex >= 0 && clip.trackIndex < (int) graph.tracks.size() && graph.tracks[(size_t) clip.trackIndex].muted)
            continue;
        // Clip-local beats of the part of the clip inside the window.
        const double from = juce::jmax (0.0, beat - clip.startBeat);
        const double to = juce::jmin (clip.lengthBeats, beat + window.beats - clip.startBeat);
        if (to <= from)
            continue;
        const bool bends = clip.warped && clip.markerCount >= 2 && ! clip.baked;
        const double step = bends ? window.fineStep : window.coarseStep;

        // The chunk under each scan point and the one after it; a jump of more than a chunk between two points (a
        // loop wrap, a warp jump) asks for the whole file span between them.
        double previous = -1.0;
        for (double x = from; x <= to + 1.0e-9 && ringOpen(); x += step)
        {
            const double p = readPosition (clip, x, bpm);
            if (previous >= 0.0 && p >= 0.0 && std::abs (p - previous) > chunk)
            {
                if (! requestFileSpan (clip, previous, p))
                    return;
            }
            else if (p >= 0.0)
            {
                clip.asset->notePrefetch ((int64_t) p);
                const auto c = (int64_t) p / SampleStore::chunkFrames * SampleStore::chunkFrames;
                if (! queueChunk (clip, c) || ! queueChunk (clip, c + SampleStore::chunkFrames))
                    return;
            }
            previous = p;
        }

        // The markers inside the clip: those in the window, and every one of a looping clip, which comes round again.
        if (bends)
            for (int m = 0; m < juce::jmin (clip.markerCount, RtClipView::maxMarkers) && ringOpen(); ++m)
            {
                const double local = clip.markers[m].beat - clip.offsetBeats;
                if (local < -1.0e-6 || local > clip.lengthBeats + 1.0e-6)
                    continue;
                if (! clip.loopOn && (local < from - 1.0e-9 || local > to + 1.0e-9))
                    continue;
                const double f = clip.markers[m].seconds * (clip.fileRate > 0.0 ? clip.fileRate : 48000.0);
                if (f < 0.0)
                    continue;
                clip.asset->notePrefetch ((int64_t) f);
                const auto c = (int64_t) f / SampleStore::chunkFrames * SampleStore::chunkFrames;
                if (! queueChunk (clip, c) || ! queueChunk (clip, c + SampleStore::chunkFrames))
                    return;
            }

        // A loop end inside the window: the audio at the loop start is ready before the wrap.
        if (clip.loopOn && from < clip.loopEndBeat && to >= clip.loopEndBeat - step)
            if (! requestFileSpan (clip, readPosition (clip, clip.loopStartBeat, bpm),
                                   readPosition (clip, clip.loopStartBeat + step, bpm)))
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
        const double rate = sampleRate.load (std::memory_order_acquire);
        sources.bakeComplex = [this, &session, rate] (const SessionAudioClipIR& clip, RtClipView& view, RtGraph& graph) {
            StretchEngine::BakeSource source;
            for (auto it = graph.assets.rbegin(); it != graph.assets.rend() && source.asset == nullptr; ++it)
                if (it->get() == view.asset)
                    source.asset = *it;
            source.file = juce::File (SessionCompiler::absoluteSamplePath (clip.path));
            source.formats = &formatManager;
            std::shared_ptr<const juce::AudioBuffer<float>> baked;
            if (auto error = bakeCache.bake (StretchEngine::bakeParamsOf (view, clip.hiQ, session.bpm, rate), source, baked);
                error.isNotEmpty())
                return error;
            StretchEngine::adoptBake (view, graph, std::move (baked), rate);
            return juce::String();
        };
        sources.missCounter = &sampleStore.missCount;

        bakeCache.begin();
        auto graph = std::make_shared<RtGraph>();
        if (auto error = SessionCompiler::compile (session, sources, *graph); error.isNotEmpty())
        {
            bakeCache.abandon();
            return error;
        }

        // Building the real-time stretchers takes seconds, so it waits for the first graph with stretched clips. The
        // audio thread touches no voice before such a graph is published, and every voice has its stretchers from
        // then on (the transport preparation keeps building them), so nothing here changes a voice in use.
        if (StretchEngine::VoiceBank::usesVoices (*graph))
            voiceBank.ensureStretchers();

        publishGraph (std::move (graph));
        bakeCache.commit();
        sampleStore.dropUnused();
        return {};
    }
    catch (...)
    {
        bakeCache.abandon();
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
    DeferredDeleteQueue::adoptPublished (graphLock, graphSlot, audioCopy);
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
