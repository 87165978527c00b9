#include "session/SessionClipIR.h"
#include "platform/LenientJson.h"

using namespace orvantix::LenientJson;

namespace
{
constexpr double kMinClipBeats = 1.0 / 256.0;
constexpr double kMinNoteBeats = 1.0 / 64.0;
constexpr double kMaxBeats = 8192.0;

double lengthOr (double d, double lo, double fallback) noexcept
{
    return std::isfinite (d) ? clampTo (d, lo, kMaxBeats) : fallback;
}

// A missing length keeps the default; a present one is clamped, or falls back when not finite.
double lengthKey (const juce::DynamicObject& o, const char* key, double lo, double fallback)
{
    return has (o, key) ? lengthOr (number (get (o, key)), lo, fallback) : fallback;
}

// A float read in single precision, clamped when finite, else the fallback.
float clampedFloat (const juce::var& v, float lo, float hi, float fallback) noexcept
{
    const float f = asFloat (v);
    return std::isfinite (f) ? clampTo (f, lo, hi) : fallback;
}

juce::String enumText (const juce::var& v, const juce::String& fallback)
{
    const auto s = text (v).trim().toLowerCase();
    return s.isEmpty() ? fallback : s;
}

void readClipLoop (const juce::DynamicObject& loop, SessionClipLoopIR& into)
{
    into.on = flag (get (loop, "on"));
    into.startBeat = notNegative (number (get (loop, "startBeat")));
    const double end = number (get (loop, "endBeat"));
    into.endBeat = (std::isfinite (end) && end > into.startBeat + kMinClipBeats) ? end : into.startBeat + kMinClipBeats;
}

void readClipEnvelopes (const juce::DynamicObject& clip, juce::Array<AutomationEnvelope>& into)
{
    if (auto* arr = get (clip, "envelopes").getArray())
        for (const auto& e : *arr)
        {
            auto env = parseAutomationEnvelopeVar (e, true);
            if (env.targetId > 0)
                into.add (std::move (env));
        }
}

SessionMidiNoteIR parseNote (const juce::DynamicObject& o)
{
    SessionMidiNoteIR n;
    n.id = text (get (o, "id"));
    n.pitch = clampTo (int32Of (get (o, "pitch")), 0, 127);
    n.startBeat = notNegative (number (get (o, "startBeat")));
    n.lengthBeats = lengthKey (o, "lengthBeats", kMinNoteBeats, 0.25);
    if (has (o, "velocity")) n.velocity = clampedFloat (get (o, "velocity"), 0.0f, 1.0f, 0.8f);
    if (has (o, "probability")) n.probability = clampedFloat (get (o, "probability"), 0.0f, 1.0f, 1.0f);
    if (has (o, "ratchet")) n.ratchet = clampTo (int32Of (get (o, "ratchet")), 1, 8);
    if (has (o, "offVelocity")) n.offVelocity = clampedFloat (get (o, "offVelocity"), 0.0f, 1.0f, -1.0f);
    if (has (o, "velocityDeviation"))
    {
        const float d = asFloat (get (o, "velocityDeviation"));
        if (std::isfinite (d))
        {
            n.velocityDeviation = d;
            n.hasVelocityDeviation = true;
        }
    }
    if (has (o, "enabled")) n.enabled = flag (get (o, "enabled"));
    if (has (o, "slide"))
    {
        n.hasSlide = true;
        n.slide = clampedFloat (get (o, "slide"), 0.0f, 1.0f, 0.0f);
    }
    if (has (o, "pressure"))
    {
        n.hasPressure = true;
        n.pressure = clampedFloat (get (o, "pressure"), 0.0f, 1.0f, 0.0f);
    }
    if (has (o, "pitchBend"))
    {
        n.hasPitchBend = true;
        n.pitchBend = clampedFloat (get (o, "pitchBend"), -1.0f, 1.0f, 0.0f);
    }
    return n;
}
} // namespace

