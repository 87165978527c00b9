/*
 * Builds the audio and MIDI clip records of the session from JSON, bringing values into range on
 * the way. The two public parsers share the helpers for lengths, loops and envelopes, and MIDI
 * clips add their notes through parseNote. For most optional keys a missing one leaves the
 * record's default alone, while a present but non-finite number gets the fallback named at the
 * call. Envelopes are parsed by parseAutomationEnvelopeVar, and those without a usable target id
 * are reported to the drop log instead of being kept.
 */
#include "session/SessionClipIR.h"
#include "platform/LenientJson.h"
#include "session/SessionKeys.h"
#include "session/SessionRules.h"

using namespace orvantix::LenientJson;
using namespace SessionKeys;

namespace
{
// Serves both as the shortest clip and as the shortest loop, so a loop always has a length above
// zero.
constexpr double kMinClipBeats = 1.0 / 256.0;
constexpr double kMinNoteBeats = 1.0 / 64.0;
constexpr double kMaxBeats = SessionRules::maxBeats;

// Only finite values are clamped; NaN and infinity take the fallback, so an infinite length does
// not turn into kMaxBeats.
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

// Trims and lowercases, so " Beats " becomes "beats". Blank text gives the fallback, for which
// callers pass the field's current value. Unknown words pass through, as there is no list of valid
// ones here.
juce::String enumText (const juce::var& v, const juce::String& fallback)
{
    const auto s = text (v).trim().toLowerCase();
    return s.isEmpty() ? fallback : s;
}

void readClipLoop (const juce::DynamicObject& loop, SessionClipLoopIR& into)
{
    into.on = flag (get (loop, ClipLoop::on));
    into.startBeat = notNegative (number (get (loop, ClipLoop::startBeat)));
    const double end = number (get (loop, ClipLoop::endBeat));
    // An end that is not finite or not more than 1/256 beat after the start is moved to that
    // distance: start 4 with end 4 gives 4.00390625.
    into.endBeat = (std::isfinite (end) && end > into.startBeat + kMinClipBeats) ? end : into.startBeat + kMinClipBeats;
}

// Used for both clip types. An element that is not an object parses to targetId 0 and so is
// dropped by the same test as an envelope without a positive id.
void readClipEnvelopes (const juce::var& envelopes, juce::Array<AutomationEnvelope>& into, const SessionDropLog& drops)
{
    if (auto* arr = envelopes.getArray())
        for (int g = 0; g < arr->size(); ++g)
        {
            auto env = parseAutomationEnvelopeVar (arr->getReference (g), true);
            // The location uses the index in the document's array, so it still points at the right
            // element after earlier ones were dropped.
            const auto at = drops.at (AudioClip::envelopes, g);
            if (env.targetId > 0)
            {
                // Must run before the move on the next line, which may empty the envelope.
                reportEnvelopeTarget (env, arr->getReference (g), at);
                into.add (std::move (env));
            }
            else
            {
                at.dropped ("no targetId above 0");
            }
        }
}

SessionMidiNoteIR parseNote (const juce::DynamicObject& o)
{
    SessionMidiNoteIR n;
    n.id = text (get (o, Note::id));
    n.pitch = clampTo (int32Of (get (o, Note::pitch)), 0, 127);
    n.startBeat = notNegative (number (get (o, Note::startBeat)));
    // A present length is raised to at least 1/64 beat, so 0.001 becomes 0.015625; a missing or
    // non-finite one becomes 0.25.
    n.lengthBeats = lengthKey (o, Note::lengthBeats, kMinNoteBeats, 0.25);
    if (has (o, Note::velocity)) n.velocity = clampedFloat (get (o, Note::velocity), 0.0f, 1.0f, 0.8f);
    if (has (o, Note::probability)) n.probability = clampedFloat (get (o, Note::probability), 0.0f, 1.0f, 1.0f);
    if (has (o, Note::ratchet)) n.ratchet = clampTo (int32Of (get (o, Note::ratchet)), 1, 8);
    // The fallback -1 lies outside the clamped range 0..1, which keeps an unusable value distinct
    // from a real release velocity of 0.
    if (has (o, Note::offVelocity)) n.offVelocity = clampedFloat (get (o, Note::offVelocity), 0.0f, 1.0f, -1.0f);
    if (has (o, Note::velocityDeviation))
    {
        const float d = asFloat (get (o, Note::velocityDeviation));
        // The deviation counts as present only when it is finite, and it is not clamped. Slide,
        // pressure and pitch bend below differ: there the key alone sets the flag, and a
        // non-finite value is stored as 0.
        if (std::isfinite (d))
        {
            n.velocityDeviation = d;
            n.hasVelocityDeviation = true;
        }
    }
    if (has (o, Note::enabled)) n.enabled = flag (get (o, Note::enabled));
    if (has (o, Note::slide))
    {
        n.hasSlide = true;
        n.slide = clampedFloat (get (o, Note::slide), 0.0f, 1.0f, 0.0f);
    }
    if (has (o, Note::pressure))
    {
        n.hasPressure = true;
        n.pressure = clampedFloat (get (o, Note::pressure), 0.0f, 1.0f, 0.0f);
    }
    if (has (o, Note::pitchBend))
    {
        n.hasPitchBend = true;
        n.pitchBend = clampedFloat (get (o, Note::pitchBend), -1.0f, 1.0f, 0.0f);
    }
    return n;
}
} // namespace

