// The block steps with each set of collaborators they are given: the audio callback's (sources, live feed and
// primary insert), the render thread's (no live feed) and a render worker's (sources alone). What an offline block
// must not read (the device input, the MIDI inputs, the dry monitor) and what it must still read (the armed track,
// the master bypass, whether a render runs), read back from the mix and from what each collaborator was asked.
#include "hosting/RtPluginRegistry.h"
#include "mix/BlockScratch.h"
#include "mix/PassSettings.h"
#include "mix/SessionBlock.h"
#include "mix/TrackChains.h"
#include "playback/ClipScheduler.h"
#include "playback/EngineAutomation.h"
#include "playback/NoteSequences.h"
#include "playback/TransportState.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>

namespace
{
constexpr int frames = 256;
constexpr int midiBytes = 8192;

struct Sources final : BlockSources
{
    bool insertBypassed() const noexcept override { ++bypassReads; return false; }
    void countFloodDrops (uint64_t dropped) noexcept override { drops += dropped; }
    const char* armedTrack() const noexcept override { ++armedReads; return "armed"; }
    bool renderRunning() const noexcept override { ++renderReads; return rendering; }
    bool rendering = false;
    mutable int bypassReads = 0, armedReads = 0, renderReads = 0;
    uint64_t drops = 0;
};

struct Live final : LiveFeed
{
    Input input() noexcept override { ++inputReads; return { &device, 2, true }; }
    const TrackMidiEvent* trackEvents (int& count) noexcept override { ++eventReads; count = 0; return nullptr; }
    MidiServices* midi() noexcept override { return nullptr; }
    bool dryMonitorMutesWet() const noexcept override { ++monitorReads; return false; }
    void reportLanes (const ClipScheduler::LanePeaks*, int count) noexcept override { lanesReported += count; }
    juce::AudioBuffer<float> device { 2, frames };
    int inputReads = 0, eventReads = 0, lanesReported = 0;
    mutable int monitorReads = 0;
};

struct Primary final : PrimaryInsert
{
    void applyQueuedParameters (PluginBridge*) noexcept override { ++calls; }
    void pickUpTrackSequences() noexcept override { ++calls; }
    void runMasterInsert (PluginBridge&, bool, juce::AudioBuffer<float>&, juce::MidiBuffer&) noexcept override { ++calls; }
    void dropInsertCarry() noexcept override { ++calls; }
    void renderPreview (juce::AudioBuffer<float>&, int, double) noexcept override { ++calls; }
    void renderSequence (double, int, const SequenceTransport&) noexcept override { ++calls; }
    void capBlockMidi (int, juce::MidiBuffer&) noexcept override { ++calls; }
    void resetForPass() noexcept override { ++calls; }
    int calls = 0;
};

// One thread's block parts over a graph of one track that monitors the device input (and one auto-monitored track
// named as the armed track, which hears the input the same way when it is live).
struct BlockRig
{
    explicit BlockRig (bool withLive, bool withPrimary)
        : block (parts, clips, sequences, sources, withLive ? &live : nullptr, withPrimary ? &primary : nullptr)
    {
        transport.setSampleRate (48000.0);
        transport.setBlockSize (frames);
        transport.setPlaying (true);
        transport.setLooping (true);
        chains.prepare (2048, 0);
        scratch.prepare (2048);
        blockMidi.ensureSize (midiBytes);
        RtTrackView monitored;
        std::snprintf (monitored.id, sizeof (monitored.id), "monitored");
        monitored.monitor = RtMonitorMode::in;
        graph->tracks.push_back (monitored);
        RtTrackView armed;
        std::snprintf (armed.id, sizeof (armed.id), "armed");
        armed.monitor = RtMonitorMode::autoMonitor;
        graph->tracks.push_back (armed);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (live.device.getWritePointer (ch), 0.25f, frames);
    }
    ~BlockRig() { DeferredDeleteQueue::instance().flushAll(); }

    // One block; the peak of the mix's left channel.
    float run (double beat)
    {
        AudioBlockContext ctx;
        ctx.numSamples = frames;
        ctx.graph = graph;
        ctx.registry = &registry;
        ctx.hasContent = true;
        block.choosePassPrimary (ctx);
        block.prepare (ctx, beat, true);
        if (block.offline())
            block.preparePassMidi (ctx, beat);
        juce::AudioBuffer<float> mix (scratch.mix().getArrayOfWritePointers(), 2, frames);
        block.mix (ctx, mix);
        return mix.getMagnitude (0, 0, frames);
    }

    TransportState transport;
    EngineAutomation automation;
    TrackChains chains { midiBytes };
    BlockScratch scratch { 2, midiBytes };
    PassSettings pass;
    juce::MidiBuffer blockMidi;
    BlockParts parts { transport, automation, chains, scratch, pass, blockMidi, nullptr, nullptr };
    ClipScheduler clips;
    NoteSequences sequences;
    Sources sources;
    Live live;
    Primary primary;
    std::shared_ptr<RtGraph> graph = std::make_shared<RtGraph>();
    RtPluginRegistry registry;
    SessionBlock block;
};
} // namespace

// Live play hears the monitored input; an offline pass (the render thread's, or a worker's) is given none, while it
// still asks for the armed track and the master bypass and knows that a render runs.
TEST (SessionBlock, AnOfflineBlockHearsNoDeviceInputButReadsWhatEveryModeReads)
{
    struct Case { const char* name; bool live, primary; };
    for (const auto& c : { Case { "live", true, true }, Case { "render thread", false, true }, Case { "worker", false, false } })
    {
        SCOPED_TRACE (c.name);
        BlockRig rig (c.live, c.primary);
        rig.sources.rendering = ! c.live;
        const float peak = rig.run (0.0);
        if (c.live)
            EXPECT_GT (peak, 0.1f);
        else
            EXPECT_EQ (peak, 0.0f);
        EXPECT_EQ (rig.live.inputReads > 0, c.live);
        EXPECT_EQ (rig.live.eventReads > 0, c.live);
        EXPECT_EQ (rig.live.monitorReads > 0, c.live);
        EXPECT_EQ (rig.live.lanesReported, c.live ? 2 : 0);
        EXPECT_GT (rig.sources.armedReads, 0);
        EXPECT_GT (rig.sources.bypassReads, 0);
        EXPECT_GT (rig.sources.renderReads, 0);
        EXPECT_EQ (rig.primary.calls > 0, c.primary);
        EXPECT_EQ (rig.block.sequenceTransport().looping, c.live);   // a render runs straight through the loop
    }
}

// A worker's pass starts from silence without the engine's duties; the render thread's asks the primary insert.
TEST (SessionBlock, APassResetGoesToThePrimaryInsertOnlyWhereThereIsOne)
{
    for (const bool withPrimary : { true, false })
    {
        BlockRig rig (false, withPrimary);
        rig.blockMidi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
        rig.block.resetForPass (rig.registry);
        EXPECT_EQ (rig.primary.calls, withPrimary ? 1 : 0);
        // The engine's own block MIDI is the live input's, which the primary insert clears; a worker's is its own.
        EXPECT_EQ (rig.blockMidi.isEmpty(), ! withPrimary);
    }
}

// The block steps allocate nothing and take no lock, in every mode.
TEST (SessionBlock, ABlockNeitherAllocatesNorLocks)
{
    for (const bool live : { true, false })
    {
        BlockRig rig (live, true);
        rig.run (0.0);   // the first block may size what the chains keep
        orvantix::test::RealtimeCounter counter;
        for (int b = 1; b < 8; ++b)
            rig.run (b * 0.125);
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.locks(), 0);
    }
}
