// Message thread, except pickUpGraph and renderBlock, which the audio thread calls.
#include "playback/ClipScheduler.h"

#include "playback/ClipRendering.h"
#include "playback/SampleLoading.h"
#include "playback/WarpMap.h"
#include "rt/DeferredDeleteQueue.h"
#include "session/SessionLimits.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace
{
// Chunks this far outside the window played or prefetched since the last trim stay resident.
constexpr int64_t trimMarginFrames = 131072;
constexpr int64_t chunkFrames = SampleStore::chunkFrames;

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

int64_t chunkOf (double frame) noexcept
{
    return juce::jmax ((int64_t) 0, (int64_t) frame) / chunkFrames * chunkFrames;
}

// Whether the prefetcher reads ahead for the clip: it plays from the sample store, on a track that is not muted.
bool readsAhead (const RtGraph& graph, const RtClipView& clip) noexcept
{
    if (clip.asset == nullptr || clip.bakedL != nullptr || clip.bakedLength <= 0)
        return false;
    return ! (clip.trackIndex >= 0 && clip.trackIndex < (int) graph.tracks.size() && graph.tracks[(size_t) clip.trackIndex].muted);
}

// The arrangement beats one look-ahead window covers. From the play position on; while the transport loops, only up
// to the loop end, and then on from the loop start for the rest of the window (one pass of the loop at most).
// `retainTo` ends the stretch after the loop start that the next pass plays first: while the transport loops its
// frames are kept resident all along, whether or not the window reaches the loop end yet.
struct Reach
{
    double from = 0.0, to = 0.0;
    bool toLoopEnd = false;   // `to` is the loop end, which playback never reaches: the scan stops short of it
    bool loops = false;
    double loopStart = 0.0, wrapTo = 0.0, retainTo = 0.0;
};

Reach reachOf (double beat, double windowBeats, const ClipScheduler::TransportLoop& loop) noexcept
{
    Reach r;
    r.from = beat;
    r.to = beat + windowBeats;
    const double length = loop.end - loop.start;
    if (! loop.on || ! (length > 0.0) || ! std::isfinite (length))
        return r;
    r.loops = true;
    r.loopStart = loop.start;
    r.retainTo = loop.start + juce::jmin (windowBeats, length);
    r.wrapTo = loop.start;
    if (beat < loop.end && r.to > loop.end)
    {
        r.wrapTo = loop.start + juce::jmin (r.to - loop.end, length);
        r.to = loop.end;
        r.toLoopEnd = true;
    }
    return r;
}

// Every chunk of the clip's audio between two file positions (in either order; a negative one takes the other's
// value), told to a sink that notes each frame (`note`) and wants each chunk (`want`, false to stop).
template <typename Sink>
bool wantFileSpan (const RtClipView& clip, double fromFrame, double toFrame, Sink& sink) noexcept
{
    if (fromFrame < 0.0 && toFrame < 0.0)
        return true;
    if (fromFrame < 0.0)
        fromFrame = toFrame;
    if (toFrame < 0.0)
        toFrame = fromFrame;
    const auto first = chunkOf (juce::jmin (fromFrame, toFrame)), last = chunkOf (juce::jmax (fromFrame, toFrame));
    for (auto c = first; c <= last && c < (int64_t) clip.bakedLength; c += chunkFrames)
    {
        sink.note (c);
        if (! sink.want (c))
            return false;
    }
    return true;
}

template <typename Sink>
bool wantFrameAndNext (double frame, Sink& sink) noexcept
{
    sink.note ((int64_t) frame);
    const auto c = chunkOf (frame);
    return sink.want (c) && sink.want (c + chunkFrames);
}

// The chunks one clip's audio is read from over a stretch of its clip-local beats [from, to] (or [from, to) when
// `toIncluded` is false), told to a sink: the chunk under each scan point and the one after it; the whole file span
// where the position moves by more than a chunk between two points (a clip loop wrap, a warp jump); with `markers`,
// the chunks of the warp markers in the stretch, and of every marker inside a looping clip, which playback comes
// round to; and the audio at the clip's loop start when the stretch reaches the clip's loop end.
template <typename Sink>
bool scanClip (const RtClipView& clip, double from, double to, bool toIncluded, double step, double bpm, bool markers,
               Sink& sink) noexcept
{
    double previous = -1.0;
    const double last = toIncluded ? to + 1.0e-9 : to - 1.0e-9;
    for (double x = from; x <= last; x += step)
    {
        const double p = readPosition (clip, x, bpm);
        if (previous >= 0.0 && p >= 0.0 && std::abs (p - previous) > (double) chunkFrames)
        {
            if (! wantFileSpan (clip, previous, p, sink))
                return false;
        }
        else if (p >= 0.0 && ! wantFrameAndNext (p, sink))
        {
            return false;
        }
        previous = p;
    }

    if (markers)
        for (int m = 0; m < juce::jmin (clip.markerCount, RtClipView::maxMarkers); ++m)
        {
            const double local = clip.markers[m].beat - clip.offsetBeats;
            if (local < -1.0e-6 || local > clip.lengthBeats + 1.0e-6)
                continue;
            if (! clip.loopOn && (local < from - 1.0e-9 || local > to + 1.0e-9))
                continue;
            const double f = clip.markers[m].seconds * WarpMap::rateOf (clip);
            if (f >= 0.0 && ! wantFrameAndNext (f, sink))
                return false;
        }

    // A clip loop end inside the stretch: the audio at the clip's loop start is ready before it wraps.
    if (clip.loopOn && from < clip.loopEndBeat && to >= clip.loopEndBeat - step)
        return wantFileSpan (clip, readPosition (clip, clip.loopStartBeat, bpm), readPosition (clip, clip.loopStartBeat + step, bpm), sink);
    return true;
}

// Every chunk one look-ahead window reads of a clip: `ahead` gets those from the play position on, `wrap` those
// after the transport loop start that the window goes on to, and `retain` (which should only note) those the next
// pass plays first.
template <typename Sink>
bool scanClipAhead (const RtClipView& clip, const Reach& reach, const ClipScheduler::PrefetchWindow& window, double bpm,
                    Sink& ahead, Sink& wrap, Sink& retain) noexcept
{
    const bool bends = clip.warped && clip.markerCount >= 2 && ! clip.baked;
    const double step = bends ? window.fineStep : window.coarseStep;
    // The clip-local beats of a stretch of arrangement beats, where the clip plays in it.
    const auto scan = [&] (double fromBeat, double toBeat, bool toIncluded, bool markers, Sink& sink) {
        const double from = juce::jmax (0.0, fromBeat - clip.startBeat);
        const double to = juce::jmin (clip.lengthBeats, toBeat - clip.startBeat);
        return to <= from || scanClip (clip, from, to, toIncluded, step, bpm, markers, sink);
    };
    if (! scan (reach.from, reach.to, ! reach.toLoopEnd, bends, ahead))
        return false;
    if (! reach.loops)
        return true;
    if (reach.wrapTo > reach.loopStart && ! scan (reach.loopStart, reach.wrapTo, true, false, wrap))
        return false;
    return reach.retainTo <= reach.wrapTo || scan (reach.loopStart, reach.retainTo, true, false, retain);
}

// The audio thread's sink: chunks that are not resident go into the request ring (the same chunk twice in a row
// only once). It notes the frames in the asset's prefetch window, or for the stretch after the transport loop start
// in its loop start window; one that only notes queues nothing.
class RingSink
{
public:
    enum class Window { prefetch, wrap, wrapNoteOnly };

    RingSink (PrefetchWorker& worker, const RtClipView& clip, Window window) noexcept : worker (worker), clip (clip), window (window) {}

    void note (int64_t frame) const noexcept
    {
        if (window == Window::prefetch)
            clip.asset->notePrefetch (frame);
        else
            clip.asset->noteWrap (frame);
    }

    bool want (int64_t chunkStart) noexcept
    {
        if (window == Window::wrapNoteOnly || chunkStart == lastWanted[0] || chunkStart == lastWanted[1])
            return true;
        lastWanted[1] = lastWanted[0];
        lastWanted[0] = chunkStart;
        if (chunkStart < 0 || chunkStart >= (int64_t) clip.bakedLength || SampleStore::Store::hasChunk (*clip.asset, chunkStart))
            return true;
        return worker.push (clip.asset, chunkStart, chunkStart + chunkFrames);
    }

private:
    PrefetchWorker& worker;
    const RtClipView& clip;
    Window window;
    int64_t lastWanted[2] { -1, -1 };
};

// The prefetch thread's sink after a jump: chunks that are not resident are decoded on the spot (unless it only
// notes).
class ResidentSink
{
public:
    ResidentSink (SampleStore::Store& store, juce::AudioFormatManager& formats, SampleStore::Asset& asset, bool wrapSide,
                  bool decodes) noexcept
        : store (store), formats (formats), asset (asset), wrapSide (wrapSide), decodes (decodes) {}

    void note (int64_t frame) const noexcept
    {
        if (wrapSide)
            asset.noteWrap (frame);
        else
            asset.notePrefetch (frame);
    }

    // ensureRange passes over a resident chunk without taking the asset's lock, which the audio thread tries.
    bool want (int64_t chunkStart)
    {
        if (decodes && chunkStart >= 0 && chunkStart < asset.lengthFrames)
            store.ensureRange (asset, chunkStart, chunkStart + chunkFrames, formats);
        return true;
    }

private:
    SampleStore::Store& store;
    juce::AudioFormatManager& formats;
    SampleStore::Asset& asset;
    bool wrapSide, decodes;
};
} // namespace

