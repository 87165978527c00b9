// The render job's thread: offline renders of the session (bounce, stems, freeze, bounce in place). The audio
// callback is held paused for the whole render, and the render then runs the session's blocks through the same
// steps the callback uses (SessionBlock::prepare and mix, mix/SessionBlock.h) without a live feed: no device, no live
// input, no loop wrap, no meters.
#include "render/OfflineRenderer.h"

#include "hosting/DeviceSlots.h"
#include "hosting/PluginBridge.h"
#include "hosting/RtPluginRegistry.h"
#include "mix/AudioBlockContext.h"
#include "mix/BlockParts.h"
#include "mix/BlockScratch.h"
#include "mix/PassSettings.h"
#include "mix/TrackChains.h"
#include "platform/FlushToZero.h"
#include "platform/MachineLoad.h"
#include "playback/ClipRendering.h"
#include "playback/ClipScheduler.h"
#include "playback/EngineAutomation.h"
#include "playback/NoteSequences.h"
#include "playback/TransportState.h"
#include "render/OfflineRenderNames.h"
#include "render/OfflineRenderWriters.h"
#include "render/OfflineTailPolicy.h"
#include "render/RenderPace.h"
#include "render/RenderJobs.h"
#include "render/StemPassParts.h"
#include "rt/RtFixedId.h"
#include "session/SessionRules.h"
#include "session/SessionState.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace
{
constexpr double minRenderBeats = 0.25;
constexpr double maxRenderBeats = SessionRules::maxBeats;
constexpr int64_t maxRenderFrames = 86400000;
constexpr int minMixBlock = 64;
// How long a render waits for the audio callback to show it has stopped processing. A callback that never
// answers may still be inside a block, so the render fails rather than run the same devices beside it.
constexpr int pauseWaitMs = 2000;
// How often a render with workers looks at how busy the machine's cores are.
constexpr auto machineLookInterval = std::chrono::milliseconds (100);
// Seconds of clip audio made resident ahead of the render position at a time.
constexpr double residentAheadSeconds = 2.0;

const char* const cancelledText = "Cancelled";

// Frames of a mix of `length` beats, or -1 when the length is unusable.
int64_t mixFrames (double length, double rate, double beatsPerSecond) noexcept
{
    const double frames = std::ceil (rate * juce::jlimit (minRenderBeats, maxRenderBeats, length) / beatsPerSecond);
    if (! std::isfinite (frames) || frames < 1.0)
        return -1;
    return std::min<int64_t> ((int64_t) frames, maxRenderFrames);
}

// The clips of a track in the graph, [first, end).
std::pair<int, int> clipsOf (const RtGraph& graph, const RtTrackView& track) noexcept
{
    const int clipCount = (int) graph.clips.size();
    return { juce::jmax (0, track.firstClip), juce::jmin (clipCount, track.firstClip + track.clipCount) };
}

// What the reads of a file kept in chunks need of the budget while a pass plays it: two stretches and the chunks the
// reads keep around where they play, eight chunks in all.
int64_t passReadBytes (const SampleStore::Asset& asset) noexcept
{
    return 8 * (int64_t) (SampleStore::chunkFrames + 1) * juce::jmax (1, (int) asset.channels) * (int64_t) sizeof (float);
}

// A set of tracks is a 64-bit mask, bit t for track t.
static_assert (SessionRules::maxTracks <= 64, "one bit of a uint64_t a track");

// The clips of the tracks of a mask, as ranges [first, end).
std::vector<std::pair<int, int>> clipsOfTracks (const RtGraph& graph, uint64_t tracks)
{
    std::vector<std::pair<int, int>> ranges;
    for (int t = 0; t < (int) graph.tracks.size() && t < SessionRules::maxTracks; ++t)
        if (((tracks >> t) & 1u) != 0)
            ranges.push_back (clipsOf (graph, graph.tracks[(size_t) t]));
    return ranges;
}

// The clip audio the render will read over a range of beats, made resident on this thread before the blocks read
// it (the audio thread's prefetch runs behind real time; a render runs far ahead of it). A pass of one track reads
// that track's clips and those of the tracks it plays for their sidechain keys alone, so only those are made
// resident: the others would cost a decode each and take budget from the clips the pass plays.
//
// A render with workers beside it decodes the next stretch on a thread of its own while the blocks of this one mix,
// and waits for it only when the blocks reach it: the blocks read the same audio as when it is decoded in their
// way. That needs the budget to hold both stretches of every file beside what the reads keep around them; under a
// tighter budget each stretch is decoded in turn on the render thread, where it protects the frames it plays.
class ClipResidency
{
public:
    // For a pass that ends at `endBeat`, of the isolated track ("" for the whole mix) and the tracks it plays for
    // their sidechain keys.
    ClipResidency (const RtGraph& g, ClipScheduler& s, double tempoBps, double endBeat, const char* isolatedTrackId,
                   uint64_t keyTracks, bool decodeBeside)
        : graph (g), scheduler (s), bps (tempoBps), passEnd (endBeat)
    {
        for (auto& asset : scheduler.store().snapshotAssets())
            if (asset != nullptr)
                assets[asset.get()] = asset;
        std::vector<std::pair<int, int>> ranges { { 0, isolatedTrackId[0] != 0 ? 0 : (int) graph.clips.size() } };
        if (isolatedTrackId[0] != 0)
        {
            for (const auto& track : graph.tracks)
                if (RtFixedId::equals (track.id, isolatedTrackId))
                {
                    ranges.push_back (clipsOf (graph, track));
                    break;
                }
            for (const auto& range : clipsOfTracks (graph, keyTracks))
                ranges.push_back (range);
        }
        for (const auto& [first, end] : ranges)
            for (int i = first; i < end; ++i)
                clipIndices.push_back (i);
        ahead = decodeBeside && budgetHoldsTwoStretches();
    }

    ~ClipResidency()
    {
        if (pending.valid())
            pending.wait();
    }

    ClipResidency (const ClipResidency&) = delete;
    ClipResidency& operator= (const ClipResidency&) = delete;

    // Before a block that starts at `beat` (beats only grow through a render).
    void ensureAhead (double beat)
    {
        if (beat + 1.0e-9 < residentUntil)
            return;
        const double stretch = residentAheadSeconds * bps;
        if (pending.valid())
        {
            pending.get();   // an allocation failure of the decode is the render's
            residentUntil = pendingUntil;
        }
        if (beat + 1.0e-9 >= residentUntil)
        {
            makeResident (beat, beat + stretch, true);
            residentUntil = beat + stretch;
        }
        if (ahead && residentUntil < passEnd)
        {
            const double from = residentUntil;
            pendingUntil = from + stretch;
            pending = std::async (std::launch::async, [this, from, until = pendingUntil] {
                // Decoded with subnormals flushed, as the render thread decodes a stretch in the blocks' way.
                const orvantix::platform::ScopedFlushToZero flushToZero;
                makeResident (from, until, false);
            });
        }
    }

private:
    // Decodes what the clips read between the two beats. On the render thread it also marks where each file plays,
    // so that what other clips decode under the budget leaves it alone; beside the blocks, their reads mark it.
    void makeResident (double beat, double until, bool marksPlay) const
    {
        const double bpm = bps * 60.0;
        for (const int i : clipIndices)
        {
            const auto& clip = graph.clips[(size_t) i];
            if (clip.asset == nullptr || clip.bakedL != nullptr || clip.usesVoice)
                continue;
            const double from = juce::jmax (0.0, beat - clip.startBeat);
            const double to = juce::jmin (clip.lengthBeats, until - clip.startBeat);
            if (to <= from)
                continue;
            auto found = assets.find (clip.asset);
            if (found == assets.end())
                continue;
            // Loops and warps fold the read position: every point of the stretch lies between the extremes of a
            // fine scan of it.
            double lo = 1.0e300, hi = -1.0;
            constexpr int steps = 64;
            for (int k = 0; k <= steps; ++k)
            {
                const double p = ClipRendering::directReadPosition (clip, from + (to - from) * k / steps, bpm);
                if (p >= 0.0 && std::isfinite (p))
                {
                    lo = std::min (lo, p);
                    hi = std::max (hi, p);
                }
            }
            if (clip.loopOn)
            {
                lo = std::min (lo, ClipRendering::clipBeatToFrame (clip, clip.loopStartBeat, bpm));
                hi = std::max (hi, ClipRendering::clipBeatToFrame (clip, clip.loopEndBeat, bpm));
            }
            if (hi >= 0.0)
            {
                // The render plays here now, wherever live play last read the file.
                if (marksPlay)
                    found->second->playFrame.store ((int64_t) juce::jmax (0.0, lo), std::memory_order_release);
                scheduler.store().ensureRange (*found->second, (int64_t) juce::jmax (0.0, lo - 2.0), (int64_t) hi + 2,
                                               scheduler.formats());
            }
        }
    }

    // Whether the budget holds, for every file the clips read in chunks, two stretches and the chunks the reads keep
    // around where they play (eight chunks a file in all).
    bool budgetHoldsTwoStretches() const
    {
        auto& store = scheduler.store();
        const SampleStore::Store::Hold hold (store);
        std::set<const SampleStore::Asset*> counted;
        int64_t need = 0;
        for (const int i : clipIndices)
        {
            const auto& clip = graph.clips[(size_t) i];
            if (clip.asset == nullptr || clip.bakedL != nullptr || clip.usesVoice || ! counted.insert (clip.asset).second)
                continue;
            if (auto found = assets.find (clip.asset); found != assets.end() && ! found->second->wholeResident)
                need += passReadBytes (*found->second);
        }
        return need <= store.budgetBytes();
    }

    const RtGraph& graph;
    ClipScheduler& scheduler;
    double bps, passEnd;
    double residentUntil = -1.0e300;
    std::vector<int> clipIndices;             // the clips the pass reads
    std::map<const SampleStore::Asset*, std::shared_ptr<SampleStore::Asset>> assets;
    bool ahead = false;
    double pendingUntil = 0.0;
    std::future<void> pending;                // the next stretch, decoded beside the blocks
};

// Puts the transport's tempo and time signature back where the render began: on the way into a pass and on every
// way out of it, so that what reads the tempo between passes (the next pass's length, its tail) reads the same.
class RenderTransport
{
public:
    RenderTransport (TransportState& t, const OfflinePass& p) noexcept : transport (t), pass (p) { restore(); }
    ~RenderTransport() { restore(); }
    RenderTransport (const RenderTransport&) = delete;
    RenderTransport& operator= (const RenderTransport&) = delete;

    static void restore (TransportState& transport, const OfflinePass::Transport* start) noexcept
    {
        if (start == nullptr)
            return;
        transport.setTempo (start->tempo);
        transport.setTimeSigNumerator (start->timeSigNumerator);
        transport.setTimeSigDenominator (start->timeSigDenominator);
    }

private:
    void restore() noexcept { restore (transport, pass.transportAtStart()); }

    TransportState& transport;
    const OfflinePass& pass;
};

// One track as the render names it: its id and name, by the graph.
struct TrackInfo
{
    juce::String id, name;
    bool isReturn = false;
};

} // namespace

