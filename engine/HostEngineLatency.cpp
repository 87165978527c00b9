// Message thread: plug-in delay compensation amounts, the chain reset hand-over and the engine's play head.
//
// Every track's output is delayed by the engine latency less the latency of the path its audio takes to the master,
// so that all tracks arrive there aligned, and each track is compensated once, along its real path:
// - A track routed to another track ("track:") reaches the master through its target. Its own output stage delays
//   by nothing; what it hands to the target is delayed so that every feed of that target arrives with the latency
//   of the slowest one, and the target's own clips and input are delayed by that latency too, before its chain.
//   The target's path then counts that latency, its own chain and where its output goes.
// - A return's path counts the latency with which its slowest send arrives; every other send into it is delayed to
//   that latency, so the wet signals of senders with different chains line up with one another and with the dry.
#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "platform/ThreadContract.h"

namespace
{
constexpr int maxLatency = 32768;
constexpr int maxHops = 32;

int clampLatency (int samples) { return juce::jlimit (0, maxLatency, samples); }

// Where a track's audio goes, as the session compiler routes it.
enum class Destination { mix, leaves, track };
} // namespace

int HostEngine::chainLatency (const juce::Array<SessionDeviceIR>& chain)
{
    int sum = 0;
    for (const auto& device : chain)
    {
        if (device.bypassed)
            continue;
        if (auto* bridge = deviceSlots.findPlugin (device.instanceId))
            sum = juce::jlimit (0, maxLatency, sum + juce::jlimit (0, maxLatency, bridge->latency()));
    }
    return sum;
}

bool HostEngine::sessionChainsHold (const SessionIR& s, const PluginBridge& bridge)
{
    auto holds = [&] (const juce::Array<SessionDeviceIR>& chain) {
        for (const auto& device : chain)
            if (deviceSlots.findPlugin (device.instanceId) == &bridge)
                return true;
        return false;
    };
    for (const auto& track : s.tracks)
        if (holds (track.devices))
            return true;
    for (const auto& group : s.groups)
        if (holds (group.devices))
            return true;
    return holds (s.masterDevices);
}

