// Message thread, except isBridgeLoaded and setBridgeParamRealtime, which the audio thread calls:
// the engine's operations on its device slots.
#include "engine/HostEngine.h"

#if __has_include("hosting/PluginBridge.h")
 #include "hosting/PluginBridge.h"
 #define ORVANTIX_HAS_PLUGIN_BRIDGE 1
#else
 #define ORVANTIX_HAS_PLUGIN_BRIDGE 0
#endif

#if ORVANTIX_HAS_PLUGIN_BRIDGE

namespace
{
int busChannelsFor (int channelCount) noexcept
{
    if (channelCount <= 0) return 2;
    if (channelCount <= 2) return channelCount;
    if (channelCount <= 4) return 4;
    if (channelCount <= 6) return 6;
    if (channelCount <= 8) return 8;
    return 2;
}
} // namespace

bool HostEngine::isBridgeLoaded (const PluginBridge& bridge) noexcept
{
    return bridge.loaded.load (std::memory_order_acquire);
}

void HostEngine::setBridgeParamRealtime (PluginBridge& bridge, const char* paramId, float value) noexcept
{
    bridge.setParamRealtime (paramId, value);
}

void HostEngine::prepareBridges (double newSampleRate, int newBlockSize)
{
    for (auto& [id, bridge] : plugins)
    {
        if (bridge == nullptr)
            continue;
        bridge->prepare (newSampleRate, newBlockSize);
        if (bridge->loaded.load (std::memory_order_acquire))
        {
            const juce::SpinLock::ScopedLockType guard (bridge->lock);
            bridge->applyBusesLayoutLocked (busChannelsFor (inputChannelCount), busChannelsFor (outputChannelCount),
                                            bridge->sidechainCapable ? 2 : 0);
        }
    }
}

void HostEngine::releaseBridges()
{
    using Lifecycle = PluginBridge::Lifecycle;
    for (auto& [id, bridge] : plugins)
    {
        if (bridge == nullptr)
            continue;
        const juce::SpinLock::ScopedLockType guard (bridge->lock);
        if (bridge->processor != nullptr)
            bridge->processor->releaseResources();
        const auto state = bridge->lifecycle;
        if (state == Lifecycle::Loaded || state == Lifecycle::Prepared || state == Lifecycle::LaidOut)
        {
            bridge->lifecycle = Lifecycle::Loaded;
            bridge->activeProcessCalls = 0;
            ++bridge->acceptedTransitions;
        }
        else
        {
            ++bridge->refusedTransitions;
        }
    }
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

#else

// Without the device bridge no slot can hold a device, so every operation finds nothing to do.
bool HostEngine::isBridgeLoaded (const PluginBridge&) noexcept { return false; }
void HostEngine::setBridgeParamRealtime (PluginBridge&, const char*, float) noexcept {}
void HostEngine::prepareBridges (double, int) {}
void HostEngine::releaseBridges() {}
void HostEngine::unloadBridges (std::vector<std::shared_ptr<PluginBridge>>& unloaded)
{
    std::lock_guard<std::mutex> guard (instancesLock);
    for (auto& [id, bridge] : plugins)
        if (bridge != nullptr)
            unloaded.push_back (std::move (bridge));
}

#endif