// The session's tracks in document order with the names the client gave them (the graph fills an empty name with
// the id). The session cannot change while a render runs.
static std::vector<TrackInfo> tracksOf (const SessionState& session)
{
    std::vector<TrackInfo> out;
    const std::lock_guard<SessionState::Mutex> hold (session.mutex());
    for (const auto& t : session.current().tracks)
        out.push_back ({ t.id, t.name, t.isReturn() });
    return out;
}

OfflineRenderer::OfflineRenderer (Parts parts, Links renderLinks)
    : renderJobs (parts.jobs),
      transportState (parts.transport),
      trackChains (parts.chains),
      blockScratch (parts.scratch),
      engineAutomation (parts.automation),
      clipScheduler (parts.clips),
      deviceSlots (parts.slots),
      noteSequences (parts.sequences),
      sessionState (parts.session),
      blockSources (parts.sources),
      midiBufferBytes (parts.midiBufferBytes),
      outputChannels (parts.outputChannels),
      links (std::move (renderLinks)),
      renderBlock (parts.ownParts, parts.clips, parts.sequences, parts.sources, nullptr, &parts.primary)
{
}

void OfflineRenderer::requestCancel() { renderJobs.requestCancel(); }

void OfflineRenderer::clearSequenceNotes()
{
    // The devices are reset with them, so no note is left hanging: nothing needs to hear the note-offs.
    noteSequences.forgetPrimaryNotes();
    trackChains.clearHeldNotes();
}

