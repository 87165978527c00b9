// Audio thread (and the offline render thread): the registry's pick-up and the reads of a device slot while a block
// runs. Each only reads atomics or tries a lock: no blocking lock, no allocation.
#include "hosting/DeviceSlots.h"

#include "hosting/PluginBridge.h"
#include "rt/DeferredDeleteQueue.h"
#include "rt/RtFixedId.h"

const RtPluginRegistry* DeviceSlots::pickUpRegistry() noexcept
{
    publishedRegistry.pickUp (audioRegistry);
    return audioRegistry.get();
}

bool DeviceSlots::peekRegistry (std::shared_ptr<const RtPluginRegistry>& out) const noexcept
{
    return publishedRegistry.peek (out);
}

void DeviceSlots::adoptRegistry (std::shared_ptr<const RtPluginRegistry>& next) noexcept
{
    DeferredDeleteQueue::adopt (next, audioRegistry);
}

PluginBridge* DeviceSlots::primaryOf (const RtPluginRegistry& registry) noexcept
{
    for (const auto& entry : registry.entries)
        if (entry.bridge != nullptr && ! entry.retiring && RtFixedId::equals (entry.id, "editor") && isBridgeLoaded (*entry.bridge))
            return entry.bridge.get();
    for (const auto& entry : registry.entries)
        if (entry.bridge != nullptr && ! entry.retiring && isBridgeLoaded (*entry.bridge))
            return entry.bridge.get();
    return nullptr;
}

bool DeviceSlots::isBridgeLoaded (const PluginBridge& bridge) noexcept
{
    return bridge.isLoaded();
}

bool DeviceSlots::bridgeIsMidiEffect (const PluginBridge& bridge) noexcept
{
    return bridge.isMidiEffect();
}