void HostEngine::refreshCachedLatency()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // The built-in devices' delays as their settings stand now (a session's parameters were just set, say), and
    // every report the devices raised, which this recomputation answers.
    deviceSlots.takeLatencyChangedFlags();
    const std::lock_guard<Mutex> lock (sessionState.mutex());
    const auto& s = sessionState.current();

    const int groupCount = juce::jmin (s.groups.size(), maxGroups);
    std::vector<int> own ((size_t) groupCount, 0);
    int latency = 0;
    for (int g = 0; g < groupCount; ++g)
        latency = juce::jmax (latency, own[(size_t) g] = chainLatency (s.groups.getReference (g).devices));
    const int master = chainLatency (s.masterDevices);
    latency = juce::jmax (latency, master);

    auto groupPath = [&] (juce::String id)
    {
        int sum = 0;
        for (int hop = 0; hop < maxHops && id.isNotEmpty(); ++hop)
        {
            const int g = s.findGroup (id);
            if (g < 0 || g >= groupCount)
                break;
            sum += own[(size_t) g];
            id = s.groups.getReference (g).parentGroupId;
        }
        return sum;
    };

    // Each track's chain (a bypassed track runs none), and where its output goes: a "track:" output whose target is
    // found feeds that track; one whose target is missing, or a "group:" output naming no group, plays as a main
    // output; the audio of a MIDI track with no output or a MIDI port output goes to its group or the master.
    const int trackCount = s.tracks.size();
    std::vector<int> chain ((size_t) trackCount, 0), target ((size_t) trackCount, -1), tapChain ((size_t) trackCount, 0);
    std::vector<Destination> destination ((size_t) trackCount, Destination::mix);
    std::vector<juce::String> groupOf ((size_t) trackCount);
    for (int t = 0; t < trackCount; ++t)
    {
        const auto& track = s.tracks.getReference (t);
        chain[(size_t) t] = track.bypassed ? 0 : chainLatency (track.devices);
        if (track.isReturn())
            continue;
        const auto& out = track.routing.outputType;
        groupOf[(size_t) t] = track.groupId;
        if (out.startsWith ("track:"))
        {
            const int u = s.findTrack (out.substring (6));
            if (u >= 0 && ! s.tracks.getReference (u).isReturn())
            {
                destination[(size_t) t] = Destination::track;
                target[(size_t) t] = u;
                tapChain[(size_t) t] = track.routing.outputChannel.equalsIgnoreCase ("preFx") ? 0 : chain[(size_t) t];
            }
        }
        else if (out.startsWith ("group:"))
        {
            if (s.findGroup (out.substring (6)) >= 0)
                groupOf[(size_t) t] = out.substring (6);
        }
        else if (out.equalsIgnoreCase ("extOut") || out.equalsIgnoreCase ("sendsOnly")
                 || (! track.isMidi() && (out.startsWith ("midi:") || out.equalsIgnoreCase ("noOutput"))))
        {
            destination[(size_t) t] = Destination::leaves;
        }
    }

    // The latency with which the feeds of each track arrive: the slowest of the tracks routed into it, each with
    // the latency of its own feeds and of its chain up to its tap. A route that leads back to its own track (a loop
    // of routes) is heard a block late anyway and is not compensated.
    auto onLoop = [&] (int t)
    {
        int u = target[(size_t) t];
        for (int hop = 0; hop <= trackCount && u >= 0; ++hop, u = target[(size_t) u])
            if (u == t)
                return true;
        return false;
    };
    std::vector<bool> compensatedRoute ((size_t) trackCount, false);
    for (int t = 0; t < trackCount; ++t)
        compensatedRoute[(size_t) t] = target[(size_t) t] >= 0 && ! onLoop (t);
    std::vector<int> feedIn ((size_t) trackCount, 0);
    for (bool changed = true; changed;)
    {
        changed = false;
        for (int t = 0; t < trackCount; ++t)
            if (compensatedRoute[(size_t) t])
            {
                auto& into = feedIn[(size_t) target[(size_t) t]];
                const int arrives = clampLatency (feedIn[(size_t) t] + tapChain[(size_t) t]);
                if (arrives > into)
                {
                    into = arrives;
                    changed = true;
                }
            }
    }

    // The latency with which the sends of each return slot arrive: the slowest sender's, before or after its chain.
    std::vector<int> returnSlots;
    for (int t = 0; t < trackCount && (int) returnSlots.size() < RtTrackView::maxSends; ++t)
        if (s.tracks.getReference (t).isReturn())
            returnSlots.push_back (t);
    const int slotCount = (int) returnSlots.size();
    auto sends = [&] (int t, int i)
    {
        const auto& track = s.tracks.getReference (t);
        return ! track.isReturn() && ! track.bypassed && i < track.sendCount && i < slotCount && track.sends[i] > 0.0f;
    };
    auto sendArrives = [&] (int t, int i) { return clampLatency (feedIn[(size_t) t] + (s.sendsPre[i] ? 0 : chain[(size_t) t])); };
    std::vector<int> slotFeed ((size_t) RtTrackView::maxSends, 0);
    for (int t = 0; t < trackCount; ++t)
        for (int i = 0; i < slotCount; ++i)
            if (sends (t, i))
                slotFeed[(size_t) i] = juce::jmax (slotFeed[(size_t) i], sendArrives (t, i));
    std::vector<int> returnFeed ((size_t) trackCount, 0);
    for (int i = 0; i < slotCount; ++i)
        returnFeed[(size_t) returnSlots[(size_t) i]] = slotFeed[(size_t) i];

    // The latency from a track's source to the master.
    std::vector<int> paths ((size_t) trackCount, 0);
    for (int t = 0; t < trackCount; ++t)
    {
        const auto& track = s.tracks.getReference (t);
        int total = 0;
        if (track.isReturn())
            total = returnFeed[(size_t) t] + chain[(size_t) t] + master;
        else if (destination[(size_t) t] == Destination::track)
            total = 0;   // counted in the path of the track it feeds
        else if (destination[(size_t) t] == Destination::leaves)
            total = feedIn[(size_t) t] + chain[(size_t) t];
        else
            total = feedIn[(size_t) t] + chain[(size_t) t] + groupPath (groupOf[(size_t) t]) + master;
        latency = juce::jmax (latency, paths[(size_t) t] = clampLatency (total));
    }

    // The primary plug-in adds its latency only where it plays as the master insert. A device of one of the
    // session's chains runs there instead, and its chain has counted it already (and counted nothing when it is
    // bypassed): counting it again would delay every track by a latency nothing on the master adds.
    if (latency == 0)
        if (auto* primary = deviceSlots.primaryPlugin(); primary != nullptr && primary->isLoaded()
                                              && ! sessionChainsHold (s, *primary))
            latency = clampLatency (primary->latency());

    // A routed track is delayed where it reaches the master, by its target: its own output stage delays by nothing.
    PathDelays::Amounts amounts;
    bool changed = trackChains.delays().engineLatency.load (std::memory_order_relaxed) != latency;
    for (int t = 0; t < MixerGraph::trackRings; ++t)
    {
        int value = 0;
        if (t < trackCount)
        {
            value = destination[(size_t) t] == Destination::track ? latency : paths[(size_t) t];
            amounts.input[t] = feedIn[(size_t) t];
            if (compensatedRoute[(size_t) t])
                amounts.feed[t] = feedIn[(size_t) target[(size_t) t]] - clampLatency (feedIn[(size_t) t] + tapChain[(size_t) t]);
            for (int i = 0; i < slotCount; ++i)
                if (sends (t, i))
                    amounts.send[t][i] = slotFeed[(size_t) i] - sendArrives (t, i);
        }
        changed = changed || trackChains.delays().pathLatency[t].load (std::memory_order_relaxed) != value;
        trackChains.delays().pathLatency[t].store (value, std::memory_order_relaxed);
    }
    trackChains.delays().engineLatency.store (latency, std::memory_order_relaxed);
    trackChains.setEngineLatency (latency);

    // New amounts get new lines, sized here; the same amounts keep the lines the chains are playing through.
    const auto* published = trackChains.delays().publishedPathAmounts();
    if (published == nullptr ? amounts.any() : *published != amounts)
    {
        trackChains.delays().publishPathDelays (amounts.any() ? std::make_shared<PathDelays> (amounts) : nullptr);
        changed = true;
    }
    // Only a change of the amounts restarts the delay lines from silence: a recomputation that finds what was there
    // (a mixer edit, a status poll) leaves the delayed audio playing.
    if (changed)
        trackChains.requestDelayClear();
}
