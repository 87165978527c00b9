// Message thread: the instance map, the registry's publication and what the engine asks of every slot at once
// (prepare, release and unload them all, latency flags, parameter keys, the per-instance report keys).
#include "hosting/DeviceSlots.h"
#include "platform/ThreadContract.h"

#include "hosting/PluginBridge.h"
#include "rt/DeferredDeleteQueue.h"
#include "rt/RtFixedId.h"
#include <algorithm>
#include <cstring>
#include <thread>

namespace
{
juce::String keyFor (const juce::String& id) { return id.isEmpty() ? juce::String ("editor") : id; }
} // namespace

DeviceSlots::DeviceSlots (EngineLinks links)
    : engine (std::move (links)), loadPool (juce::jmax (1, (int) std::thread::hardware_concurrency()), "plug-in load")
{
    // Readers find a registry from the start, empty until a slot is made.
    publishPluginRegistry();
}

DeviceSlots::~DeviceSlots() = default;

PluginBridge* DeviceSlots::findPlugin (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto it = plugins.find (keyFor (id));
    return it != plugins.end() ? it->second.get() : nullptr;
}

PluginBridge* DeviceSlots::primaryPlugin()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (auto* editor = findPlugin ("editor"); editor != nullptr && editor->isLoaded())
        return editor;
    for (const auto& [key, bridge] : plugins)
        if (bridge != nullptr && bridge->isLoaded())
            return bridge.get();
    return findPlugin ("editor");
}

std::shared_ptr<PluginBridge> DeviceSlots::ensurePlugin (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto key = keyFor (id);
    if (auto it = plugins.find (key); it != plugins.end() && it->second != nullptr)
        return it->second;

    auto bridge = std::make_shared<PluginBridge>();
    bridge->addDefaultFormats();
    bridge->setSandboxed (sandboxMode.load());
    double rate = 48000.0;
    int block = 512;
    engine.preparedFormat (rate, block);
    bridge->setFormat (rate, block);
    bridge->setRetirement ([] (std::shared_ptr<juce::AudioProcessor> p) { DeferredDeleteQueue::retire (p); });
    {
        std::lock_guard<std::mutex> guard (instancesLock);
        plugins[key] = bridge;
    }
    publishPluginRegistry();
    return bridge;
}

std::vector<juce::String> DeviceSlots::instanceIds() const
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    std::vector<juce::String> ids;
    ids.reserve (plugins.size());
    for (const auto& entry : plugins)
        ids.push_back (entry.first);
    return ids;
}

bool DeviceSlots::isLoaded() const
{
    const auto registry = currentRegistry();
    if (registry == nullptr)
        return false;
    for (const auto& e : registry->entries)
        if (e.bridge != nullptr && e.bridge->isLoaded())
            return true;
    return false;
}

void DeviceSlots::removeSlot (const juce::String& key)
{
    auto it = plugins.find (key);
    if (it == plugins.end())
        return;
    auto slot = it->second;
    {
        std::lock_guard<std::mutex> guard (instancesLock);
        plugins.erase (key);
    }
    appliedDeviceState.erase (key);
    publishPluginRegistry();
    // The audio thread may still hold the slot through its registry copy: it is freed on the message thread.
    DeferredDeleteQueue::retire (slot);
}

void DeviceSlots::unloadAll()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    std::vector<std::shared_ptr<PluginBridge>> unloaded;
    {
        std::lock_guard<std::mutex> guard (instancesLock);
        for (auto& [id, bridge] : plugins)
        {
            if (bridge == nullptr)
                continue;
            bridge->dropEditor();
            bridge->unload();
            unloaded.push_back (std::move (bridge));
        }
        plugins.clear();
    }
    publishPluginRegistry();

    // The callback is detached, so its registry copy can be taken here.
    DeferredDeleteQueue::retire (audioRegistry);
    for (auto& bridge : unloaded)
        DeferredDeleteQueue::retire (bridge);
}

