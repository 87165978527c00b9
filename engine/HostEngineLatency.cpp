// Message thread: plug-in delay compensation amounts, the chain reset hand-over and the engine's play head.
//
// Every track's output is delayed by the engine latency less the latency of the path its audio takes to the master,
// so that all tracks arrive there aligned. A track routed to another track ("track:") is compensated once, where
// it finally reaches the master: its path runs through its own chain into the target's whole path, and its own
// output stage adds no delay. A return's path counts the largest chain of a track that feeds it after its chain,
// so the wet signal of a post-chain send lines up with its dry signal.

#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "platform/ThreadContract.h"

namespace
{
constexpr int maxLatency = 32768;
constexpr int maxHops = 32;

bool startsWithIgnoringCase (const juce::String& text, const char* prefix) { return text.startsWithIgnoreCase (prefix); }

// Outputs that never reach the master.
bool leavesTheMix (const juce::String& outputType)
{
    return outputType.equalsIgnoreCase ("extOut") || outputType.equalsIgnoreCase ("sendsOnly")
        || outputType.equalsIgnoreCase ("noOutput") || startsWithIgnoringCase (outputType, "midi:");
}
} // namespace

int HostEngine::chainLatency (const juce::Array<SessionDeviceIR>& chain)
{
    int sum = 0;
    for (const auto& device : chain)
    {
        if (device.bypassed)
            continue;
        if (auto* bridge = findPlugin (device.instanceId))
            sum = juce::jlimit (0, maxLatency, sum + juce::jlimit (0, maxLatency, (int) bridge->latencySamples.load (std::memory_order_acquire)));
    }
    return sum;
}

void HostEngine::refreshCachedLatency()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const std::lock_guard<Mutex> lock (sessionMutex);
    const auto& s = session;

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

    const int trackCount = s.tracks.size();
    std::vector<int> chain ((size_t) trackCount, 0);
    for (int t = 0; t < trackCount; ++t)
        chain[(size_t) t] = chainLatency (s.tracks.getReference (t).devices);

    // The largest chain that feeds each return after its devices.
    std::vector<int> returnFeed ((size_t) trackCount, 0);
    {
        std::vector<int> returnSlots;
        for (int t = 0; t < trackCount && (int) returnSlots.size() < RtTrackView::maxSends; ++t)
            if (s.tracks.getReference (t).isReturn())
                returnSlots.push_back (t);
        for (int t = 0; t < trackCount; ++t)
        {
            const auto& track = s.tracks.getReference (t);
            if (track.isReturn() || track.bypassed)
                continue;
            for (int i = 0; i < track.sendCount && i < (int) returnSlots.size(); ++i)
                if (! s.sendsPre[i] && track.sends[i] > 0.0f)
                    returnFeed[(size_t) returnSlots[(size_t) i]] = juce::jmax (returnFeed[(size_t) returnSlots[(size_t) i]], chain[(size_t) t]);
        }
    }

    // The latency from a track's input to the master: its chain, then where its output goes.
    std::function<int (int, int)> pathOf = [&] (int t, int hops) -> int
    {
        const auto& track = s.tracks.getReference (t);
        int total = chain[(size_t) t];
        if (track.isReturn())
            return juce::jlimit (0, maxLatency, returnFeed[(size_t) t] + total + master);
        const auto& out = track.routing.outputType;
        if (startsWithIgnoringCase (out, "track:"))
        {
            const int target = s.findTrack (out.substring (6));
            if (target >= 0 && target != t && hops < maxHops && ! s.tracks.getReference (target).isReturn())
                return juce::jlimit (0, maxLatency, total + pathOf (target, hops + 1));
            return juce::jlimit (0, maxLatency, total);
        }
        if (leavesTheMix (out))
            return juce::jlimit (0, maxLatency, total);
        total += groupPath (startsWithIgnoringCase (out, "group:") ? out.fromFirstOccurrenceOf (":", false, false) : track.groupId);
        return juce::jlimit (0, maxLatency, total + master);
    };

    std::vector<int> paths ((size_t) trackCount, 0);
    for (int t = 0; t < trackCount; ++t)
        latency = juce::jmax (latency, paths[(size_t) t] = pathOf (t, 0));

    if (latency == 0)
        if (auto* primary = primaryPlugin(); primary != nullptr && primary->loaded.load (std::memory_order_acquire))
            latency = juce::jlimit (0, maxLatency, (int) primary->latencySamples.load (std::memory_order_acquire));

    // A routed track is delayed where it reaches the master, by its target: its own stage delays by nothing.
    for (int t = 0; t < MixerGraph::trackRings; ++t)
    {
        int value = 0;
        if (t < trackCount)
        {
            const auto& track = s.tracks.getReference (t);
            const bool routed = ! track.isReturn() && startsWithIgnoringCase (track.routing.outputType, "track:")
                             && s.findTrack (track.routing.outputType.substring (6)) >= 0;
            value = routed ? latency : paths[(size_t) t];
        }
        mixerGraph.pathLatency[t].store (value, std::memory_order_relaxed);
    }
    mixerGraph.engineLatency.store (latency, std::memory_order_relaxed);
    latencySamples.store (latency, std::memory_order_release);
    delayClearRequest.store (true, std::memory_order_release);
}

void HostEngine::requestChainReset() noexcept
{
    chainResetRequest.store (true, std::memory_order_release);
    delayClearRequest.store (true, std::memory_order_release);
}

juce::Optional<juce::AudioPlayHead::PositionInfo> HostEngine::EnginePlayHead::getPosition() const
{
    PositionInfo info;
    const double tempo = engine.bpm.load (std::memory_order_acquire);
    const double bpmNow = std::isfinite (tempo) ? juce::jlimit (40.0, 300.0, tempo) : 120.0;
    const double rate = engine.sampleRate.load (std::memory_order_acquire);
    const double beat = engine.playHeadBeat.load (std::memory_order_acquire);
    info.setBpm (bpmNow);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { engine.timeSigNum.load (std::memory_order_acquire),
                                                               engine.timeSigDen.load (std::memory_order_acquire) });
    info.setIsPlaying (engine.playing.load (std::memory_order_acquire) || engine.bounceActive.load (std::memory_order_acquire));
    info.setPpqPosition (beat);
    const double seconds = beat * 60.0 / bpmNow;
    info.setTimeInSeconds (seconds);
    info.setTimeInSamples ((juce::int64) (seconds * (rate > 0.0 ? rate : 48000.0)));
    info.setIsLooping (engine.looping.load (std::memory_order_acquire));
    return info;
}