// A clip that is not an object comes back as a defaulted record, and nothing is written to the
// drop log for it.
SessionAudioClipIR parseAudioClipIR (const juce::var& clip, const SessionDropLog& drops)
{
    SessionAudioClipIR c;
    auto* o = object (clip);
    if (o == nullptr)
        return c;

    c.id = text (get (*o, AudioClip::id));
    c.assetId = text (get (*o, AudioClip::assetId));
    c.path = text (get (*o, AudioClip::path));
    c.startBeat = notNegative (number (get (*o, AudioClip::startBeat)));
    c.lengthBeats = lengthKey (*o, AudioClip::lengthBeats, kMinClipBeats, 4.0);
    c.offsetBeats = notNegative (number (get (*o, AudioClip::offsetBeats)));
    if (has (*o, AudioClip::fadeInBeats)) c.fadeInBeats = notNegative (number (get (*o, AudioClip::fadeInBeats)));
    if (has (*o, AudioClip::fadeOutBeats)) c.fadeOutBeats = notNegative (number (get (*o, AudioClip::fadeOutBeats)));
    if (has (*o, AudioClip::gainDb)) c.gainDb = clampedFloat (get (*o, AudioClip::gainDb), -60.0f, 24.0f, 0.0f);
    if (has (*o, AudioClip::warped)) c.warped = flag (get (*o, AudioClip::warped));
    if (has (*o, AudioClip::warpMode)) c.warpMode = enumText (get (*o, AudioClip::warpMode), c.warpMode);
    if (has (*o, AudioClip::stretchGrainMs))
        c.stretchGrainMs = (float) notNegative (number (get (*o, AudioClip::stretchGrainMs)));
    if (has (*o, AudioClip::stretchFluctuation))
        c.stretchFluctuation = clampedFloat (get (*o, AudioClip::stretchFluctuation), 0.0f, 1.0f, -1.0f);
    // The key transposeSemitones is consulted only when pitchCoarse is absent. A pitchCoarse that
    // is present but not finite gives 0 and does not fall through to the other key.
    if (has (*o, AudioClip::pitchCoarse))
        c.pitchCoarse = clampedFloat (get (*o, AudioClip::pitchCoarse), -48.0f, 48.0f, 0.0f);
    else if (has (*o, AudioClip::transposeSemitones))
        c.pitchCoarse = clampedFloat (get (*o, AudioClip::transposeSemitones), -48.0f, 48.0f, 0.0f);
    if (has (*o, AudioClip::pitchFine)) c.pitchFine = clampedFloat (get (*o, AudioClip::pitchFine), -100.0f, 100.0f, 0.0f);
    if (has (*o, AudioClip::transientResolution))
        c.transientResolution = enumText (get (*o, AudioClip::transientResolution), c.transientResolution);
    if (has (*o, AudioClip::transientLoopMode))
        c.transientLoopMode = enumText (get (*o, AudioClip::transientLoopMode), c.transientLoopMode);
    if (has (*o, AudioClip::transientEnvelope))
        c.transientEnvelope = clampedFloat (get (*o, AudioClip::transientEnvelope), 0.0f, 100.0f, 100.0f);
    if (has (*o, AudioClip::complexProFormants))
        c.complexProFormants = clampedFloat (get (*o, AudioClip::complexProFormants), 0.0f, 1.0f, 0.5f);
    if (has (*o, AudioClip::complexProEnvelope))
        c.complexProEnvelope = clampedFloat (get (*o, AudioClip::complexProEnvelope), 0.0f, 1.0f, 1.0f);
    if (has (*o, AudioClip::hiQ)) c.hiQ = flag (get (*o, AudioClip::hiQ));
    if (has (*o, AudioClip::ramMode)) c.ramMode = flag (get (*o, AudioClip::ramMode));
    if (has (*o, AudioClip::disabled)) c.disabled = flag (get (*o, AudioClip::disabled));

    if (auto* loop = object (get (*o, AudioClip::loop)))
    {
        c.hasLoop = true;
        readClipLoop (*loop, c.loop);
    }

    if (auto* markers = get (*o, AudioClip::warpMarkers).getArray())
        for (const auto& m : *markers)
            if (auto* mo = object (m))
            {
                const double beat = number (get (*mo, WarpMarker::beatTime));
                // A marker needs a finite beat to be kept. The beat may be negative, while the
                // seconds go through notNegative. Markers stay in document order, with no sorting
                // here.
                if (std::isfinite (beat))
                    c.warpMarkers.add ({ notNegative (number (get (*mo, WarpMarker::secTime))), beat });
            }

    readClipEnvelopes (get (*o, AudioClip::envelopes), c.envelopes, drops);
    return c;
}