ClipScheduler::ClipScheduler()
    : pool (loadingThreads(), "clip scheduler")
{
    formatManager.registerBasicFormats();
    // The worker reaches an asset only through the store, so a request for an asset already dropped does nothing.
    prefetch.serveWith (
        [this] (const PrefetchWorker::Request& request) {
            followTransportLoop();
            for (auto& asset : sampleStore.snapshotAssets())
                if (asset.get() == request.asset)
                {
                    sampleStore.ensureRange (*asset, request.startFrame, request.endFrame, formatManager);
                    sampleStore.trim (*asset, trimMarginFrames);
                    return;
                }
        },
        [this] { serveJump(); });
}

ClipScheduler::PrefetchWindow ClipScheduler::prefetchWindow (double lookAheadSeconds, double bpm) noexcept
{
    PrefetchWindow w;
    w.beats = juce::jmax (juce::jmax (bpm, 1.0) / 60.0 * lookAheadSeconds, 0.5);
    w.fineStep = juce::jmax (w.beats / 24.0, 1.0 / 64.0);
    w.coarseStep = juce::jmax (w.beats / 12.0, 1.0 / 32.0);
    return w;
}

bool ClipScheduler::requestFileSpan (const RtClipView& clip, double fromFrame, double toFrame) noexcept
{
    if (clip.asset == nullptr || clip.bakedL != nullptr || clip.bakedLength <= 0)
        return true;
    RingSink sink (prefetch, clip, RingSink::Window::prefetch);
    return wantFileSpan (clip, fromFrame, toFrame, sink);
}

