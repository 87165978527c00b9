/*
 * Builds a SessionIR from a JSON document or patch, tolerating bad values: many are clamped or
 * fall back to a default, and entries lacking a needed id are left out and named in the optional
 * report. parseSessionIR and parsePatchIR share parseDocument, which reads transport, assets,
 * groups, master and tracks, then fits the loop and picks an insert track. Assets come before
 * tracks because clips look up their file path there. A whole document also gets its sends sized
 * and its references reported; a patch keeps its raw send lists for the merge. A SessionDropLog
 * carries the place in the document down through the readers.
 */
#include "session/SessionIR.h"
#include "platform/LenientJson.h"
#include "session/SessionKeys.h"
#include "session/SessionRules.h"

using namespace orvantix::LenientJson;
using namespace SessionKeys;

// Replaces the value of a known key instead of adding a second entry, so keys stay unique and the
// last write wins.
void SessionDeviceIR::setParam (const juce::String& key, double value)
{
    for (auto& p : params)
        if (p.key == key)
        {
            p.value = value;
            return;
        }
    params.add ({ key, value });
}

// The result points into `params` and holds only until that list changes; null means the key is
// not set.
const double* SessionDeviceIR::findParam (const juce::String& key) const noexcept
{
    for (auto& p : params)
        if (p.key == key)
            return &p.value;
    return nullptr;
}

// A linear search, so of several tracks with one id the first is found; -1 when there is none.
int SessionIR::findTrack (const juce::String& trackId) const
{
    for (int i = 0; i < tracks.size(); ++i)
        if (tracks.getReference (i).id == trackId)
            return i;
    return -1;
}

int SessionIR::findGroup (const juce::String& groupId) const
{
    for (int i = 0; i < groups.size(); ++i)
        if (groups.getReference (i).id == groupId)
            return i;
    return -1;
}

