#pragma once
// Private to TrackChains: what every track of one block reads (the block's settings, worked out once), the scratch
// a track's chain runs in, and what a track run ahead of the mix on a render worker leaves for the mix to take.
// The thread that runs the chains, and the render workers beside it.

#include "mix/RenderWorkers.h"
#include "mix/TrackChains.h"
#include "playback/ClipRendering.h"
#include "playback/TransportState.h"
#include "rt/RtWorkerPool.h"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

struct TrackChains::Strip
{
    float gain = 0.0f, pan = 0.5f;
    bool speakerOn = true;
    float sends[RtTrackView::maxSends] {};
};

// What every part of a block reads besides the graph, the registry, the block and its output (BlockState).
struct TrackChains::BlockValues
{
    int n = 0;
    double beat = 0.0, rate = 48000.0, bpm = 120.0;
    bool running = false, live = false, offline = false, releaseNotes = false;
    const juce::MidiBuffer* liveMidi = nullptr;
    int trackCount = 0, groupCount = 0, returnCount = 0;
    PathDelays* pathDelays = nullptr;
    const char* isolatedId = "";
    bool isolating = false;
    PassTracks pass;             // what the isolated pass plays besides its track
    bool keyOnlyTrack (int t) const noexcept { return t >= 0 && t < maxTracks && ((pass.keys >> t) & 1u) != 0; }
    bool throughTrack (int t) const noexcept { return t >= 0 && t < maxTracks && ((pass.through >> t) & 1u) != 0; }
    bool passGroup (int g) const noexcept { return g >= 0 && g < maxGroups && ((pass.groups >> g) & 1u) != 0; }
    uint64_t fed = 0;            // the tracks some track's output is routed into ("track:")
    bool fedTrack (int t) const noexcept { return t >= 0 && t < maxTracks && ((fed >> t) & 1u) != 0; }
    int holdBlocks = 1;
    ClipRendering::Span spans[2];
    int spanCount = 1;
    const AutomationBlockOutputs* automation = nullptr;
    ClipRendering::Overrides clipOverrides;
    const char* armedId = "";
    const juce::AudioBuffer<float>* input = nullptr;
    bool inputOpen = false;
    int capturedChannels = 0;
    juce::AudioBuffer<float>* returns = nullptr;   // the block's return buses, maxReturns of them
};

struct TrackChains::BlockState : TrackChains::BlockValues
{
    BlockState (const RtGraph& g, const RtPluginRegistry& r, const Block& b, juce::AudioBuffer<float>& o) noexcept
        : graph (g), registry (r), block (b), out (o) {}

    const RtGraph& graph;
    const RtPluginRegistry& registry;
    const Block& block;
    juce::AudioBuffer<float>& out;
};

// Where a track's output goes after its fader.
enum class TrackChains::TrackOutput : uint8_t { none, feed, hardware, main };

// The buffers a track's chain runs in.
struct TrackChains::TrackScratch
{
    juce::AudioBuffer<float>& work;
    juce::MidiBuffer& midi;
    juce::MidiBuffer& capped;
    uint64_t floodDrops = 0;
};

// A track processed ahead of the mix: its audio where the mix takes it (before its chain, after its chain, after
// its fader) and which of its sends, feeds and outputs take it, so that the mix adds exactly what, and where, a
// track processed in place would.
struct TrackChains::TrackStage
{
    juce::AudioBuffer<float> work { 2, 0 }, preFx { 2, 0 }, postFx { 2, 0 };
    Strip strip;
    bool ran = false;
    bool preSends = false, preFeed = false, postSends = false, postFeed = false, sidechain = false;
    TrackOutput output = TrackOutput::none;
    int group = -1;
    // A live block's lane meter of the track, for the mix to report.
    bool metered = false;
    float meterLeft = 0.0f, meterRight = 0.0f;
};

// What one return's block left for the master: nothing (the return is not processed in the block), a bus that
// stays out of the master, or a bus to add into it.
enum class TrackChains::ReturnMix : uint8_t { skipped, silent, mixed };

// What one block's returns and master work on while they run beside the next blocks.
struct TrackChains::BesideSlot
{
    juce::AudioBuffer<float> returns[maxReturns];
    juce::AudioBuffer<float> out { 2, 0 }, outView;   // the block's mix, then its output; outView: its frames
    Block block;
    AutomationBlockOutputs automation;                 // the returns' and the master's strips
    juce::AudioPlayHead::PositionInfo position;
    std::optional<BlockState> state;
    ReturnMix returnMix[maxReturns] {};
    int frames = 0;
};

