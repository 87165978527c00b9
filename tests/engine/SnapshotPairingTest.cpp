// Which newer graph and registry a block takes: a pair only when each has what the other needs.
#include "engine/SnapshotPairing.h"

#include <gtest/gtest.h>

namespace
{
RtGraph graph (uint64_t generation, uint64_t needsRegistry)
{
    RtGraph g;
    g.generation = generation;
    g.needsRegistry = needsRegistry;
    return g;
}

RtPluginRegistry registry (uint64_t generation, uint64_t needsGraph)
{
    RtPluginRegistry r;
    r.generation = generation;
    r.needsGraph = needsGraph;
    return r;
}
} // namespace

TEST (SnapshotPairing, ANewGraphAndRegistryAreTakenOnlyWithPartnersTheyFit)
{
    // Playing graph 1 with registry 3; a session apply publishes registry 4 (its devices, for graph 2), graph 2 (for
    // registry 4), then registry 5 (the dropped devices gone, for graph 2).
    const auto g1 = graph (1, 3), g2 = graph (2, 4), g3 = graph (3, 5);
    const auto r3 = registry (3, 0), r4 = registry (4, 2), r5 = registry (5, 2), r6 = registry (6, 0);
    struct Case
    {
        const char* what;
        const RtGraph* newGraph;
        const RtPluginRegistry* newRegistry;
        bool takesGraph, takesRegistry;
    };
    const Case cases[] = {
        { "the new session's pair", &g2, &r4, true, true },
        { "the new graph with the registry that dropped the old devices", &g2, &r5, true, true },
        { "the new graph while its registry's lock was busy", &g2, nullptr, false, false },
        { "the new devices while the graph's lock was busy", nullptr, &r4, false, false },
        { "a registry that needs no graph (a plug-in loaded by command)", nullptr, &r6, false, true },
        { "a later graph that needs a registry not yet taken", &g3, nullptr, false, false },
        { "nothing new", nullptr, nullptr, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto choice = SnapshotPairing::choose (&g1, &r3, c.newGraph, c.newRegistry);
        EXPECT_EQ (choice.graph, c.takesGraph);
        EXPECT_EQ (choice.registry, c.takesRegistry);
    }
    // Before any session: nothing held, and a first graph that needs no registry.
    const auto first = graph (1, 0);
    const auto choice = SnapshotPairing::choose (nullptr, nullptr, &first, nullptr);
    EXPECT_TRUE (choice.graph);
}
