#pragma once
// The session's mix, block by block: every track with its feed, input, clips, MIDI and device chain, the sends and
// routing, the groups, the returns and the master chain and fader, with the buses, feeds, sidechain sources,
// track MIDI inputs, held notes and delay compensation lines this needs between blocks. The live engine owns one;
// an offline render worker may own another, prepared the same way.
//
// Threads: prepare runs on the message thread (or a render thread) while no block runs; requestReset from any
// thread; the engine latency is set on the message thread and read by any; process and everything it calls on the
// thread that runs the chains (the audio thread, or a render thread while the callback is held): no blocking lock,
// no allocation except MIDI storage, no I/O. An offline render may run the tracks that depend on no other track on
// render workers beside it (beginParallelRender), and a block's returns and master beside the next block's tracks
// where nothing of that block hears them (its master beside the next block's returns, where they share no device);
// the mix is the same to the bit as one run on the render thread alone.
// Live play hands the same chains to the live workers beside the audio thread (liveWorkers, planLiveBlocks) when
// their cost makes it worth it and they pay (LivePace), with the same result to the bit.

#include "mix/LivePace.h"
#include "mix/MixerGraph.h"
#include "mix/PassTracks.h"
#include "playback/AutomationPlayer.h"
#include "playback/MidiSequence.h"
#include "playback/MidiSequencePlayer.h"
#include "playback/RtGraph.h"
#include "rt/RtPublished.h"
#include "rt/RtWorkerPool.h"
#include "session/SessionRules.h"

#include <JuceHeader.h>
#include <atomic>
#include <memory>
#include <vector>

class MidiServices;
class PluginBridge;
class TelemetrySink;
class TransportState;
struct RtPluginRegistry;
struct TrackMidiEvent;
namespace StretchEngine { struct VoiceBank; }

class TrackChains
{
public:
    static constexpr int maxTracks = SessionRules::maxTracks;
    static constexpr int maxGroups = SessionRules::maxGroups;
    static constexpr int maxReturns = SessionRules::maxReturns;
    static constexpr int hardwareChannels = 16;

    // What one block of the chains reads of the rest of the engine. Pointers may be null: nothing of that kind in
    // this block (a render passes no live input, no MIDI services and no telemetry).
    struct Block
    {
        double beat = 0.0;
        int numSamples = 0;
        double sampleRate = 48000.0;
        double bpm = 120.0;                // in the tempo range (SessionRules)
        bool running = false;              // the transport plays or a render runs: clips and sequences sound
        bool live = false;                 // live play, not a render: lane meters are written
        bool looping = false;              // the transport loop wraps inside blocks (never in a render)
        double loopStartBeat = 0.0, loopEndBeat = 16.0;
        // An offline pass: no live input, no MIDI to hardware, no loop. Its isolated track (the graph's form of its
        // id) or "" for the whole mix, and whether the returns and the master chain take part.
        bool offline = false;
        const char* isolatedTrackId = "";
        bool withReturnsAndMaster = true;
        // What an isolated pass plays besides its track (see passOf): the tracks it processes only for the sidechain
        // keys they give, the tracks its audio is routed through (their own material left out), and the groups its
        // audio reaches, the only ones whose chains run in it.
        PassTracks passTracks;
        // Whether an offline pass applies the master fader and pan (a frozen or bounced-in-place track leaves them
        // out, as it plays through the master again). Live blocks always do.
        bool masterFader = true;
        bool releaseNotes = false;         // every held note of the tracks is released at the block's start
        bool editorBypassed = false;       // the engine's master bypass: the "editor" device does not run in a chain
        const AutomationBlockOutputs* automation = nullptr;
        const char* armedTrackId = "";
        const juce::AudioBuffer<float>* input = nullptr;   // the device input of the block
        int inputChannels = 0;
        bool inputOpen = false;
        const juce::MidiBuffer* liveMidi = nullptr;        // live MIDI for monitoring tracks and the note target
        const TrackMidiEvent* trackEvents = nullptr;       // notes of the MIDI inputs
        int trackEventCount = 0;
        MidiServices* midi = nullptr;
        TelemetrySink* telemetry = nullptr;
        StretchEngine::VoiceBank* voices = nullptr;
        const std::vector<MidiTrackSequence>* sequences = nullptr;
        SequenceTransport sequenceTransport;
        // The transport whose play head the devices read (null: a block's returns and master never run beside the
        // next block's tracks).
        const TransportState* transport = nullptr;
    };

