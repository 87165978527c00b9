#include "session/SessionMixer.h"
#include "platform/LenientJson.h"

using namespace orvantix::LenientJson;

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

void applySends (float (&sends)[kSessionSendSlots], std::int32_t& count, const juce::var& v)
{
    auto* arr = v.getArray();
    if (arr == nullptr)
        return;
    count = 0;
    for (int i = 0; i < arr->size() && i < kSessionSendSlots; ++i)
    {
        sends[i] = 0.0f;
        setClamped (sends[i], arr->getReference (i), 0.0f, 1.5f);
        count = i + 1;
    }
}
} // namespace

void applyMixerEdit (SessionTrackMixerIR& mixer, const juce::DynamicObject& entry)
{
    if (auto* m = object (get (entry, "mixer")))
    {
        if (has (*m, "gain")) setClamped (mixer.gain, get (*m, "gain"), 0.0f, 1.5f);
        if (has (*m, "pan")) setClamped (mixer.pan, get (*m, "pan"), 0.0f, 1.0f);
        if (has (*m, "speakerOn")) mixer.speakerOn = flag (get (*m, "speakerOn"));
    }
    else
    {
        if (has (entry, "gain")) setClamped (mixer.gain, get (entry, "gain"), 0.0f, 1.5f);
        if (has (entry, "pan")) setClamped (mixer.pan, get (entry, "pan"), 0.0f, 1.0f);
    }
    if (has (entry, "muted"))
        mixer.speakerOn = ! flag (get (entry, "muted"));
}

juce::String checkEdit (const juce::var& edit)
{
    auto* o = object (edit);
    if (o == nullptr)
        return "set_mixer: expected object";
    const bool tracks = has (*o, "tracks") && get (*o, "tracks").isArray();
    const bool groups = get (*o, "groups").isArray();
    const bool master = get (*o, "master").isObject();
    if (! tracks && ! groups && ! master)
        return "set_mixer: expected tracks, groups, or master";
    return {};
}

void applyEdit (SessionIR& s, const juce::var& edit)
{
    auto* o = object (edit);
    if (o == nullptr)
        return;

    if (auto* pre = get (*o, "sendsPre").getArray())
        for (int i = 0; i < pre->size() && i < kSessionSendSlots; ++i)
            s.sendsPre[i] = flag (pre->getReference (i));

    if (auto* tracks = get (*o, "tracks").getArray())
        for (const auto& entry : *tracks)
            if (auto* e = object (entry))
            {
                const int index = s.findTrack (text (get (*e, "id")));
                if (index < 0)
                    continue;
                auto& t = s.tracks.getReference (index);
                if (has (*e, "solo")) t.solo = flag (get (*e, "solo"));
                if (has (*e, "bypassed")) t.bypassed = flag (get (*e, "bypassed"));
                applyMixerEdit (t.mixer, *e);
                applySends (t.sends, t.sendCount, get (*e, "sends"));
                if (has (*e, "isInsert") && flag (get (*e, "isInsert")) && ! t.isReturn())
                    s.insertTrackId = t.id;
            }

    if (auto* groups = get (*o, "groups").getArray())
        for (const auto& entry : *groups)
            if (auto* e = object (entry))
            {
                const int index = s.findGroup (text (get (*e, "id")));
                if (index < 0)
                    continue;
                auto& g = s.groups.getReference (index);
                if (has (*e, "solo")) g.solo = flag (get (*e, "solo"));
                applyMixerEdit (g.mixer, *e);
                applySends (g.sends, g.sendCount, get (*e, "sends"));
            }

    if (auto* master = object (get (*o, "master")))
        applyMixerEdit (s.masterMixer, *master);

    normalizeSessionSends (s);
}
} // namespace SessionMixer
