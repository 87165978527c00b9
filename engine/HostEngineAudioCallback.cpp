// Audio device thread: entry of every audio block, its guards, the input side and snapshot pickup.
#include "engine/HostEngine.h"
#include "engine/SnapshotPairing.h"

#include "platform/FlushToZero.h"
#include "rt/DeferredDeleteQueue.h"
#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// Largest absolute sample; a NaN never raises it. Audio thread: no lock, no allocation.
float blockPeak (const float* data, int numSamples) noexcept
{
    if (data == nullptr)
        return 0.0f;
    float peak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        const float m = std::abs (data[i]);
        if (m > peak)
            peak = m;
    }
    return peak;
}
// Records the callback's duration into the timing when the block ends, with what the thread went through meanwhile
// (its CPU time, preemptions and waits), which tells a late block the program made from one the machine did.
struct TimedBlock
{
    TimedBlock (CallbackTiming& t, int frames, double rate) noexcept
        : timing (t), startCost (ThreadCost::now()), start (juce::Time::getHighResolutionTicks()),
          blockMicros (rate > 0.0 ? frames * 1.0e6 / rate : 0.0)
    {
    }
    ~TimedBlock()
    {
        const auto ticks = juce::Time::getHighResolutionTicks() - start;
        const auto cost = ThreadCost::now() - startCost;
        timing.record ((double) ticks * 1.0e6 / (double) juce::Time::getHighResolutionTicksPerSecond(), blockMicros, cost);
    }
    CallbackTiming& timing;
    const ThreadCost startCost;
    const juce::int64 start;
    const double blockMicros;
};
} // namespace

void HostEngine::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                   int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    // All three end with the block, whichever step ends it.
    RtRealtimeProbes::ScopedAudioDepth realtime;
    orvantix::platform::ScopedFlushToZero flushToZero;
    const TimedBlock timed (engineMeters.callbackTiming(), numSamples, transportState.sampleRate());

    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs != nullptr && outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputs[ch], juce::jmax (0, numSamples));

    AudioBlockContext ctx;
    ctx.inputs = inputs;
    ctx.numInputs = inputs != nullptr ? numInputs : 0;
    ctx.outputs = outputs;
    ctx.numOutputs = outputs != nullptr ? numOutputs : 0;
    ctx.numSamples = numSamples;

    if (! runBlockStart (ctx))
        return;
    runLiveMidiAndTransport (ctx);
    runMasterSection (ctx);
}

bool HostEngine::runBlockStart (AudioBlockContext& ctx) noexcept
{
    const int n = ctx.numSamples;
    const int capacity = blockScratch.capacity();
    if (n < 1 || capacity < 1 || n > capacity)
        return false;

    if (renderJobs.holdsCallback())
        return false;
    engineMeters.countBlock();

    // Input meters and the input copy.
    const bool hasInput = ctx.inputs != nullptr && ctx.numInputs > 0;
    if (! hasInput)
    {
        takeRecorder.setInputMeters (0.0f, 0.0f);
        if (audioDevice.inputBlock().getNumSamples() >= n && ! audioDevice.inputBlock().hasBeenCleared())
            audioDevice.inputBlock().clear (0, n);
    }
    else
    {
        const float* left = ctx.inputs[0];
        const float* right = ctx.numInputs > 1 ? ctx.inputs[1] : ctx.inputs[0];
        takeRecorder.setInputMeters (blockPeak (left, n), blockPeak (right, n));
        if (audioDevice.inputBlock().getNumSamples() >= n)
        {
            for (int ch = 0; ch < audioDevice.inputBlock().getNumChannels(); ++ch)
            {
                const float* source = ch < ctx.numInputs ? ctx.inputs[ch] : nullptr;
                if (source != nullptr)
                    audioDevice.inputBlock().copyFrom (ch, 0, source, n);
                else
                    juce::FloatVectorOperations::clear (audioDevice.inputBlock().getWritePointer (ch), n);
            }
        }
        takeRecorder.feed (ctx.inputs, ctx.numInputs, n, trackChains.master());
    }

    // MIDI services, first half: the clock watchdog, the audio follower, the tempo they give, then
    // MIDI clock out at that tempo.
    const double engineRate = transportState.sampleRate();
    midiServices.checkClockTimeout (orvantix::platform::monotonicSeconds());
    midiServices.processTempoFollowerInput (ctx.inputs, ctx.numInputs, n, engineRate);
    const double currentBpm = transportState.tempo();
    const double followedTempo = midiServices.tempoFollower().tempoForBlock (currentBpm);
    if (followedTempo != currentBpm)
        transportState.setTempo (followedTempo);
    if (engineRate > 0.0)
        midiServices.sendClockForBlock (transportState.playing(), transportState.tempo(),
                                        transportState.position(), n, engineRate);

    // Snapshots: keep the previous copy whenever a lock is busy.
    pickUpGraphAndRegistry (ctx);
    SessionBlock::choosePrimary (ctx);
    ctx.hasContent = ctx.graph != nullptr && ctx.graph->hasContent();

    const bool idle = ! ctx.primaryLoaded && ! ctx.hasContent && ! takeRecorder.recording()
                   && ! liveInput.testToneOn() && liveInput.cpuSimulator() <= 0.0f;
    if (idle)
    {
        engineMeters.master().resetToSilence (engineMeters.telemetry());
        runIdleTrackMidi (ctx);
        return false;
    }
    ctx.cpuStart = juce::Time::getHighResolutionTicks();

    if (auto& hardwareOut = trackChains.hardwareOut(); hardwareOut.getNumSamples() >= n && ! hardwareOut.hasBeenCleared())
        hardwareOut.clear (0, n);
    liveBlock.prepare (ctx, transportState.position(), transportState.playing());
    return true;
}

void HostEngine::pickUpGraphAndRegistry (AudioBlockContext& ctx) noexcept
{
    std::shared_ptr<const RtGraph> graph;
    std::shared_ptr<const RtPluginRegistry> registry;
    const bool newGraph = clipScheduler.peekGraph (graph) && graph != blockScratch.graph();
    const bool newRegistry = deviceSlots.peekRegistry (registry) && registry != deviceSlots.audioRegistryCopy();
    if (! newGraph)
        graph.reset();      // the one held: never the last share
    if (! newRegistry)
        registry.reset();
    const auto choice = SnapshotPairing::choose (blockScratch.graph().get(), deviceSlots.audioRegistryCopy().get(),
                                                 graph.get(), registry.get());
    if (choice.graph)
        blockScratch.adoptGraph (graph);
    if (choice.registry)
        deviceSlots.adoptRegistry (registry);
    // A newer one that waits for its partner: this share may be the last by now, so it goes where the queue drains.
    DeferredDeleteQueue::retire (graph);
    DeferredDeleteQueue::retire (registry);
    ctx.registry = deviceSlots.audioRegistryCopy().get();
    ctx.graph = blockScratch.graph();
}