    // MIDI storage of `midiBufferBytes` for the chains' MIDI, given once: a block never has to grow it.
    explicit TrackChains (int midiBufferBytes);
    ~TrackChains();

    // Sizes every bus and scratch buffer to `capacity` frames and the delay rings to `ringLength` (reallocating only
    // on a change of size), then asks for a reset. While no block runs.
    void prepare (int capacity, int ringLength);
    // Frees the delay rings (delay compensation is off until the next prepare), stops the live workers and drops
    // the live plan.
    void release();

    // Asks the thread that runs the chains to clear the feeds, sidechain sources, track MIDI inputs, hold counters,
    // the master buffer and the delay rings at the start of its next block (at once when no block can run). Any
    // thread.
    void requestReset() noexcept;
    // Asks for the delay rings alone to be cleared the same way. Any thread.
    void requestDelayClear() noexcept { delayClearRequest.store (true, std::memory_order_release); }

    // Mixes one block of the whole session into `out` (which holds what the caller mixed already), then copies the
    // result into the master buffer. Returns how many MIDI events the flood cap dropped. See the thread contract.
    uint64_t process (const RtGraph& graph, const RtPluginRegistry& registry, const Block& block, juce::AudioBuffer<float>& out) noexcept;

    // The device of that instance id ("" is "editor") in the registry, or null. Any thread; no lock.
    static PluginBridge* findDevice (const RtPluginRegistry& registry, const char* instanceId) noexcept;
    // The sequence of that track in the list, or null. Any thread; no lock.
    static const MidiSequence* sequenceOf (const std::vector<MidiTrackSequence>* sequences, const char* trackId) noexcept;
    // What an isolated pass of the track with this id (as the graph holds it) plays besides that track, so that it
    // sounds as the track does in the mix:
    // - through: the tracks its output is routed into ("track:"), then theirs, until a route ends or comes back;
    // - groups: the groups the track's output, or a through track's, plays into, and their parents;
    // - keys: each track whose audio a device of a chain the pass runs takes as its sidechain (the track's own, the
    //   through tracks', the groups', and the returns' and the master's when they take part), then the keys of those
    //   tracks' chains and the tracks routed into them, until none is added; never the track or a through track.
    // Nothing for the whole mix or an unknown id. Any thread; no lock, no allocation.
    static PassTracks passOf (const RtGraph& graph, const char* isolatedTrackId, bool withReturnsAndMaster) noexcept;

