// Audio thread: the master section of one block: voices, master insert, test tone, output
// mapping with the master gain, meters, scope, prefetch and CPU load. No blocking lock, no
// allocation, no I/O; the CPU simulator's busy wait is the only wait.

#include "engine/FloatContainment.h"
#include "engine/HostEngine.h"
#include "engine/MasterOutput.h"
#include "engine/MidiFloodPolicy.h"
#include "session/SessionRules.h"

#include <cmath>

namespace
{
// The registry of a block that has none yet: no device is found.
const RtPluginRegistry noDevices;
} // namespace

void HostEngine::runMasterSection (AudioBlockContext& ctx) noexcept
{
    const int n = ctx.numSamples;
    const bool monitoring = liveInput.dryMonitorOn();
    juce::AudioBuffer<float> mix (blockScratch.mix().getArrayOfWritePointers(), std::min (blockScratch.mix().getNumChannels(), 2), n);

    if (monitoring)
        liveInput.followMonitorVoices();

    mixSessionBlock (ctx, mix);

    if (monitoring)
        liveInput.renderMonitorVoices (mix, n, ctx.sampleRate);
    liveInput.renderTestTone (mix, n, ctx.sampleRate);

    audioDevice.setOutputChannels (ctx.numOutputs);
    audioDevice.setInputChannels (std::max (ctx.numInputs, 0));

    const auto routing = MasterOutput::resolve (ctx.graph != nullptr, ctx.graph != nullptr ? ctx.graph->masterOutStart : 0,
                                                ctx.graph != nullptr ? ctx.graph->masterOutChannels : 0,
                                                mix.getNumChannels(), ctx.numOutputs);
    const float masterGain = liveInput.masterGain();
    const bool clippedThisBlock = MasterOutput::writeOutputs (mix, blockScratch.outputMap(), trackChains.hardwareOut(), ctx.outputs,
                                                              ctx.numOutputs, n, masterGain, routing);

    const float* left = mix.getNumChannels() >= 1 ? mix.getReadPointer (0) : nullptr;
    const float* right = mix.getNumChannels() >= 2 ? mix.getReadPointer (1) : left;
    engineMeters.master().measure (left, right, n, masterGain, ctx.sampleRate, clippedThisBlock, engineMeters.telemetry());
    MasterMeters::pushScope (left, right, n, masterGain, engineMeters.telemetry());

    // The frames the clips ahead of the play position will read.
    if (ctx.hasContent && ctx.graph != nullptr && transportState.playing())
        clipScheduler.preBufferBang (*ctx.graph, transportState.position(), ctx.bpm,
                                     { transportState.looping(), ctx.loopStart, ctx.loopEnd });

    liveInput.simulateLoad (n, ctx.sampleRate);

    const double blockSeconds = ctx.sampleRate > 0.0 ? n / ctx.sampleRate : 0.0;
    if (blockSeconds > 0.0)
    {
        const double elapsed = (double) (juce::Time::getHighResolutionTicks() - ctx.cpuStart)
                               / (double) juce::Time::getHighResolutionTicksPerSecond();
        const float load = (float) juce::jlimit (0.0, 100.0, elapsed / blockSeconds * 100.0);
        // The CPU meter's smoothing per block, not a gain.
        engineMeters.telemetry().cpuPercent.store (0.85f * engineMeters.telemetry().cpuPercent.load (std::memory_order_relaxed) + 0.15f * load,
                                    std::memory_order_release);
    }
}

void HostEngine::mixSessionBlock (AudioBlockContext& ctx, juce::AudioBuffer<float>& mix) noexcept
{
    const int n = ctx.numSamples;
    auto& parts = partsOf (ctx);
    // Muting the wet signal is for live monitoring; a render always takes it.
    const bool muteWet = ! ctx.offline && liveInput.dryMonitorMutesWet();

    // The session: every track, group and return with its chain, then the master chain and fader.
    if (ctx.hasContent && ctx.graph != nullptr)
    {
        if (parts.engineOwn)
            pickUpTrackSequences();
        const double beat = ctx.blockStartBeat;
        auto& transport = parts.transport;
        const auto& pass = parts.pass;
        const double rate = transport.sampleRate();
        const double tempo = transport.tempo();
        transport.setPlayHeadBeat (beat);

        TrackChains::Block block;
        block.beat = beat;
        block.numSamples = n;
        block.sampleRate = rate > 0.0 ? rate : 48000.0;
        block.bpm = SessionRules::tempoOrDefault (tempo);
        block.running = transport.playing() || renderJobs.running();
        block.live = transport.playing() && ! renderJobs.running();
        block.looping = transport.looping();
        block.loopStartBeat = transport.loopStartBeat();
        block.loopEndBeat = transport.loopEndBeat();
        block.offline = pass.active();
        block.isolatedTrackId = pass.active() ? pass.isolatedTrackId().toRawUTF8() : "";
        block.withReturnsAndMaster = pass.withReturnsAndMaster();
        block.passTracks = pass.active() ? pass.passTracks() : PassTracks {};
        // The render's, which every pass of it shares (a stem worker's own settings hold only the pass).
        block.masterFader = ! pass.active() || renderPass.appliesMasterGains();
        block.releaseNotes = ctx.releaseRequested;
        block.editorBypassed = liveInput.insertBypassed();
        block.automation = &parts.automation.outputs();
        block.armedTrackId = takeRecorder.armedTrackRt();
        block.input = &audioDevice.inputBlock();
        block.inputChannels = audioDevice.inputChannels();
        block.inputOpen = audioDevice.inputOpen();
        block.liveMidi = &parts.blockMidi;
        // The MIDI inputs' notes are live play's: a render hears none of what the last live block received.
        if (! pass.active())
        {
            block.trackEvents = liveInput.trackEvents();
            block.trackEventCount = liveInput.trackEventCount();
            block.midi = &midiServices;
        }
        block.telemetry = parts.telemetry;
        block.voices = parts.voices;
        block.sequences = noteSequences.trackSequences();
        block.sequenceTransport = sequenceTransport (parts);
        if (const auto dropped = parts.chains.process (*ctx.graph, ctx.registry != nullptr ? *ctx.registry : noDevices, block, mix))
            liveInput.countFloodDrops (dropped);
    }

    if (! parts.engineOwn)
        return;   // a worker's pass never runs the master insert (StemPassParts::suits)

    if (ctx.primaryLoaded && ctx.primary != nullptr && ! ctx.insertTrackHasChain && ! ctx.insertBypassed && ! ctx.insertExcluded
        && ! muteWet)
    {
        liveInput.runMasterInsert (*ctx.primary, ctx.liveToPrimary, mix, blockScratch.midi());
        FloatContainment::contain (mix, n, "editor");
    }
    else
    {
        // An insert that does not run takes no MIDI, then or later.
        liveInput.dropInsertCarry();
        if (muteWet && ! ctx.insertTrackHasChain && ! ctx.hasContent)
            blockScratch.mix().clear();
    }

    if (ctx.primaryLoaded && ctx.primary != nullptr && DeviceSlots::bridgeIsMidiEffect (*ctx.primary) && ! muteWet && ! ctx.insertTrackHasChain
        && ! ctx.insertExcluded)
    {
        liveInput.renderPreview (mix, n, ctx.sampleRate);
    }
}