void OfflineRenderer::resetForPass()
{
    if (const auto registry = deviceSlots.currentRegistry())
        renderBlock.resetForPass (*registry);
    else
        renderBlock.resetForPass (RtPluginRegistry {});
}

RenderResult OfflineRenderer::bounce (const RenderRequest& request, std::atomic<bool>* renderStarted)
{
    if (auto refusal = renderJobs.begin (links.takeRecording(), renderStarted); refusal.isNotEmpty())
    {
        RenderResult refused;
        refused.error = refusal;
        return refused;
    }

    bool paused = false;
    auto finish = [this, &paused] {
        // Live play resumes from silence, not from the render's last block; the devices are only touched while the
        // callback is known to be held.
        if (paused)
        {
            resetForPass();
            RenderTransport::restore (transportState, renderPass.transportAtStart());
        }
        renderPass.releaseTransport();
        renderBlock.parts().pass = {};
        if (paused)
            clearSequenceNotes();
        renderJobs.end();
    };

    RenderResult result;
    try
    {
        links.stopTransport();

        // The callback acknowledges at the start of a block, so once it has, no block of it is running.
        if (links.deviceRunning())
        {
            if (! renderJobs.waitForCallbackPause (pauseWaitMs))
            {
                finish();
                result.error = "bounce: the audio callback did not pause";
                return result;
            }
        }

        paused = true;
        renderPass.holdTransport ({ transportState.tempo(), transportState.timeSigNumerator(), transportState.timeSigDenominator() });
        if (deviceSlots.takeLatencyChangedFlags())
            links.refreshCachedLatency();

        const double rate = transportState.rateOr48k();
        // The mix runs blocks of at least 64 frames, so the devices are prepared for the block the mix really uses:
        // a device given a longer block than it was prepared for may overrun its buffers.
        const int block = juce::jmax ((int) transportState.blockSize(), minMixBlock);
        if (blockScratch.capacity() < block)
            links.prepareTransport (rate, block);
        if (const auto registry = deviceSlots.currentRegistry())
            for (const auto& entry : registry->entries)
                if (entry.bridge != nullptr)
                    entry.bridge->prepare (rate, block);

        result = renderOffline (request);
    }
    catch (...)
    {
        result = {};
        result.error = "bounce: out of memory";
    }
    finish();
    return result;
}