    // The engine latency every track is aligned to (0..32768), as the message thread last worked it out from the
    // session and its devices (what the reports call "latencySamples"); each block hands it to the rings. Set on the
    // message thread (or a render thread before a render); any thread reads.
    int engineLatency() const noexcept { return reportedLatency.load (std::memory_order_acquire); }
    void setEngineLatency (int samples) noexcept { reportedLatency.store (samples, std::memory_order_release); }
    // The delay compensation: each track's path latency, the rings and the path delay lines.
    MixerGraph& delays() noexcept { return mixerGraph; }
    const MixerGraph& delays() const noexcept { return mixerGraph; }
    // The mix as the last block left it (a resampling input and take read it).
    const juce::AudioBuffer<float>& master() const noexcept { return masterBuffer; }
    // What the block's tracks and hardware inserts send to the hardware outputs; cleared by process.
    juce::AudioBuffer<float>& hardwareOut() noexcept { return hardwareOutBuffer; }
    // The render workers an offline render starts beside its own thread (one per core but one by default; 0 runs
    // every render on the render thread alone). While no render runs.
    void setRenderWorkers (int threads) noexcept { renderWorkerCount = threads > 0 ? threads : 0; }
    int renderWorkers() const noexcept { return renderWorkerCount; }
    // Whether a render chooses, as it runs, how many of its workers the blocks use (fewer, or none, on a busy
    // machine: render/RenderPace.h), or has every block use them all. Paced by default. While no render runs.
    void setRenderWorkersPaced (bool paced) noexcept { renderWorkersPacedFlag = paced; }
    bool renderWorkersPaced() const noexcept { return renderWorkersPacedFlag; }
    // Whether a render's blocks may run their returns and master beside the next block's tracks where that is safe
    // (on by default; off, every block runs them in its own turn). While no render runs.
    void setRenderPipelined (bool on) noexcept { renderPipelinedFlag = on; }
    bool renderPipelined() const noexcept { return renderPipelinedFlag; }
    // An offline render of this graph and registry, in blocks of at most `capacity` frames, is about to run: starts
    // the workers and works out which tracks may run on them, and whether each block's returns and master may run
    // beside the next block's tracks (only where `besideAllowed`: nothing but they follow the tracks in a block, no
    // master insert). Blocks of other graphs, and live blocks, still run on one thread. endParallelRender finishes
    // what runs beside and stops the workers. The render thread, while no block runs.
    void beginParallelRender (const RtGraph& graph, const RtPluginRegistry& registry, int capacity, bool besideAllowed = false);
    void endParallelRender() noexcept;
    // Whether the render's blocks run their returns and master beside the next block's tracks (the render thread).
    // Such a block's output is not in `out` when process returns: it comes later, from takeFinishedBeside or
    // finishBeside, in block order, each valid until the next process.
    bool renderRunsBeside() const noexcept;
    // Whether the block process just mixed still runs its returns and master beside.
    bool blockHeldBeside() const noexcept;
    // The earliest block whose returns and master finished and that no call has handed on yet (beside the block
    // just mixed, or before it, when it ran in its own turn), and its frames; null: none. Call it until it gives
    // null. The render thread, after process.
    const juce::AudioBuffer<float>* takeFinishedBeside (int& frames) noexcept;
    // Finishes every block whose returns or master run beside, and hands them on as takeFinishedBeside does (null:
    // none is left). The render thread, after the last block, until it gives null.
    const juce::AudioBuffer<float>* finishBeside (int& frames) noexcept;
    // The block's device parameters are about to be written: when one of them is a device of a return or the master
    // while the block before runs them beside, that block finishes first. The thread that runs the chains.
    void beforeDeviceParams (const AutomationBlockOutputs& out, const RtPluginRegistry* registry) noexcept;
    // The workers beginParallelRender started (0: the render's blocks run on its thread alone), and how many of them
    // the next blocks use (0: none, the render thread processes every chain in place). The render thread, between
    // blocks.
    int renderWorkersStarted() const noexcept;
    void useRenderWorkers (int workers) noexcept;
    int renderWorkersInUse() const noexcept;

    // Live play: the workers beside the audio thread, which the engine starts with the device and stops with it
    // (RtWorkerPool says which thread does what).
    RtWorkerPool& liveWorkers() noexcept { return livePool; }
    // Works out which chains of live blocks of this graph and registry, in blocks of at most `capacity` frames,
    // may run on the live workers and publishes the plan, which the audio thread takes up at its next block; a plan
    // for these already, or no workers running, leaves things as they are (none: the plan is dropped). Live blocks
    // of another graph or registry run on the audio thread alone. Message thread.
    void planLiveBlocks (std::shared_ptr<const RtGraph> graph, std::shared_ptr<const RtPluginRegistry> registry, int capacity);
    // Drops the live plan, the audio thread's copy included. Message thread, while no block runs.
    void dropLivePlan() noexcept;
    // The rule for handing a live block's chains over: when the tracks' chains of recent blocks took at least this
    // long on average (microseconds, the sum of what each took wherever it ran), and down again below 60 % of it,
    // while the workers pay (LivePace). 0 hands over every block the plan allows. Any thread.
    static constexpr float defaultLiveThresholdMicros = 250.0f;
    void setLiveThreshold (float micros) noexcept { liveThreshold.store (juce::jmax (0.0f, micros), std::memory_order_relaxed); }
    // Live blocks whose tracks ran on the live workers, and the tracks' chains' average cost per block in
    // microseconds. Any thread.
    uint64_t liveBlocksOnWorkers() const noexcept { return liveBlocks.load (std::memory_order_relaxed); }
    // The times the live workers did not pay and the blocks went back to the audio thread for a while. Any thread.
    uint64_t liveWorkerHolds() const noexcept { return liveHolds.load (std::memory_order_relaxed); }
    float liveChainMicros() const noexcept { return liveCost.load (std::memory_order_relaxed); }

    // Forgets the notes the tracks' sequences hold (their devices are reset with them). While no block runs.
    void clearHeldNotes() noexcept;
    // An offline pass starts from silence: no held note, delay line, feed (the master a resampling track hears
    // included) or MIDI of an earlier pass or of live play. While no block runs.
    void resetForPass() noexcept;

    // How one block runs inside (TrackChainsBlock.h).
    struct Strip;
    struct BlockValues;
    struct BlockState;
    enum class TrackOutput : uint8_t;
    struct TrackScratch;
    struct TrackStage;
    enum class ReturnMix : uint8_t;
    struct Parallel;
    struct Beside;
    struct BesideSlot;

private:
    friend struct TrackChainsTestAccess;

