// The block steps of the session (see the header): the audio thread, or a rendering thread while the audio callback
// is held. No lock but try-locks, no allocation but MIDI storage.
#include "mix/SessionBlock.h"

#include "hosting/DeviceSlots.h"
#include "hosting/PluginBridge.h"
#include "hosting/RtPluginRegistry.h"
#include "mix/BlockScratch.h"
#include "mix/FloatContainment.h"
#include "mix/PassSettings.h"
#include "mix/TrackChains.h"
#include "playback/EngineAutomation.h"
#include "playback/NoteSequences.h"
#include "playback/TransportState.h"
#include "session/SessionRules.h"

#include <cmath>

namespace
{
// The registry of a block that has none yet: no device is found.
const RtPluginRegistry noDevices;
} // namespace

SessionBlock::SessionBlock (BlockParts& p, ClipScheduler& c, const NoteSequences& s, BlockSources& src, LiveFeed* l,
                            PrimaryInsert* pi) noexcept
    : blockParts (p), clips (c), sequences (s), sources (src), live (l), primary (pi)
{
}

void SessionBlock::prepare (AudioBlockContext& ctx, double blockStartBeat, bool isPlaying) noexcept
{
    const int n = ctx.numSamples;
    auto& parts = blockParts;
    if (primary != nullptr)
        primary->applyQueuedParameters (ctx.primaryLoaded ? ctx.primary : nullptr);

    // Automation ahead of the block's fixed values, so that an automated tempo holds for the whole block: the
    // transport advance, the clips and the sequences all see the same one.
    if (ctx.hasContent && isPlaying)
        applyAutomation (blockStartBeat, ctx.graph.get(), ctx.registry);
    else
        parts.automation.resetOutputs();   // stopped, the strips mix with their own values, never with a past block's

    // Buses and the block's fixed values.
    if (! parts.scratch.mix().hasBeenCleared())
        parts.scratch.mix().clear();

    ctx.sampleRate = parts.transport.rateOr48k();
    const double tempo = parts.transport.tempo();
    ctx.bpm = SessionRules::tempoOrDefault (tempo);
    const double ls = parts.transport.loopStartBeat();
    const double le = parts.transport.loopEndBeat();
    ctx.loopStart = std::isfinite (ls) ? ls : 0.0;
    ctx.loopEnd = std::isfinite (le) && le > ctx.loopStart ? le : ctx.loopStart + 1.0 / 32.0;
    ctx.loopEnd = juce::jmax (ctx.loopEnd, ctx.loopStart + 1.0 / 32.0);
    ctx.blockStartBeat = blockStartBeat;
    ctx.blockBeats = juce::jmax (ctx.bpm, 1.0) / 60.0 * n / ctx.sampleRate;

    parts.chains.delays().engineLatency.store (juce::jlimit (0, 32768, parts.chains.engineLatency()),
                                    std::memory_order_relaxed);

    ctx.insertBypassed = sources.insertBypassed();
    ctx.insertTrackHasChain = false;
    if (ctx.hasContent && isPlaying)
    {
        juce::AudioBuffer<float> mixView (parts.scratch.mix().getArrayOfWritePointers(), 2, n);
        juce::AudioBuffer<float> scratchView (parts.scratch.clips().getArrayOfWritePointers(), 2, n);
        ClipScheduler::LanePeaks lanes[ClipScheduler::maxLanePeaks];
        const int laneCount = clips.renderBlock (*ctx.graph, mixView, scratchView, lanes);
        if (live != nullptr)
            live->reportLanes (lanes, laneCount);

        if (const auto* insert = ctx.graph->insertTrack())
        {
            if (insert->bypassed)
                ctx.insertBypassed = true;
            ctx.insertTrackHasChain = insert->deviceCount > 0;
        }
    }
    // A primary plug-in that is a device of the session's chains runs there, never a second time as master insert.
    if (ctx.hasContent && ctx.graph != nullptr && ctx.primary != nullptr && ctx.registry != nullptr
        && primaryInChains (*ctx.graph, *ctx.registry, ctx.primary))
        ctx.insertTrackHasChain = true;
}