juce::String OfflineRenderer::mixPassToSink (SessionBlock& sessionBlock, const OfflinePass& held, const RtPluginRegistry* passRegistry,
                                             double startBeats, double lengthBeats, const juce::String& trackId,
                                             bool includeReturnAndMasterFx, const OfflineSink& sink)
{
    auto& parts = sessionBlock.parts();
    // The render thread's own parts, whose chains may run tracks on the render workers; a stem worker's never do.
    const bool renderThreadParts = &sessionBlock == &renderBlock;
    auto& transport = parts.transport;
    const RenderTransport transportAtStart (transport, held);
    const double rate = transport.rateOr48k();
    const double bps = transport.beatsPerSecond();
    const int block = juce::jmax ((int) transport.blockSize(), minMixBlock);
    if (! std::isfinite (lengthBeats) || lengthBeats <= 0.0)
        return "Invalid bounce lengthBeats";
    const int64_t total = mixFrames (lengthBeats, rate, bps);
    if (total < 1)
        return "Bounce length out of range";
    if (sink == nullptr)
        return "Missing offline mix sink";

    const auto graph = clipScheduler.publishedGraph();
    if (graph == nullptr || ! graph->hasContent())
        return "No session graph to bounce";
    const auto engineRegistry = passRegistry == nullptr ? deviceSlots.currentRegistry() : nullptr;
    static const RtPluginRegistry noDevices;
    const RtPluginRegistry& registry = passRegistry != nullptr ? *passRegistry : engineRegistry != nullptr ? *engineRegistry : noDevices;

    if (parts.scratch.capacity() < block)
        return "Bounce length out of range";
    juce::AudioBuffer<float> output (2, block);

    sessionBlock.resetForPass (registry);
    // The graph keeps ids in fields of 63 bytes; the track is isolated by its id as the graph holds it.
    char graphId[64] {};
    RtFixedId::assign (graphId, trackId);
    // A pass of one track also plays the tracks that key its chains and the ones its audio is routed through, so that
    // it sounds as that track in the mix.
    const PassTracks played = TrackChains::passOf (*graph, graphId, includeReturnAndMasterFx);
    const OfflinePass::Scope offline (parts.pass, juce::String::fromUTF8 (graphId), includeReturnAndMasterFx, played,
                                      renderPass.appliesMasterGains());
    const orvantix::platform::ScopedFlushToZero flushToZero;
    const float masterGain = renderPass.appliesMasterGains() ? links.outputGain() : 1.0f;

    AudioBlockContext ctx;
    ctx.graph = graph;
    ctx.registry = &registry;
    sessionBlock.choosePassPrimary (ctx);
    ctx.hasContent = true;
    // The master insert belongs to the insert track: a render of one track takes it only with that track.
    if (trackId.isNotEmpty())
    {
        const auto* insert = graph->insertTrack();
        ctx.insertExcluded = insert == nullptr || ! RtFixedId::equals (insert->id, graphId);
    }
    double beat = juce::jmax (startBeats, 0.0);
    ClipResidency residency (*graph, clipScheduler, bps, beat + (double) total * bps / rate, graphId, played.keys,
                             renderThreadParts && trackChains.renderWorkers() > 0);
    // The threads runnable before the workers start: the other programs' share of the cores at the start.
    const bool wantsWorkers = trackId.isEmpty() && renderThreadParts && parts.chains.renderWorkers() > 0;
    const int runnableAtStart = wantsWorkers ? orvantix::platform::runnableNow() : -1;
    // A pass of the whole mix runs the tracks that depend on no other track on the render workers; a pass of one
    // track processes that track alone, so it keeps to this thread. Its blocks may run their returns and master
    // beside the next block's tracks when nothing follows them in a block: no master insert and no preview, which
    // only a primary plug-in outside the chains has.
    const auto* insertTrack = graph->insertTrack();
    const bool primaryInChains = ctx.primaryLoaded
                              && ((insertTrack != nullptr && insertTrack->deviceCount > 0)
                                  || SessionBlock::primaryInChains (*graph, registry, ctx.primary));
    const bool returnsAndMasterLast = ! ctx.primaryLoaded || primaryInChains;
    struct ParallelTracks
    {
        ParallelTracks (TrackChains& c, const RtGraph& g, const RtPluginRegistry& r, int capacity, bool wanted, bool beside) : chains (c)
        {
            if (wanted)
                chains.beginParallelRender (g, r, capacity, beside);
        }
        ~ParallelTracks() { chains.endParallelRender(); }
        TrackChains& chains;
    } parallelTracks (parts.chains, *graph, registry, block, wantsWorkers, returnsAndMasterLast && includeReturnAndMasterFx);

    // How many of the workers the blocks use, chosen again as the render runs from how busy the machine is and how
    // long the blocks take (RenderPace).
    using Clock = std::chrono::steady_clock;
    const int cores = juce::jmax (1, (int) std::thread::hardware_concurrency());
    const int workersStarted = parts.chains.renderWorkersPaced() ? parts.chains.renderWorkersStarted() : 0;
    RenderPace pace (workersStarted);
    orvantix::platform::CpuLook lastLook;
    auto nextLook = Clock::now();
    if (workersStarted > 0)
    {
        if (runnableAtStart > 0)
            pace.machineFree ((double) juce::jmax (0, cores - (runnableAtStart - 1)));
        parts.chains.useRenderWorkers (pace.workers());
        lastLook = orvantix::platform::lookAtCpu();
        nextLook += machineLookInterval;
    }

    // A block's output, with the render's output gain, to the sink. Where the returns and master of a block run beside
    // the next block's tracks, its output comes after that block is mixed, or after the last block.
    auto emit = [&] (const juce::AudioBuffer<float>& mixed, int frames) {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::copyWithMultiply (output.getWritePointer (ch), mixed.getReadPointer (ch), masterGain, frames);
        return sink (output, frames);
    };

    for (int64_t done = 0; done < total;)
    {
        if (renderJobs.cancelRequested())
            return cancelledText;
        const int n = (int) std::min<int64_t> (block, total - done);
        residency.ensureAhead (beat);

        ctx.numSamples = n;
        ctx.releaseRequested = false;
        const auto blockStart = Clock::now();
        sessionBlock.prepare (ctx, beat, true);
        sessionBlock.preparePassMidi (ctx, beat);
        juce::AudioBuffer<float> mix (parts.scratch.mix().getArrayOfWritePointers(), 2, n);
        sessionBlock.mix (ctx, mix);
        if (workersStarted > 0)
        {
            const auto blockEnd = Clock::now();
            if (blockEnd >= nextLook)
            {
                const auto look = orvantix::platform::lookAtCpu();
                pace.machineFree (orvantix::platform::freeCoresBetween (lastLook, look, cores));
                lastLook = look;
                nextLook = blockEnd + machineLookInterval;
            }
            const int workers = pace.blockTook (parts.chains.renderWorkersInUse(), n, std::chrono::duration<double> (blockEnd - blockStart).count());
            parts.chains.useRenderWorkers (workers);
        }

        int earlierFrames = 0;
        while (const auto* earlier = parts.chains.takeFinishedBeside (earlierFrames))
            if (auto error = emit (*earlier, earlierFrames); error.isNotEmpty())
                return error;
        if (! parts.chains.blockHeldBeside())
            if (auto error = emit (mix, n); error.isNotEmpty())
                return error;
        done += n;
        beat += n * bps / rate;
    }
    int lastFrames = 0;
    while (const auto* last = parts.chains.finishBeside (lastFrames))
        if (auto error = emit (*last, lastFrames); error.isNotEmpty())
            return error;
    return {};
}