namespace
{
// Mixer values outside their range are clamped; one that reads as not-a-number keeps its default.
float mixerValue (float f, float lo, float hi, float fallback) noexcept
{
    return std::isnan (f) ? fallback : clampTo (f, lo, hi);
}

float mixerValue (const juce::var& v, float lo, float hi, float fallback) noexcept
{
    return mixerValue (asFloat (v), lo, hi, fallback);
}

// The current value serves as fallback, so an unreadable gain or pan leaves the mixer as it stood,
// which for a new mixer is its default.
void readMixerKeys (const juce::DynamicObject& m, SessionTrackMixerIR& mixer)
{
    if (has (m, Mixer::gain)) mixer.gain = mixerValue (get (m, Mixer::gain), 0.0f, SessionRules::maxGain, mixer.gain);
    if (has (m, Mixer::pan)) mixer.pan = mixerValue (get (m, Mixer::pan), 0.0f, 1.0f, mixer.pan);
    if (has (m, Mixer::speakerOn)) mixer.speakerOn = flag (get (m, Mixer::speakerOn));
}

// Array position is the send slot, so an unreadable level becomes 0 but still takes its place:
// with three entries and a bad middle one, count is 3 and the third level stays in slot 2. Entries
// past kSessionSendSlots are ignored. The count is not yet matched to the return tracks; sizeSends
// does that.
void readSendLevels (const juce::var& v, float (&sends)[kSessionSendSlots], std::int32_t& count)
{
    auto* arr = v.getArray();
    if (arr == nullptr)
        return;
    count = 0;
    for (int i = 0; i < arr->size() && i < kSessionSendSlots; ++i)
    {
        sends[i] = mixerValue (arr->getReference (i), 0.0f, SessionRules::maxGain, 0.0f);
        count = i + 1;
    }
}

// `drops` is where the array lies: the devices, and below the envelopes, of a group, a track or the master.
void readDevices (const juce::var& v, juce::Array<SessionDeviceIR>& into, const SessionDropLog& drops)
{
    if (auto* arr = v.getArray())
        for (int k = 0; k < arr->size(); ++k)
        {
            auto device = parseSessionDeviceIR (arr->getReference (k));
            const auto at = drops.at (Track::devices, k);
            // An element that is not an object parses to an empty device, so it ends up in the
            // same "no instanceId" branch.
            if (device.instanceId.isNotEmpty())
            {
                // Must come before the move below, which may empty the id.
                at.names (&SessionReport::devices, device.instanceId);
                into.add (std::move (device));
            }
            else
            {
                at.dropped ("no instanceId");
            }
        }
}

void readEnvelopes (const juce::var& v, juce::Array<AutomationEnvelope>& into, const SessionDropLog& drops)
{
    if (auto* arr = v.getArray())
        for (int g = 0; g < arr->size(); ++g)
        {
            auto env = parseAutomationEnvelopeVar (arr->getReference (g), false);
            const auto at = drops.at (Track::automationEnvelopes, g);
            // Target ids start at 1, so an envelope with 0 or a negative id is left out. The index
            // in the report is the one in the source array, not the one in `into`.
            if (env.targetId >= 1)
            {
                reportEnvelopeTarget (env, arr->getReference (g), at);
                into.add (std::move (env));
            }
            else
            {
                at.dropped ("no targetId above 0");
            }
        }
}

// Anything but an object gives the defaults. A manual value that is not finite becomes 0; a finite
// one is taken without a range check.
SessionTimeableIR readTimeable (const juce::var& v)
{
    SessionTimeableIR t;
    if (auto* o = object (v))
    {
        const float manual = asFloat (get (*o, Timeable::manual));
        t.manual = std::isfinite (manual) ? manual : 0.0f;
        t.automationTargetId = int32Of (get (*o, Timeable::automationTargetId));
        t.modulationTargetId = int32Of (get (*o, Timeable::modulationTargetId));
    }
    return t;
}

// Expects a non-empty id, which both callers in readAssets provide.
void readAsset (const juce::DynamicObject& o, juce::String id, SessionIR& s)
{
    SessionAssetIR a;
    a.id = std::move (id);
    a.path = text (get (o, Asset::path));
    a.name = text (get (o, Asset::name));
    if (has (o, Asset::durationSec))
    {
        const double d = number (get (o, Asset::durationSec));
        // Zero, negative and non-finite durations are all stored as 0.
        a.durationSec = (std::isfinite (d) && d > 0.0) ? d : 0.0;
    }
    s.assets.add (std::move (a));
}

// Accepts two shapes: an object whose property names serve as ids, or an array whose entries must
// carry their own.
void readAssets (const juce::var& v, SessionIR& s, const SessionDropLog& drops)
{
    if (auto* o = object (v))
    {
        for (const auto& prop : o->getProperties())
            if (auto* entry = object (prop.value))
            {
                // The entry's own id wins over the property name: {"a1": {"path": "x.wav"}} is
                // stored as "a1", but with "id": "b2" inside it is stored as "b2".
                juce::String id = has (*entry, Asset::id) ? text (get (*entry, Asset::id)) : juce::String();
                if (id.isEmpty())
                    id = prop.name.toString();
                readAsset (*entry, id, s);
            }
    }
    else if (auto* arr = v.getArray())
    {
        for (int i = 0; i < arr->size(); ++i)
        {
            auto* entry = object (arr->getReference (i));
            // A non-object element leaves the id empty, so `entry` is dereferenced below only when
            // it is not null.
            const auto id = entry != nullptr ? text (get (*entry, Asset::id)) : juce::String();
            if (id.isNotEmpty())
                readAsset (*entry, id, s);
            else
                drops.at (Document::assets, i).dropped (entry != nullptr ? "no id" : "not an object");
        }
    }
}

void readGroup (const juce::DynamicObject& o, SessionIR& s, const SessionDropLog& drops)
{
    SessionGroupIR g;
    g.id = text (get (o, Group::id));
    if (g.id.isEmpty())
    {
        drops.dropped ("no id");
        return;
    }
    g.name = text (get (o, Group::name));
    g.collapsed = flag (get (o, Group::collapsed));
    g.solo = flag (get (o, Group::solo));
    if (has (o, Group::order)) g.order = int32Of (get (o, Group::order));
    // An explicit null counts as no parent and keeps the default, instead of being turned into
    // text.
    if (has (o, Group::parentGroupId) && ! get (o, Group::parentGroupId).isVoid())
        g.parentGroupId = text (get (o, Group::parentGroupId));
    if (auto* m = object (get (o, Group::mixer)))
        readMixerKeys (*m, g.mixer);
    readSendLevels (get (o, Group::sends), g.sends, g.sendCount);
    readDevices (get (o, Group::devices), g.devices, drops);
    if (has (o, Group::mixerTimeables))
    {
        g.hasMixerTimeables = true;
        g.mixerTimeables = parseMixerTimeables (get (o, Group::mixerTimeables));
    }
    readEnvelopes (get (o, Group::automationEnvelopes), g.automationEnvelopes, drops);
    parseAutomationLanesInto (get (o, Group::automationLanes), g.automationLanes);
    g.areAdditionalAutomationLanesFolded = flag (get (o, Group::areAdditionalAutomationLanesFolded));
    // Records where the group lies while its id is still readable, before the move.
    // normalizeSessionSends later looks that path up by id to place its send warnings.
    drops.names (&SessionReport::groups, g.id);
    s.groups.add (std::move (g));
}

void readMaster (const juce::DynamicObject& o, SessionIR& s, const SessionDropLog& drops)
{
    if (auto* m = object (get (o, Master::mixer)))
        readMixerKeys (*m, s.masterMixer);
    // The device list is replaced only by an array; a missing or wrongly typed value leaves it
    // alone.
    if (get (o, Master::devices).isArray())
    {
        s.masterDevices.clear();
        readDevices (get (o, Master::devices), s.masterDevices, drops);
    }
    if (has (o, Master::mixerTimeables))
    {
        s.masterHasMixerTimeables = true;
        s.masterMixerTimeables = parseMixerTimeables (get (o, Master::mixerTimeables));
    }
    readEnvelopes (get (o, Master::automationEnvelopes), s.masterAutomationEnvelopes, drops);
    parseAutomationLanesInto (get (o, Master::automationLanes), s.masterAutomationLanes);
    s.masterAreAdditionalAutomationLanesFolded = flag (get (o, Master::areAdditionalAutomationLanesFolded));
    if (has (o, Master::outputType))
    {
        auto t = text (get (o, Master::outputType));
        // An empty text does not overwrite the default output; the channel below follows the same
        // rule.
        if (t.isNotEmpty()) s.masterOutputType = t;
    }
    if (has (o, Master::outputChannel))
    {
        auto t = text (get (o, Master::outputChannel));
        if (t.isNotEmpty()) s.masterOutputChannel = t;
    }
}

// Starts from default routing and replaces the track's routing as a whole. Empty text keeps the
// default for outputType and monitor, but is taken literally for the input type and both channels.
void readRouting (const juce::var& v, SessionTrackIR& t)
{
    SessionTrackRoutingIR r;
    if (auto* o = object (v))
    {
        if (has (*o, Routing::inputType)) r.inputType = text (get (*o, Routing::inputType));
        if (has (*o, Routing::inputChannel)) r.inputChannel = text (get (*o, Routing::inputChannel));
        if (has (*o, Routing::outputType))
        {
            auto s = text (get (*o, Routing::outputType));
            if (s.isNotEmpty()) r.outputType = s;
        }
        if (has (*o, Routing::outputChannel)) r.outputChannel = text (get (*o, Routing::outputChannel));
        if (has (*o, Routing::monitor))
        {
            auto s = text (get (*o, Routing::monitor));
            if (s.isNotEmpty()) r.monitor = s;
        }
    }
    t.routing = r;
}

// One clip array of a track: a clip without an id is left out; one of a return track is named, since the send
// normalisation removes it. `keep` takes every clip that stays, with where it lies.
template <typename Parse, typename Keep>
void readClips (const juce::DynamicObject& track, const char* key, bool onAReturn, const SessionDropLog& drops, Parse parse,
                Keep keep)
{
    if (auto* clips = get (track, key).getArray())
        for (int k = 0; k < clips->size(); ++k)
        {
            const auto clipDrops = drops.at (key, k);
            auto clip = parse (clips->getReference (k), clipDrops);
            if (clip.id.isEmpty())
            {
                clipDrops.dropped ("no id");
                continue;
            }
            // Reported as dropped but still handed to `keep`: the clip stays in the track until
            // normalizeSessionSends clears the clips of return tracks.
            if (onAReturn)
                clipDrops.dropped ("a clip of a return track");
            else
                clipDrops.names (&SessionReport::clips, clip.id);
            keep (std::move (clip), clipDrops);
        }
}

// The asset a clip names by its id: the document's own first, then (for a patch) those of the session it merges
// into; null when neither has one.
const SessionAssetIR* assetNamed (const juce::String& id, const SessionIR& s, const SessionIR* mergesInto)
{
    for (auto& a : s.assets)
        if (a.id == id)
            return &a;
    if (mergesInto != nullptr)
        for (auto& a : mergesInto->assets)
            if (a.id == id)
                return &a;
    return nullptr;
}

void readTrack (const juce::DynamicObject& o, SessionIR& s, const SessionDropLog& drops, const SessionIR* mergesInto)
{
    SessionTrackIR t;
    t.id = text (get (o, Track::id));
    if (t.id.isEmpty())
    {
        drops.dropped ("no id");
        return;
    }
    t.name = text (get (o, Track::name));
    t.color = text (get (o, Track::color));
    // Has to be read before routing and clips, since isMidi() and isReturn() decide below how both
    // are treated.
    if (has (o, Track::kind)) t.kind = text (get (o, Track::kind));
    if (has (o, Track::groupId) && ! get (o, Track::groupId).isVoid())
        t.groupId = text (get (o, Track::groupId));
    t.solo = flag (get (o, Track::solo));
    t.bypassed = flag (get (o, Track::bypassed));
    if (auto* m = object (get (o, Track::mixer)))
        readMixerKeys (*m, t.mixer);

    if (has (o, Track::routing))
        readRouting (get (o, Track::routing), t);
    else if (t.isMidi())
        t.routing.outputType = "noOutput";

    readSendLevels (get (o, Track::sends), t.sends, t.sendCount);

    readClips (o, Track::clips, t.isReturn(), drops, parseAudioClipIR, [&] (SessionAudioClipIR clip, const SessionDropLog& at) {
        // A path written in the clip wins; the asset is consulted only when the path is empty.
        if (clip.path.isEmpty() && clip.assetId.isNotEmpty())
            if (const auto* asset = assetNamed (clip.assetId, s, mergesInto))
                clip.path = asset->path;
        // A clip the track plays that has no file stays, and plays silence.
        if (clip.path.isEmpty() && ! clip.disabled && ! t.isMidi() && ! t.isReturn())
        {
            if (clip.assetId.isNotEmpty())
                at.at (AudioClip::assetId).warned ("no asset has the id \"" + clip.assetId + "\": the clip plays silence");
            else
                at.warned ("no path and no assetId: the clip plays silence");
        }
        t.clips.add (std::move (clip));
    });
    readClips (o, Track::midiClips, t.isReturn(), drops, parseMidiClipIR,
               [&] (SessionMidiClipIR clip, const SessionDropLog&) { t.midiClips.add (std::move (clip)); });

    readDevices (get (o, Track::devices), t.devices, drops);
    if (has (o, Track::mixerTimeables))
    {
        t.hasMixerTimeables = true;
        t.mixerTimeables = parseMixerTimeables (get (o, Track::mixerTimeables));
    }
    readEnvelopes (get (o, Track::automationEnvelopes), t.automationEnvelopes, drops);
    parseAutomationLanesInto (get (o, Track::automationLanes), t.automationLanes);
    t.areAdditionalAutomationLanesFolded = flag (get (o, Track::areAdditionalAutomationLanesFolded));

    // Ties each clip envelope to its clip and track. It happens here because the clip parsers are
    // not given the track id, and it must be done before the track is moved into the session.
    for (auto& clip : t.clips)
        for (auto& env : clip.envelopes)
        {
            copyIdField (env.ownerClipId, clip.id);
            copyIdField (env.ownerTrackId, t.id);
        }
    for (auto& clip : t.midiClips)
        for (auto& env : clip.envelopes)
        {
            copyIdField (env.ownerClipId, clip.id);
            copyIdField (env.ownerTrackId, t.id);
        }

    // Reads the id before the move, as for groups, so that later warnings can find the track's
    // path.
    drops.names (&SessionReport::tracks, t.id);
    s.tracks.add (std::move (t));
}

} // namespace