SessionAudioClipIR parseAudioClipIR (const juce::var& clip)
{
    SessionAudioClipIR c;
    auto* o = object (clip);
    if (o == nullptr)
        return c;

    c.id = text (get (*o, "id"));
    c.assetId = text (get (*o, "assetId"));
    c.path = text (get (*o, "path"));
    c.startBeat = notNegative (number (get (*o, "startBeat")));
    c.lengthBeats = lengthKey (*o, "lengthBeats", kMinClipBeats, 4.0);
    c.offsetBeats = notNegative (number (get (*o, "offsetBeats")));
    if (has (*o, "fadeInBeats")) c.fadeInBeats = notNegative (number (get (*o, "fadeInBeats")));
    if (has (*o, "fadeOutBeats")) c.fadeOutBeats = notNegative (number (get (*o, "fadeOutBeats")));
    if (has (*o, "gainDb")) c.gainDb = clampedFloat (get (*o, "gainDb"), -60.0f, 24.0f, 0.0f);
    if (has (*o, "warped")) c.warped = flag (get (*o, "warped"));
    if (has (*o, "warpMode")) c.warpMode = enumText (get (*o, "warpMode"), c.warpMode);
    if (has (*o, "stretchGrainMs")) c.stretchGrainMs = (float) notNegative (number (get (*o, "stretchGrainMs")));
    if (has (*o, "stretchFluctuation"))
        c.stretchFluctuation = clampedFloat (get (*o, "stretchFluctuation"), 0.0f, 1.0f, -1.0f);
    if (has (*o, "pitchCoarse"))
        c.pitchCoarse = clampedFloat (get (*o, "pitchCoarse"), -48.0f, 48.0f, 0.0f);
    else if (has (*o, "transposeSemitones"))
        c.pitchCoarse = clampedFloat (get (*o, "transposeSemitones"), -48.0f, 48.0f, 0.0f);
    if (has (*o, "pitchFine")) c.pitchFine = clampedFloat (get (*o, "pitchFine"), -100.0f, 100.0f, 0.0f);
    if (has (*o, "transientResolution"))
        c.transientResolution = enumText (get (*o, "transientResolution"), c.transientResolution);
    if (has (*o, "transientLoopMode"))
        c.transientLoopMode = enumText (get (*o, "transientLoopMode"), c.transientLoopMode);
    if (has (*o, "transientEnvelope"))
        c.transientEnvelope = clampedFloat (get (*o, "transientEnvelope"), 0.0f, 100.0f, 100.0f);
    if (has (*o, "complexProFormants"))
        c.complexProFormants = clampedFloat (get (*o, "complexProFormants"), 0.0f, 1.0f, 0.5f);
    if (has (*o, "complexProEnvelope"))
        c.complexProEnvelope = clampedFloat (get (*o, "complexProEnvelope"), 0.0f, 1.0f, 1.0f);
    if (has (*o, "hiQ")) c.hiQ = flag (get (*o, "hiQ"));
    if (has (*o, "ramMode")) c.ramMode = flag (get (*o, "ramMode"));
    if (has (*o, "disabled")) c.disabled = flag (get (*o, "disabled"));

    if (auto* loop = object (get (*o, "loop")))
    {
        c.hasLoop = true;
        readClipLoop (*loop, c.loop);
    }

    if (auto* markers = get (*o, "warpMarkers").getArray())
        for (const auto& m : *markers)
            if (auto* mo = object (m))
            {
                const double beat = number (get (*mo, "beatTime"));
                if (std::isfinite (beat))
                    c.warpMarkers.add ({ notNegative (number (get (*mo, "secTime"))), beat });
            }

    readClipEnvelopes (*o, c.envelopes);
    return c;
}

SessionMidiClipIR parseMidiClipIR (const juce::var& clip)
{
    SessionMidiClipIR c;
    auto* o = object (clip);
    if (o == nullptr)
        return c;

    c.id = text (get (*o, "id"));
    c.startBeat = notNegative (number (get (*o, "startBeat")));
    c.lengthBeats = lengthKey (*o, "lengthBeats", kMinClipBeats, 4.0);
    if (has (*o, "disabled")) c.disabled = flag (get (*o, "disabled"));

    if (auto* loop = object (get (*o, "loop")))
    {
        c.hasLoop = true;
        readClipLoop (*loop, c.loop);
        c.loop.endBeat = juce::jmin (c.loop.endBeat, c.lengthBeats);
        c.loop.startBeat = juce::jmin (c.loop.startBeat, c.loop.endBeat - kMinClipBeats);
    }

    if (auto* notes = get (*o, "notes").getArray())
    {
        c.notes.ensureStorageAllocated (notes->size());
        for (const auto& n : *notes)
            if (auto* no = object (n))
                c.notes.add (parseNote (*no));
    }

    readClipEnvelopes (*o, c.envelopes);
    return c;
}
