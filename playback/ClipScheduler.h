#pragma once
// Message thread publishes; the audio thread picks up the graph and renders the clip buses.

#include "platform/RecursivePriorityMutex.h"
#include "playback/ComplexBake.h"
#include "playback/PrefetchWorker.h"
#include "playback/RtGraph.h"
#include "playback/SampleStore.h"
#include "playback/SessionCompiler.h"
#include "playback/StretchEngine.h"
#include "platform/WorkerPool.h"
#include "rt/RtPublished.h"
#include "session/SessionIR.h"
#include "session/SessionRules.h"
#include <JuceHeader.h>
#include <atomic>
#include <map>
#include <memory>

// The transport loop as the prefetch look-ahead follows it: while `on`, playback goes from `end` straight on at `start`.
struct PrefetchTransportLoop
{
    bool on = false;
    double start = 0.0, end = 0.0;
};

// Where playback goes on from after a publication (ClipScheduler::compileSession).
struct PrefetchPlayFrom
{
    double beat = 0.0, bpm = 120.0;
    bool playing = false;
    PrefetchTransportLoop loop;
};

class ClipScheduler
{
public:
    using Mutex = orvantix::platform::RecursivePriorityMutex;
    static constexpr int maxLanePeaks = SessionRules::maxTracks;

    struct LanePeaks
    {
        char id[64] {};
        float left = 0.0f;
        float right = 0.0f;
    };

    ClipScheduler();
    ~ClipScheduler();

    // A session publication in two halves: compileSession (or compileMixer) gives a pending graph, which the caller
    // completes (the engine brings in the devices the graph names and notes the registry that holds them) and hands
    // to publish. Nothing the caller does in between runs under the scheduler's lock.
    // Limits, a playback reset (prefetch windows), the sample loading on the pool and the compile happen at compile;
    // the swap and the drop of samples nothing uses any more at publish. Each returns empty on success, else the
    // error; a failed publication leaves the published graph in place.
    // Message thread; the caller holds the engine's session mutex from compile to publish.
    // A mixer-only publication (the session's clips and files are those of the published graph) keeps the voices
    // and prefetch windows running and loads no samples.
    enum class Publication { full, mixerOnly };
    // Where playback goes on from once the graph is swapped in: a full publication makes resident what the new
    // graph's clips read from there over the next seconds (four while the transport stands, the look-ahead while it
    // plays; and, while it loops, what follows the loop start when the window reaches the loop end), instead of the
    // start of every file, which a transport in the middle of long files does not play and which under budget
    // pressure would push out the audio that plays next.
    using PlayFrom = PrefetchPlayFrom;

    // A graph compiled and not yet published; move-only, and at most one per scheduler at a time (its generation
    // is given at compile, and the device sync names it). Dropped unpublished, it publishes nothing and abandons the
    // bakes its compile made: the published graph's bakes stay.
    class PendingGraph
    {
    public:
        PendingGraph() = default;
        PendingGraph (PendingGraph&& other) noexcept;
        PendingGraph (const PendingGraph&) = delete;
        PendingGraph& operator= (const PendingGraph&) = delete;
        PendingGraph& operator= (PendingGraph&&) = delete;
        ~PendingGraph();

        // Whether it holds a compiled graph (a successful compile, until it is published or dropped).
        bool holdsGraph() const noexcept { return compiled != nullptr; }
        // The compiled graph, for what the caller adds before the publication. Only while it holds one.
        RtGraph& graph() noexcept { return *compiled; }
        // The generation the graph goes out with. Only while it holds one.
        uint64_t generation() const noexcept { return compiled->generation; }

    private:
        friend class ClipScheduler;
        std::shared_ptr<RtGraph> compiled;
        ClipScheduler* owner = nullptr;
        bool bakes = false;   // a fresh compile: its bakes are committed at publish, abandoned on a drop
    };