std::int32_t snapTimeSigDenominator (std::int32_t value) noexcept
{
    // Finds the nearest of 1, 2, 4, 8 and 16. The strict comparison lets the smaller one win a
    // tie: 3 gives 2, 6 gives 4 and 12 gives 8, while 0 gives 1 and 100 gives 16. The 64-bit
    // distance cannot overflow for any 32-bit input; a value 2^30 or more away from every
    // candidate keeps the starting 4.
    std::int64_t best = 4, bestDistance = std::int64_t (1) << 30;
    for (std::int64_t candidate : { 1, 2, 4, 8, 16 })
    {
        const std::int64_t distance = std::abs ((std::int64_t) value - candidate);
        if (distance < bestDistance)
        {
            best = candidate;
            bestDistance = distance;
        }
    }
    return (std::int32_t) best;
}

// Writes only the keys that are present, so it can also update a session that already has values.
// Non-finite numbers are ignored rather than clamped. Loop start and end are read independently,
// so their order is not settled until fitLoopIntoArrangement.
void readTransportInto (const juce::DynamicObject& t, SessionIR& s, TransportRead what)
{
    if (has (t, Transport::bpm))
        if (const double d = number (get (t, Transport::bpm)); std::isfinite (d))
            s.bpm = SessionRules::clampTempo (d);
    if (has (t, Transport::looping)) s.looping = flag (get (t, Transport::looping));
    if (has (t, Transport::arrangementBeats))
        if (const double d = number (get (t, Transport::arrangementBeats)); std::isfinite (d))
            s.arrangementBeats = clampTo (d, 1.0, SessionRules::maxBeats);
    if (has (t, Transport::loopStartBeat))
        if (const double d = number (get (t, Transport::loopStartBeat)); std::isfinite (d))
            s.loopStartBeat = notNegative (d);
    // Holds the end at 1/32 beat or later, the same length fitLoopIntoArrangement keeps as the
    // shortest loop.
    if (has (t, Transport::loopEndBeat))
        if (const double d = number (get (t, Transport::loopEndBeat)); std::isfinite (d))
            s.loopEndBeat = juce::jmax (d, 0.03125);
    // The tempo's automation and modulation target ids are taken only from a document; other reads
    // leave the session's ids unchanged.
    if (what == TransportRead::document)
    {
        if (has (t, Transport::bpmAutomationTargetId)) s.bpmAutomationTargetId = int32Of (get (t, Transport::bpmAutomationTargetId));
        if (has (t, Transport::bpmModulationTargetId)) s.bpmModulationTargetId = int32Of (get (t, Transport::bpmModulationTargetId));
    }
    if (has (t, Transport::timeSigNum)) s.timeSigNum = clampTo (int32Of (get (t, Transport::timeSigNum)), 1, 16);
    if (has (t, Transport::timeSigDen)) s.timeSigDen = snapTimeSigDenominator (int32Of (get (t, Transport::timeSigDen)));
}

