/*
 * Turns MIDI clips, or the notes of a request, into sorted note lists that are fixed once built.
 * For a session, each clip note is expanded into ratchet steps at absolute beats, converted to
 * MIDI units, given a channel and sorted by start. One note budget is drawn down from track to
 * track, so the limit holds for the session as a whole. Probability and velocity deviation come
 * from hashes rather than a random source, so applying the same session again gives the same
 * notes.
 */
#include "playback/MidiSequence.h"

#include "platform/LenientJson.h"
#include "rt/RtFixedId.h"
#include "session/SessionRules.h"

#include <algorithm>
#include <cmath>

namespace
{
bool finitePositive (double x) noexcept { return std::isfinite (x) && x > 0.0; }

// A float level of 0.8 gives 101.6 and so 102. Note-on velocities pass lo = 1, because a MIDI
// note-on with velocity 0 means note-off.
uint8_t midiByte (double x, int lo) noexcept
{
    return (uint8_t) std::clamp ((int) std::lround (x * 127.0), lo, 127);
}

void stableSortByStart (std::vector<SeqNote>& notes)
{
    std::stable_sort (notes.begin(), notes.end(),
                      [] (const SeqNote& a, const SeqNote& b) { return a.startBeat < b.startBeat; });
}
} // namespace

// Sorting here, before the list becomes const, is what lets the player use binary search without
// checking the order.
std::shared_ptr<const MidiSequence> MidiSequence::fromNotes (std::vector<SeqNote> notes)
{
    auto sequence = std::make_shared<MidiSequence>();
    stableSortByStart (notes);
    sequence->notes = std::move (notes);
    return sequence;
}

uint32_t fnv1a32 (const juce::String& text) noexcept
{
    uint32_t hash = 2166136261u;
    for (const char* p = text.toRawUTF8(); *p != 0; ++p)
    {
        // The cast matters where char is signed: bytes above 127 would otherwise sign-extend and
        // flip the hash's upper bits.
        hash ^= (uint8_t) *p;
        hash *= 16777619u;
    }
    return hash;
}

void pushExpandedAbsoluteNote (std::vector<SessionAbsoluteMidiNote>& out, const SessionMidiNoteIR& note,
                               double absoluteStart, double length, int32_t repeatIndex)
{
    const int ratchet = std::clamp (note.ratchet, 1, 8);
    const double step = length / ratchet;
    // Written as a negation so that a NaN length is refused along with zero and negative ones.
    if (! (step > 0.0))
        return;

    // A note without an id is identified by pitch and start, so moving it changes its random
    // decisions.
    const juce::String base = note.id.isNotEmpty() ? note.id : juce::String (note.pitch) + ":" + juce::String (note.startBeat);
    const float probability = std::clamp (note.probability, 0.0f, 1.0f);
    const juce::String suffix = ":" + juce::String (repeatIndex) + ":";

    for (int j = 0; j < ratchet; ++j)
    {
        if (probability < 1.0f)
        {
            // h lies in 0..9999. With probability 0.25, an h of 2500 is kept and 2501 is dropped.
            // Repeat and step are part of the hashed text, so each occurrence is decided
            // separately.
            const auto h = fnv1a32 (base + suffix + juce::String (j)) % 10000u;
            if (probability < (float) h / 10000.0f)
                continue;
        }
        float velocity = note.velocity;
        if (note.hasVelocityDeviation && std::abs (note.velocityDeviation) > 1e-6f)
        {
            // The ":vd" tag gives a hash separate from the probability one, so the deviation does
            // not follow from which steps survive. h maps to -1 up to just below 1: velocity 0.8,
            // deviation 0.1 and h 7500 give 0.85.
            const auto h = fnv1a32 (base + ":vd" + suffix + juce::String (j)) % 10000u;
            velocity = std::clamp (velocity + (2.0f * (float) h / 10000.0f - 1.0f) * note.velocityDeviation, 0.0f, 1.0f);
        }
        SessionAbsoluteMidiNote n;
        n.pitch = note.pitch;
        // A one-beat note at beat 8 with ratchet 4 becomes steps at 8, 8.25, 8.5 and 8.75, each
        // 0.25 long.
        n.startBeat = absoluteStart + j * step;
        n.lengthBeats = step;
        n.velocity = velocity;
        n.offVelocity = note.offVelocity;
        n.slide = note.slide;
        n.hasSlide = note.hasSlide;
        n.pressure = note.pressure;
        n.hasPressure = note.hasPressure;
        n.pitchBend = note.pitchBend;
        n.hasPitchBend = note.hasPitchBend;
        out.push_back (n);
    }
}