void ClipScheduler::preBufferBang (const RtGraph& graph, double beat, double bpm, TransportLoop loop) noexcept
{
    aheadLoopOn.store (loop.on, std::memory_order_relaxed);
    aheadLoopStart.store (loop.start, std::memory_order_relaxed);
    aheadLoopEnd.store (loop.end, std::memory_order_release);

    // The look-ahead grows with new misses and shrinks back while none come.
    const auto misses = sampleStore.missCounter()->load (std::memory_order_relaxed);
    const auto fresh = misses - audioMissBaseline;
    audioMissBaseline = misses;
    if (prefetch.pending() >= PrefetchWorker::maxPending)
        return;
    double lookAhead = aheadSeconds.load (std::memory_order_relaxed);
    lookAhead = fresh > 0 ? juce::jmin (3.0, lookAhead + 0.35 + 0.05 * (double) std::min<unsigned long long> (fresh, 8))
                          : juce::jmax (0.75, lookAhead * 0.985);
    aheadSeconds.store (lookAhead, std::memory_order_relaxed);

    const int clipCount = (int) graph.clips.size();
    if (clipCount == 0)
        return;
    const auto window = prefetchWindow (lookAhead, bpm);
    const auto reach = reachOf (beat, window.beats, loop);
    for (int scanned = 0; scanned < juce::jmin (8, clipCount) && prefetch.pending() < PrefetchWorker::maxPending; ++scanned)
    {
        const auto& clip = graph.clips[(size_t) (prefetchCursor++ % (uint64_t) clipCount)];
        if (! readsAhead (graph, clip))
            continue;
        RingSink ahead (prefetch, clip, RingSink::Window::prefetch), wrap (prefetch, clip, RingSink::Window::wrap),
            retain (prefetch, clip, RingSink::Window::wrapNoteOnly);
        if (! scanClipAhead (clip, reach, window, bpm, ahead, wrap, retain))
            return;
    }
}

void ClipScheduler::prefetchJump (double beat, double bpm, TransportLoop loop)
{
    {
        const juce::SpinLock::ScopedLockType guard (jumpLock);
        jumpTarget = { beat, bpm, loop };
    }
    prefetch.requestJump();
}