void fitLoopIntoArrangement (SessionIR& s) noexcept
{
    // Written as a negated comparison so that a not-a-number on either side also lands here. A
    // loop from 8 to 4 in a 32-beat arrangement becomes 8 to 32.
    if (! (s.loopEndBeat > s.loopStartBeat))
        s.loopEndBeat = s.arrangementBeats;
    // The end is cut before the start, because the start is measured against the final end. With
    // 16 beats, a loop from 20 to 24 gets end 16 and then start 15.96875, leaving 1/32 beat.
    s.loopEndBeat = juce::jmin (s.loopEndBeat, s.arrangementBeats);
    if (s.loopStartBeat < 0.0 || ! std::isfinite (s.loopStartBeat))
        s.loopStartBeat = 0.0;
    else
        s.loopStartBeat = juce::jmin (s.loopStartBeat, s.loopEndBeat - 0.03125);
}

namespace
{

// Fills in an insert track only when the document names none; a given id is kept without checking
// that a track has it. The passes run in order of preference: a track holding the device "editor",
// then the first with any device, then the first that is not a return. If none matches, the id
// stays empty.
void chooseInsertTrack (SessionIR& s)
{
    if (s.insertTrackId.isNotEmpty() || s.tracks.isEmpty())
        return;

    for (auto& t : s.tracks)
        for (auto& d : t.devices)
            if (d.instanceId == "editor")
            {
                s.insertTrackId = t.id;
                return;
            }
    for (auto& t : s.tracks)
        if (! t.devices.isEmpty())
        {
            s.insertTrackId = t.id;
            return;
        }
    for (auto& t : s.tracks)
        if (! t.isReturn())
        {
            s.insertTrackId = t.id;
            return;
        }
}

// Cuts or pads a send list to exactly `slots` levels. With two slots, {0.5, 0.2, 0.9} becomes
// {0.5, 0.2} and a lone {0.5} becomes {0.5, 0}. `slots` must not exceed kSessionSendSlots, which
// normalizeSessionSends ensures.
void sizeSends (float (&sends)[kSessionSendSlots], std::int32_t& count, std::int32_t slots)
{
    float levels[kSessionSendSlots] = {};
    for (int j = 0; j < slots; ++j)
        levels[j] = j < count ? mixerValue (sends[j], 0.0f, SessionRules::maxGain, 0.0f) : 0.0f;
    // Copies the full array, so levels past `slots` are zeroed too and cannot reappear if a return
    // track is added later.
    std::copy (std::begin (levels), std::end (levels), std::begin (sends));
    count = slots;
}

// Case does not matter, and unknown or empty text falls back to read.
AutomationMode modeFromText (const juce::String& s)
{
    if (s.equalsIgnoreCase ("touch")) return AutomationMode::touch;
    if (s.equalsIgnoreCase ("latch")) return AutomationMode::latch;
    if (s.equalsIgnoreCase ("write")) return AutomationMode::write;
    return AutomationMode::read;
}
} // namespace

