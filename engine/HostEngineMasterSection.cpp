// Audio thread: the master section of one block: voices, master insert, test tone, output
// mapping with the master gain, meters, scope, prefetch and CPU load. No blocking lock, no
// allocation, no I/O; the CPU simulator's busy wait is the only wait.

#include "engine/HostEngine.h"
#include "mix/MasterOutput.h"
#include "mix/MidiFloodPolicy.h"

#include <cmath>

void HostEngine::runMasterSection (AudioBlockContext& ctx) noexcept
{
    const int n = ctx.numSamples;
    const bool monitoring = liveInput.dryMonitorOn();
    juce::AudioBuffer<float> mix (blockScratch.mix().getArrayOfWritePointers(), std::min (blockScratch.mix().getNumChannels(), 2), n);

    if (monitoring)
        liveInput.followMonitorVoices();

    liveBlock.mix (ctx, mix);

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
        engineMeters.telemetry().followCpuLoad (load);
    }
}