void ClipScheduler::serveJump()
{
    JumpTarget target;
    {
        const juce::SpinLock::ScopedLockType guard (jumpLock);
        target = jumpTarget;
    }
    const auto graph = publishedGraph();
    if (graph == nullptr)
        return;
    const auto assets = sampleStore.snapshotAssets();
    const auto window = prefetchWindow (aheadSeconds.load (std::memory_order_acquire), target.bpm);
    const auto reach = reachOf (target.beat, window.beats, target.loop);
    for (const auto& clip : graph->clips)
    {
        if (! readsAhead (*graph, clip))
            continue;
        const auto asset = std::find_if (assets.begin(), assets.end(), [&clip] (const auto& a) { return a.get() == clip.asset; });
        if (asset == assets.end())
            continue;
        ResidentSink ahead (sampleStore, formatManager, **asset, false, true), wrap (sampleStore, formatManager, **asset, true, true),
            retain (sampleStore, formatManager, **asset, true, false);
        scanClipAhead (clip, reach, window, target.bpm, ahead, wrap, retain);
        if (prefetch.threadShouldExit())
            return;
    }
}

void ClipScheduler::preloadWhereItPlays (const RtGraph& graph, const PlayFrom& from, double lookAheadSeconds)
{
    const double seconds = from.playing ? juce::jlimit (1.0, 3.0, lookAheadSeconds) : 4.0;
    const auto window = prefetchWindow (seconds, from.bpm);
    const auto reach = reachOf (from.beat, window.beats, from.loop);
    const auto assets = sampleStore.snapshotAssets();
    const auto assetOf = [&assets] (const RtClipView& clip) -> SampleStore::Asset* {
        const auto found = std::find_if (assets.begin(), assets.end(), [&clip] (const auto& a) { return a.get() == clip.asset; });
        return found != assets.end() ? found->get() : nullptr;
    };

    // The loop start's windows are those of the new graph's clips: emptied and noted again in one hold of the store's
    // mutex, so that no trim in between finds the frames the next pass plays first unguarded.
    {
        const SampleStore::Store::Hold guard (sampleStore);
        sampleStore.resetWrapWindows();
        if (reach.loops)
            for (const auto& clip : graph.clips)
                if (auto* asset = readsAhead (graph, clip) ? assetOf (clip) : nullptr)
                {
                    ResidentSink noteOnly (sampleStore, formatManager, *asset, true, false);
                    Reach retain = reach;
                    retain.to = retain.from;   // only the stretch after the loop start
                    retain.wrapTo = retain.loopStart;
                    scanClipAhead (clip, retain, window, from.bpm, noteOnly, noteOnly, noteOnly);
                }
    }

    for (const auto& clip : graph.clips)
        if (auto* asset = readsAhead (graph, clip) ? assetOf (clip) : nullptr)
        {
            ResidentSink ahead (sampleStore, formatManager, *asset, false, true), wrap (sampleStore, formatManager, *asset, true, true),
                retain (sampleStore, formatManager, *asset, true, false);
            scanClipAhead (clip, reach, window, from.bpm, ahead, wrap, retain);
        }
}

void ClipScheduler::followTransportLoop()
{
    TransportLoop loop;
    loop.end = aheadLoopEnd.load (std::memory_order_acquire);
    loop.start = aheadLoopStart.load (std::memory_order_relaxed);
    loop.on = aheadLoopOn.load (std::memory_order_relaxed);
    if (loop.on == servedLoop.on && loop.start == servedLoop.start && loop.end == servedLoop.end)
        return;
    servedLoop = loop;
    sampleStore.resetWrapWindows();
}

ClipScheduler::~ClipScheduler()
{
    pool.shutdown();
    release();
}

void ClipScheduler::resetPlayback()
{
    prefetch.newGeneration();
    // The stretch voices are not asked to reset: each restarts by itself when the clip it plays changes (its id, file,
    // place, length, loop, markers or stretch settings make the key it compares every block), so a publication that
    // leaves a clip as it was lets it play on instead of restarting every stretched clip at every edit.
    // The transport goes on where it was: the audio each asset plays now stays guarded against trimming and eviction.
    sampleStore.resetPrefetchWindows (SampleStore::Store::PlayPositions::keep);
    aheadSeconds.store (1.0, std::memory_order_release);
    lastReadMisses = sampleStore.misses();
}

ClipScheduler::PendingGraph::PendingGraph (PendingGraph&& other) noexcept
    : compiled (std::move (other.compiled)), owner (std::exchange (other.owner, nullptr)), bakes (std::exchange (other.bakes, false))
{
}