    struct ChainState
    {
        bool feedUsed[maxTracks] {};
        bool feedNextUsed[maxTracks] {};
        bool sidechainUsed[maxTracks] {};
    };

    void carryOutRequests() noexcept;
    // The plan of this block (the render's, the live one or none) and, for a live one, whether it hands over.
    Parallel* choosePlan (const Block& block, const RtGraph& graph, const RtPluginRegistry& registry) noexcept;
    void measureLiveCost (juce::int64 serialTicks, double periodMicros) noexcept;
    std::unique_ptr<Parallel> makePlan (const RtGraph& graph, const RtPluginRegistry& registry, int capacity, bool live, int& most);
    void runDeviceChain (const RtPluginRegistry& registry, const Block& block, const RtDeviceView* devices, int count,
                         juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int numSamples) noexcept;
    // The hardware send and return of an External Audio Effect or External Instrument: the strip's audio (or MIDI)
    // goes out, and the captured input comes back as the device's sidechain.
    void runHardwareInsert (PluginBridge& bridge, const Block& block, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                            int numSamples, const juce::AudioBuffer<float>*& sidechain) noexcept;
    // Whether the device may be an External Audio Effect or External Instrument (also true while its lock is busy).
    static bool sendsToHardware (PluginBridge& bridge) noexcept;
    // Whether a track's mute (or the speaker its automation sets) lets it play in this block.
    bool trackUnmuted (const BlockState& s, int trackIndex, const RtTrackView& view) const noexcept;
    bool trackAudible (const BlockState& s, int trackIndex, const RtTrackView& view) const noexcept;
    // One track's block. With a stage, what it hands to shared buses is left in the stage for takeStage instead.
    void processTrack (const BlockState& s, int trackIndex, TrackScratch& scratch, TrackStage* stage) noexcept;
    // What one track hands on, from the audio it has at that point: its sends before or after its chain, its feed
    // into another track, its output after the fader.
    void sendsFrom (const BlockState& s, int trackIndex, const Strip& strip, bool pre, const juce::AudioBuffer<float>& from) noexcept;
    void feedFrom (const BlockState& s, int trackIndex, const juce::AudioBuffer<float>& from) noexcept;
    void outputFrom (const BlockState& s, int trackIndex, TrackOutput output, int group, const juce::AudioBuffer<float>& from) noexcept;
    // Every track of the block in the mix's order (on the render workers where it may), then returns the flood drops.
    uint64_t processTracks (const BlockState& s) noexcept;
    bool processTracksInParallel (const BlockState& s, uint64_t& floodDrops) noexcept;
    void takeStage (const BlockState& s, int trackIndex, const TrackStage& stage) noexcept;
    static void runTask (void* chains, int task, int worker) noexcept;
    // The render thread's turn while the tracks' tasks run: takes the stages of the tracks next in the mix's order
    // whose tasks have finished. Returns whether it took any.
    static bool mixFinishedTracks (void* chains) noexcept;
    // One group's chain on its bus, when the group is heard and its bus holds a signal (whether it did); the caller
    // then takes its sends, fader and output. From `at` in the groups' order, the groups that may run so beside each
    // other do on the render workers (how many: none when the one at `at` runs in place).
    bool runGroupChain (const BlockState& s, int group, juce::MidiBuffer& midi) noexcept;
    int runGroupChainsInParallel (const BlockState& s, const int* order, int at) noexcept;
    static void runGroupTask (void* chains, int task, int worker) noexcept;
    // One return's block on its own bus: its chain, its sidechain source, its fader and delay compensation; the
    // caller adds the bus into the master when told to. The returns that depend on no other return run so on the
    // render workers first (whether they did: processReturnsInParallel).
    ReturnMix processReturn (const BlockState& s, int slot, juce::MidiBuffer& midi) noexcept;
    // The returns into `out` in slot order (the ones whose slot `ran` marks from what they left in `ranMix`, the others
    // processed here), the master chain and fader, then the master buffer.
    void returnsAndMaster (const BlockState& s, juce::AudioBuffer<float>& out, juce::MidiBuffer& midi, const bool* ran,
                           const ReturnMix* ranMix) noexcept;
    // Its two halves: the returns into `out`, and the master chain and fader on it, then the master buffer.
    void returnsInto (const BlockState& s, juce::AudioBuffer<float>& out, juce::MidiBuffer& midi, const bool* ran,
                      const ReturnMix* ranMix) noexcept;
    void masterOf (const BlockState& s, juce::AudioBuffer<float>& out, juce::MidiBuffer& midi) noexcept;
    // A render's block beside the next: whether this one may hand its returns and master over, the hand-over after
    // its tracks and groups, and the wait for the one that runs.
    bool runsBeside (const BlockState& s) const noexcept;
    void handOverBeside (const BlockState& s, juce::AudioBuffer<float>& out) noexcept;
    // Waits for the batch handed over beside (finishRunning), or for that and then the master of the block whose
    // returns it ran too, on this thread (joinBeside): every block beside is then finished.
    void finishRunning() noexcept;
    void joinBeside() noexcept;
    static void runBesideTask (void* chains, int task, int worker) noexcept;
    void masterBeside (BesideSlot& slot, int worker) noexcept;
    std::unique_ptr<Beside> makeBeside (const RtGraph& graph, const RtPluginRegistry& registry, int capacity);
    bool processReturnsInParallel (const BlockState& s) noexcept;
    static void runReturnTask (void* chains, int task, int worker) noexcept;
    void releaseHeldTrackNotes (int trackIndex, juce::MidiBuffer& into) noexcept;
    bool trackHoldsNotes (int trackIndex) const noexcept;

