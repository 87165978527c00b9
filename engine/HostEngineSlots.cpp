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

juce::String HostEngine::bridgeProcessorName (const PluginBridge& bridge)
{
    return bridge.report()->name;
}

bool HostEngine::bridgeEditorOpen (const PluginBridge& bridge)
{
    return bridge.editorWindow != nullptr;
}

void HostEngine::addInstanceReport (const PluginBridge& bridge, juce::DynamicObject& item)
{
    // Made once: a key made from text looks its name up in the framework's string pool, and a session has hundreds
    // of instances.
    static const juce::Identifier name ("name"), editorOpen ("editorOpen"), latency ("latencySamples"), sandbox ("sandbox"),
        fault ("fault"), classId ("classId"), vendor ("vendor"), pluginVersion ("pluginVersion");

    // The slot's report and atomics: a report never takes the slot's lock, which the audio thread must find free.
    const auto report = bridge.report();
    item.setProperty (name, report->name);
    item.setProperty (editorOpen, bridgeEditorOpen (bridge));
    item.setProperty (latency, (int) bridge.latencySamples.load (std::memory_order_acquire));
    item.setProperty (sandbox, bridge.sandbox.load (std::memory_order_acquire));
    item.setProperty (fault, (juce::int64) bridge.faults.load (std::memory_order_acquire));
    if (report->classId.isNotEmpty())
    {
        item.setProperty (classId, report->classId);
        if (report->vendor.isNotEmpty())
            item.setProperty (vendor, report->vendor);
        if (report->version.isNotEmpty())
            item.setProperty (pluginVersion, report->version);
    }
}
