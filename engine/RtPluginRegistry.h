#pragma once
// Published by the message thread, read by the audio thread: the loaded devices by instance id.

#include "engine/RtFixedId.h"
#include <memory>
#include <vector>

class PluginBridge;

// Immutable once published; held through std::shared_ptr<const RtPluginRegistry> and released
// only through the deferred-delete queue, so its last owner of a device is never the audio thread.
struct RtPluginRegistry
{
    // Instance ids and the note target keep at most this many bytes of whole UTF-8 characters.
    static constexpr int idBytes = 62;

    struct Entry
    {
        char id[RtFixedId::fieldBytes] {};
        std::shared_ptr<PluginBridge> bridge;
    };

    std::vector<Entry> entries; // ascending instance id order
    char noteTarget[RtFixedId::fieldBytes] {};
};