juce::String OfflineRenderer::mixPassInto (SessionBlock& sessionBlock, const OfflinePass& held, const RtPluginRegistry* passRegistry,
                                           juce::AudioBuffer<float>& out, double startBeats, double lengthBeats,
                                           const juce::String& trackId, bool includeReturnAndMasterFx)
{
    auto& parts = sessionBlock.parts();
    const double rate = parts.transport.rateOr48k();
    const double bps = parts.transport.beatsPerSecond();
    if (! std::isfinite (lengthBeats) || lengthBeats <= 0.0)
        return "Invalid bounce lengthBeats";
    const int64_t total = mixFrames (lengthBeats, rate, bps);
    if (total < 1 || total > std::numeric_limits<int>::max())
        return "Bounce length out of range";
    out.setSize (2, (int) total, false, true, false);
    out.clear();
    int64_t at = 0;
    return mixPassToSink (sessionBlock, held, passRegistry, startBeats, lengthBeats, trackId, includeReturnAndMasterFx,
                          [&] (const juce::AudioBuffer<float>& block, int n) {
                                 const int m = (int) std::min<int64_t> (n, total - at);
                                 for (int ch = 0; ch < 2 && m > 0; ++ch)
                                     out.copyFrom (ch, (int) at, block, ch, 0, m);
                                 at += juce::jmax (m, 0);
                                 return juce::String();
                             });
}

juce::String OfflineRenderer::renderOneFile (SessionBlock& sessionBlock, const OfflinePass& held, const RtPluginRegistry* passRegistry,
                                             const RenderRequest& request, RenderResult& result, const juce::File& file,
                                             const juce::String& trackId, const juce::String& trackName)
{
    auto& parts = sessionBlock.parts();
    const double rate = parts.transport.rateOr48k();
    const double bps = parts.transport.beatsPerSecond();
    const double renderRate = request.sampleRate > 0.0 ? request.sampleRate : rate;
    const bool resample = std::abs (renderRate - rate) > 0.5;
    const bool streaming = ! resample && (request.maxTailSeconds <= 0.0 || ! (request.normalize || request.convertToMono));
    const int block = juce::jmax ((int) parts.transport.blockSize(), minMixBlock);

    if (streaming)
    {
        OfflineRender::StreamRender stream (request, rate, bps, block, renderJobs.cancelFlag());
        if (request.normalize)
        {
            OfflineRender::PeakSink peaks (request.convertToMono, renderJobs.cancelFlag());
            if (auto error = mixPassToSink (sessionBlock, held, passRegistry, request.startBeats, stream.mixLengthBeats(), trackId,
                                            request.includeReturnAndMasterFx,
                                            [&] (const juce::AudioBuffer<float>& b, int n) { return peaks.consume (b, n); });
                error.isNotEmpty())
                return error;
            stream.setGain (peaks.gain());
        }
        if (auto error = stream.open (file); error.isNotEmpty())
            return error;
        if (auto error = mixPassToSink (sessionBlock, held, passRegistry, request.startBeats, stream.mixLengthBeats(), trackId,
                                        request.includeReturnAndMasterFx,
                                        [&] (const juce::AudioBuffer<float>& b, int n) { return stream.consume (b, n); });
            error.isNotEmpty())
        {
            stream.abort();
            return error;
        }
        return stream.finish (result, trackId, trackName);
    }

    const bool tail = request.maxTailSeconds > 0.0;
    const double mixBeats = tail ? request.lengthBeats + request.maxTailSeconds * bps : request.lengthBeats;
    juce::AudioBuffer<float> buffer;
    if (auto error = mixPassInto (sessionBlock, held, passRegistry, buffer, request.startBeats, mixBeats, trackId, request.includeReturnAndMasterFx);
        error.isNotEmpty())
        return error;
    if (tail)
    {
        const auto nominal = (int64_t) std::ceil (rate * request.lengthBeats / bps);
        const auto maxTail = std::min<int64_t> ((int64_t) std::ceil (request.maxTailSeconds * rate), maxRenderFrames);
        // Any stem cut at its limit shows in the result, not only the last one.
        if (OfflineTailPolicy::trimToTail (buffer, nominal, maxTail).truncated)
            result.tailTruncated = true;
    }
    return OfflineRender::writeRenderBuffer (buffer, request, rate, renderRate, file, trackId, trackName, result, renderJobs.cancelFlag());
}