ClipScheduler::PendingGraph::~PendingGraph()
{
    if (owner != nullptr)
        owner->dropPending (*this);
}

void ClipScheduler::holdPending (std::shared_ptr<RtGraph> graph, bool bakes, PendingGraph& out)
{
    graph->generation = ++nextGeneration;
    out.compiled = std::move (graph);
    out.owner = this;
    out.bakes = bakes;
    ++pendingOutstanding;
}

void ClipScheduler::dropPending (PendingGraph& pending) noexcept
{
    const std::lock_guard<Mutex> publishing (publishMutex);
    if (pending.bakes)
        bakeCache.abandon();
    pending.compiled.reset();
    pending.owner = nullptr;
    pending.bakes = false;
    --pendingOutstanding;
}

juce::String ClipScheduler::compileSession (const SessionIR& session, Publication kind, const PlayFrom& from, PendingGraph& out)
{
    // The generation is given here and the device sync names it: a second compile before the first is published
    // or dropped would hand out a generation that never goes out.
    jassert (pendingOutstanding == 0 && ! out.holdsGraph());
    if (auto error = SessionLimits::validateSessionIRDimensions (session); error.isNotEmpty())
        return error;

    try
    {
        const std::lock_guard<Mutex> publishing (publishMutex);
        const double lookAheadBefore = aheadSeconds.load (std::memory_order_acquire);
        if (kind == Publication::full)
        {
            resetPlayback();
            auto tasks = SampleLoading::gatherTasks (session, aheadSeconds.load (std::memory_order_acquire));
            for (auto& task : tasks)
                task.preloadSeconds = 0.0;   // preloaded where playback goes on, once the clips are compiled
            SampleLoading::loadAll (tasks, pool, sampleStore, formatManager, sampleRate.load (std::memory_order_acquire));
        }

        SessionCompiler::Sources sources;
        lastUnopened.clear();
        sources.openAsset = [this] (const juce::String& path) {
            std::shared_ptr<SampleStore::Asset> asset;
            if (auto error = sampleStore.open (juce::File (path), formatManager, asset); error.isNotEmpty())
                lastUnopened[path] = error;
            return asset;
        };
        const double rate = sampleRate.load (std::memory_order_acquire);
        sources.bakeComplex = [this, &session, rate] (const SessionAudioClipIR& clip, RtClipView& view, RtGraph& graph) {
            StretchEngine::BakeSource source;
            for (size_t i = graph.assets.size(); i-- > 0 && source.asset == nullptr;)
                if (graph.assets[i].get() == view.asset)
                    source.asset = graph.assets[i];
            source.file = juce::File (SessionCompiler::absoluteSamplePath (clip.path));
            source.formats = &formatManager;
            std::shared_ptr<const juce::AudioBuffer<float>> baked;
            if (auto error = bakeCache.bake (StretchEngine::bakeParamsOf (view, clip.hiQ, session.bpm, rate), source, baked);
                error.isNotEmpty())
                return error;
            StretchEngine::adoptBake (view, graph, std::move (baked), rate);
            return juce::String();
        };
        sources.missCounter = sampleStore.missCounter();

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

        if (kind == Publication::full)
            preloadWhereItPlays (*graph, from, lookAheadBefore);
        holdPending (std::move (graph), true, out);
        return {};
    }
    catch (...)
    {
        bakeCache.abandon();
        return "publish_session: out of memory";
    }
}

juce::String ClipScheduler::compileMixer (const SessionIR& session, PendingGraph& out)
{
    jassert (pendingOutstanding == 0 && ! out.holdsGraph());
    try
    {
        const std::lock_guard<Mutex> publishing (publishMutex);
        // The published graph with the new values; its clips, assets and buffers are shared, not copied.
        const auto current = publishedGraph();
        auto graph = current != nullptr ? std::make_shared<RtGraph> (*current) : nullptr;
        if (graph == nullptr || ! SessionCompiler::updateMixer (session, *graph))
            return compileSession (session, Publication::mixerOnly, {}, out);
        holdPending (std::move (graph), false, out);
        return {};
    }
    catch (...)
    {
        return "publish_session: out of memory";
    }
}

