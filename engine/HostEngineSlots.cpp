// Message thread: what the engine core, the live controls and the reports ask of every device slot
// (prepare, release and unload them all, latency flags, per-instance report keys). The device
// hosting files own the slots themselves; the audio thread's calls are in HostEngineSlotsRealtime.cpp.
#include "engine/HostEngine.h"

#include "hosting/PluginBridge.h"

void HostEngine::prepareBridges (double newSampleRate, int newBlockSize)
{
    for (auto& [id, bridge] : plugins)
        if (bridge != nullptr)
            prepareAndLayOut (*bridge, newSampleRate, newBlockSize);
}

void HostEngine::releaseBridges()
{
    for (auto& [id, bridge] : plugins)
        if (bridge != nullptr)
            bridge->release();
}

void HostEngine::unloadBridges (std::vector<std::shared_ptr<PluginBridge>>& unloaded)
{
    std::lock_guard<std::mutex> guard (instancesLock);
    for (auto& [id, bridge] : plugins)
    {
        if (bridge == nullptr)
            continue;
        bridge->editorWindow.reset();
        bridge->unload();
        unloaded.push_back (std::move (bridge));
    }
}

bool HostEngine::takeLatencyChangedFlags()
{
    bool changed = false;
    const std::lock_guard<std::mutex> hold (instancesLock);
    for (const auto& entry : plugins)
        if (entry.second != nullptr && entry.second->latencyChanged.exchange (false, std::memory_order_acq_rel))
            changed = true;
    return changed;
}

void HostEngine::refreshChangedParamKeys()
{
    for (const auto& entry : plugins)
    {
        if (entry.second == nullptr)
            continue;
        if (entry.second->paramInfoChanged.exchange (false, std::memory_order_acq_rel))
            entry.second->refreshParamKeys();
        entry.second->notifyRealtimeValues();
    }
}

juce::String HostEngine::bridgeProcessorName (PluginBridge& bridge)
{
    const juce::SpinLock::ScopedLockType hold (bridge.lock);
    return bridge.processor != nullptr ? bridge.processor->getName() : juce::String();
}

bool HostEngine::bridgeEditorOpen (const PluginBridge& bridge)
{
    return bridge.editorWindow != nullptr;
}

void HostEngine::addInstanceReport (PluginBridge& bridge, juce::DynamicObject& item)
{
    item.setProperty ("name", bridgeProcessorName (bridge));
    item.setProperty ("editorOpen", bridgeEditorOpen (bridge));
    item.setProperty ("latencySamples", (int) bridge.latencySamples.load (std::memory_order_acquire));
    item.setProperty ("sandbox", bridge.sandbox.load (std::memory_order_acquire));
    item.setProperty ("fault", (juce::int64) bridge.faults.load (std::memory_order_acquire));
    if (bridge.classId.isNotEmpty())
    {
        item.setProperty ("classId", bridge.classId);
        if (bridge.vendor.isNotEmpty())
            item.setProperty ("vendor", bridge.vendor);
        if (bridge.version.isNotEmpty())
            item.setProperty ("pluginVersion", bridge.version);
    }
}