bool flattenMidiClipsToAbsolute (const juce::Array<SessionMidiClipIR>& clips, std::vector<SessionAbsoluteMidiNote>& out,
                                 int64_t limit)
{
    out.clear();
    auto push = [&] (const SessionMidiNoteIR& note, double start, double length, int32_t repeat) {
        pushExpandedAbsoluteNote (out, note, start, length, repeat);
        if ((int64_t) out.size() <= limit)
            return true;
        // One push can add up to 8 steps and so overshoot; the list is cut back to exactly the
        // limit. Reaching the limit without passing it is still accepted.
        out.resize ((size_t) limit);
        return false;
    };

    for (const auto& clip : clips)
    {
        const double L = clip.lengthBeats;
        if (clip.disabled || ! finitePositive (L) || ! std::isfinite (clip.startBeat))
            continue;

        const double h = clip.loop.startBeat;
        // The floor of 1/32 beat keeps an empty or reversed loop from giving a zero or negative
        // period, which the repeat count divides by. A NaN passes through max and is caught by the
        // next check.
        const double f = std::max (clip.loop.endBeat - clip.loop.startBeat, 1.0 / 32.0);
        if (clip.hasLoop && ! std::isfinite (f))
            continue;
        // A loop at least as long as the clip never repeats, so the clip is played straight
        // through, including notes outside the loop.
        const bool loops = clip.hasLoop && clip.loop.on && f < L - 1e-6;

        for (const auto& note : clip.notes)
        {
            const double s = note.startBeat, l = note.lengthBeats;
            if (! note.enabled || ! std::isfinite (s) || ! std::isfinite (l))
                continue;
            if (! loops)
            {
                // A note is cut at the clip's end, and one that starts there or later is dropped.
                const double length = std::min (L - s, l);
                if (s < L && finitePositive (length) && ! push (note, clip.startBeat + s, length, 0))
                    return false;
                continue;
            }
            // In a looping clip only notes that start inside the loop sound; those before or after
            // it are left out.
            if (s < h || s >= h + f)
                continue;
            // Cut at the loop's end so that a note does not ring into the next pass.
            const double m = std::min (h + f - s, l);
            if (! finitePositive (m))
                continue;
            // An upper bound only, which also keeps the cast in range; the break below normally
            // ends the passes first.
            const auto repeats = (int32_t) std::clamp (std::ceil (L / f) + 2.0, 1.0, 65536.0);
            for (int32_t i = 0; i < repeats; ++i)
            {
                // Loop 4..8 in a 16-beat clip puts a note at 5 on beats 5, 9 and 13; 17 is past
                // the end. Multiplying by i avoids the rounding drift of repeated addition.
                const double p = s + i * f;
                if (! std::isfinite (p) || p >= L - 1e-6)
                    break;
                const double length = std::min (L - p, m);
                if (finitePositive (length) && ! push (note, clip.startBeat + p, length, i))
                    return false;
            }
        }
    }
    return true;
}

SeqNote toSeqNote (const SessionAbsoluteMidiNote& n) noexcept
{
    SeqNote s;
    s.startBeat = n.startBeat;
    s.lengthBeats = n.lengthBeats;
    s.pitch = (uint8_t) std::clamp (n.pitch, 0, 127);
    s.velocity = midiByte (n.velocity, 1);
    // A negative value means no release velocity was set, and is sent as 0.
    s.releaseVelocity = n.offVelocity < 0.0f ? 0 : midiByte (n.offVelocity, 0);
    s.channel = 1;
    s.slide = midiByte (n.slide, 0);
    s.pressure = midiByte (n.pressure, 0);
    // Maps -1 to 0, 0 to the centre 8192 and 0.5 to 12288; 1 would give 16384 and is clamped to
    // 16383.
    s.pitchBend = n.hasPitchBend ? (uint16_t) std::clamp ((int) std::lround (n.pitchBend * 8192.0 + 8192.0), 0, 16383)
                                 : (uint16_t) 8192;
    s.hasSlide = n.hasSlide;
    s.hasPressure = n.hasPressure;
    s.hasPitchBend = n.hasPitchBend;
    return s;
}

void assignMpeMemberChannels (std::vector<SeqNote>& notes)
{
    // One expressive note moves the whole track to member channels, its plain notes included.
    const bool expressive = std::any_of (notes.begin(), notes.end(), [] (const SeqNote& n) {
        return n.hasSlide || n.hasPressure || n.hasPitchBend;
    });
    if (! expressive)
    {
        for (auto& n : notes)
            n.channel = 1;
        return;
    }

    // The channel search below frees voices as starts advance, so it needs the notes in start
    // order.
    stableSortByStart (notes);
    struct Voice { double end; uint8_t channel; };
    Voice voices[15];
    int voiceCount = 0;
    for (auto& n : notes)
    {
        // Drops finished voices in place. A voice that ends exactly where this note starts already
        // gives up its channel; the tolerance absorbs rounding.
        int kept = 0;
        for (int i = 0; i < voiceCount; ++i)
            if (voices[i].end > n.startBeat + 1e-9)
                voices[kept++] = voices[i];
        voiceCount = kept;

        int channel = 0;
        for (int c = 2; c <= 16 && channel == 0; ++c)
            if (std::none_of (voices, voices + voiceCount, [c] (const Voice& v) { return v.channel == c; }))
                channel = c;
        // All 15 member channels are held. The voice that ends first gives up its channel and is
        // removed, which leaves room for the append below to stay within the array.
        if (channel == 0)
        {
            int earliest = 0;
            for (int i = 1; i < voiceCount; ++i)
                if (voices[i].end < voices[earliest].end)
                    earliest = i;
            channel = voices[earliest].channel;
            std::copy (voices + earliest + 1, voices + voiceCount, voices + earliest);
            --voiceCount;
        }
        n.channel = (uint8_t) channel;
        voices[voiceCount++] = { n.startBeat + n.lengthBeats, (uint8_t) channel };
    }
}