void DeviceSlots::prepareBridges (double newSampleRate, int newBlockSize)
{
    for (auto& [id, bridge] : plugins)
        if (bridge != nullptr)
            prepareAndLayOut (*bridge, newSampleRate, newBlockSize);
}

void DeviceSlots::releaseBridges()
{
    for (auto& [id, bridge] : plugins)
        if (bridge != nullptr)
            bridge->release();
}

bool DeviceSlots::takeLatencyChangedFlags()
{
    bool changed = false;
    const std::lock_guard<std::mutex> hold (instancesLock);
    for (const auto& entry : plugins)
    {
        if (entry.second == nullptr)
            continue;
        // A built-in device's delay follows its parameters: it is taken up here, where a hosted plug-in's is heard.
        entry.second->takeBuiltinLatency();
        if (entry.second->takeLatencyChanged())
            changed = true;
    }
    return changed;
}

void DeviceSlots::refreshChangedParamKeys()
{
    for (const auto& entry : plugins)
    {
        if (entry.second == nullptr)
            continue;
        if (entry.second->takeParamInfoChanged())
            entry.second->refreshParamKeys();
        entry.second->notifyRealtimeValues();
    }
}

void DeviceSlots::publishPluginRegistry (uint64_t needsGraph)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (! batchPublishes)
        return;   // an unload batch publishes once, at its end
    auto registry = std::make_shared<RtPluginRegistry>();
    registry->generation = ++registryGeneration;
    registry->needsGraph = needsGraph;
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
            entry.retiring = retiringSlots.count (id) != 0;
            registry->entries.push_back (std::move (entry));
        }
    }
    // Ids cut to the registry's length could leave the map's order; the audio thread's look-up searches by bytes.
    std::stable_sort (registry->entries.begin(), registry->entries.end(), [] (const auto& a, const auto& b) {
        return std::strncmp (a.id, b.id, RtFixedId::fieldBytes) < 0;
    });
    RtFixedId::assign (registry->noteTarget, noteTargetId, RtPluginRegistry::idBytes);

    auto replaced = publishedRegistry.exchange (std::move (registry));
    // The audio thread's copy, if it still uses the old registry, keeps it alive; otherwise this
    // is the last owner and the registry (with any device only it held) goes through the queue.
    DeferredDeleteQueue::retire (replaced);
}

std::shared_ptr<const RtPluginRegistry> DeviceSlots::currentRegistry() const
{
    return publishedRegistry.published();
}

std::map<juce::String, juce::String> DeviceSlots::loadErrors() const
{
    const std::lock_guard<Mutex> hold (deviceLoadErrorsLock);
    return deviceLoadErrors;
}

juce::String DeviceSlots::bridgeProcessorName (const PluginBridge& bridge)
{
    return bridge.report()->name;
}

bool DeviceSlots::bridgeEditorOpen (const PluginBridge& bridge)
{
    return bridge.editor() != nullptr;
}

void DeviceSlots::addInstanceReport (const PluginBridge& bridge, juce::DynamicObject& item)
{
    // Made once: a key made from text looks its name up in the framework's string pool, and a session has hundreds
    // of instances.
    static const juce::Identifier name ("name"), editorOpen ("editorOpen"), latency ("latencySamples"), sandbox ("sandbox"),
        fault ("fault"), classId ("classId"), vendor ("vendor"), pluginVersion ("pluginVersion");

    // The slot's report and atomics: a report never takes the slot's lock, which the audio thread must find free.
    const auto report = bridge.report();
    item.setProperty (name, report->name);
    item.setProperty (editorOpen, bridgeEditorOpen (bridge));
    item.setProperty (latency, bridge.latency());
    item.setProperty (sandbox, bridge.sandboxed());
    item.setProperty (fault, (juce::int64) bridge.faultBits());
    if (report->classId.isNotEmpty())
    {
        item.setProperty (classId, report->classId);
        if (report->vendor.isNotEmpty())
            item.setProperty (vendor, report->vendor);
        if (report->version.isNotEmpty())
            item.setProperty (pluginVersion, report->version);
    }
}