    // Compiles the session into `out` (which must hold nothing). Each compiled graph gets the next generation.
    juce::String compileSession (const SessionIR& session, Publication kind, const PlayFrom& from, PendingGraph& out);
    // The mixer values of the session (a mixer edit, which changes no track, group, clip or device) on the published
    // graph into `out`: a graph with the published one's clips, assets and buffers, shared rather than compiled
    // again, so that it costs the same however many clips the session holds; nothing of the sample store is touched.
    // Falls back to a mixer-only compile when the published graph is not the session's.
    juce::String compileMixer (const SessionIR& session, PendingGraph& out);
    // Swaps the pending graph in, records its generation and, after a fresh compile, keeps only its bakes and drops
    // the samples nothing uses any more. The pending graph holds nothing afterwards, published or not.
    juce::String publish (PendingGraph&& pending);
    // compileSession and publish, for callers with nothing to add to the graph.
    juce::String publishSession (const SessionIR& session, Publication kind = Publication::full, const PlayFrom& from = {});
    // The generation of the graph a session publication published last. Any thread.
    uint64_t publishedGeneration() const noexcept { return lastGeneration.load (std::memory_order_acquire); }
    // The clip files the last session publication could not open, by absolute path, with the reason ("Sample not
    // found: <path>", "Could not decode sample: <path>"): their clips are left out of the graph and play silence.
    // Message thread, under the engine's session mutex.
    const std::map<juce::String, juce::String>& unopenedFiles() const noexcept { return lastUnopened; }

    // Publishes a complete new graph by the snapshot rule (an empty pointer drops the graph). Message thread.
    void publishGraph (std::shared_ptr<const RtGraph> graph);

    // A copy of the published graph, taken under its lock. Non-real-time readers.
    std::shared_ptr<const RtGraph> publishedGraph() const;

    // Picks up the published graph into the audio thread's copy; keeps the old copy when the lock
    // is busy and retires a replaced copy through the deferred-delete queue.
    // Audio thread: try-lock only, no allocation, frees nothing.
    void pickUpGraph (std::shared_ptr<const RtGraph>& audioCopy) noexcept;
    // A share of the published graph in `out` when its lock is free (false: busy, `out` unchanged). Audio thread:
    // try-lock only, no allocation.
    bool peekGraph (std::shared_ptr<const RtGraph>& out) const noexcept;

    // Clears both views and fills one lane record per track of the graph (at most 64, levels 0);
    // returns the number written. Audio thread: no lock, no allocation.
    int renderBlock (const RtGraph& graph, juce::AudioBuffer<float>& mix, juce::AudioBuffer<float>& scratch,
                     LanePeaks (&lanes)[maxLanePeaks]) noexcept;

    using TransportLoop = PrefetchTransportLoop;

    // The prefetch request of one playing block: the look-ahead follows the read misses, and up to 8 clips in turn
    // ask for the frames the next look-ahead seconds will read that are not resident yet. While the transport
    // loops, a window that reaches the loop end goes on from the loop start for the rest of its length, and the
    // frames the next pass reads first after the loop start are kept resident all along.
    // Audio thread: no lock, no allocation.
    void preBufferBang (const RtGraph& graph, double beat, double bpm, TransportLoop loop = {}) noexcept;

    // The play position jumped (a seek, or play from another position): the prefetch thread makes the frames the
    // published graph's clips read over the look-ahead window from `beat` resident at once, ahead of the requests
    // the audio thread queues once it plays there. Any thread but the audio thread; returns at once.
    void prefetchJump (double beat, double bpm, TransportLoop loop);

    // How far one block looks ahead, in beats (at least half a beat), and the scan steps through it: the fine step
    // for clips whose file position bends with warp markers, the coarse step for the others.
    struct PrefetchWindow
    {
        double beats = 0.0, fineStep = 0.0, coarseStep = 0.0;
    };
    static PrefetchWindow prefetchWindow (double lookAheadSeconds, double bpm) noexcept;

    // Queues every missing chunk of the clip's audio between two file positions (in either order; a negative one
    // takes the other's value), widening the asset's prefetch window. False when the request ring is full.
    // Audio thread: no lock, no allocation.
    bool requestFileSpan (const RtClipView& clip, double fromFrame, double toFrame) noexcept;

    // The audio device stopped: the prefetch thread stops and the voices and prefetch windows start afresh, but the
    // graph and the decoded samples stay, so that the restarted device plays the same session without a new
    // publication. Message thread (the device manager's stop notification).
    void suspendPlayback();

    // Stops the prefetch thread, resets the stretch voices, drops the graph and empties the sample store.
    // Engine unload and destruction.
    void release();

    juce::AudioFormatManager& formats() noexcept { return formatManager; }
    // The decoded audio of every file the graphs play. Any thread, by the store's own rules.
    SampleStore::Store& store() noexcept { return sampleStore; }
    // The stretch voices the audio thread plays stretched clips on.
    StretchEngine::VoiceBank& voices() noexcept { return voiceBank; }

    // The device (re)starts at this rate and voice block size: the voices are prepared for it, the prefetch thread
    // runs, the assets kept across a change of rate settle their play rate for the new one, and every voice starts
    // afresh at the next block. Message thread.
    void prepareForDevice (double rate, int block);