void SessionBlock::mix (AudioBlockContext& ctx, juce::AudioBuffer<float>& mix) noexcept
{
    const int n = ctx.numSamples;
    auto& parts = blockParts;
    // Muting the wet signal is for live monitoring; a render always takes it.
    const bool muteWet = live != nullptr && live->dryMonitorMutesWet();

    // The session: every track, group and return with its chain, then the master chain and fader.
    if (ctx.hasContent && ctx.graph != nullptr)
    {
        if (primary != nullptr)
            primary->pickUpTrackSequences();
        const double beat = ctx.blockStartBeat;
        auto& transport = parts.transport;
        const auto& pass = parts.pass;
        const double tempo = transport.tempo();
        transport.setPlayHeadBeat (beat);

        TrackChains::Block block;
        block.beat = beat;
        block.numSamples = n;
        block.sampleRate = transport.rateOr48k();
        block.bpm = SessionRules::tempoOrDefault (tempo);
        const bool rendering = sources.renderRunning();
        block.running = transport.playing() || rendering;
        block.live = transport.playing() && ! rendering;
        block.looping = transport.looping();
        block.loopStartBeat = transport.loopStartBeat();
        block.loopEndBeat = transport.loopEndBeat();
        block.offline = live == nullptr;
        block.isolatedTrackId = live == nullptr ? pass.isolatedTrackId.toRawUTF8() : "";
        block.withReturnsAndMaster = pass.withReturnsAndMaster;
        block.passTracks = live == nullptr ? pass.tracks : PassTracks {};
        // The render's, which every pass of it shares.
        block.masterFader = live != nullptr || pass.masterFader;
        block.releaseNotes = ctx.releaseRequested;
        block.editorBypassed = sources.insertBypassed();
        block.automation = &parts.automation.outputs();
        block.armedTrackId = sources.armedTrack();
        // The device input and the MIDI inputs' notes are live play's: a render hears none of what the last live
        // block received.
        if (live != nullptr)
        {
            const auto input = live->input();
            block.input = input.block;
            block.inputChannels = input.channels;
            block.inputOpen = input.open;
            block.trackEvents = live->trackEvents (block.trackEventCount);
            block.midi = live->midi();
        }
        block.liveMidi = &parts.blockMidi;
        block.telemetry = parts.telemetry;
        block.voices = parts.voices;
        block.sequences = sequences.trackSequences();
        block.sequenceTransport = sequenceTransport();
        block.transport = live == nullptr ? &transport : nullptr;
        if (const auto dropped = parts.chains.process (*ctx.graph, ctx.registry != nullptr ? *ctx.registry : noDevices, block, mix))
            sources.countFloodDrops (dropped);
    }

    if (primary == nullptr)
        return;   // a worker's pass never runs the master insert (the render only gives it passes without one)

    if (ctx.primaryLoaded && ctx.primary != nullptr && ! ctx.insertTrackHasChain && ! ctx.insertBypassed && ! ctx.insertExcluded
        && ! muteWet)
    {
        primary->runMasterInsert (*ctx.primary, ctx.liveToPrimary, mix, parts.scratch.midi());
        FloatContainment::contain (mix, n, "editor");
    }
    else
    {
        // An insert that does not run takes no MIDI, then or later.
        primary->dropInsertCarry();
        if (muteWet && ! ctx.insertTrackHasChain && ! ctx.hasContent)
            parts.scratch.mix().clear();
    }

    if (ctx.primaryLoaded && ctx.primary != nullptr && DeviceSlots::bridgeIsMidiEffect (*ctx.primary) && ! muteWet && ! ctx.insertTrackHasChain
        && ! ctx.insertExcluded)
    {
        primary->renderPreview (mix, n, ctx.sampleRate);
    }
}

void SessionBlock::applyAutomation (double beat, const RtGraph* graph, const RtPluginRegistry* registry) noexcept
{
    auto& parts = blockParts;
    const auto& out = parts.automation.processBlock (beat, graph);
    if (out.hasTempo)
        parts.transport.setTempo (out.tempo);
    if (out.hasTimeSigNumerator)
        parts.transport.setTimeSigNumerator (out.timeSigNumerator);
    if (out.hasTimeSigDenominator)
        parts.transport.setTimeSigDenominator (out.timeSigDenominator);
    // A render's returns and master may still run the block before beside this one: a device of theirs waits.
    if (live == nullptr)
        parts.chains.beforeDeviceParams (out, registry);
    AutomationPlayer::applyDeviceParams (out, registry);
}

SequenceTransport SessionBlock::sequenceTransport() const noexcept
{
    return blockParts.transport.sequenceTransport (live == nullptr);   // a render runs straight through the loop
}

void SessionBlock::resetForPass (const RtPluginRegistry& registry) noexcept
{
    // Every pass starts from silence: no tail, delay line, held voice or note of an earlier pass (or of live play
    // before the render) reaches it.
    for (const auto& entry : registry.entries)
        if (entry.bridge != nullptr)
            entry.bridge->reset();
    if (primary != nullptr)
        primary->resetForPass();
    blockParts.chains.clearHeldNotes();
    if (primary == nullptr)
        blockParts.blockMidi.clear();
    blockParts.chains.resetForPass();
}

void SessionBlock::choosePassPrimary (AudioBlockContext& ctx) const noexcept
{
    if (primary != nullptr)
        choosePrimary (ctx);
}

void SessionBlock::preparePassMidi (const AudioBlockContext& ctx, double beat) noexcept
{
    // The block's MIDI as live play has it without a device: no live notes, the primary sequence's (a worker's pass
    // is only given a session whose primary sequence plays nothing).
    blockParts.blockMidi.clear();
    if (primary == nullptr)
        return;
    if (! ctx.insertTrackHasChain)
        primary->renderSequence (beat, ctx.numSamples, sequenceTransport());
    primary->capBlockMidi (ctx.numSamples, blockParts.scratch.midi());
}

void SessionBlock::choosePrimary (AudioBlockContext& ctx) noexcept
{
    ctx.primary = nullptr;
    ctx.primaryLoaded = false;
    if (ctx.registry == nullptr)
        return;
    ctx.primary = DeviceSlots::primaryOf (*ctx.registry);
    ctx.primaryLoaded = ctx.primary != nullptr;
    // A note target other than the primary plug-in takes the live notes in its track chain.
    auto* target = TrackChains::findDevice (*ctx.registry, ctx.registry->noteTarget);
    ctx.liveToPrimary = target == nullptr || target == ctx.primary || ! DeviceSlots::isBridgeLoaded (*target);
}

bool SessionBlock::primaryInChains (const RtGraph& graph, const RtPluginRegistry& registry, const PluginBridge* primary) noexcept
{
    auto named = [&] (const RtDeviceView* devices, int count) noexcept
    {
        for (int d = 0; d < count; ++d)
            if (TrackChains::findDevice (registry, devices[d].instanceId) == primary)
                return true;
        return false;
    };
    for (const auto& track : graph.tracks)
        if (named (track.devices, track.deviceCount))
            return true;
    for (const auto& group : graph.groups)
        if (named (group.devices, group.deviceCount))
            return true;
    return named (graph.masterDevices, graph.masterDeviceCount);
}
