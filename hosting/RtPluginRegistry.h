#pragma once
// Published by the message thread, read by the audio thread: the loaded devices by instance id.

#include "rt/RtFixedId.h"
#include <cstdint>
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
        // A device the session being applied no longer names, kept until the audio thread plays the new session's
        // graph: the chains of the graph before still find it, and it is never the primary device.
        bool retiring = false;
    };

    std::vector<Entry> entries; // ascending by the ids' bytes (strncmp), which the look-up relies on
    char noteTarget[RtFixedId::fieldBytes] {};
    // The registry's place among the published ones (each newer one higher), and the generation of the graph the
    // audio thread must play before it takes this registry (0: any), so that devices a new session dropped are gone
    // only from blocks that play that session.
    uint64_t generation = 0;
    uint64_t needsGraph = 0;
};
