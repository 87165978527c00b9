/*
 * Refuses an inconsistent session, stopping at the first problem and returning its error with a
 * path. There are two stages: validateJsonStructure walks the raw JSON before parsing, skipping
 * array entries that are not objects, and validateParsed checks the finished SessionIR for
 * repeated ids, references that do not resolve, parent groups in a loop and bad clip times. Both
 * use the same warp marker check, each through its own reader lambdas. Routing into return tracks
 * is tested last, once the ids have passed.
 */
#include "session/SessionValidate.h"
#include "platform/LenientJson.h"
#include "session/SessionKeys.h"

#include <cstring>
#include <string>
#include <unordered_set>

using namespace orvantix::LenientJson;
using namespace SessionKeys;

namespace
{
// The text after the first exact occurrence of `prefix`, when the output type begins with it in any
// case; a prefix written in another case with no exact occurrence later gives an empty target.
bool outputTarget (const juce::String& outputType, const char* prefix, juce::String& target)
{
    if (! outputType.startsWithIgnoreCase (prefix))
        return false;
    const int at = outputType.indexOf (prefix);
    target = at < 0 ? juce::String() : outputType.substring (at + (int) std::strlen (prefix));
    return true;
}
} // namespace

namespace SessionIRValidate
{
juce::String Result::message() const
{
    if (error.isEmpty())
        return {};
    if (path.isEmpty())
        return "set_session: " + error;
    // Reads for example "set_session: duplicate IDs at track[3].id". The prefix is fixed, so a
    // merged session that fails validateParsed is reported under it too.
    return "set_session: " + error + " at " + path;
}

namespace
{
// Shortest clip accepted, 0.00390625 beats; a length of exactly that passes.
constexpr double kMinClipBeats = 1.0 / 256.0;
constexpr double kMarkerEpsilon = 1e-12;

Result fail (const char* error, juce::String path) { return { error, std::move (path) }; }

juce::String indexed (const juce::String& base, const char* name, int i)
{
    return base + name + "[" + juce::String (i) + "]";
}

// Comparisons with not-a-number are false, so `d < 0.0` alone would let it through; the isfinite
// test catches it and the infinities.
bool negativeStart (double d) noexcept { return ! std::isfinite (d) || d < 0.0; }
bool badLength (double d) noexcept { return ! std::isfinite (d) || d < kMinClipBeats; }

// Warp markers must rise; shared by the raw and the parsed checks. `beatOf`/`secOf` read one marker.
template <typename Markers, typename IsMarker, typename BeatOf, typename SecOf>
Result checkWarpMarkers (const Markers& markers, int count, const juce::String& clipPath, IsMarker isMarker,
                         BeatOf beatOf, SecOf secOf)
{
    // Minus infinity trips neither comparison below, so the first marker read passes even when it
    // is not at index 0, as happens when earlier raw entries are skipped.
    double previous = -std::numeric_limits<double>::infinity();
    for (int m = 0; m < count; ++m)
    {
        // A skipped entry still uses up its index, so the path counts positions as the document
        // has them.
        if (! isMarker (markers, m))
            continue;
        const auto path = indexed (clipPath, ".warpMarkers", m);
        const double beat = beatOf (markers, m);
        const double sec = secOf (markers, m);
        if (! std::isfinite (beat) || ! std::isfinite (sec))
            return fail ("NaN automation points", path);
        if (m > 0)
        {
            // Beats 0, 4, 3.5 fail here at index 2, while 0, 4, 4 get past and are caught as
            // duplicates below. Only beats are ordered; the seconds need no more than to be
            // finite.
            if (beat < previous - kMarkerEpsilon)
                return fail ("unordered warp markers", path);
            if (std::abs (beat - previous) < kMarkerEpsilon)
                return fail ("duplicate warp markers", path);
        }
        previous = beat;
    }
    return {};
}

// Serves both clip arrays of a track, `name` picking which. An absent start or length is not
// refused here; validateParsed judges whatever value the parsed clip ends up with.
Result scanClipsJson (const juce::DynamicObject& track, const char* name, const juce::String& trackPath)
{
    auto* clips = get (track, name).getArray();
    if (clips == nullptr)
        return {};

    for (int k = 0; k < clips->size(); ++k)
    {
        auto* clip = object (clips->getReference (k));
        if (clip == nullptr)
            continue;
        const auto clipPath = trackPath + "." + name + "[" + juce::String (k) + "]";

        // An audio clip and a MIDI clip name these four keys alike.
        if (has (*clip, AudioClip::startBeat) && negativeStart (number (get (*clip, AudioClip::startBeat))))
            return fail ("negative start times", clipPath + ".startBeat");
        if (has (*clip, AudioClip::lengthBeats) && badLength (number (get (*clip, AudioClip::lengthBeats))))
            return fail ("invalid clip lengths", clipPath + ".lengthBeats");

        if (auto* markers = get (*clip, AudioClip::warpMarkers).getArray())
        {
            auto r = checkWarpMarkers (
                *markers, markers->size(), clipPath,
                [] (const juce::Array<juce::var>& a, int m) { return a.getReference (m).isObject(); },
                [] (const juce::Array<juce::var>& a, int m) { return number (a.getReference (m)[WarpMarker::beatTime]); },
                [] (const juce::Array<juce::var>& a, int m) { return number (a.getReference (m)[WarpMarker::secTime]); });
            if (! r.ok())
                return r;
        }

        auto r = scanAutomationEventsJson (get (*clip, AudioClip::envelopes), clipPath + ".envelopes");
        if (! r.ok())
            return r;
    }
    return {};
}

// Serves clip, track and group envelopes alike. `base` already names the array, so the empty name
// makes `indexed` add only the number: "track[0].automationEnvelopes[2].events[3]".
template <typename Envelopes>
Result checkPoints (const Envelopes& envelopes, const juce::String& base)
{
    for (int g = 0; g < envelopes.size(); ++g)
    {
        const auto& events = envelopes.getReference (g).events;
        for (int e = 0; e < events.size(); ++e)
        {
            const auto& ev = events.getReference (e);
            if (! std::isfinite (ev.time) || ! std::isfinite (ev.value))
                return fail ("NaN automation points", indexed (base, "", g) + indexed ({}, ".events", e));
        }
    }
    return {};
}

using IdSet = std::unordered_set<std::string>;

// False when the id was already there, which is how duplicates are found. Ids are compared byte
// for byte, so "A" and "a" differ.
bool insertId (IdSet& set, const juce::String& id) { return set.insert (id.toStdString()).second; }
bool containsId (const IdSet& set, const juce::String& id) { return set.count (id.toStdString()) != 0; }

// validateParsed passes one `deviceIds` through groups, tracks and master, so an instance id must
// be unique in the whole session, not just in its chain. A device without a path is accepted.
Result checkDevices (const juce::Array<SessionDeviceIR>& devices, const juce::String& base, IdSet& deviceIds)
{
    for (int k = 0; k < devices.size(); ++k)
    {
        const auto& d = devices.getReference (k);
        const auto p = indexed (base, ".devices", k);
        if (d.instanceId.isEmpty())
            return fail ("empty device id", p + ".instanceId");
        if (! insertId (deviceIds, d.instanceId))
            return fail ("overlapping device IDs", p + ".instanceId");
        if (d.path.isNotEmpty() && ! isSupportedPluginPath (d.path))
            return fail ("unknown plugin formats", p + ".path");
    }
    return {};
}

template <typename Clip>
Result checkClipCommon (const Clip& c, const juce::String& clipPath, IdSet& clipIds)
{
    // Clips may lack an id. Those that have one share a single set across the audio and MIDI clips
    // of all tracks.
    if (c.id.isNotEmpty() && ! insertId (clipIds, c.id))
        return fail ("duplicate IDs", clipPath + ".id");
    if (negativeStart (c.startBeat))
        return fail ("negative start times", clipPath + ".startBeat");
    if (badLength (c.lengthBeats))
        return fail ("invalid clip lengths", clipPath + ".lengthBeats");
    return {};
}

// Follows each group's parents up to the root. `groupIds` must be complete by then, because a
// parent may stand later in the array than its child.
Result checkParentChains (const SessionIR& s, const IdSet& groupIds)
{
    for (int i = 0; i < s.groups.size(); ++i)
    {
        const auto& g = s.groups.getReference (i);
        if (g.parentGroupId.isEmpty())
            continue;
        const auto path = "groups[" + juce::String (i) + "].parentGroupId";
        if (g.parentGroupId == g.id || ! containsId (groupIds, g.parentGroupId))
            return fail ("invalid parent groups", path);

        // Starting with the group's own id catches loops that return to it: for A under B under A,
        // the walk from A adds B, then fails to add A. A loop further up is caught as well, since
        // each visited parent joins the set, and so the walk must end.
        IdSet seen { g.id.toStdString() };
        juce::String next = g.parentGroupId;
        while (next.isNotEmpty())
        {
            if (! insertId (seen, next))
                return fail ("invalid parent groups", path);
            const int parent = s.findGroup (next);
            if (parent < 0)
                return fail ("invalid parent groups", path);
            next = s.groups.getReference (parent).parentGroupId;
        }
    }
    return {};
}
} // namespace

// Checks the points as the document gives them; checkPoints does the same for parsed ones. Entries
// that are not objects, and envelopes without an events array, are passed over rather than
// refused.
Result scanAutomationEventsJson (const juce::var& envelopes, const juce::String& basePath)
{
    auto* arr = envelopes.getArray();
    if (arr == nullptr)
        return {};
    for (int i = 0; i < arr->size(); ++i)
    {
        auto* env = object (arr->getReference (i));
        if (env == nullptr)
            continue;
        auto* events = get (*env, Envelope::events).getArray();
        if (events == nullptr)
            continue;
        for (int j = 0; j < events->size(); ++j)
        {
            auto* point = object (events->getReference (j));
            if (point == nullptr)
                continue;
            if (! std::isfinite (number (get (*point, Event::time))) || ! std::isfinite (number (get (*point, Event::value))))
                return fail ("NaN automation points", indexed (basePath, "", i) + indexed ({}, ".events", j));
        }
    }
    return {};
}

Result validateJsonStructure (const juce::var& root)
{
    auto* o = object (root);
    if (o == nullptr)
        return fail ("expected object", {});
    if (! has (*o, Document::version))
        return fail ("missing version", "version");
    // A document of version 3 is refused with "unsupported version (3; expected 2)" before its
    // sample rate or tracks are looked at.
    const auto version = int32Of (get (*o, Document::version));
    if (version != 2)
        return { "unsupported version (" + juce::String (version) + "; expected 2)", "version" };
    if (has (*o, Document::sampleRate))
    {
        const double rate = number (get (*o, Document::sampleRate));
        // Written as a negated success so that zero, negatives, infinities and not-a-number all
        // fail. A document may leave the rate out.
        if (! (std::isfinite (rate) && rate > 0.0))
            return fail ("zero sample rate", "sampleRate");
    }

    if (auto* tracks = get (*o, Document::tracks).getArray())
        for (int i = 0; i < tracks->size(); ++i)
        {
            auto* track = object (tracks->getReference (i));
            if (track == nullptr)
                continue;
            const auto trackPath = "track[" + juce::String (i) + "]";
            auto r = scanAutomationEventsJson (get (*track, Track::automationEnvelopes), trackPath + ".automationEnvelopes");
            // Each further scan runs only while `r` is ok, so the first failure is the one
            // returned.
            if (r.ok()) r = scanClipsJson (*track, Track::clips, trackPath);
            if (r.ok()) r = scanClipsJson (*track, Track::midiClips, trackPath);
            if (! r.ok())
                return r;
        }
    return {};
}

bool isSupportedPluginPath (const juce::String& path)
{
    if (path.isEmpty())
        return false;
    // Surrounding spaces and letter case do not matter: " Synth.VST3 " passes. A path of spaces
    // alone is not empty but trims to nothing and is refused.
    const auto p = path.trim();
    return p.startsWithIgnoreCase ("builtin:") || p.endsWithIgnoreCase (".vst3") || p.endsWithIgnoreCase (".component");
}

// The order matters: group ids are gathered before parents and tracks are checked against them,
// and track ids before output targets are. Moving a lookup ahead of its gathering loop would
// refuse valid forward references.
Result validateParsed (const SessionIR& s)
{
    IdSet groupIds, trackIds, deviceIds, clipIds;

    for (int i = 0; i < s.groups.size(); ++i)
    {
        const auto& g = s.groups.getReference (i);
        const auto path = "groups[" + juce::String (i) + "]";
        if (g.id.isEmpty())
            return fail ("empty group id", path + ".id");
        if (! insertId (groupIds, g.id))
            return fail ("duplicate IDs", path + ".id");
        auto r = checkDevices (g.devices, path, deviceIds);
        if (r.ok()) r = checkPoints (g.automationEnvelopes, path + ".automationEnvelopes");
        if (! r.ok())
            return r;
    }

    if (auto r = checkParentChains (s, groupIds); ! r.ok())
        return r;

    for (int i = 0; i < s.tracks.size(); ++i)
    {
        const auto& t = s.tracks.getReference (i);
        const auto path = "track[" + juce::String (i) + "]";
        if (t.id.isEmpty())
            return fail ("empty track id", path + ".id");
        if (! insertId (trackIds, t.id))
            return fail ("duplicate IDs", path + ".id");
        if (t.groupId.isNotEmpty() && ! containsId (groupIds, t.groupId))
            return fail ("invalid parent groups", path + ".groupId");
        if (auto r = checkDevices (t.devices, path, deviceIds); ! r.ok())
            return r;

        for (int k = 0; k < t.clips.size(); ++k)
        {
            const auto& c = t.clips.getReference (k);
            const auto clipPath = indexed (path, ".clips", k);
            auto r = checkClipCommon (c, clipPath, clipIds);
            if (r.ok())
                r = checkWarpMarkers (
                    c.warpMarkers, c.warpMarkers.size(), clipPath, [] (auto&, int) { return true; },
                    [] (const juce::Array<SessionWarpMarkerIR>& a, int m) { return a.getReference (m).beatTime; },
                    [] (const juce::Array<SessionWarpMarkerIR>& a, int m) { return a.getReference (m).secTime; });
            if (r.ok()) r = checkPoints (c.envelopes, clipPath + ".envelopes");
            if (! r.ok())
                return r;
        }
        for (int k = 0; k < t.midiClips.size(); ++k)
        {
            const auto& c = t.midiClips.getReference (k);
            const auto clipPath = indexed (path, ".midiClips", k);
            auto r = checkClipCommon (c, clipPath, clipIds);
            if (r.ok()) r = checkPoints (c.envelopes, clipPath + ".envelopes");
            if (! r.ok())
                return r;
        }
        if (auto r = checkPoints (t.automationEnvelopes, path + ".automationEnvelopes"); ! r.ok())
            return r;
    }

    // A second pass over the tracks, because an output may name a track that stands later in the
    // array and whose id is in `trackIds` only now.
    for (int i = 0; i < s.tracks.size(); ++i)
    {
        const auto& out = s.tracks.getReference (i).routing.outputType;
        juce::String target;
        const auto path = "track[" + juce::String (i) + "].routing.outputType";
        // A prefix in another case still enters its branch, so "Track:a" arrives with an empty
        // target and is refused as dangling: empty ids never get into the sets. An output with
        // none of the three prefixes passes unchecked.
        if (outputTarget (out, "track:", target))
        {
            if (! containsId (trackIds, target))
                return fail ("dangling track references", path);
        }
        else if (outputTarget (out, "group:", target))
        {
            if (! containsId (groupIds, target))
                return fail ("invalid parent groups", path);
        }
        else if (outputTarget (out, "midi:", target))
        {
            // The real-time graph keeps the port in a 64-byte field: a longer name would be cut and
            // the track's MIDI would silently reach no port.
            if (target.getNumBytesAsUTF8() > 63)
                return fail ("MIDI output port name longer than 63 bytes", path);
        }
    }

    if (auto r = checkDevices (s.masterDevices, "master", deviceIds); ! r.ok())
        return r;

    // An empty insert track passes. After patchSessionIR a name that matches no track has already
    // been replaced or cleared, so this test mainly bears on whole documents.
    if (s.insertTrackId.isNotEmpty() && ! containsId (trackIds, s.insertTrackId))
        return fail ("dangling track references", "insertTrackId");

    return RoutingValidate::validateSessionRouting (s);
}
} // namespace SessionIRValidate

namespace RoutingValidate
{
// Looks at "track:" outputs alone. A target that matches no track passes here, as validateParsed
// refuses those before it calls this.
SessionIRValidate::Result validateSessionRouting (const SessionIR& s)
{
    for (int t = 0; t < s.tracks.size(); ++t)
    {
        const auto& track = s.tracks.getReference (t);
        juce::String target;
        if (! outputTarget (track.routing.outputType, "track:", target))
            continue;

        // "self" in any case, or the track's own id, means the track itself, so a return track
        // that outputs to itself is refused as well.
        int u = -1;
        if (target.equalsIgnoreCase ("self") || target == track.id)
            u = t;
        else
            u = s.findTrack (target);

        if (u >= 0 && s.tracks.getReference (u).isReturn())
            return { "forbidden routing into return track",
                     "track[" + juce::String (t) + "](" + track.id + ")->track[" + juce::String (u) + "]("
                         + s.tracks.getReference (u).id + ")" };
    }
    return {};
}
} // namespace RoutingValidate
