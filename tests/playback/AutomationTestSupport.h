/*
 * Builds the plain structs that automation tests pass to the playback code, setting just the
 * fields a test names and leaving the others at their defaults. An envelope is assembled from
 * points and names its owner by type and id, while a graph carries the track and group ids that
 * such an owner can refer to. The helpers return their results by value and share no state.
 */
#pragma once
// Small builders for automation tests: envelopes, points, sessions and real-time graphs by id.

#include "playback/AutomationPlayer.h"
#include "playback/RtGraph.h"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace orvantix::test
{
inline AutomationEvent point (double time, float value)
{
    AutomationEvent e;
    e.time = time;
    e.value = value;
    return e;
}

inline AutomationEnvelope envelope (int targetId, AutomationTargetKind kind, std::initializer_list<AutomationEvent> events,
                                    AutomationOwnerType ownerType = AutomationOwnerType::track, const char* ownerId = "t1")
{
    AutomationEnvelope env;
    env.targetId = targetId;
    env.target.kind = kind;
    env.target.ownerType = ownerType;
    copyIdField (env.target.ownerId, ownerId);
    env.interpKind = AutomationInterpKind::linear;
    // Events go in as listed, without sorting here, so the caller decides their order.
    for (const auto& e : events)
        env.events.add (e);
    return env;
}

inline SessionTrackIR sessionTrack (const juce::String& id, const juce::String& kind = "audio")
{
    SessionTrackIR t;
    t.id = id;
    t.kind = kind;
    return t;
}

inline SessionGroupIR sessionGroup (const juce::String& id)
{
    SessionGroupIR g;
    g.id = id;
    return g;
}

// A graph with tracks and groups of the given ids, in that order.
inline RtGraph graphOf (std::initializer_list<const char*> trackIds, std::initializer_list<const char*> groupIds = {})
{
    RtGraph g;
    for (const char* id : trackIds)
    {
        RtTrackView v;
        // Copies at most one byte less than the field holds, so a longer id is cut and its ending
        // zero is the one the view started with.
        std::strncpy (v.id, id, sizeof (v.id) - 1);
        g.tracks.push_back (v);
    }
    for (const char* id : groupIds)
    {
        RtGroupView v;
        std::strncpy (v.id, id, sizeof (v.id) - 1);
        g.groups.push_back (v);
    }
    return g;
}
} // namespace orvantix::test
