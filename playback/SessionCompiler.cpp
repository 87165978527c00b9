// Message thread: the compile step of a session publication.
#include "playback/SessionCompiler.h"

#include "midi/MidiPortHash.h"
#include "session/SessionLimits.h"
#include "session/SessionRules.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <deque>
#include <map>

namespace SessionCompiler
{

namespace
{
// Bounds the walks up parent links. Parents come from the session's ids, and just the direct
// self-parent is dropped, so two groups naming each other would otherwise loop forever.
constexpr int maxAncestorSteps = SessionRules::maxGroups;

// Zero-based first channel and width; the defaults name the first stereo pair.
struct ChannelSpan
{
    int32_t first = 0;
    int32_t count = 2;
};

// "5" names channel 5 alone (first 4, count 1); anything else is a pair "A/B" (first A - 1, count 2).
ChannelSpan channelSpanOf (const juce::String& text)
{
    // The empty check matters because containsOnly accepts an empty string. "0" would give -1, so
    // the result is held at 0.
    if (text.isNotEmpty() && text.containsOnly ("0123456789"))
        return { juce::jmax (text.getIntValue() - 1, 0), 1 };
    // The number after the slash is not read: "3/4" gives first 2, count 2, and so does "3/8". No
    // slash (-1) or a leading slash (0) falls back to the first pair.
    const int slash = text.indexOfChar ('/');
    if (slash < 1)
        return { 0, 2 };
    return { juce::jmax (text.substring (0, slash).getIntValue() - 1, 0), 2 };
}

// Unrecognised text ends up as varispeed, the same result as a deliberate "repitch". Callers that
// must tell the two apart use isKnownWarpMode.
StretchEngine::Mode modeOfText (const juce::String& warpMode)
{
    using M = StretchEngine::Mode;
    const auto w = warpMode.trim().toLowerCase();
    if (w == "complex" || w == "complex-rt" || w == "complex_rt") return M::complex;
    if (w == "complex-bake" || w == "complex_bake" || w == "complexbake") return M::complexBake;
    if (w == "beats" || w == "beat") return M::beats;
    if (w == "tones" || w == "tone") return M::tones;
    if (w == "texture" || w == "textures") return M::texture;
    if (w == "complexpro" || w == "complex_pro" || w == "complex-pro") return M::complexPro;
    return M::varispeed;
}

// Accepts the fraction or its bare denominator, so "1/16" and "16" are equal. Other text,
// including empty, means transients.
TransientResolution resolutionOf (const juce::String& text)
{
    using R = TransientResolution;
    const auto t = text.trim().toLowerCase();
    if (t == "1/4" || t == "4") return R::quarter;
    if (t == "1/8" || t == "8") return R::eighth;
    if (t == "1/16" || t == "16") return R::sixteenth;
    if (t == "1/32" || t == "32") return R::thirtySecond;
    if (t == "1/64" || t == "64") return R::sixtyFourth;
    return R::transients;
}

// Text that matches no spelling, including empty, turns transient looping off.
TransientLoopMode loopModeOf (const juce::String& text)
{
    const auto t = text.trim().toLowerCase();
    if (t == "forward" || t == "loop-forward" || t == "loop_forward") return TransientLoopMode::forward;
    if (t == "back-and-forth" || t == "backandforth" || t == "pingpong" || t == "loop-back-and-forth")
        return TransientLoopMode::backAndForth;
    return TransientLoopMode::off;
}

float clipGainOf (float gainDb)
{
    // The floor equals the curve's own value at -60 dB, 10^(-60/20) = 0.001, so there is no jump
    // at the threshold and the gain never reaches zero.
    if (gainDb < -60.0f)
        return 0.001f;
    // The cap at 24 dB limits the factor to about 15.85.
    return std::pow (10.0f, juce::jmin (gainDb, 24.0f) / 20.0f);
}

// Returns an empty string on success. View d stands for session device d, and
// resolveTrackReferences relies on that equal indexing to find each device's sidechain id again.
juce::String fillDevices (const juce::Array<SessionDeviceIR>& devices, RtDeviceView (&views)[RtTrackView::maxDevices], int32_t& count)
{
    // Checked before the first write, because views is a fixed array and the loop below has no
    // bound of its own.
    if (devices.size() > RtTrackView::maxDevices)
        return SessionLimits::exceedMessage ("devices", devices.size(), RtTrackView::maxDevices);
    count = 0;
    for (const auto& d : devices)
    {
        auto& v = views[count++];
        copyIdField (v.instanceId, d.instanceId);
        v.flags = d.bypassed ? RtDeviceView::flagBypassed : 0;
        copyIdField (v.sidechainTrackId, d.sidechainTrackId);
        // Stays unresolved here, since the track views may not exist yet; resolveTrackReferences
        // fills it in.
        v.sidechainTrackIndex = -1;
    }
    return {};
}

void fillSends (const float (&from)[kSessionSendSlots], int32_t sendCount, float (&to)[RtTrackView::maxSends], int32_t& count)
{
    // Slots past the clamped count are left as they were, so callers clear the array first.
    count = juce::jlimit (0, RtTrackView::maxSends, sendCount);
    for (int i = 0; i < count; ++i)
        to[i] = from[i];
}

// The clip's length, extended to the end of its own envelopes (their last points and free-running loops).
double envelopeExtent (const SessionAudioClipIR& clip)
{
    // For a 4-beat clip with one envelope whose last point is at 6 and another with an unlinked
    // loop ending at 8, the result is 8. Taking the last event's time relies on events being
    // stored in time order.
    double e = clip.lengthBeats;
    for (const auto& env : clip.envelopes)
    {
        if (! env.events.isEmpty())
            e = juce::jmax (e, env.events.getLast().time);
        if (env.hasLoop && ! env.linked)
            e = juce::jmax (e, env.loop.endBeat);
    }
    return e;
}

// Writes the markers in strictly rising beat order. Called when the view is already flagged
// warped, and may clear that flag again.
juce::String fillMarkers (const SessionAudioClipIR& clip, RtClipView& view)
{
    const int n = clip.warpMarkers.size();
    if (n > RtClipView::maxMarkers)
        return SessionLimits::exceedMessage ("warp markers", n, RtClipView::maxMarkers);

    // A fixed stack array, large enough because of the count check above.
    RtWarpMarker sorted[RtClipView::maxMarkers];
    for (int i = 0; i < n; ++i)
        sorted[i] = { clip.warpMarkers.getReference (i).beatTime, clip.warpMarkers.getReference (i).secTime };
    // A plain exchange sort, quadratic in n but bounded by maxMarkers.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (sorted[j].beat < sorted[i].beat)
                std::swap (sorted[i], sorted[j]);

    // Each marker is compared with the last one kept, not with its neighbour in the sorted array.
    // Beats 0, 4, 4, 8 become 0, 4, 8, so no two kept markers span zero beats.
    int kept = 0;
    for (int i = 0; i < n; ++i)
        if (kept == 0 || sorted[i].beat - view.markers[kept - 1].beat >= 1.0e-12)
            view.markers[kept++] = sorted[i];

    // One segment needs two markers. A clip can pass the size test in fillClip and still land here
    // with fewer, for example when both its markers sit on the same beat; it then becomes unwarped
    // without an error.
    if (kept >= 2)
        view.markerCount = kept;
    else
        view.warped = false;
    return {};
}

// Appends one clip view to the graph, together with the references that keep its audio alive. On
// an error the view is not appended, but the asset and buffer already pushed stay in the graph.
juce::String fillClip (const SessionAudioClipIR& clip, int32_t trackIndex, std::shared_ptr<SampleStore::Asset> asset,
                       const Sources& sources, RtGraph& graph)
{
    RtClipView view;
    view.trackIndex = trackIndex;
    copyIdField (view.id, clip.id);
    view.asset = asset.get();
    {
        // Length, rate and resident buffer are read under one hold of the asset's lock so that
        // they belong together. The scope ends before the slower work, such as a bake, begins.
        const juce::SpinLock::ScopedLockType hold (asset->lock);
        // The view counts frames in 32 bits, so a longer file is cut to the largest int32 value
        // instead of wrapping negative.
        view.bakedLength = (int32_t) juce::jmin<int64_t> (asset->lengthFrames, std::numeric_limits<int32_t>::max());
        view.fileRate = asset->playRate;
        // Without a fully resident buffer the baked pointers keep their defaults, and the view
        // reaches the audio through its asset pointer.
        if (asset->wholeResident && asset->whole != nullptr && asset->whole->getNumChannels() > 0)
        {
            const auto& whole = *asset->whole;
            view.bakedL = whole.getReadPointer (0);
            // A mono file feeds channel 0 to both sides.
            view.bakedR = whole.getReadPointer (whole.getNumChannels() > 1 ? 1 : 0);
            // Keeps the length within what the two read pointers can actually address.
            view.bakedLength = (int32_t) juce::jmin<int64_t> (view.bakedLength, whole.getNumSamples());
            // The view holds raw sample pointers, so the graph must hold the buffer for as long as
            // the view is used.
            graph.buffers.push_back (asset->whole);
        }
    }
    // Ownership moves to the graph here. The raw pointer in view.asset stays valid through it,
    // while the local asset must not be used below this line.
    graph.assets.push_back (std::move (asset));

    view.startBeat = clip.startBeat;
    view.lengthBeats = clip.lengthBeats;
    view.offsetBeats = clip.offsetBeats;
    view.fadeInBeats = clip.fadeInBeats;
    view.fadeOutBeats = clip.fadeOutBeats;
    view.gain = clipGainOf (clip.gainDb);

    // A loop must have real length and be shorter than the clip, since otherwise it would not
    // repeat within it. In an 8-beat clip a loop from 0 to 4 counts, one from 0 to 8 does not.
    const bool loopAsked = clip.hasLoop && clip.loop.on;
    const double loopLength = clip.loop.endBeat - clip.loop.startBeat;
    bool loops = loopAsked && loopLength > 1.0e-6 && loopLength < clip.lengthBeats - 1.0e-6;
    const double extent = envelopeExtent (clip);
    // Once envelopes outlast the clip, the longer extent becomes the view's length and the
    // shorter-than-clip condition is dropped. A 4-beat clip looped over 0 to 4 with an envelope
    // reaching 16 gets length 16 and its loop switched on.
    if (extent > clip.lengthBeats + 1.0e-9)
    {
        view.lengthBeats = extent;
        loops = loopAsked && loopLength > 1.0e-6;
    }
    if (loops)
    {
        view.loopOn = true;
        view.loopStartBeat = clip.loop.startBeat;
        view.loopEndBeat = clip.loop.endBeat;
    }

    // A first decision from the raw marker count; fillMarkers can still withdraw it after removing
    // duplicates.
    view.warped = clip.warped && clip.warpMarkers.size() >= 2;
    view.stretchMode = modeOfText (clip.warpMode);
    view.transientResolution = resolutionOf (clip.transientResolution);
    view.transientLoopMode = loopModeOf (clip.transientLoopMode);
    view.stretchGrainMs = clip.stretchGrainMs;
    view.stretchFluctuation = clip.stretchFluctuation;
    view.transientEnvelope = clip.transientEnvelope;
    view.complexProFormants = clip.complexProFormants;
    view.complexProEnvelope = clip.complexProEnvelope;
    view.pitchCoarse = clip.pitchCoarse;
    view.pitchFine = clip.pitchFine;

    if (view.warped)
        if (auto error = fillMarkers (clip, view); error.isNotEmpty())
            return error;

    using M = StretchEngine::Mode;
    view.usesVoice = usesStretchVoice (view.stretchMode);
    // Chosen by the mode alone, so an unwarped clip with this mode is baked too. The call comes
    // after all the clip's settings are in the view, because it is handed that view.
    if (view.stretchMode == M::complexBake)
    {
        // The message ends the whole compile, not just this clip.
        if (! sources.bakeComplex)
            return "set_session: warp mode complex-bake not available yet";
        if (auto error = sources.bakeComplex (clip, view, graph); error.isNotEmpty())
            return error;
    }

    // Must be read before the push, so that the index names the slot the view is about to take.
    view.clipIndex = (int32_t) graph.clips.size();
    graph.clips.push_back (view);
    return {};
}

// The group view of each of the session's groups: the groups in the order of their order value (equal values in
// document order).
std::vector<int> groupViewsOf (const SessionIR& session)
{
    // Sorts indices instead of groups, then inverts the result. Order values 30, 10, 20 give
    // sorted = 1, 2, 0 (view to group) and viewOfGroup = 2, 0, 1 (group to view).
    const int count = session.groups.size();
    std::vector<int> sorted ((size_t) count);
    for (int i = 0; i < count; ++i)
        sorted[(size_t) i] = i;
    // The sort has to be stable, or groups with equal order values could trade places between
    // compile and updateMixer, whose id check would then fail.
    std::stable_sort (sorted.begin(), sorted.end(), [&session] (int a, int b) {
        return session.groups.getReference (a).order < session.groups.getReference (b).order;
    });
    std::vector<int> viewOfGroup ((size_t) count, -1);
    for (int v = 0; v < count; ++v)
        viewOfGroup[(size_t) sorted[(size_t) v]] = v;
    return viewOfGroup;
}

// Group views in the order of their order value (equal values in document order), parents resolved.
juce::String compileGroups (const SessionIR& session, RtGraph& graph, std::vector<int>& viewOfGroup)
{
    const int count = session.groups.size();
    if (count > (int) SessionLimits::kGroups)
        return SessionLimits::exceedMessage ("groups", count, SessionLimits::kGroups);

    // Handed back to the caller, since later steps need it to turn session group indices into view
    // indices.
    viewOfGroup = groupViewsOf (session);
    graph.groups.resize ((size_t) count);
    for (int i = 0; i < count; ++i)
    {
        const auto& g = session.groups.getReference (i);
        auto& view = graph.groups[(size_t) viewOfGroup[(size_t) i]];
        copyIdField (view.id, g.id);
        if (auto error = fillDevices (g.devices, view.devices, view.deviceCount); error.isNotEmpty())
            return error;
    }

    // Parents by full id; a group that names itself has none.
    for (int i = 0; i < count; ++i)
    {
        const auto& g = session.groups.getReference (i);
        const int parent = g.parentGroupId.isEmpty() ? -1 : session.findGroup (g.parentGroupId);
        auto& view = graph.groups[(size_t) viewOfGroup[(size_t) i]];
        // The parent is stored as a view index, not a session index. An unknown parent id leaves
        // the group at the top level.
        view.parentIndex = parent >= 0 && parent != i ? viewOfGroup[(size_t) parent] : -1;
    }
    // Needs all parents in place, hence a separate pass. A top group gets 0, its child 1, a
    // grandchild 2; a group in a parent cycle gets the cap.
    for (auto& view : graph.groups)
    {
        int depth = 0;
        for (int p = view.parentIndex; p >= 0 && depth < maxAncestorSteps; p = graph.groups[(size_t) p].parentIndex)
            ++depth;
        view.depth = depth;
    }
    return {};
}

// Marks the group itself and up to maxAncestorSteps parents above it; the step limit ends the walk
// on a parent cycle.
void markGroupAndAncestors (RtGraph& graph, int group)
{
    for (int step = 0; group >= 0 && step <= maxAncestorSteps; ++step)
    {
        graph.groups[(size_t) group].soloInside = true;
        group = graph.groups[(size_t) group].parentIndex;
    }
}

// Own solo, or the solo of the track's group or any ancestor group (by full id, at most 32 steps).
bool effectiveSolo (const SessionIR& session, const SessionTrackIR& track)
{
    // Walks the session's ids rather than the group views, so it does not depend on the solo flags
    // fillMixerValues is still writing. An id that names no group ends the walk.
    if (track.solo)
        return true;
    juce::String id = track.groupId;
    for (int step = 0; step < maxAncestorSteps && id.isNotEmpty(); ++step)
    {
        const int g = session.findGroup (id);
        if (g < 0)
            break;
        const auto& group = session.groups.getReference (g);
        if (group.solo)
            return true;
        id = group.parentGroupId;
    }
    return false;
}

// Every value a mixer edit changes, from the session into views already made from it: faders, pans, speakers, solos
// (and what they make audible under solo), track bypass, sends, the sends' taps and the insert track.
void fillMixerValues (const SessionIR& session, const std::vector<int>& viewOfGroup, RtGraph& graph)
{
    // Both compile and updateMixer come through here, so each value is written afresh or reset
    // first. The views must already have their parentIndex, groupIndex and isReturn set.
    for (int i = 0; i < RtTrackView::maxSends; ++i)
        graph.sendsPre[i] = session.sendsPre[i];
    // Looks at the direct solo flags; inherited solo cannot add anything, because it needs a
    // soloed group to begin with.
    graph.anySolo = std::any_of (session.groups.begin(), session.groups.end(), [] (const auto& g) { return g.solo; })
                 || std::any_of (session.tracks.begin(), session.tracks.end(), [] (const auto& t) { return t.solo; });
    graph.masterGain = session.masterMixer.gain;
    graph.masterPan = session.masterMixer.pan;
    graph.masterSpeakerOn = session.masterMixer.speakerOn;

    // Clears all slots before copying. If an update lowers the send count from 3 to 1, slots 1 and
    // 2 would otherwise keep their old levels.
    const auto setSends = [] (const float (&from)[kSessionSendSlots], int32_t sendCount, RtTrackView& v) {
        std::fill (std::begin (v.sends), std::end (v.sends), 0.0f);
        fillSends (from, sendCount, v.sends, v.sendCount);
    };
    for (int g = 0; g < session.groups.size(); ++g)
    {
        const auto& group = session.groups.getReference (g);
        auto& view = graph.groups[(size_t) viewOfGroup[(size_t) g]];
        view.gain = group.mixer.gain;
        view.pan = group.mixer.pan;
        view.speakerOn = group.mixer.speakerOn;
        view.solo = group.solo;
        // Reset here because the passes below can just set it; without this a solo that was
        // switched off would leave its marks.
        view.soloInside = false;
        std::fill (std::begin (view.sends), std::end (view.sends), 0.0f);
        fillSends (group.sends, group.sendCount, view.sends, view.sendCount);
    }

    // Cleared first, so that an insert track id matching no track leaves -1. Should several tracks
    // match, the last one wins.
    graph.insertTrackIndex = -1;
    for (int t = 0; t < session.tracks.size(); ++t)
    {
        const auto& track = session.tracks.getReference (t);
        auto& view = graph.tracks[(size_t) t];
        view.gain = track.mixer.gain;
        view.pan = track.mixer.pan;
        view.speakerOn = track.mixer.speakerOn;
        view.muted = ! track.mixer.speakerOn;
        view.soloed = effectiveSolo (session, track);
        view.bypassed = track.bypassed;
        // A return track is never the insert track, even if its id matches.
        view.isInsert = ! view.isReturn && track.id == session.insertTrackId;
        setSends (track.sends, track.sendCount, view);
        if (view.isInsert)
            graph.insertTrackIndex = t;
    }

    // Under solo: a soloed track's group and its ancestors, a soloed group with its ancestors and its descendants.
    for (int t = 0; t < session.tracks.size(); ++t)
        if (const auto& view = graph.tracks[(size_t) t]; session.tracks.getReference (t).solo && view.groupIndex >= 0)
            markGroupAndAncestors (graph, view.groupIndex);
    // Two directions per group: a soloed group marks itself and upward, then each group looks
    // upward for a soloed ancestor, which covers descendants.
    for (int g = 0; g < (int) graph.groups.size(); ++g)
    {
        if (graph.groups[(size_t) g].solo)
            markGroupAndAncestors (graph, g);
        int steps = 0;
        for (int p = graph.groups[(size_t) g].parentIndex; p >= 0 && steps < maxAncestorSteps; p = graph.groups[(size_t) p].parentIndex, ++steps)
        {
            // Tests the ancestor's own solo, not soloInside. With parent P and children A and B,
            // soloing A marks A and P; testing soloInside would wrongly pull in B through P.
            if (graph.groups[(size_t) p].solo)
            {
                graph.groups[(size_t) g].soloInside = true;
                break;
            }
        }
    }
}

// Turns routing text into view fields. Group targets are resolved at once, because compileGroups
// has run; track targets wait for resolveTrackReferences. Output text that matches nothing leaves
// the view's default output mode.
void fillRouting (const SessionIR& session, const SessionTrackIR& track, const std::vector<int>& viewOfGroup, RtTrackView& view)
{
    const auto& r = track.routing;
    const auto& out = r.outputType;
    if (out.startsWith ("track:"))
    {
        view.outputMode = RtOutputMode::track; // resolved once every track is known
        // Text other than the two named taps, including empty, takes the signal after the mixer.
        const auto tap = r.outputChannel;
        view.outputTap = tap.equalsIgnoreCase ("preFx") ? RtOutputTap::preFx
                       : tap.equalsIgnoreCase ("postFx") ? RtOutputTap::postFx
                                                         : RtOutputTap::postMixer;
    }
    else if (out.startsWith ("group:"))
    {
        const int g = session.findGroup (out.substring (6));
        // An unknown group leaves the default output mode untouched.
        if (g >= 0)
        {
            view.outputMode = RtOutputMode::group;
            view.outputGroupIndex = viewOfGroup[(size_t) g];
        }
    }
    else if (out.startsWith ("midi:"))
    {
        // A MIDI destination switches the track's audio output off.
        view.outputMode = RtOutputMode::none;
        view.hasMidiOutput = true;
        copyIdField (view.midiOutputPort, out.substring (5));
    }
    else if (out.equalsIgnoreCase ("extOut"))
    {
        view.outputMode = RtOutputMode::extOut;
        const auto span = channelSpanOf (r.outputChannel);
        view.extOutStart = span.first;
        view.extOutChannels = span.count;
    }
    else if (out.equalsIgnoreCase ("sendsOnly"))
        view.outputMode = RtOutputMode::sendsOnly;
    else if (out.equalsIgnoreCase ("noOutput"))
        view.outputMode = RtOutputMode::none;

    view.monitor = r.monitor.equalsIgnoreCase ("in") ? RtMonitorMode::in
                 : r.monitor.equalsIgnoreCase ("auto") ? RtMonitorMode::autoMonitor
                                                       : RtMonitorMode::off;

    const auto& in = r.inputType;
    view.noAudioInput = in.startsWith ("track:") || in.equalsIgnoreCase ("noInput");
    view.inputResampling = in.equalsIgnoreCase ("resampling");
    // For a MIDI track "extIn" means the same as "allIns"; for an audio track it goes on to the
    // channel span below.
    view.inputAllIns = in.equalsIgnoreCase ("allIns") || (view.isMidi && in.equalsIgnoreCase ("extIn"));
    if (view.isMidi)
    {
        if (in.startsWith ("midi:"))
            view.midiInputPortHash = MidiPortHash::ofPortId (in.substring (5));
        const auto& ch = r.inputChannel;
        // 0 stands for all channels. Text without a leading number also reads as 0, and 17 is held
        // at 16.
        view.midiChannel = ch == "all" || ch.isEmpty() ? 0 : juce::jlimit (0, 16, ch.getIntValue());
    }
    else if (! view.noAudioInput && ! view.inputResampling && ! view.inputAllIns)
    {
        // Reached by audio tracks that read particular hardware channels: "3/4" gives inputStart 2
        // and inputChannels 2.
        const auto span = channelSpanOf (r.inputChannel);
        view.inputStart = span.first;
        view.inputChannels = span.count;
    }
}

// Kahn's order over the non-return tracks: a track before the target of its track output and before the tracks
// whose devices key on it; what a cycle leaves out follows in index order.
std::vector<int32_t> processingOrderOf (const RtGraph& graph)
{
    const int n = (int) graph.tracks.size();
    std::vector<std::vector<int>> targets ((size_t) n);
    std::vector<int> inDegree ((size_t) n, 0);
    // Parallel edges are harmless. Two devices keyed on the same source raise the count by 2, and
    // placing that source lowers it by 2.
    auto addEdge = [&] (int from, int to) {
        targets[(size_t) from].push_back (to);
        ++inDegree[(size_t) to];
    };
    // Also rejects -1, so unresolved references can be passed in unchecked.
    auto eligible = [&graph, n] (int i) { return i >= 0 && i < n && ! graph.tracks[(size_t) i].isReturn; };

    for (int t = 0; t < n; ++t)
    {
        const auto& view = graph.tracks[(size_t) t];
        if (view.isReturn)
            continue;
        // An edge to itself would keep the track's count above zero for good and push it among the
        // cycle leftovers.
        if (view.outputMode == RtOutputMode::track && eligible (view.outputTrackIndex) && view.outputTrackIndex != t)
            addEdge (t, view.outputTrackIndex);
        for (int d = 0; d < view.deviceCount; ++d)
        {
            const int source = view.devices[d].sidechainTrackIndex;
            if (eligible (source) && source != t)
                addEdge (source, t);
        }
    }

    std::vector<int32_t> order;
    std::vector<bool> placed ((size_t) n, false);
    std::deque<int> queue;
    // Seeding in index order makes the result repeatable. With three tracks where track 0 has a
    // device keyed on track 2, the queue starts as 1, 2 and the order is 1, 2, 0.
    for (int t = 0; t < n; ++t)
        if (eligible (t) && inDegree[(size_t) t] == 0)
            queue.push_back (t);
    while (! queue.empty())
    {
        const int t = queue.front();
        queue.pop_front();
        order.push_back (t);
        placed[(size_t) t] = true;
        for (int target : targets[(size_t) t])
            if (--inDegree[(size_t) target] == 0)
                queue.push_back (target);
    }
    // Takes in the members of a cycle and also tracks that wait on one, so each non-return track
    // still gets exactly one place.
    for (int t = 0; t < n; ++t)
        if (eligible (t) && ! placed[(size_t) t])
            order.push_back (t);
    return order;
}

// Needs a view for each session track at the same index, so it runs after compile's track loop.
// Returns cannot be targets or sidechain sources here.
void resolveTrackReferences (const SessionIR& session, const std::vector<int>& viewOfGroup, RtGraph& graph)
{
    // By full id, so that a route to a track whose id is longer than a view's id field still finds it.
    std::map<juce::String, int> trackByFullId;
    // Walks backwards so that, with duplicate ids, the lowest index is written last and wins.
    for (int t = session.tracks.size(); --t >= 0;)
        trackByFullId[session.tracks.getReference (t).id] = t;
    auto lookUp = [&] (const juce::String& id) {
        const auto it = trackByFullId.find (id);
        return it != trackByFullId.end() && ! graph.tracks[(size_t) it->second].isReturn ? it->second : -1;
    };

    for (int t = 0; t < session.tracks.size(); ++t)
    {
        const auto& track = session.tracks.getReference (t);
        auto& view = graph.tracks[(size_t) t];
        if (view.outputMode == RtOutputMode::track)
        {
            view.outputTrackIndex = lookUp (track.routing.outputType.substring (6));
            // An unknown or return target sends the track to the main output. This also guarantees
            // that views still in track mode hold a valid index, which compile relies on.
            if (view.outputTrackIndex < 0)
                view.outputMode = RtOutputMode::main;
        }
        for (int d = 0; d < view.deviceCount; ++d)
        {
            const auto& id = track.devices.getReference (d).sidechainTrackId;
            view.devices[d].sidechainTrackIndex = id.isEmpty() ? -1 : lookUp (id);
        }
    }
    for (int g = 0; g < session.groups.size(); ++g)
    {
        const auto& group = session.groups.getReference (g);
        auto& view = graph.groups[(size_t) viewOfGroup[(size_t) g]];
        for (int d = 0; d < view.deviceCount; ++d)
        {
            const auto& id = group.devices.getReference (d).sidechainTrackId;
            view.devices[d].sidechainTrackIndex = id.isEmpty() ? -1 : lookUp (id);
        }
    }
    for (int d = 0; d < graph.masterDeviceCount; ++d)
    {
        const auto& id = session.masterDevices.getReference (d).sidechainTrackId;
        graph.masterDevices[d].sidechainTrackIndex = id.isEmpty() ? -1 : lookUp (id);
    }

    // Runs after all device views of tracks, groups and master are resolved, flagging the tracks
    // that some device listens to.
    const auto markSources = [&graph] (const RtDeviceView* devices, int count) {
        for (int d = 0; d < count; ++d)
            if (const int source = devices[d].sidechainTrackIndex; source >= 0 && source < (int) graph.tracks.size())
                graph.tracks[(size_t) source].keysSidechain = true;
    };
    for (const auto& view : graph.tracks)
        markSources (view.devices, view.deviceCount);
    for (const auto& view : graph.groups)
        markSources (view.devices, view.deviceCount);
    markSources (graph.masterDevices, graph.masterDeviceCount);
}
} // namespace

StretchEngine::Mode warpModeOf (const juce::String& warpMode) { return modeOfText (warpMode); }

bool isKnownWarpMode (const juce::String& warpMode)
{
    // Varispeed is also the fallback for unknown text, so its one accepted name is checked
    // separately: "repitch" and "beats" are known, a misspelling is not.
    return warpMode.trim().equalsIgnoreCase ("repitch") || modeOfText (warpMode) != StretchEngine::Mode::varispeed;
}

// Varispeed and complexBake are left out: they do not go through a stretch voice.
bool usesStretchVoice (StretchEngine::Mode mode)
{
    using M = StretchEngine::Mode;
    return mode == M::complex || mode == M::beats || mode == M::tones || mode == M::texture || mode == M::complexPro;
}

juce::String absoluteSamplePath (const juce::String& path)
{
    // A relative path is resolved against the current working directory, so the result changes
    // with it; an absolute path keeps its location.
    return juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName();
}

bool playsAudioClips (const SessionTrackIR& track) { return ! track.isMidi() && ! track.isReturn(); }

// compile skips clips that fail this test without reporting an error.
bool clipIsLoaded (const SessionAudioClipIR& clip) { return ! clip.disabled && clip.path.isNotEmpty(); }

// Expects a fresh graph, since tracks, clips and returns are appended. Groups come first because
// track routing needs their view indices; mixer values, references and processing order follow
// once the track views exist. Returns an empty string on success; after an error the graph is
// partly filled.
juce::String compile (const SessionIR& session, const Sources& sources, RtGraph& graph)
{
    graph.sampleMissCounter = sources.missCounter;

    std::vector<int> viewOfGroup;
    if (auto error = compileGroups (session, graph, viewOfGroup); error.isNotEmpty())
        return error;

    // The first stereo pair applies unless the master is routed to a chosen external output.
    graph.masterOutStart = 0;
    graph.masterOutChannels = 2;
    if (session.masterOutputType.equalsIgnoreCase ("extOut"))
    {
        const auto span = channelSpanOf (session.masterOutputChannel);
        graph.masterOutStart = span.first;
        graph.masterOutChannels = span.count;
    }
    if (auto error = fillDevices (session.masterDevices, graph.masterDevices, graph.masterDeviceCount); error.isNotEmpty())
        return error;

    graph.tracks.reserve ((size_t) session.tracks.size());
    for (int t = 0; t < session.tracks.size(); ++t)
    {
        const auto& track = session.tracks.getReference (t);
        RtTrackView view;
        copyIdField (view.id, track.id);
        copyIdField (view.name, track.name.isNotEmpty() ? track.name : track.id);
        view.isMidi = track.isMidi();
        view.isReturn = track.isReturn();
        fillRouting (session, track, viewOfGroup, view);

        // Returns never belong to a group, and an unknown group id counts as no group.
        if (! view.isReturn && track.groupId.isNotEmpty())
        {
            const int g = session.findGroup (track.groupId);
            view.groupIndex = g >= 0 ? viewOfGroup[(size_t) g] : -1;
        }

        // Taken before this track's clips are added, so they form one run of clipCount views from
        // here. If track 0 loads three clips, track 1 starts at 3.
        view.firstClip = (int32_t) graph.clips.size();
        if (auto error = fillDevices (track.devices, view.devices, view.deviceCount); error.isNotEmpty())
            return error;
        // Returns fill the slots in track order; those beyond maxSends get no slot but keep their
        // track view.
        if (view.isReturn && graph.returnCount < RtTrackView::maxSends)
            graph.returnTrackIndex[graph.returnCount++] = t;

        if (playsAudioClips (track))
        {
            for (const auto& clip : track.clips)
            {
                if (! clipIsLoaded (clip) || ! sources.openAsset)
                    continue;
                auto asset = sources.openAsset (absoluteSamplePath (clip.path));
                // An asset that cannot be opened drops its clip and lets the compile go on.
                if (asset == nullptr)
                    continue;
                if (auto error = fillClip (clip, t, std::move (asset), sources, graph); error.isNotEmpty())
                    return error;
                // Counted after fillClip succeeds, so skipped clips leave no gap in the run.
                ++view.clipCount;
            }
        }
        // One view per session track, in session order; the later steps index both lists with the
        // same t.
        graph.tracks.push_back (view);
    }

    fillMixerValues (session, viewOfGroup, graph);
    // Must come before the processing order, whose edges are built from the indices resolved here.
    resolveTrackReferences (session, viewOfGroup, graph);
    graph.processingOrder = processingOrderOf (graph);

    // The inverse of processingOrder: track index to place. Returns are not in that order and stay
    // at -1.
    std::vector<int> position (graph.tracks.size(), -1);
    for (size_t i = 0; i < graph.processingOrder.size(); ++i)
        position[(size_t) graph.processingOrder[i]] = (int) i;
    for (int t = 0; t < (int) graph.tracks.size(); ++t)
    {
        auto& view = graph.tracks[(size_t) t];
        if (view.outputMode != RtOutputMode::track)
            continue;
        const int target = view.outputTrackIndex;
        // True when the target's turn is not after this track's own, so it cannot take the output
        // in the same pass. If tracks 0 and 1 feed each other, the order is 0, 1: track 0's output
        // is direct and track 1's is deferred.
        view.outputDeferred = target == t || position[(size_t) t] < 0 || position[(size_t) target] < 0
                           || position[(size_t) target] <= position[(size_t) t];
    }
    return {};
}

// Refreshes mixer values in an existing graph. False means the tracks or groups no longer line up
// and a full compile is needed. Clips, devices, routing and group parents are not compared, so the
// caller must not rely on this for changes to them.
bool updateMixer (const SessionIR& session, RtGraph& graph)
{
    if ((int) graph.tracks.size() != session.tracks.size() || (int) graph.groups.size() != session.groups.size())
        return false;
    char id[64];
    for (int t = 0; t < session.tracks.size(); ++t)
    {
        const auto& track = session.tracks.getReference (t);
        // Views hold ids in the form copyIdField leaves them, so the session's id is put through
        // the same copy before comparing.
        copyIdField (id, track.id);
        if (std::strcmp (id, graph.tracks[(size_t) t].id) != 0 || graph.tracks[(size_t) t].isReturn != track.isReturn())
            return false;
    }
    const auto viewOfGroup = groupViewsOf (session);
    for (int g = 0; g < session.groups.size(); ++g)
    {
        copyIdField (id, session.groups.getReference (g).id);
        // Changed order values show up here as well: if two groups swap places, the ids at their
        // view indices no longer match.
        if (std::strcmp (id, graph.groups[(size_t) viewOfGroup[(size_t) g]].id) != 0)
            return false;
    }
    // Reached after all checks have passed, so a false result leaves the graph untouched.
    fillMixerValues (session, viewOfGroup, graph);
    return true;
}

} // namespace SessionCompiler