RenderResult OfflineRenderer::renderOffline (const RenderRequest& given)
{
    RenderResult result;
    RenderRequest request = given;
    const double rate = transportState.rateOr48k();
    const double bps = transportState.beatsPerSecond();

    // The range. A start before the arrangement's beginning is cut off, so the reported start is where the audio
    // really begins and a bounce in place lands where it belongs.
    double start = request.startBeats, length = request.lengthBeats;
    if (request.renderAsLoop)
    {
        start = transportState.loopStartBeat();
        length = juce::jmax (transportState.loopEndBeat() - start, minRenderBeats);
    }
    else
    {
        if (! (length > 0.0))
            length = transportState.arrangementBeats();
        if (start < 0.0)
        {
            length += start;
            start = 0.0;
        }
        length = juce::jmax (length, minRenderBeats);
    }
    const double longest = (double) maxRenderFrames / rate * bps;
    if (std::isfinite (longest) && longest >= minRenderBeats)
        length = juce::jmin (length, longest);
    request.startBeats = start;
    request.lengthBeats = length;
    result.startBeats = start;
    result.lengthBeats = length;
    result.destination = request.destination;
    if (request.destination == 1 || request.destination == 2)
        result.latencySamplesAtRender = trackChains.engineLatency();
    // A frozen or bounced-in-place track plays through the master again, which applies the master fader and the
    // output gain then.
    renderPass.setAppliesMasterGains (request.destination == 0);

    const auto finishWith = [&] (const juce::String& error) {
        result.error = error;
        result.cancelled = error == cancelledText;
        renderPass.setAppliesMasterGains (true);
        return result;
    };

    const auto graph = clipScheduler.publishedGraph();
    const juce::String extension = request.fileType == 1 ? ".aiff" : ".wav";

    if (request.target != 2)
    {
        juce::String trackId, trackName = "Master";
        if (request.target == 1)
        {
            if (request.trackId.isEmpty())
                return finishWith ("track target requires trackId");
            const TrackInfo* found = nullptr;
            const auto tracks = graph != nullptr ? tracksOf (sessionState) : std::vector<TrackInfo> {};
            for (const auto& t : tracks)
                if (t.id == request.trackId)
                {
                    found = &t;
                    break;
                }
            if (found == nullptr)
                return finishWith ("Unknown track: " + request.trackId);
            if (found->isReturn)
                return finishWith ("Cannot export return track: " + request.trackId);
            trackId = found->id;
            trackName = found->name;
        }
        if (request.outputFile == juce::File())
            return finishWith ("Missing output path");
        if (request.outputFile.isDirectory())
            return finishWith ("Output path is a directory");
        const auto file = request.outputFile.withFileExtension (extension);
        if (file.isDirectory())
            return finishWith ("Output path is a directory");
        return finishWith (renderOneFile (renderBlock, renderPass, nullptr, request, result, file, trackId, trackName));
    }

    // Stems: one file per track that is not a return.
    if (graph == nullptr || ! graph->hasContent())
        return finishWith ("No session graph to bounce");
    auto usable = [] (const juce::File& dir) { return dir != juce::File() && (dir.isDirectory() || dir.createDirectory().wasOk()); };
    juce::File folder;
    if (usable (request.stemDirectory))
        folder = request.stemDirectory;
    else if (request.outputFile != juce::File() && usable (request.outputFile.getParentDirectory()))
        folder = request.outputFile.getParentDirectory();
    else
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory);
        folder.createDirectory();
    }

    std::vector<StemJob> jobs;
    std::set<juce::String> used;
    for (const auto& track : tracksOf (sessionState))
        if (! track.isReturn)
        {
            StemJob job;
            job.id = track.id;
            job.name = track.name;
            job.file = OfflineRender::uniqueStemPath (folder, request.stemBaseName, track.name, track.id, extension, used);
            jobs.push_back (std::move (job));
        }
    if (jobs.empty())
        return finishWith ("No tracks to export");
    renderStemsBeside (request, *graph, jobs);
    for (auto& job : jobs)
    {
        if (! job.rendered)
            job.error = renderOneFile (renderBlock, renderPass, nullptr, request, job.result, job.file, job.id, job.name);
        // A failed stem ends the render; the stems after it that finished beside it are named with the others.
        if (job.error.isNotEmpty())
            for (auto* later = &job + 1; later != jobs.data() + jobs.size(); ++later)
                if (later->rendered && later->error.isEmpty())
                    for (auto& file : later->result.files)
                        job.result.files.push_back (std::move (file));
        for (auto& file : job.result.files)
            result.files.push_back (std::move (file));
        result.tailTruncated = result.tailTruncated || job.result.tailTruncated;
        if (job.result.frames > 0)
        {
            result.frames = job.result.frames;
            result.channels = job.result.channels;
        }
        // The loudest of all the stems, not the last one's.
        result.peak = juce::jmax (result.peak, job.result.peak);
        if (job.error.isNotEmpty())
            return finishWith (job.error);
    }
    return finishWith ({});
}

