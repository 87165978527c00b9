// Audio thread: the master section of one block: voices, master insert, test tone, output
// mapping with the master gain, meters, scope, prefetch and CPU load. No blocking lock, no
// allocation, no I/O; the CPU simulator's busy wait is the only wait.

#include "engine/FloatContainment.h"
#include "engine/HostEngine.h"
#include "engine/MasterOutput.h"
#include "engine/MidiFloodPolicy.h"

namespace
{
// The registry of a block that has none yet: no device is found.
const RtPluginRegistry noDevices;
} // namespace

void HostEngine::runMasterSection (AudioBlockContext& ctx) noexcept
{
    const int n = ctx.numSamples;
    const bool monitoring = dryMonitorEnabled.load (std::memory_order_acquire);
    juce::AudioBuffer<float> mix (mixBuffer.getArrayOfWritePointers(), std::min (mixBuffer.getNumChannels(), 2), n);

    if (monitoring && ! liveMidi.isEmpty())
        LiveVoices::updateMonitorVoices (monitorVoices, liveMidi);

    mixSessionBlock (ctx, mix);

    if (monitoring && mix.getNumChannels() >= 2)
        LiveVoices::renderMonitorVoices (monitorVoices, mix.getWritePointer (0), mix.getWritePointer (1), n, ctx.sampleRate,
                                         dryMonitorGain.load (std::memory_order_acquire));

    if (testToneEnabled.load (std::memory_order_relaxed) && mix.getNumChannels() >= 1)
        LiveVoices::renderTestTone (mix.getWritePointer (0), mix.getNumChannels() >= 2 ? mix.getWritePointer (1) : nullptr, n,
                                    ctx.sampleRate, testToneFrequency.load (std::memory_order_relaxed),
                                    testToneGain.load (std::memory_order_relaxed), testTonePhase);

    outputChannelCount.store (ctx.numOutputs, std::memory_order_release);
    inputChannelCount.store (std::max (ctx.numInputs, 0), std::memory_order_release);

    const auto routing = MasterOutput::resolve (ctx.graph != nullptr, ctx.graph != nullptr ? ctx.graph->masterOutStart : 0,
                                                ctx.graph != nullptr ? ctx.graph->masterOutChannels : 0,
                                                mix.getNumChannels(), ctx.numOutputs);
    const float masterGain = gain.load (std::memory_order_acquire);
    const bool clippedThisBlock = MasterOutput::writeOutputs (mix, outputMapBuffer, hardwareOutBuffer, ctx.outputs,
                                                              ctx.numOutputs, n, masterGain, routing);

    const float* left = mix.getNumChannels() >= 1 ? mix.getReadPointer (0) : nullptr;
    const float* right = mix.getNumChannels() >= 2 ? mix.getReadPointer (1) : left;
    masterMeters.measure (left, right, n, masterGain, ctx.sampleRate, clippedThisBlock, telemetry);
    MasterMeters::pushScope (left, right, n, masterGain, telemetry);

    // The frames the clips ahead of the play position will read.
    if (ctx.hasContent && ctx.graph != nullptr && transportState.playing())
        clipScheduler.preBufferBang (*ctx.graph, transportState.position(), ctx.bpm);

    const float simulated = cpuSimulatorPercent.load (std::memory_order_relaxed);
    if (simulated > 0.0f && ctx.sampleRate > 0.0)
    {
        const double seconds = n / ctx.sampleRate * simulated / 100.0;
        const auto until = juce::Time::getHighResolutionTicks() + (juce::int64) (seconds * (double) juce::Time::getHighResolutionTicksPerSecond());
        while (juce::Time::getHighResolutionTicks() < until)
        {
        }
    }

    const double blockSeconds = ctx.sampleRate > 0.0 ? n / ctx.sampleRate : 0.0;
    if (blockSeconds > 0.0)
    {
        const double elapsed = (double) (juce::Time::getHighResolutionTicks() - ctx.cpuStart)
                               / (double) juce::Time::getHighResolutionTicksPerSecond();
        const float load = (float) juce::jlimit (0.0, 100.0, elapsed / blockSeconds * 100.0);
        telemetry.cpuPercent.store (0.85f * telemetry.cpuPercent.load (std::memory_order_relaxed) + 0.15f * load,
                                    std::memory_order_release);
    }
}

void HostEngine::mixSessionBlock (AudioBlockContext& ctx, juce::AudioBuffer<float>& mix) noexcept
{
    const int n = ctx.numSamples;
    // Muting the wet signal is for live monitoring; a render always takes it.
    const bool muteWet = ! ctx.offline && dryMonitorMuteWet.load (std::memory_order_acquire);

    // The session: every track, group and return with its chain, then the master chain and fader.
    if (ctx.hasContent && ctx.graph != nullptr)
    {
        processTrackChains (*ctx.graph, ctx.registry != nullptr ? *ctx.registry : noDevices, ctx.blockStartBeat, n, mix,
                            liveMidi, ctx.releaseRequested);
    }

    if (ctx.primaryLoaded && ctx.primary != nullptr && ! ctx.insertTrackHasChain && ! ctx.insertBypassed && ! ctx.insertExcluded
        && ! muteWet)
    {
        runMasterInsert (ctx, mix);
        FloatContainment::contain (mix, n, "editor");
    }
    else
    {
        // An insert that does not run takes no MIDI, then or later.
        insertMidiCarry.clear();
        if (muteWet && ! ctx.insertTrackHasChain && ! ctx.hasContent)
            mixBuffer.clear();
    }

    if (ctx.primaryLoaded && ctx.primary != nullptr && bridgeIsMidiEffect (*ctx.primary) && ! muteWet && ! ctx.insertTrackHasChain
        && ! ctx.insertExcluded)
    {
        LiveVoices::updatePreviewVoice (previewVoice, liveMidi);
        LiveVoices::renderPreviewVoice (previewVoice, mix, n, ctx.sampleRate);
    }
}

void HostEngine::runMasterInsert (AudioBlockContext& ctx, juce::AudioBuffer<float>& mix) noexcept
{
    if (! ctx.liveToPrimary)
    {
        // The live notes belong to the note target in its track chain.
        insertMidiCarry.clear();
        cappedMidi.clear();
        processMasterInsert (*ctx.primary, mix, cappedMidi);
        return;
    }

    // The slot is busy while the message thread reads or changes the device (its state, a parameter, its name).
    // The audio then passes unprocessed for that block, but its MIDI must not be lost (a lost note-off leaves a
    // note hanging): it waits, at the start of the next block and ahead of that block's own events. The device
    // still gets at most the flood cap's number of events a block; what a flood adds beyond it is dropped and counted.
    auto keepCapped = [this] (juce::MidiBuffer& into, int& kept, const juce::MidiMessageMetadata& event, int position) noexcept
    {
        if (kept < MidiFloodPolicy::maxEventsPerBlock)
        {
            into.addEvent (event.data, event.numBytes, position);
            ++kept;
        }
        else
        {
            midiFloodDrops.fetch_add (1, std::memory_order_relaxed);
        }
    };

    if (! insertMidiCarry.isEmpty())
    {
        int kept = insertMidiCarry.getNumEvents();
        for (const auto event : liveMidi)
            keepCapped (insertMidiCarry, kept, event, event.samplePosition);
        liveMidi.swapWith (insertMidiCarry);
        insertMidiCarry.clear();
    }
    if (processMasterInsert (*ctx.primary, mix, liveMidi))
        return;

    int carried = 0;
    for (const auto event : liveMidi)
        keepCapped (insertMidiCarry, carried, event, 0);
}
