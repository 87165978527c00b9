#pragma once
// The block steps of the session: what the audio callback, the render thread and a render worker each run for one
// block of the session's graph, in parts of their own (BlockParts). What differs between the three is what they are
// given besides the parts:
// - BlockSources: what every block reads of the engine, in every mode (the master bypass, the armed track, whether a
//   render runs) and where it counts MIDI dropped by the flood cap;
// - LiveFeed: the live side (the device input, the MIDI inputs' notes, the MIDI services, the dry monitor, the lane
//   meters); absent in every offline pass;
// - PrimaryInsert: the primary plug-in and the engine's own duties (queued parameters, the note sequences it picks
//   up, the master insert and its preview, the primary sequence); absent on a render worker.
//
// Threads: a SessionBlock belongs to the thread that runs blocks with its parts (the audio thread, or a rendering
// thread while the audio callback is held). Its steps take no lock but try-locks and allocate nothing but MIDI
// storage.

#include "mix/AudioBlockContext.h"
#include "mix/BlockParts.h"
#include "playback/ClipScheduler.h"
#include "playback/MidiSequencePlayer.h"

#include <JuceHeader.h>
#include <cstdint>

class NoteSequences;
class PluginBridge;
struct RtPluginRegistry;
struct TrackMidiEvent;
class MidiServices;

// What every block reads of the engine. Real-time: each call returns at once.
class BlockSources
{
public:
    virtual ~BlockSources() = default;
    virtual bool insertBypassed() const noexcept = 0;               // the engine's master bypass
    virtual void countFloodDrops (uint64_t dropped) noexcept = 0;   // MIDI events the flood cap dropped
    virtual const char* armedTrack() const noexcept = 0;            // a render hears an auto-monitored armed track too
    virtual bool renderRunning() const noexcept = 0;                // a render runs (a live block can run as it starts)
};

// The live side of a block. Real-time: each call returns at once.
class LiveFeed
{
public:
    virtual ~LiveFeed() = default;
    struct Input
    {
        const juce::AudioBuffer<float>* block = nullptr;   // the device input of the block
        int channels = 0;
        bool open = false;
    };
    virtual Input input() noexcept = 0;
    virtual const TrackMidiEvent* trackEvents (int& count) noexcept = 0;   // the MIDI inputs' notes of the block
    virtual MidiServices* midi() noexcept = 0;                             // the tracks' MIDI to hardware
    virtual bool dryMonitorMutesWet() const noexcept = 0;
    virtual void reportLanes (const ClipScheduler::LanePeaks* lanes, int count) noexcept = 0;   // the lane meters
};

// The primary plug-in's side and the engine's own duties. Real-time: no lock but try-locks, no allocation but MIDI
// storage.
class PrimaryInsert
{
public:
    virtual ~PrimaryInsert() = default;
    virtual void applyQueuedParameters (PluginBridge* primary) noexcept = 0;
    virtual void pickUpTrackSequences() noexcept = 0;
    virtual void runMasterInsert (PluginBridge& primary, bool liveToPrimary, juce::AudioBuffer<float>& mix,
                                  juce::MidiBuffer& scratchMidi) noexcept = 0;
    virtual void dropInsertCarry() noexcept = 0;
    virtual void renderPreview (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept = 0;
    // An offline block's MIDI: the primary sequence's notes, then the cap on the block's MIDI.
    virtual void renderSequence (double beat, int numSamples, const SequenceTransport& transport) noexcept = 0;
    virtual void capBlockMidi (int numSamples, juce::MidiBuffer& scratchMidi) noexcept = 0;
    // The start of an offline pass: no stretch voice, primary note, release request, block MIDI or preview voice
    // of earlier play is left.
    virtual void resetForPass() noexcept = 0;
};

class SessionBlock
{
public:
    // `live` is null for an offline pass's blocks, `primary` null for a render worker's.
    SessionBlock (BlockParts& parts, ClipScheduler& clips, const NoteSequences& sequences, BlockSources& sources,
                  LiveFeed* live, PrimaryInsert* primary) noexcept;

    // The block's fixed values into ctx, its automation, the clips into the mix bus and the lane meters.
    void prepare (AudioBlockContext& ctx, double blockStartBeat, bool isPlaying) noexcept;
    // Every track, group and return with its chain, the master chain and fader, then the master insert.
    void mix (AudioBlockContext& ctx, juce::AudioBuffer<float>& mix) noexcept;
    // The automation of the block at `beat`: tempo and time signature into the parts' transport, device parameters.
    void applyAutomation (double beat, const RtGraph* graph, const RtPluginRegistry* registry) noexcept;
    // How the note sequences play in these blocks: an offline pass runs straight through the loop.
    SequenceTransport sequenceTransport() const noexcept;

    // An offline pass: its start from silence (every device of `registry` reset, no held note, no MIDI left), the
    // primary plug-in of its blocks, and each block's MIDI as live play has it without a device.
    void resetForPass (const RtPluginRegistry& registry) noexcept;
    void choosePassPrimary (AudioBlockContext& ctx) const noexcept;
    void preparePassMidi (const AudioBlockContext& ctx, double beat) noexcept;

    BlockParts& parts() noexcept { return blockParts; }
    bool offline() const noexcept { return live == nullptr; }

    // The primary plug-in of the registry and whether live notes go to it (no other loaded device is the note target).
    static void choosePrimary (AudioBlockContext& ctx) noexcept;
    // Whether the primary plug-in is a device of the graph's chains (then it runs there, never as the master insert).
    static bool primaryInChains (const RtGraph& graph, const RtPluginRegistry& registry, const PluginBridge* primary) noexcept;

private:
    BlockParts& blockParts;
    ClipScheduler& clips;
    const NoteSequences& sequences;
    BlockSources& sources;
    LiveFeed* const live;
    PrimaryInsert* const primary;

    JUCE_DECLARE_NON_COPYABLE (SessionBlock)
};