namespace
{
// Each element of the root's array `key` that is an object, with where it lies; the other elements are named.
template <typename Read>
void readObjects (const juce::DynamicObject& root, const char* key, const SessionDropLog& drops, Read read)
{
    if (auto* elements = get (root, key).getArray())
        for (int i = 0; i < elements->size(); ++i)
        {
            if (auto* o = object (elements->getReference (i)))
                read (*o, drops.at (key, i));
            else
                drops.at (key, i).dropped ("not an object");
        }
}
} // namespace

SessionDeviceIR parseSessionDeviceIR (const juce::var& entry)
{
    SessionDeviceIR d;
    auto* o = object (entry);
    // The empty instanceId of this default device is what makes readDevices leave the entry out.
    if (o == nullptr)
        return d;

    d.instanceId = text (get (*o, Device::instanceId));
    d.path = text (get (*o, Device::path));
    d.bypassed = flag (get (*o, Device::bypassed));
    d.name = text (get (*o, Device::name));
    d.classId = text (get (*o, Device::classId));
    d.vendor = text (get (*o, Device::vendor));
    d.pluginVersion = text (get (*o, Device::pluginVersion));
    d.stateChunk = text (get (*o, Device::stateChunk));
    d.sidechainTrackId = text (get (*o, Device::sidechainTrackId));

    if (auto* params = object (get (*o, Device::params)))
        for (const auto& prop : params->getProperties())
        {
            // A parameter that is not finite is skipped, so its key stays unset; a finite one is
            // clamped, for instance 1.7 to 1.
            const float f = asFloat (prop.value);
            if (! std::isfinite (f))
                continue;
            d.setParam (prop.name.toString(), (double) clampTo (f, 0.0f, 1.0f));
        }
    return d;
}