    juce::AudioBuffer<float> trackWork { 2, 0 };
    juce::AudioBuffer<float> returnBuses[maxReturns], groupBuses[maxGroups];
    juce::AudioBuffer<float> trackFeed[maxTracks], trackFeedNext[maxTracks], sidechainSources[maxTracks];
    juce::AudioBuffer<float> masterBuffer { 2, 0 };
    juce::AudioBuffer<float> hardwareOutBuffer { hardwareChannels, 0 };
    juce::AudioBuffer<float> hardwareReturn { 2, 0 };
    juce::AudioBuffer<float> hardwareReturnView;   // the block's frames of hardwareReturn
    juce::MidiBuffer trackMidiIn[maxTracks];
    juce::MidiBuffer trackMidi;                    // a track's MIDI in its chain
    juce::MidiBuffer cappedMidi;                   // the flood cap's output
    ChainState chainState;
    int32_t holdCounters[maxTracks] {};
    // Each track's pan law for the pan its fader had last, so that a pan that stays costs no cosine and sine a block.
    struct PanLaw { float pan = -1.0f; double left = 0.0, right = 0.0; };
    PanLaw panLaws[maxTracks];
    // The notes each track's sequence holds, and what fell past the end of a block. (On the heap: together they
    // are too large for an engine built on a thread's stack.)
    std::unique_ptr<MidiSequencePlayer[]> trackSequencePlayers { std::make_unique<MidiSequencePlayer[]> (maxTracks) };
    std::atomic<bool> chainResetRequest { false }, delayClearRequest { false };
    MixerGraph mixerGraph;
    const int midiBytes;
    int renderWorkerCount;
    bool renderWorkersPacedFlag = true;
    bool renderPipelinedFlag = true;
    std::unique_ptr<Parallel> parallel;
    Parallel* blockPlan = nullptr;        // the plan of the block that runs (the render's or the live one)
    RtWorkerPool livePool;
    RtPublished<Parallel> livePlans;      // the message thread's latest live plan
    std::shared_ptr<Parallel> livePlan;   // the audio thread's copy
    std::atomic<float> liveThreshold { defaultLiveThresholdMicros };
    std::atomic<float> liveCost { 0.0f };
    bool liveHandOver = false;            // the audio thread's: the rule's last decision
    LivePace livePace;                    // the audio thread's
    std::atomic<uint64_t> liveHolds { 0 };
    std::atomic<uint64_t> liveBlocks { 0 };
    std::atomic<int32_t> reportedLatency { 0 };
    uint64_t blocksOnWorkers = 0;         // offline blocks whose tracks ran on the render workers
    uint64_t returnBlocksOnWorkers = 0;   // offline blocks whose returns ran on the render workers
    uint64_t groupRunsOnWorkers = 0;      // sets of groups whose chains ran on the render workers
    uint64_t blocksBeside = 0;            // offline blocks whose returns and master ran beside the next block's tracks
    uint64_t mastersBeside = 0;           // offline blocks whose master ran beside the next block's returns
    uint64_t tracksMixedAhead = 0;        // tracks the render thread mixed while other tracks' tasks still ran
};
