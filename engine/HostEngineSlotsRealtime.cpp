// Audio thread (and the offline render thread): the engine's calls into a device slot while a block
// runs. Each only reads atomics or goes through the slot's try-lock: no blocking lock, no allocation.
#include "engine/HostEngine.h"

#include "hosting/PluginBridge.h"

bool HostEngine::isBridgeLoaded (const PluginBridge& bridge) noexcept
{
    return bridge.loaded.load (std::memory_order_acquire);
}

bool HostEngine::setBridgeParamRealtime (PluginBridge& bridge, const char* paramId, float value) noexcept
{
    return bridge.setParamRealtime (paramId, value);
}

bool HostEngine::bridgeIsMidiEffect (const PluginBridge& bridge) noexcept
{
    return bridge.midiEffect.load (std::memory_order_relaxed);
}
