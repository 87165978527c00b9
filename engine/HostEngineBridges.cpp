// Message thread, except isBridgeLoaded and setBridgeParamRealtime, which the audio thread calls:
// the engine's operations on its device slots.
#include "engine/HostEngine.h"

#include "hosting/PluginBridge.h"

namespace
{
// Rounds a device's channel count up to 1, 2, 4, 6 or 8, so 3 gives 4 and 5 gives 6; zero,
// negative counts and anything above 8 fall back to stereo.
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
        // unloadBridges leaves null pointers behind in the map, so each walk over it has to skip
        // them.
        if (bridge == nullptr)
            continue;
        bridge->prepare (newSampleRate, newBlockSize);
        if (bridge->loaded.load (std::memory_order_acquire))
        {
            // Taken only once prepare has returned, and held just for the layout change.
            const juce::SpinLock::ScopedLockType guard (bridge->lock);
            bridge->applyBusesLayoutLocked (busChannelsFor (inputChannelCount), busChannelsFor (outputChannelCount),
                                            bridge->sidechainCapable ? 2 : 0);
        }
    }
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
        // The window goes before the plug-in: JUCE requires an editor to be deleted before its
        // processor.
        bridge->editorWindow.reset();
        bridge->unload();
        // The caller's list now keeps the bridge alive after instancesLock is released; the entry
        // keeps its id with a null pointer.
        unloaded.push_back (std::move (bridge));
    }
}