// Which stems may render on the render workers, each pass in parts of its own, and the devices each pass runs.
// A pass goes to a worker only where it renders there what it renders on the render thread: every device it runs
// is a built-in that can be copied (tried as the worker takes the pass), no stretch voice, no primary sequence or
// master insert, no automation of a device two passes run, and sample reads that no other pass's decoding can
// push out of the budget (files held whole or of their own, and room for every pass's stretch). A pass runs the
// tracks that key its chains beside its own (their clips and devices count as its own) and the devices of the
// tracks its audio is routed through.
std::vector<int> OfflineRenderer::stemsForWorkers (const RtGraph& graph, const RtPluginRegistry& registry, bool withReturnsAndMaster,
                                                   std::vector<StemJob>& jobs)
{
    std::vector<int> chosen;
    if (trackChains.renderWorkers() < 1 || jobs.size() < 2 || noteSequences.primaryHasNotes())
        return chosen;

    std::vector<std::string> shared;
    auto addIds = [] (std::vector<std::string>& into, const RtDeviceView* devices, int count) {
        for (int d = 0; d < count; ++d)
            into.emplace_back (devices[d].instanceId);
    };
    for (const auto& group : graph.groups)
        addIds (shared, group.devices, group.deviceCount);
    for (int r = 0; r < graph.returnCount; ++r)
        if (const int i = graph.returnTrackIndex[r]; i >= 0 && i < (int) graph.tracks.size())
            addIds (shared, graph.tracks[(size_t) i].devices, graph.tracks[(size_t) i].deviceCount);
    addIds (shared, graph.masterDevices, graph.masterDeviceCount);

    // The insert track's stem takes the master insert where the primary plug-in is no device of a chain: that pass
    // needs the live input's insert state, so it stays on the render thread.
    const auto* primary = DeviceSlots::primaryOf (registry);
    const auto* insert = graph.insertTrack();
    if (primary == nullptr || insert == nullptr || insert->deviceCount > 0 || SessionBlock::primaryInChains (graph, registry, primary))
        insert = nullptr;
    std::map<const SampleStore::Asset*, int> readers;
    std::map<std::string, int> runners;   // how many passes run each device of a track
    std::vector<std::vector<const SampleStore::Asset*>> assetsOf (jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k)
    {
        char graphId[64] {};
        RtFixedId::assign (graphId, jobs[k].id);
        const RtTrackView* view = nullptr;
        for (const auto& track : graph.tracks)
            if (RtFixedId::equals (track.id, graphId))
                view = &track;
        if (view == nullptr)
            continue;
        // The tracks the pass plays clips of (its own and its key tracks), and the tracks it runs devices of (those
        // and the tracks its audio is routed through, which play nothing of their own in it).
        std::vector<const RtTrackView*> played { view }, through;
        const auto besides = TrackChains::passOf (graph, graphId, withReturnsAndMaster);
        for (int t = 0; t < (int) graph.tracks.size() && t < SessionRules::maxTracks; ++t)
        {
            if (((besides.keys >> t) & 1u) != 0)
                played.push_back (&graph.tracks[(size_t) t]);
            if (((besides.through >> t) & 1u) != 0)
                through.push_back (&graph.tracks[(size_t) t]);
        }
        bool usable = true;
        std::vector<std::string> own;
        for (const auto* track : played)
        {
            for (auto [c, end] = clipsOf (graph, *track); c < end; ++c)
            {
                const auto& clip = graph.clips[(size_t) c];
                usable = usable && ! clip.usesVoice;
                if (clip.asset != nullptr && clip.bakedL == nullptr)
                    assetsOf[k].push_back (clip.asset);
            }
            addIds (own, track->devices, track->deviceCount);
        }
        for (const auto* track : through)
            addIds (own, track->devices, track->deviceCount);
        std::sort (own.begin(), own.end());
        own.erase (std::unique (own.begin(), own.end()), own.end());
        for (const auto& id : own)
            ++runners[id];
        if (! usable || view == insert)
        {
            assetsOf[k].clear();
            continue;
        }
        std::sort (assetsOf[k].begin(), assetsOf[k].end());
        assetsOf[k].erase (std::unique (assetsOf[k].begin(), assetsOf[k].end()), assetsOf[k].end());
        for (const auto* asset : assetsOf[k])
            ++readers[asset];
        jobs[k].deviceIds = shared;
        jobs[k].deviceIds.insert (jobs[k].deviceIds.end(), own.begin(), own.end());
        chosen.push_back ((int) k);
    }

    // Automation of a device that several passes run (the groups', returns' and master's, and a key track's): one
    // after another each pass starts where the one before left it, which a worker's copy would not.
    for (const auto& [id, passes] : runners)
        if (passes > 1)
            shared.push_back (id);
    const auto& lanes = engineAutomation.lanes();
    for (int i = 0; i < lanes.laneCount(); ++i)
    {
        if (lanes.laneIsDisabled (i))
            return {};
        if (const auto* lane = lanes.installedLane (i); lane != nullptr && lane->target.kind == AutomationTargetKind::deviceParam)
            for (const auto& id : shared)
                if (std::strncmp (id.empty() ? "editor" : id.c_str(), lane->target.deviceInstanceId[0] != 0 ? lane->target.deviceInstanceId : "editor", 63) == 0)
                    return {};
    }

    // A file two passes read in chunks would have them decoded for one where the other plays: those stay in turn. A
    // file the store holds whole is read by any number of passes.
    int64_t need = 0;
    auto& store = clipScheduler.store();
    const SampleStore::Store::Hold hold (store);
    std::vector<int> kept;
    for (const int k : chosen)
    {
        bool alone = true;
        for (const auto* asset : assetsOf[(size_t) k])
        {
            alone = alone && (readers[asset] == 1 || asset->wholeResident);
            if (! asset->wholeResident)
                need += passReadBytes (*asset);
        }
        if (alone)
            kept.push_back (k);
    }
    if (kept.size() < 2 || need > store.budgetBytes())
        kept.clear();
    return kept;
}

