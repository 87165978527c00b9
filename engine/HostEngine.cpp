// Message thread: construction, unload and destruction of the engine.
#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"

#include "engine/DeferredDeleteQueue.h"
#include <thread>

HostEngine::HostEngine()
    : loadPool (juce::jmax (1, (int) std::thread::hardware_concurrency()), "plug-in load")
{
    formatManager.registerBasicFormats();
    publishPluginRegistry();

    scratchMidi.ensureSize (midiBufferBytes);

    analysisWorker.reset();
    analysisWorker = std::make_unique<AnalysisWorker> (clipScheduler.sampleStore, formatManager);
    analysisWorker->startThread (juce::Thread::Priority::background);

    DeferredDeleteQueue::instance().startDraining();

    for (const char* name : { "set_session", "load_plugin", "load_sample", "record_start", "" })
        oomMessage (name);

    startTimer (50);
}

HostEngine::~HostEngine()
{
    stopTimer();
    // Jobs of both pools use the engine's state: they end before anything else goes.
    loadPool.requestStop();
    clipScheduler.pool.requestStop();
    loadPool.shutdown();
    clipScheduler.pool.shutdown();
    auto& queue = DeferredDeleteQueue::instance();
    queue.stopDraining();
    queue.flushAll();
    if (analysisWorker != nullptr)
        analysisWorker->cancelAll();
    analysisWorker.reset();
    unload();
    takeRecorder.discardTake();
}

const juce::String& HostEngine::oomMessage (const char* commandName)
{
    static const juce::String setSession ("set_session: out of memory");
    static const juce::String loadPlugin ("load_plugin: out of memory");
    static const juce::String loadSample ("load_sample: out of memory");
    static const juce::String recordStart ("record_start: out of memory");
    static const juce::String other ("out of memory");
    const juce::StringRef name (commandName != nullptr ? commandName : "");
    if (name == juce::StringRef ("set_session")) return setSession;
    if (name == juce::StringRef ("load_plugin")) return loadPlugin;
    if (name == juce::StringRef ("load_sample")) return loadSample;
    if (name == juce::StringRef ("record_start")) return recordStart;
    return other;
}

void HostEngine::unload()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    stop();
    audioDevice.manager().removeAudioCallback (this);

    std::vector<std::shared_ptr<PluginBridge>> unloaded;
    unloadBridges (unloaded);
    {
        std::lock_guard<std::mutex> guard (instancesLock);
        plugins.clear();
    }
    publishPluginRegistry();

    // The callback is detached, so its registry copy can be taken here.
    DeferredDeleteQueue::retire (audioRegistry);
    for (auto& bridge : unloaded)
        DeferredDeleteQueue::retire (bridge);
    DeferredDeleteQueue::instance().flushAll();

    clipScheduler.release();
    trackChains.release();
}

void HostEngine::publishPluginRegistry()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto registry = std::make_shared<RtPluginRegistry>();
    {
        std::lock_guard<std::mutex> guard (instancesLock);
        registry->entries.reserve (plugins.size());
        for (const auto& [id, bridge] : plugins)
        {
            if (bridge == nullptr)
                continue;
            RtPluginRegistry::Entry entry;
            RtFixedId::assign (entry.id, id, RtPluginRegistry::idBytes);
            entry.bridge = bridge;
            registry->entries.push_back (std::move (entry));
        }
    }
    RtFixedId::assign (registry->noteTarget, noteTargetId, RtPluginRegistry::idBytes);

    std::shared_ptr<const RtPluginRegistry> replaced (std::move (registry));
    {
        const juce::SpinLock::ScopedLockType guard (registryLock);
        publishedRegistry.swap (replaced);
    }
    // The audio thread's copy, if it still uses the old registry, keeps it alive; otherwise this
    // is the last owner and the registry (with any device only it held) goes through the queue.
    DeferredDeleteQueue::retire (replaced);
}

std::shared_ptr<const RtPluginRegistry> HostEngine::currentRegistry() const
{
    const juce::SpinLock::ScopedLockType guard (registryLock);
    return publishedRegistry;
}

void HostEngine::timerCallback()
{
    refreshChangedParamKeys();
    // A device that reported a new latency moves every track's compensation; the rings restart from silence.
    if (takeLatencyChangedFlags())
        refreshCachedLatency();
}