SessionMixerTimeablesIR parseMixerTimeables (const juce::var& value)
{
    SessionMixerTimeablesIR m;
    auto* o = object (value);
    if (o == nullptr)
        return m;

    if (has (*o, MixerTimeables::gain)) m.gain = readTimeable (get (*o, MixerTimeables::gain));
    if (has (*o, MixerTimeables::pan)) m.pan = readTimeable (get (*o, MixerTimeables::pan));
    if (has (*o, MixerTimeables::speakerOn))
    {
        // Handled apart from readTimeable because its manual value is a flag and no modulation
        // target is read for it.
        if (auto* sp = object (get (*o, MixerTimeables::speakerOn)))
        {
            m.speakerOn.manual = flag (get (*sp, Timeable::manual));
            m.speakerOn.automationTargetId = int32Of (get (*sp, Timeable::automationTargetId));
        }
        else
        {
            m.speakerOn = {};
        }
    }
    if (auto* sends = get (*o, MixerTimeables::sends).getArray())
        for (const auto& e : *sends)
            m.sends.add (readTimeable (e));
    return m;
}

namespace
{
// The levels of a named track or group that no return track takes (those above 0), before they are cut.
void reportSendsBeyondReturns (const juce::String& path, const float (&sends)[kSessionSendSlots], std::int32_t count,
                               std::int32_t slots, SessionReport& report)
{
    // No path means the track or group was not named in the report, so there is no place to attach
    // a warning to.
    if (path.isEmpty())
        return;
    // Starts at the first slot without a return track. With two returns, the sends {0.5, 0, 0.3}
    // warn about index 2 only, and a level of 0 there would pass silently.
    for (int j = slots; j < count && j < kSessionSendSlots; ++j)
        if (sends[j] > 0.0f)
            report.warn (path + "." + Track::sends + "[" + juce::String (j) + "]",
                         "no return track takes this send (the session has " + juce::String (slots) + ")");
}
} // namespace

