/*
 * Changes mixer values of a session in memory from a partial JSON edit, and can copy those values
 * out and put them back. An edit goes through checkEdit for its shape, then applyEdit finds each
 * track or group by id, writes the keys that are present and finally resizes the send lists.
 * unmatchedEntries repeats the same lookups without writing, to name the ids that applyEdit skips.
 * valuesOf and restore work by position instead of id, so the session must hold the same tracks
 * and groups in the same order at both calls.
 */
#include "session/SessionMixer.h"
#include "platform/LenientJson.h"
#include "session/SessionKeys.h"
#include "session/SessionRules.h"

#include <algorithm>
#include <iterator>

using namespace orvantix::LenientJson;
using namespace SessionKeys;

namespace SessionMixer
{
namespace
{
// Every number of an edit is read as a float and clamped; a value that reads as not-a-number is ignored.
void setClamped (float& field, const juce::var& v, float lo, float hi)
{
    const float f = asFloat (v);
    if (! std::isnan (f))
        field = clampTo (f, lo, hi);
}

// An array replaces the whole send list, while any other value leaves it as it was. Only `count`
// tells how much was given: [0.5] on a track with three slots sets count to 1, and
// normalizeSessionSends later turns the other two levels into 0.
void applySends (float (&sends)[kSessionSendSlots], std::int32_t& count, const juce::var& v)
{
    auto* arr = v.getArray();
    if (arr == nullptr)
        return;
    count = 0;
    for (int i = 0; i < arr->size() && i < kSessionSendSlots; ++i)
    {
        // Zeroed first because setClamped leaves the field alone on not-a-number; without this an
        // unreadable level would keep the slot's previous value.
        sends[i] = 0.0f;
        setClamped (sends[i], arr->getReference (i), 0.0f, SessionRules::maxGain);
        count = i + 1;
    }
}
} // namespace

// A nested mixer object takes precedence: gain and pan lying directly in the entry are read only
// when there is none.
void applyMixerEdit (SessionTrackMixerIR& mixer, const juce::DynamicObject& entry)
{
    if (auto* m = object (get (entry, EditEntry::mixer)))
    {
        if (has (*m, Mixer::gain)) setClamped (mixer.gain, get (*m, Mixer::gain), 0.0f, SessionRules::maxGain);
        if (has (*m, Mixer::pan)) setClamped (mixer.pan, get (*m, Mixer::pan), 0.0f, 1.0f);
        if (has (*m, Mixer::speakerOn)) mixer.speakerOn = flag (get (*m, Mixer::speakerOn));
    }
    else
    {
        if (has (entry, EditEntry::gain)) setClamped (mixer.gain, get (entry, EditEntry::gain), 0.0f, SessionRules::maxGain);
        if (has (entry, EditEntry::pan)) setClamped (mixer.pan, get (entry, EditEntry::pan), 0.0f, 1.0f);
    }
    // Read last and in either form, so `muted` overrides a `speakerOn` given in the same entry.
    if (has (entry, EditEntry::muted))
        mixer.speakerOn = ! flag (get (entry, EditEntry::muted));
}

juce::String checkEdit (const juce::var& edit)
{
    auto* o = object (edit);
    if (o == nullptr)
        return "set_mixer: expected object";
    const bool tracks = has (*o, MixerEdit::tracks) && get (*o, MixerEdit::tracks).isArray();
    const bool groups = get (*o, MixerEdit::groups).isArray();
    const bool master = get (*o, MixerEdit::master).isObject();
    // One usable part is enough, and an empty tracks array counts as one. An edit holding only
    // sendsPre is refused, although applyEdit would read it.
    if (! tracks && ! groups && ! master)
        return "set_mixer: expected tracks, groups, or master";
    return {};
}

void applyEdit (SessionIR& s, const juce::var& edit)
{
    auto* o = object (edit);
    if (o == nullptr)
        return;

    // Flags past the end of a shorter array keep their value.
    if (auto* pre = get (*o, MixerEdit::sendsPre).getArray())
        for (int i = 0; i < pre->size() && i < kSessionSendSlots; ++i)
            s.sendsPre[i] = flag (pre->getReference (i));

    if (auto* tracks = get (*o, MixerEdit::tracks).getArray())
        for (const auto& entry : *tracks)
            if (auto* e = object (entry))
            {
                const int index = s.findTrack (text (get (*e, EditEntry::id)));
                if (index < 0)
                    continue;
                auto& t = s.tracks.getReference (index);
                if (has (*e, EditEntry::solo)) t.solo = flag (get (*e, EditEntry::solo));
                if (has (*e, EditEntry::bypassed)) t.bypassed = flag (get (*e, EditEntry::bypassed));
                applyMixerEdit (t.mixer, *e);
                applySends (t.sends, t.sendCount, get (*e, EditEntry::sends));
                // The flag can only move the insert point: false does not clear it, a return track
                // cannot take it, and of several entries that set it the last one wins.
                if (has (*e, EditEntry::isInsert) && flag (get (*e, EditEntry::isInsert)) && ! t.isReturn())
                    s.insertTrackId = t.id;
            }

    if (auto* groups = get (*o, MixerEdit::groups).getArray())
        for (const auto& entry : *groups)
            if (auto* e = object (entry))
            {
                const int index = s.findGroup (text (get (*e, EditEntry::id)));
                if (index < 0)
                    continue;
                auto& g = s.groups.getReference (index);
                if (has (*e, EditEntry::solo)) g.solo = flag (get (*e, EditEntry::solo));
                applyMixerEdit (g.mixer, *e);
                applySends (g.sends, g.sendCount, get (*e, EditEntry::sends));
            }

    if (auto* master = object (get (*o, MixerEdit::master)))
        applyMixerEdit (s.masterMixer, *master);

    // The edit may have left send counts shorter or longer than the number of slots; this brings
    // them back to sendSlotCount and sets the count of return tracks to 0.
    normalizeSessionSends (s);
}

namespace
{
// `bypassed` is a parameter because groups go through here too, and valuesOf passes a plain false
// for them.
template <typename Entity>
Values::Strip stripOf (const Entity& e, bool bypassed)
{
    Values::Strip strip;
    strip.solo = e.solo;
    strip.bypassed = bypassed;
    strip.mixer = e.mixer;
    std::copy (std::begin (e.sends), std::end (e.sends), std::begin (strip.sends));
    strip.sendCount = e.sendCount;
    return strip;
}

// Leaves `bypassed` out so that it also fits groups; restore writes it for tracks itself.
template <typename Entity>
void putBack (Entity& e, const Values::Strip& strip)
{
    e.solo = strip.solo;
    e.mixer = strip.mixer;
    std::copy (std::begin (strip.sends), std::end (strip.sends), std::begin (e.sends));
    e.sendCount = strip.sendCount;
}
} // namespace

Values valuesOf (const SessionIR& s)
{
    Values v;
    std::copy (std::begin (s.sendsPre), std::end (s.sendsPre), std::begin (v.sendsPre));
    v.insertTrackId = s.insertTrackId;
    v.sendSlotCount = s.sendSlotCount;
    v.tracks.reserve ((size_t) s.tracks.size());
    for (const auto& t : s.tracks)
        v.tracks.push_back (stripOf (t, t.bypassed));
    v.groups.reserve ((size_t) s.groups.size());
    for (const auto& g : s.groups)
        v.groups.push_back (stripOf (g, false));
    v.master = s.masterMixer;
    return v;
}

// Values return by index, and the loops stop at the shorter of the two lists. The sends are not
// normalised again, since sendSlotCount and the send counts come back together from one snapshot.
void restore (SessionIR& s, const Values& v)
{
    std::copy (std::begin (v.sendsPre), std::end (v.sendsPre), std::begin (s.sendsPre));
    s.insertTrackId = v.insertTrackId;
    s.sendSlotCount = v.sendSlotCount;
    for (int t = 0; t < s.tracks.size() && t < (int) v.tracks.size(); ++t)
    {
        putBack (s.tracks.getReference (t), v.tracks[(size_t) t]);
        s.tracks.getReference (t).bypassed = v.tracks[(size_t) t].bypassed;
    }
    for (int g = 0; g < s.groups.size() && g < (int) v.groups.size(); ++g)
        putBack (s.groups.getReference (g), v.groups[(size_t) g]);
    s.masterMixer = v.master;
}
} // namespace SessionMixer

namespace SessionMixer
{
juce::StringArray unmatchedEntries (const SessionIR& s, const juce::var& edit)
{
    juce::StringArray unmatched;
    auto* o = object (edit);
    if (o == nullptr)
        return unmatched;
    const auto check = [&] (const char* key, const char* what, auto find) {
        if (auto* entries = get (*o, key).getArray())
            for (int i = 0; i < entries->size(); ++i)
                if (auto* e = object (entries->getReference (i)))
                    if (const auto id = text (get (*e, EditEntry::id)); find (id) < 0)
                        unmatched.add (juce::String (key) + "[" + juce::String (i) + "]: no " + what + " has the id \"" + id + "\"");
    };
    check (MixerEdit::tracks, "track", [&] (const juce::String& id) { return s.findTrack (id); });
    check (MixerEdit::groups, "group", [&] (const juce::String& id) { return s.findGroup (id); });
    return unmatched;
}
} // namespace SessionMixer
