// Message thread: construction, unload and destruction of the engine.
#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"

#include "engine/OutOfMemory.h"
#include "rt/DeferredDeleteQueue.h"

HostEngine::HostEngine()
{
    sampleAnalysis.start (clipScheduler.store());

    DeferredDeleteQueue::instance().startDraining();

    for (const char* name : { "set_session", "load_plugin", "load_sample", "record_start", "" })
        oomMessage (name);

    startTimer (50);
}

HostEngine::~HostEngine()
{
    stopTimer();
    // Jobs of both pools use the engine's state: they end before anything else goes.
    deviceSlots.requestLoadStop();
    clipScheduler.requestLoadStop();
    deviceSlots.shutdownLoads();
    clipScheduler.shutdownLoads();
    auto& queue = DeferredDeleteQueue::instance();
    queue.stopDraining();
    queue.flushAll();
    sampleAnalysis.stop();
    unload();
    takeRecorder.discardTake();
}

void HostEngine::unload()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    stop();
    audioDevice.manager().removeAudioCallback (this);

    // The callback is detached, so the slots can give their registry copy and devices to the queue.
    deviceSlots.unloadAll();
    DeferredDeleteQueue::instance().flushAll();

    clipScheduler.release();
    trackChains.release();
}

DeviceSlots::EngineLinks HostEngine::slotLinks()
{
    DeviceSlots::EngineLinks links;
    links.stopTransport = [this] { stop(); };
    links.openDeviceFormat = [this] (double& rate, int& block)
    {
        auto* device = audioDevice.manager().getCurrentAudioDevice();
        if (device == nullptr)
            return false;
        rate = device->getCurrentSampleRate();
        block = device->getCurrentBufferSizeSamples();
        return true;
    };
    links.preparedFormat = [this] (double& rate, int& block)
    {
        rate = transportState.sampleRate();
        block = transportState.blockSize();
    };
    links.channelCounts = [this] (int& inputs, int& outputs)
    {
        inputs = audioDevice.inputChannels();
        outputs = audioDevice.outputChannels();
    };
    links.deviceUnloaded = [this] { noteSequences.requestRelease(); };
    links.playHead = &enginePlayHead;
    return links;
}

OfflineRenderer::Links HostEngine::renderLinks()
{
    OfflineRenderer::Links links;
    links.stopTransport = [this] { stop(); };
    links.takeRecording = [this] { return takeRecorder.recording(); };
    links.deviceRunning = [this]
    {
        auto* device = audioDevice.manager().getCurrentAudioDevice();
        return device != nullptr && device->isPlaying();
    };
    links.prepareTransport = [this] (double rate, int block) { prepareTransport (rate, block); };
    links.refreshCachedLatency = [this] { refreshCachedLatency(); };
    links.outputGain = [this] { return liveInput.masterGain(); };
    return links;
}

void HostEngine::timerCallback()
{
    finishTakeThatEnded();
    reopenLostDevice();
    deviceSlots.refreshChangedParamKeys();
    // A device that reported a new latency moves every track's compensation; the rings restart from silence.
    if (deviceSlots.takeLatencyChangedFlags())
        refreshCachedLatency();
    // A graph or registry published since: the live workers' plan follows (blocks run on the audio thread alone
    // until it does).
    refreshLivePlan();
}