juce::String ClipScheduler::publish (PendingGraph&& pending)
{
    jassert (pending.owner == this && pending.holdsGraph());
    if (pending.owner != this || ! pending.holdsGraph())
        return "publish_session: nothing compiled";

    try
    {
        // Taken over here, so that a publication that fails abandons its bakes like a dropped pending graph.
        PendingGraph taken (std::move (pending));
        const std::lock_guard<Mutex> publishing (publishMutex);
        const auto generation = taken.compiled->generation;
        publishGraph (std::move (taken.compiled));
        lastGeneration.store (generation, std::memory_order_release);
        if (taken.bakes)
        {
            bakeCache.commit();
            sampleStore.dropUnused();
        }
        taken.owner = nullptr;
        --pendingOutstanding;
        return {};
    }
    catch (...)
    {
        return "publish_session: out of memory";
    }
}

juce::String ClipScheduler::publishSession (const SessionIR& session, Publication kind, const PlayFrom& from)
{
    PendingGraph pending;
    if (auto error = compileSession (session, kind, from, pending); error.isNotEmpty())
        return error;
    return publish (std::move (pending));
}

void ClipScheduler::publishGraph (std::shared_ptr<const RtGraph> graph)
{
    const std::lock_guard<Mutex> publishing (publishMutex);
    graph = graphSlot.exchange (std::move (graph));
    // The replaced graph: if the audio thread still holds it, its copy keeps it alive until it
    // retires it; otherwise it goes through the queue here.
    DeferredDeleteQueue::retire (graph);
}

std::shared_ptr<const RtGraph> ClipScheduler::publishedGraph() const
{
    return graphSlot.published();
}

void ClipScheduler::pickUpGraph (std::shared_ptr<const RtGraph>& audioCopy) noexcept
{
    graphSlot.pickUp (audioCopy);
}

bool ClipScheduler::peekGraph (std::shared_ptr<const RtGraph>& out) const noexcept
{
    return graphSlot.peek (out);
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
    prefetch.newGeneration();
}

void ClipScheduler::release()
{
    if (prefetch.isThreadRunning())
        prefetch.stopThread (2000);
    voiceBank.releaseAll();
    std::shared_ptr<const RtGraph> dropped;
    {
        const std::lock_guard<Mutex> publishing (publishMutex);
        dropped = graphSlot.exchange (nullptr);
    }
    DeferredDeleteQueue::retire (dropped);
    sampleStore.clear();
}

void ClipScheduler::prepareForDevice (double rate, int block)
{
    sampleRate.store (rate, std::memory_order_release);
    blockSize.store (block, std::memory_order_release);
    const double previousRate = voiceBank.prepare (rate, block);
    maxVoiceLatencySamples = (int64_t) voiceBank.largestVoiceStartDelay();

    if (! prefetch.isThreadRunning())
        prefetch.startThread (juce::Thread::Priority::normal);

    if (previousRate > 0.0 && std::abs (previousRate - rate) > 0.5)
    {
        // The assets kept across the device restart settle their play rate for the new device rate; a failure
        // leaves the remaining ones at their old rate.
        auto& store = sampleStore;
        for (auto& asset : store.snapshotAssets())
            if (asset != nullptr && store.ensurePlaybackRate (*asset, rate, formatManager, false).isNotEmpty())
                break;
    }

    // The device may already be running (an input opened on a running device prepares again): the voices are reset
    // by request, carried out at the top of the audio thread's next block.
    voiceBank.requestResetAll();
}

void ClipScheduler::playbackJumped()
{
    prefetch.newGeneration();
    voiceBank.requestResetAll();
    voiceBank.requestVoiceResets();
    sampleStore.resetPrefetchWindows();
    aheadSeconds.store (1.0, std::memory_order_release);
}

ClipScheduler::StreamingStats ClipScheduler::streamingStats() const noexcept
{
    StreamingStats stats;
    stats.underruns = sampleStore.misses();
    stats.residentBytes = sampleStore.residentBytes();
    stats.lookAheadSeconds = aheadSeconds.load (std::memory_order_acquire);
    stats.prefetchPending = (int) ((uint32_t) prefetch.pending() & 255u);
    return stats;
}

juce::String ClipScheduler::loadWhole (const juce::File& file)
{
    const std::lock_guard<Mutex> publishing (publishMutex);
    auto& store = sampleStore;
    std::shared_ptr<SampleStore::Asset> asset;
    if (auto error = store.open (file, formatManager, asset); error.isNotEmpty())
        return error;
    int64_t length = 0;
    {
        const juce::SpinLock::ScopedLockType hold (asset->lock);
        length = asset->lengthFrames;
    }
    return store.ensureRange (*asset, 0, length, formatManager);
}