    // Playback jumped (a seek, or play from another position): the prefetcher drops what it was asked for, the
    // stretch voices start afresh, every asset's prefetch window is emptied and the look-ahead is back at its start.
    // Any thread but the audio thread.
    void playbackJumped();

    // What the status reports of the streaming: the store's misses (underruns) and decoded bytes, the look-ahead, and
    // the prefetch requests waiting (modulo 256). Any thread.
    struct StreamingStats
    {
        unsigned long long underruns = 0, residentBytes = 0;
        double lookAheadSeconds = 0.0;
        int prefetchPending = 0;
    };
    StreamingStats streamingStats() const noexcept;

    // Decodes the whole file into the store under the publish mutex, so that a clip of it plays without waiting for
    // the prefetcher. Empty on success, else the store's error. Message thread.
    juce::String loadWhole (const juce::File& file);

    // The sample loading pool: requestLoadStop refuses new jobs and drops the queued ones without waiting (an owner
    // with several pools signals them all before it waits for any); shutdownLoads also waits for the running ones.
    // Engine destruction, before anything the jobs use goes.
    void requestLoadStop() { pool.requestStop(); }
    void shutdownLoads() { pool.shutdown(); }

private:
    friend struct ClipSchedulerTestAccess;

    // The complex bakes of the published graph: a publication whose bake inputs did not change (a mixer edit, the
    // same session again) reuses them instead of stretching again. Under the publish mutex.
    StretchEngine::BakeCache bakeCache;

    juce::AudioFormatManager formatManager;
    SampleStore::Store sampleStore;
    // How far ahead the prefetch looks, in seconds: the audio thread grows it with the store's misses and lets it
    // shrink back (preBufferBang); a playback reset sets it to 1. Declared before the prefetch thread that reads it.
    std::atomic<double> aheadSeconds { 1.0 };
    PrefetchWorker prefetch;
    StretchEngine::VoiceBank voiceBank;
    int64_t maxVoiceLatencySamples = 0;
    Mutex publishMutex;
    orvantix::platform::WorkerPool pool; // shut down by signal and join, never by killing a thread
    std::atomic<double> sampleRate { 48000.0 };   // the session rate, from the transport preparation
    std::atomic<int> blockSize { 512 };
    unsigned long long lastReadMisses = 0;       // the store's miss count at the last playback reset
    uint64_t prefetchCursor = 0;                 // the prefetcher's round-robin clip cursor (audio thread)
    unsigned long long audioMissBaseline = 0;    // the miss count the audio thread saw last

    std::map<juce::String, juce::String> lastUnopened; // message thread: see unopenedFiles()
    // Every prefetch window emptied and the look-ahead back at its start; a new generation for the prefetcher.
    void resetPlayback();
    // The frames the graph's clips read from `from` made resident, with the loop start's windows noted afresh for
    // the graph's clips. Message thread, publish mutex held, before the graph is swapped in.
    void preloadWhereItPlays (const RtGraph& graph, const PlayFrom& from, double lookAheadSeconds);

    // Prefetch thread: the chunks of the last jump's target made resident.
    void serveJump();
    // Prefetch thread: the loop start windows emptied when the transport loop the audio thread follows has changed
    // since the last request.
    void followTransportLoop();

    // The last jump's target; written by prefetchJump, read by the prefetch thread (neither is the audio thread).
    struct JumpTarget
    {
        double beat = 0.0, bpm = 120.0;
        TransportLoop loop;
    };
    juce::SpinLock jumpLock;
    JumpTarget jumpTarget;

    // The transport loop the audio thread's look-ahead follows, and the one the prefetch thread last saw.
    std::atomic<bool> aheadLoopOn { false };
    std::atomic<double> aheadLoopStart { 0.0 }, aheadLoopEnd { 0.0 };
    TransportLoop servedLoop;

    RtPublished<const RtGraph> graphSlot;
    // Under the publish mutex: gives the graph the next generation and makes `out` hold it.
    void holdPending (std::shared_ptr<RtGraph> graph, bool bakes, PendingGraph& out);
    // A pending graph dropped unpublished: its bakes abandoned.
    void dropPending (PendingGraph& pending) noexcept;
    uint64_t nextGeneration = 0;                 // under the publish mutex
    int pendingOutstanding = 0;                  // pending graphs held (at most one); message thread
    std::atomic<uint64_t> lastGeneration { 0 };
};