// An offline render's blocks beside each other: block n's returns and master run on the render workers while the
// render thread mixes block n+1's tracks and groups. Each block fills one of three slots with what its returns and
// master work on (its return buses, its mix so far, the block's settings and strip automation, the play head's
// position), so the next blocks' fill the others. The returns that depend on no other return run as tasks of their
// own; the thread that finishes the last of them goes on with the rest (the other returns, then the master chain and
// fader). Where no device is both a return's and the master's, a block's master runs apart from its returns: as a
// task of the next block's batch, beside that block's returns. The render thread, and the workers while a slot runs.
struct TrackChains::Beside
{
    using Slot = BesideSlot;
    Slot slots[3];
    int filling = 0;                   // the slot this block's tracks and groups fill
    // The batch handed over: the block whose returns run in it, and the block whose master runs in it (its first task).
    Slot* returnsRunning = nullptr;
    Slot* masterRunning = nullptr;
    Slot* masterDue = nullptr;         // a block whose returns have finished and whose master has not run
    Slot* finished[3] {};              // finished blocks, oldest first, until takeFinishedBeside hands them on
    int finishedCount = 0;
    bool held = false;                 // the block just mixed runs its returns and master beside
    bool masterApart = false;          // a block's master runs beside the next block's returns
    std::vector<int> returnTasks;      // the return slots run as tasks of their own (none: one task runs them all)
    bool returnOnTask[maxReturns] {};
    std::atomic<int> returnsLeft { 0 };
    std::vector<const PluginBridge*> devices;   // the returns' and the master's devices, sorted

    bool busy() const noexcept { return returnsRunning != nullptr || masterRunning != nullptr || masterDue != nullptr; }
    // Every process hands on what it finished before the next (at most two blocks).
    void finish (Slot* slot) noexcept
    {
        jassert (finishedCount < 3);
        finished[finishedCount++] = slot;
    }
};

// Offline renders: the tracks that may run on the workers, worked out once per render, and the workers. Live play:
// the same, worked out on the message thread for a graph and registry it holds, run on the live workers.
struct TrackChains::Parallel
{
    const RtGraph* graph = nullptr;
    const RtPluginRegistry* registry = nullptr;
    int capacity = 0;                       // the most frames of a block the stages hold
    std::unique_ptr<RenderWorkers> workers;
    // Live: the pool, the snapshots the plan was made for (held, so that no other graph or registry can take their
    // addresses while the plan lives), and whether this block hands its chains over (the cost rule, per block).
    RtWorkerPool* livePool = nullptr;
    std::shared_ptr<const RtGraph> heldGraph;
    std::shared_ptr<const RtPluginRegistry> heldRegistry;
    bool handOver = true;
    juce::int64 taskTicks = 0;              // live: what the tasks on the workers took in the block, summed

    // Tracks that share a device, an audio file or the stretch voices run as one task, in the mix's order; a
    // task any of whose tracks cannot run ahead (or is not processed in a block) runs in the mix in that block.
    struct Task
    {
        std::vector<int> tracks;
        bool eligible = true;
    };
    std::vector<Task> tasks;
    std::vector<int> taskOfTrack;          // by track index; -1: always in the mix
    // Offline, the mix takes the tracks of the tasks that have finished, in its order, while the others still run:
    // the block's number, by task the last block it finished in, and how far into the mix's order the block's mix
    // has got.
    uint32_t blockNumber = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> taskFinished;
    int mixedUpTo = 0;
    bool sidechainRead[maxTracks] {};      // some chain reads the track's sidechain source

    // Groups whose chains may run beside each other (the ones of a depth, whose buses are complete once the
    // deeper groups are mixed into them): none shares a device with another group or talks to hardware. Per run of
    // them, the ones that run and which of them went on to their faders.
    bool groupOnWorkers[maxGroups] {};
    std::vector<int> runningGroups;
    bool groupHeard[maxGroups] {};

    // Return slots whose chains may run beside each other: none reads another return's sidechain or has its own
    // read by another return, shares a device with another return or talks to hardware. Per block, what each
    // left for the master.
    bool returnOnWorkers[maxReturns] {};
    std::vector<int> runningReturns;
    ReturnMix returnMix[maxReturns] {};

    // Per block: the tasks that run ahead, and per worker its MIDI scratch and flood-drop count.
    std::vector<int> running;
    struct Scratch
    {
        juce::MidiBuffer midi, capped;
        uint64_t floodDrops = 0;
        juce::int64 ticks = 0;              // live: what this thread's tasks took in the block
    };
    std::vector<Scratch> scratch;
    // A scratch for each of `threads` workers and the thread that hands the tasks over, with MIDI storage of
    // `midiBytes` that a block never has to grow.
    void sizeScratch (int threads, int midiBytes)
    {
        scratch.resize ((size_t) threads + 1);
        for (auto& own : scratch)
        {
            own.midi.ensureSize ((size_t) midiBytes);
            own.capped.ensureSize ((size_t) midiBytes);
        }
    }
    std::unique_ptr<TrackStage[]> stages { std::make_unique<TrackStage[]> (maxTracks) };
    const BlockState* state = nullptr;
    // Offline: the blocks beside each other, where the render's graph allows it (null: every block in its turn).
    std::unique_ptr<Beside> beside;
};

// The mix's order of the tracks (the graph's processing order, else index order): how many places it has, and the
// track index at each; the caller skips returns and indices out of range.
inline int tracksInOrder (const RtGraph& graph, int trackCount) noexcept
{
    return graph.processingOrder.empty() ? trackCount : (int) graph.processingOrder.size();
}
inline int trackInOrder (const RtGraph& graph, int place) noexcept
{
    return graph.processingOrder.empty() ? place : graph.processingOrder[(size_t) place];
}

// Calls fn with every track index in the mix's order.
template <typename Fn>
void forEachTrackInOrder (const RtGraph& graph, int trackCount, Fn&& fn) noexcept
{
    for (int i = 0, places = tracksInOrder (graph, trackCount); i < places; ++i)
        fn (trackInOrder (graph, i));
}
