/*
 * Measures a session against fixed size limits and returns either an empty string or the message
 * for the first limit found exceeded. One check walks the raw JSON, so it can refuse a document
 * without building session values from it; the other measures an already built SessionIR. Both
 * compare per-object limits as soon as an object is reached and gather sums across tracks, groups
 * and the master for the session-wide limits. In the raw walk those sums travel through
 * countEntity in one RawTotals, which the caller compares with the limits once everything has been
 * visited.
 */
#include "session/SessionLimits.h"
#include "platform/LenientJson.h"
#include "session/SessionKeys.h"

#include <cstdlib>

using namespace orvantix::LenientJson;
using namespace SessionKeys;

namespace SessionLimits
{
// Both numbers are cast to juce::int64 because std::int64_t may be a different built-in type on
// some platforms, which would leave the choice of String constructor ambiguous.
juce::String exceedMessage (const char* name, std::int64_t value, std::int64_t limit)
{
    return juce::String ("set_session: ") + name + " exceeds limit (" + juce::String ((juce::int64) value) + " > "
         + juce::String ((juce::int64) limit) + ")";
}

// Gives the highest channel a routing text refers to, or 0 when it gives no hint. "3/4" yields 4,
// a plain number such as "3" yields 1 whatever its value, and "track:5" yields 0.
std::int32_t parseChannelCountHint (const juce::String& text)
{
    // This must come before the digit test, since containsOnly is true for an empty string and
    // would make it count as one channel.
    if (text.isEmpty())
        return 0;
    const int slash = text.indexOfChar ('/');
    if (slash < 0 && text.containsOnly ("0123456789"))
        return 1;
    // Covers both a missing slash (-1) and a leading one (0), neither of which leaves a first
    // number to read.
    if (slash <= 0)
        return 0;
    const int a = std::atoi (text.substring (0, slash).toRawUTF8());
    const int b = std::atoi (text.substring (slash + 1).toRawUTF8());
    // atoi gives 0 for text that does not start with a number, so "a/2" ends here as no hint.
    if (a < 1 || b < 1)
        return 0;
    return juce::jmax (a, b);
}

std::int64_t countLanesInObj (const juce::DynamicObject& o)
{
    std::int64_t n = 0;
    // A track, a group and the master name these two keys alike.
    if (auto* a = get (o, Track::automationLanes).getArray()) n += a->size();
    if (auto* a = get (o, Track::automationEnvelopes).getArray()) n += a->size();
    return n;
}

namespace
{
// Running totals of the raw check; every addition is checked for overflow before it is made.
struct RawTotals
{
    // The four 64-bit fields are sums, while `channels` holds the largest count met so far and is
    // raised with jmax, never added to.
    std::int64_t sends = 0, lanes = 0, clips = 0, midiEvents = 0;
    std::int32_t channels = 0;
};

bool addChecked (std::int64_t& total, std::int64_t amount) noexcept
{
    // Comparing with max - amount avoids the overflow itself: with total at max - 1 and amount 2,
    // max - 2 is smaller than total, so the call fails and total stays unchanged.
    if (amount > 0 && total > std::numeric_limits<std::int64_t>::max() - amount)
        return false;
    total += amount;
    return true;
}


// A declared count: integers as they are, any other value through its number, truncated and saturated.
std::int64_t countOf (const juce::var& v) noexcept
{
    // Reading integers directly keeps values above 2^53 exact, which a double could not. A bool
    // counts as 0 or 1.
    if (v.isInt() || v.isInt64() || v.isBool()) return static_cast<juce::int64> (v);
    return saturateToInt64 (number (v));
}

std::int64_t arraySize (const juce::var& v)
{
    // -1 tells a missing or non-array value from an empty array; it passes every "greater than
    // limit" test but must not be added to a total.
    auto* a = v.getArray();
    return a == nullptr ? -1 : a->size();
}

// A track, a group or the master, which name their sends and devices alike.
juce::String countEntity (const juce::DynamicObject& o, bool isTrack, RawTotals& totals)
{
    if (auto n = arraySize (get (o, Track::sends)); n >= 0)
    {
        if (n > kSendsPerEntity)
            return exceedMessage ("sends", n, kSendsPerEntity);
        if (! addChecked (totals.sends, n))
            return "set_session: sends exceeds limit (overflow)";
    }
    if (auto n = arraySize (get (o, Track::devices)); n > kDevicesPerChain)
        return exceedMessage ("devices", n, kDevicesPerChain);
    if (! addChecked (totals.lanes, countLanesInObj (o)))
        return "set_session: automation lanes exceeds limit (overflow)";
    // Clips, routing and the `channels` key are read for tracks alone; the caller handles the
    // master's own channel keys.
    if (! isTrack)
        return {};

    if (auto* clips = get (o, Track::clips).getArray())
        for (const auto& c : *clips)
        {
            // Counted before the object test, so an entry that is not an object still uses up one
            // clip.
            if (! addChecked (totals.clips, 1))
                return "set_session: clips exceeds limit (overflow)";
            if (auto* co = object (c))
            {
                if (auto n = arraySize (get (*co, AudioClip::warpMarkers)); n > kWarpMarkersPerClip)
                    return exceedMessage ("warp markers", n, kWarpMarkersPerClip);
                if (! addChecked (totals.lanes, countLanesInObj (*co)))
                    return "set_session: automation lanes exceeds limit (overflow)";
            }
        }

    if (auto* clips = get (o, Track::midiClips).getArray())
        for (const auto& c : *clips)
        {
            if (! addChecked (totals.clips, 1))
                return "set_session: clips exceeds limit (overflow)";
            if (auto* co = object (c))
            {
                // The n > 0 test keeps the -1 of a clip without a notes array from lowering the
                // total.
                if (auto n = arraySize (get (*co, MidiClip::notes)); n > 0 && ! addChecked (totals.midiEvents, n))
                    return "set_session: MIDI events exceeds limit (overflow)";
                if (! addChecked (totals.lanes, countLanesInObj (*co)))
                    return "set_session: automation lanes exceeds limit (overflow)";
            }
        }

    if (auto* routing = object (get (o, Track::routing)))
    {
        // Input and output are compared, not summed: "1/2" in and "3/4" out need 4 channels.
        totals.channels = juce::jmax (totals.channels, parseChannelCountHint (text (get (*routing, Routing::inputChannel))));
        totals.channels = juce::jmax (totals.channels, parseChannelCountHint (text (get (*routing, Routing::outputChannel))));
    }
    if (has (o, Track::channels))
        totals.channels = juce::jmax (totals.channels, saturateToInt32 (countOf (get (o, Track::channels))));
    return {};
}
} // namespace

juce::String validateSessionJsonDimensions (const juce::var& root)
{
    auto* o = object (root);
    if (o == nullptr)
        return "set_session: expected object";

    if (has (*o, Document::channels))
    {
        const auto c = countOf (get (*o, Document::channels));
        if (c >= kChannels + 1)
            return exceedMessage ("channels", c, kChannels);
        if (c < 0)
            return "set_session: channels exceeds limit (negative)";
    }

    // These are counts the document merely declares. Each is compared with its limit on its own
    // and is not added to the totals of the real contents; a key that is absent is skipped.
    if (auto* stress = object (get (*o, Document::limitStress)))
    {
        struct Declared { const char* key; const char* name; std::int64_t limit; };
        const Declared declared[] = { { LimitStress::midiEvents, "MIDI events", kMidiEvents },
                                      { LimitStress::clips, "clips", kClips },
                                      { LimitStress::automationLanes, "automation lanes", kAutomationLanes },
                                      { LimitStress::tracks, "tracks", kTracks },
                                      { LimitStress::sends, "sends", kSendsPerEntity },
                                      { LimitStress::channels, "channels", kChannels } };
        for (const auto& d : declared)
            if (has (*stress, d.key))
            {
                const auto c = countOf (get (*stress, d.key));
                if (c > d.limit)
                    return exceedMessage (d.name, c, d.limit);
            }
    }

    auto* tracks = get (*o, Document::tracks).getArray();
    auto* groups = get (*o, Document::groups).getArray();
    // Checking the array sizes first bounds the walks below to kTracks and kGroups entries. A
    // value that is not an array counts as none.
    if (tracks != nullptr && tracks->size() > kTracks)
        return exceedMessage ("tracks", tracks->size(), kTracks);
    if (groups != nullptr && groups->size() > kGroups)
        return exceedMessage ("groups", groups->size(), kGroups);

    RawTotals totals;
    std::int64_t returns = 0;
    if (tracks != nullptr)
        for (const auto& t : *tracks)
            if (auto* to = object (t))
            {
                // Ignores case, as SessionTrackIR::isReturn does, so both checks count the same
                // tracks as returns.
                if (text (get (*to, Track::kind)).equalsIgnoreCase ("return"))
                    ++returns;
                if (auto msg = countEntity (*to, true, totals); msg.isNotEmpty())
                    return msg;
            }
    if (returns > kReturns)
        return exceedMessage ("returns", returns, kReturns);

    if (groups != nullptr)
        for (const auto& g : *groups)
            if (auto* go = object (g))
                if (auto msg = countEntity (*go, false, totals); msg.isNotEmpty())
                    return msg;

    if (auto* master = object (get (*o, Document::master)))
    {
        if (auto msg = countEntity (*master, false, totals); msg.isNotEmpty())
            return msg;
        // The master holds `outputChannel` directly, not inside a `routing` object, so countEntity
        // does not see it.
        totals.channels = juce::jmax (totals.channels, parseChannelCountHint (text (get (*master, Master::outputChannel))));
        if (has (*master, Master::channels))
            totals.channels = juce::jmax (totals.channels, saturateToInt32 (countOf (get (*master, Master::channels))));
    }

    if (totals.clips > kClips) return exceedMessage ("clips", totals.clips, kClips);
    if (totals.lanes > kAutomationLanes) return exceedMessage ("automation lanes", totals.lanes, kAutomationLanes);
    if (totals.sends > kTotalSends) return exceedMessage ("sends", totals.sends, kTotalSends);
    if (totals.midiEvents > kMidiEvents) return exceedMessage ("MIDI events", totals.midiEvents, kMidiEvents);
    if (totals.channels >= kChannels + 1) return exceedMessage ("channels", totals.channels, kChannels);
    return {};
}

// The counterpart for a built session, taking its counts from the arrays and sendCount fields.
// Unlike the raw check it tests neither channels nor warp markers.
juce::String validateSessionIRDimensions (const SessionIR& s)
{
    if (s.tracks.size() > kTracks) return exceedMessage ("tracks", s.tracks.size(), kTracks);
    if (s.groups.size() > kGroups) return exceedMessage ("groups", s.groups.size(), kGroups);

    std::int64_t lanes = 0, midiEvents = 0, clips = 0, sends = 0, returns = 0;
    for (const auto& t : s.tracks)
    {
        // `sends` is a fixed array of kSessionSendSlots, so sendCount is what tells how many
        // entries are in use.
        if (t.sendCount > kSendsPerEntity) return exceedMessage ("sends", t.sendCount, kSendsPerEntity);
        if (t.devices.size() > kDevicesPerChain) return exceedMessage ("devices", t.devices.size(), kDevicesPerChain);
        lanes += t.automationEnvelopes.size() + t.automationLanes.size();
        for (const auto& c : t.clips)
            lanes += c.envelopes.size();
        for (const auto& c : t.midiClips)
        {
            midiEvents += c.notes.size();
            // Tested after every clip, and clips and lanes after every track, so an oversized
            // session is refused without walking the rest.
            if (midiEvents > kMidiEvents) return exceedMessage ("MIDI events", midiEvents, kMidiEvents);
            lanes += c.envelopes.size();
        }
        clips += t.clips.size() + t.midiClips.size();
        if (clips > kClips) return exceedMessage ("clips", clips, kClips);
        if (lanes > kAutomationLanes) return exceedMessage ("automation lanes", lanes, kAutomationLanes);
        sends += t.sendCount;
        if (t.isReturn())
            ++returns;
    }
    if (returns > kReturns) return exceedMessage ("returns", returns, kReturns);

    for (const auto& g : s.groups)
    {
        if (g.sendCount > kSendsPerEntity) return exceedMessage ("sends", g.sendCount, kSendsPerEntity);
        if (g.devices.size() > kDevicesPerChain) return exceedMessage ("devices", g.devices.size(), kDevicesPerChain);
        lanes += g.automationEnvelopes.size() + g.automationLanes.size();
        sends += g.sendCount;
    }
    if (s.masterDevices.size() > kDevicesPerChain)
        return exceedMessage ("devices", s.masterDevices.size(), kDevicesPerChain);
    if (sends > kTotalSends) return exceedMessage ("sends", sends, kTotalSends);
    // The master's lanes join those of tracks and groups, so the limit is tested again here: the
    // test inside the track loop saw tracks only.
    lanes += s.masterAutomationEnvelopes.size() + s.masterAutomationLanes.size();
    if (lanes > kAutomationLanes) return exceedMessage ("automation lanes", lanes, kAutomationLanes);
    if (midiEvents > kMidiEvents) return exceedMessage ("MIDI events", midiEvents, kMidiEvents);
    return {};
}
} // namespace SessionLimits
