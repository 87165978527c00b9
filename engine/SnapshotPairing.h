#pragma once
// The audio thread's pick-up of the session graph and the device registry as one pair: a graph names devices that a
// registry holds, and a session apply publishes the registry with its new devices before the graph, then a registry
// without the devices the session dropped once the graph is out. A block that took one without the other would play
// the new session without its devices, or the old one without its own: a block of unprocessed audio, loud where a
// Limiter or a fader device went missing. Each side says which of the other it needs (RtGraph::needsRegistry,
// RtPluginRegistry::needsGraph, by generation), and a block takes a new one only with a partner that satisfies it.
// Audio thread: no lock, no allocation.

#include "hosting/RtPluginRegistry.h"
#include "playback/RtGraph.h"

namespace SnapshotPairing
{

struct Choice
{
    bool graph = false, registry = false;
};

inline uint64_t generationOf (const RtGraph* g) noexcept { return g != nullptr ? g->generation : 0; }
inline uint64_t generationOf (const RtPluginRegistry* r) noexcept { return r != nullptr ? r->generation : 0; }

inline bool fits (const RtGraph* g, const RtPluginRegistry* r) noexcept
{
    const uint64_t needsRegistry = g != nullptr ? g->needsRegistry : 0;
    const uint64_t needsGraph = r != nullptr ? r->needsGraph : 0;
    return needsRegistry <= generationOf (r) && needsGraph <= generationOf (g);
}

// What to take of the newest published graph and registry (null: none newer than the one held), given the pair the
// blocks play now: both when they fit together, else the one that fits the other side as held, else neither.
inline Choice choose (const RtGraph* heldGraph, const RtPluginRegistry* heldRegistry, const RtGraph* newGraph,
                      const RtPluginRegistry* newRegistry) noexcept
{
    Choice c;
    if (newGraph != nullptr && newRegistry != nullptr && fits (newGraph, newRegistry))
        c.graph = c.registry = true;
    else if (newGraph != nullptr && fits (newGraph, heldRegistry))
        c.graph = true;
    else if (newRegistry != nullptr && fits (heldGraph, newRegistry))
        c.registry = true;
    return c;
}

} // namespace SnapshotPairing