namespace
{
// Flattens, converts and assigns channels; null when the track has no notes; false past the budget.
bool trackNotes (const SessionTrackIR& track, int64_t& budget, std::shared_ptr<const MidiSequence>& result)
{
    std::vector<SessionAbsoluteMidiNote> flat;
    if (! flattenMidiClipsToAbsolute (track.midiClips, flat, budget))
        return false;
    // Flattening succeeded within the budget, so this cannot go below zero.
    budget -= (int64_t) flat.size();
    result = nullptr;
    if (flat.empty())
        return true;
    std::vector<SeqNote> notes;
    notes.reserve (flat.size());
    for (const auto& n : flat)
        notes.push_back (toSeqNote (n));
    assignMpeMemberChannels (notes);
    result = MidiSequence::fromNotes (std::move (notes));
    return true;
}
} // namespace

CompiledSequences compileSessionSequences (const SessionIR& session, int64_t limit)
{
    CompiledSequences compiled;
    int64_t budget = limit;
    // Returns a fresh object, so tracks compiled before the limit was hit are discarded with the
    // rest.
    auto overLimit = [&] {
        CompiledSequences refused;
        refused.error = "set_session: flattened MIDI notes exceeds limit (more than " + juce::String ((juce::int64) limit) + ")";
        return refused;
    };

    for (const auto& track : session.tracks)
    {
        if (! track.isMidi() || track.midiClips.isEmpty())
            continue;
        std::shared_ptr<const MidiSequence> sequence;
        if (! trackNotes (track, budget, sequence))
            return overLimit();
        if (sequence == nullptr)
            continue;
        MidiTrackSequence entry;
        RtFixedId::assign (entry.trackId, track.id, 62);
        entry.sequence = std::move (sequence);
        compiled.tracks.push_back (std::move (entry));
    }

    // The insert track is flattened separately for the primary device, from what is left of the
    // same budget, and need not be a MIDI track.
    if (const int insert = session.insertTrackId.isEmpty() ? -1 : session.findTrack (session.insertTrackId); insert >= 0)
        if (! trackNotes (session.tracks.getReference (insert), budget, compiled.primary))
            return overLimit();
    return compiled;
}

std::shared_ptr<const MidiSequence> sequenceFromRequest (const juce::var& request)
{
    using namespace orvantix::LenientJson;
    const auto& loopBeats = request["loopBeats"];
    const double loop = loopBeats.isVoid() ? 16.0 : number (loopBeats);
    // Notes at or past this beat are dropped. A missing loop length means 16, one of 0.5 is raised
    // to 1, and zero, negative or NaN leaves only the session's maximum.
    const double limit = loop > 0.0 ? std::clamp (loop, 1.0, SessionRules::maxBeats) : SessionRules::maxBeats;

    std::vector<SeqNote> notes;
    if (const auto* list = request["notes"].getArray())
        for (const auto& element : *list)
        {
            if (! element.isObject())
                continue;
            const auto& startVar = element["startBeat"];
            const double start = startVar.isDouble() || startVar.isInt() || startVar.isInt64()
                                     ? std::max (number (startVar), 0.0) : 0.0;
            // The negated test also drops a NaN start, which max lets through.
            if (! (start < limit))
                continue;
            const double lengthRaw = number (element["lengthBeats"]);
            const auto& velocityVar = element["velocity"];
            const double velocity = velocityVar.isVoid() ? 0.8 : number (velocityVar);

            SeqNote n;
            n.pitch = (uint8_t) std::clamp (int32Of (element["pitch"]), 0, 127);
            n.startBeat = start;
            // A minimum length is needed because the player skips notes that do not end after they
            // start.
            n.lengthBeats = std::isfinite (lengthRaw) ? std::max (lengthRaw, 1.0 / 64.0) : 1.0 / 64.0;
            n.velocity = midiByte (std::isfinite (velocity) ? std::clamp (velocity, 0.0, 1.0) : 0.8, 1);
            notes.push_back (n);
        }
    return MidiSequence::fromNotes (std::move (notes));
}