void OfflineRenderer::renderStemsBeside (const RenderRequest& request, const RtGraph& graph, std::vector<StemJob>& jobs)
{
    const auto registry = deviceSlots.currentRegistry();
    if (registry == nullptr)
        return;
    const auto chosen = stemsForWorkers (graph, *registry, request.includeReturnAndMasterFx, jobs);
    if (chosen.empty())
        return;

    const int workers = juce::jmin ((int) chosen.size(), trackChains.renderWorkers() + 1);
    const int capacity = juce::jmax ((int) transportState.blockSize(), minMixBlock);
    std::vector<std::unique_ptr<StemPassParts>> parts;
    try
    {
        const std::lock_guard<SessionState::Mutex> hold (sessionState.mutex());
        const auto* start = renderPass.transportAtStart();
        const OfflinePass::Transport atStart = start != nullptr ? *start : OfflinePass::Transport { transportState.tempo(),
                                                                                                     transportState.timeSigNumerator(),
                                                                                                     transportState.timeSigDenominator() };
        const StemPassParts::Source source { transportState, atStart, trackChains, engineAutomation, sessionState.current(),
                                             *registry, juce::jmax (capacity, blockScratch.capacity()) };
        for (int w = 0; w < workers; ++w)
        {
            parts.push_back (std::make_unique<StemPassParts> (midiBufferBytes, outputChannels, renderJobs.runningFlag()));
            parts.back()->prepare (source);
        }
    }
    catch (const std::bad_alloc&)
    {
        return;   // the stems render on the render thread alone
    }

    // The track sequences as the render thread's blocks would take them up first: the workers read them as they are.
    noteSequences.pickUpTrackSequences();
    auto* misses = graph.sampleMissCounter;
    const auto missesBefore = misses != nullptr ? misses->load (std::memory_order_acquire) : 0;
    std::atomic<int> next { 0 };
    std::atomic<bool> failed { false };
    auto work = [&] (StemPassParts& own) {
        // A worker's blocks: the engine's sources, no live feed, no primary insert.
        SessionBlock sessionBlock { own.parts(), clipScheduler, noteSequences, blockSources, nullptr, nullptr };
        for (int k; ! failed.load (std::memory_order_acquire) && (k = next.fetch_add (1)) < (int) chosen.size();)
        {
            auto& job = jobs[(size_t) chosen[(size_t) k]];
            try
            {
                if (own.devicesFor (job.deviceIds, *registry).isNotEmpty())
                    continue;   // a device that cannot be copied: the pass renders on the render thread
                job.error = renderOneFile (sessionBlock, own.offlinePass(), &own.registry(), request, job.result, job.file, job.id, job.name);
            }
            catch (const std::bad_alloc&)
            {
                job.error = "bounce: out of memory";
            }
            job.rendered = true;
            if (job.error.isNotEmpty())
                failed.store (true, std::memory_order_release);
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w)
    {
        try
        {
            threads.emplace_back ([&work, &own = *parts[(size_t) w]] { work (own); });
        }
        catch (const std::system_error&)
        {
            break;   // fewer workers: the others take its passes
        }
    }
    work (*parts[0]);
    for (auto& t : threads)
        t.join();
    stemPassesBeside.fetch_add ((uint64_t) std::count_if (jobs.begin(), jobs.end(), [] (const StemJob& j) { return j.rendered; }),
                                std::memory_order_relaxed);

    // A pass that missed sample audio renders again, on the render thread, which decodes in the blocks' way. A pass
    // that failed does too: stems written side by side share the disk, so a long stem can fill it while a short one
    // is still being written; on the render thread, in order, the stems before the first that fails are the ones a
    // render of one stem at a time would have written, and that one is named.
    const bool missed = misses != nullptr && misses->load (std::memory_order_acquire) != missesBefore;
    for (const int k : chosen)
    {
        auto& job = jobs[(size_t) k];
        if (job.rendered && (missed || job.error.isNotEmpty()))
        {
            job.rendered = false;
            job.result = {};
            job.error = {};
        }
    }
    // The copies go here, on the render thread, while no block runs.
    parts.clear();
}