void normalizeSessionSends (SessionIR& session, SessionReport* report)
{
    // Returns are counted in a pass of their own, since a return may come after tracks whose sends
    // depend on the total.
    int returns = 0;
    for (auto& t : session.tracks)
        if (t.isReturn())
            ++returns;
    session.sendSlotCount = juce::jmin (returns, kSessionSendSlots);

    for (auto& t : session.tracks)
    {
        if (t.isReturn())
        {
            t.sendCount = 0;
            t.clips.clear();
            t.midiClips.clear();
        }
        else
        {
            // Must precede sizeSends, which cuts away the very levels this warns about.
            if (report != nullptr)
                reportSendsBeyondReturns (SessionReport::pathOf (report->tracks, t.id), t.sends, t.sendCount, session.sendSlotCount, *report);
            sizeSends (t.sends, t.sendCount, session.sendSlotCount);
        }
    }
    for (auto& g : session.groups)
    {
        if (report != nullptr)
            reportSendsBeyondReturns (SessionReport::pathOf (report->groups, g.id), g.sends, g.sendCount, session.sendSlotCount, *report);
        sizeSends (g.sends, g.sendCount, session.sendSlotCount);
    }
}

namespace
{
SessionIR parseDocument (const juce::var& document, SessionReport* report, const SessionIR* mergesInto)
{
    // The empty path stands for the document root; the readers extend it with `at`.
    const SessionDropLog drops { report, {} };
    SessionIR s;
    auto* root = object (document);
    // A document that is not an object gives a default session and adds nothing to the report.
    if (root == nullptr)
        return s;

    if (has (*root, Document::version)) s.version = int32Of (get (*root, Document::version));
    if (auto* t = object (get (*root, Document::transport)))
        readTransportInto (*t, s, TransportRead::document);
    if (has (*root, Document::nextPointeeId)) s.nextPointeeId = juce::jmax (1, int32Of (get (*root, Document::nextPointeeId)));
    if (has (*root, Document::automationMode)) s.automationMode = modeFromText (text (get (*root, Document::automationMode)));
    s.snapAutomationToGrid = flag (get (*root, Document::snapAutomationToGrid));
    s.lockEnvelopes = flag (get (*root, Document::lockEnvelopes));
    if (has (*root, Document::insertTrackId)) s.insertTrackId = text (get (*root, Document::insertTrackId));
    readAssets (get (*root, Document::assets), s, drops);

    readObjects (*root, Document::groups, drops, [&] (const auto& group, const auto& at) { readGroup (group, s, at); });
    if (auto* master = object (get (*root, Document::master)))
        readMaster (*master, s, drops.at (Document::master));
    readObjects (*root, Document::tracks, drops, [&] (const auto& track, const auto& at) { readTrack (track, s, at, mergesInto); });

    // Runs even without a transport object, and after it when there is one, since the loop can
    // only be fitted once arrangementBeats is known.
    fitLoopIntoArrangement (s);
    // Needs the tracks and their devices, hence its place after the track reader.
    chooseInsertTrack (s);

    if (auto* pre = get (*root, Document::sendsPre).getArray())
        for (int i = 0; i < pre->size() && i < kSessionSendSlots; ++i)
            s.sendsPre[i] = flag (pre->getReference (i));

    // A patch's sends are sized by its merge, to the return tracks of the session it merges into.
    if (mergesInto == nullptr)
    {
        normalizeSessionSends (s, report);
        // Comes after the normalisation, so it sees the session without the clips removed from
        // return tracks.
        if (report != nullptr)
            reportSessionReferences (s, *report);
    }
    return s;
}
} // namespace

SessionIR parseSessionIR (const juce::var& document, SessionReport* report)
{
    // The null session is what marks this as a whole document, which turns on send sizing and the
    // reference report.
    return parseDocument (document, report, nullptr);
}

// `mergesInto` is only read, to find asset paths the patch does not carry itself. The result is
// not a finished session: its send counts are still as written in the patch.
SessionIR parsePatchIR (const juce::var& patch, const SessionIR& mergesInto, SessionReport* report)
{
    return parseDocument (patch, report, &mergesInto);
}