// Follows the same pattern as parseAudioClipIR, but additionally fits the loop into the clip, so
// lengthBeats has to be read before the loop.
SessionMidiClipIR parseMidiClipIR (const juce::var& clip, const SessionDropLog& drops)
{
    SessionMidiClipIR c;
    auto* o = object (clip);
    if (o == nullptr)
        return c;

    c.id = text (get (*o, MidiClip::id));
    c.startBeat = notNegative (number (get (*o, MidiClip::startBeat)));
    c.lengthBeats = lengthKey (*o, MidiClip::lengthBeats, kMinClipBeats, 4.0);
    if (has (*o, MidiClip::disabled)) c.disabled = flag (get (*o, MidiClip::disabled));

    if (auto* loop = object (get (*o, MidiClip::loop)))
    {
        c.hasLoop = true;
        readClipLoop (*loop, c.loop);
        // The end is cut to the clip first, then the start is pulled below the new end; the other
        // order could leave the start behind it. In a 4-beat clip, a loop from 6 to 8 ends at 4
        // and starts at 3.99609375. As lengthKey keeps the clip at least 1/256 beat long, this
        // cannot push the start below 0.
        c.loop.endBeat = juce::jmin (c.loop.endBeat, c.lengthBeats);
        c.loop.startBeat = juce::jmin (c.loop.startBeat, c.loop.endBeat - kMinClipBeats);
    }

    if (auto* notes = get (*o, MidiClip::notes).getArray())
    {
        c.notes.ensureStorageAllocated (notes->size());
        // Elements that are not objects are skipped without a drop report, and the notes keep
        // their document order.
        for (const auto& n : *notes)
            if (auto* no = object (n))
                c.notes.add (parseNote (*no));
    }

    readClipEnvelopes (get (*o, MidiClip::envelopes), c.envelopes, drops);
    return c;
}
