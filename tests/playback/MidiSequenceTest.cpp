// Turning MIDI clips into note sequences: placement, loops, ratchets, probability and velocity deviation
// (decision keys hashed with an independently computed FNV-1a), MPE member channels, the note cap and
// the notes of a set_midi_sequence request.
#include "playback/MidiSequence.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace
{
SessionMidiNoteIR note (int pitch, double start, double length)
{
    SessionMidiNoteIR n;
    n.pitch = pitch;
    n.startBeat = start;
    n.lengthBeats = length;
    return n;
}

SessionMidiClipIR clip (double start, double length, std::initializer_list<SessionMidiNoteIR> notes)
{
    SessionMidiClipIR c;
    c.id = "m";
    c.startBeat = start;
    c.lengthBeats = length;
    for (const auto& n : notes)
        c.notes.add (n);
    return c;
}

std::vector<SessionAbsoluteMidiNote> flatten (std::initializer_list<SessionMidiClipIR> clips)
{
    juce::Array<SessionMidiClipIR> list;
    for (const auto& c : clips)
        list.add (c);
    std::vector<SessionAbsoluteMidiNote> out;
    EXPECT_TRUE (flattenMidiClipsToAbsolute (list, out));
    return out;
}

SeqNote seq (double start, double length, bool expressive = false)
{
    SeqNote n;
    n.startBeat = start;
    n.lengthBeats = length;
    n.hasPressure = expressive;
    return n;
}
} // namespace

TEST (MidiFlatten, ClipsPlaceTheirNotesOnceOrLooped)
{
    struct Expect { double start, length; };
    struct Case { const char* what; SessionMidiClipIR clip; std::vector<Expect> notes; };

    auto looped = clip (10.0, 8.0, { note (60, 2.5, 4.0), note (62, 1.0, 1.0) });
    looped.hasLoop = true;
    looped.loop = { true, 2.0, 4.0 };
    auto loopOff = looped;
    loopOff.loop.on = false;
    auto disabled = clip (0.0, 4.0, { note (60, 0.0, 1.0) });
    disabled.disabled = true;
    auto disabledNote = note (61, 0.5, 1.0);
    disabledNote.enabled = false;

    const Case cases[] = {
        { "once, placed at the clip start", clip (4.0, 4.0, { note (60, 1.0, 1.0) }), { { 5.0, 1.0 } } },
        { "cut at the clip end", clip (0.0, 4.0, { note (60, 3.0, 2.0) }), { { 3.0, 1.0 } } },
        { "starting at the clip end", clip (0.0, 4.0, { note (60, 4.0, 1.0) }), {} },
        // Loop 2..4 of a clip 8 long: the note at 2.5 (4 long, cut at the region end to 1.5) repeats at 2.5, 4.5, 6.5;
        // the note at 1 lies before the loop and is not played.
        { "looped", looped, { { 12.5, 1.5 }, { 14.5, 1.5 }, { 16.5, 1.5 } } },
        { "loop switched off plays once", loopOff, { { 12.5, 4.0 }, { 11.0, 1.0 } } },
        { "length 0", clip (0.0, 0.0, { note (60, 0.0, 1.0) }), {} },
        { "infinite start", clip (std::numeric_limits<double>::infinity(), 4.0, { note (60, 0.0, 1.0) }), {} },
        { "disabled clip", disabled, {} },
        { "disabled note", clip (0.0, 4.0, { disabledNote, note (60, 1.0, 1.0) }), { { 1.0, 1.0 } } },
    };
    for (const auto& c : cases)
    {
        const auto out = flatten ({ c.clip });
        ASSERT_EQ (out.size(), c.notes.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i)
        {
            EXPECT_DOUBLE_EQ (out[i].startBeat, c.notes[i].start) << c.what << " #" << i;
            EXPECT_DOUBLE_EQ (out[i].lengthBeats, c.notes[i].length) << c.what << " #" << i;
        }
    }
}

TEST (MidiFlatten, RatchetsProbabilityAndVelocityDeviationAreDeterministic)
{
    auto ratchet = note (60, 0.0, 1.5);
    ratchet.ratchet = 3;
    auto r = flatten ({ clip (0.0, 4.0, { ratchet }) });
    ASSERT_EQ (r.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_DOUBLE_EQ (r[(size_t) i].startBeat, 0.5 * i);
        EXPECT_DOUBLE_EQ (r[(size_t) i].lengthBeats, 0.5);
    }
    ratchet.ratchet = 12;
    EXPECT_EQ (flatten ({ clip (0.0, 4.0, { ratchet }) }).size(), 8u);

    // Key "60:1.5:2:0" (pitch, clip start written as %g, repeat, step): FNV-1a 945031837, mod 10000 = 1837.
    EXPECT_EQ (fnv1a32 ("60:1.5:2:0"), 945031837u);
    auto chance = note (60, 1.5, 1.0);
    for (auto [probability, plays] : { std::pair<float, size_t> { 0.18f, 0 }, { 0.19f, 1 }, { 1.0f, 1 } })
    {
        chance.probability = probability;
        std::vector<SessionAbsoluteMidiNote> out;
        pushExpandedAbsoluteNote (out, chance, 1.5, 1.0, 2);
        EXPECT_EQ (out.size(), plays) << probability;
    }

    // "60:1.5:vd:2:0" hashes to 152965327, 5327: velocity 0.5 + (2 x 0.5327 - 1) x 0.5.
    chance.probability = 1.0f;
    chance.velocity = 0.5f;
    chance.hasVelocityDeviation = true;
    chance.velocityDeviation = 0.5f;
    std::vector<SessionAbsoluteMidiNote> out;
    pushExpandedAbsoluteNote (out, chance, 1.5, 1.0, 2);
    ASSERT_EQ (out.size(), 1u);
    EXPECT_NEAR (out[0].velocity, 0.5f + 0.0654f * 0.5f, 1e-6);

    // A note with an id is keyed by it: "n1:<repeat>:0" for repeats 0..7 hash (mod 10000) to
    // 1584, 8255, 5982, 9173, 1668, 1971, 4466, 9305: probability 0.5 keeps repeats 0, 4, 5 and 6.
    auto idNote = note (64, 0.0, 0.5);
    idNote.id = "n1";
    idNote.probability = 0.5f;
    auto loopClip = clip (0.0, 8.0, { idNote });
    loopClip.hasLoop = true;
    loopClip.loop = { true, 0.0, 1.0 };
    const auto kept = flatten ({ loopClip });
    ASSERT_EQ (kept.size(), 4u);
    const double expected[] = { 0.0, 4.0, 5.0, 6.0 };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ (kept[i].startBeat, expected[i]);
    EXPECT_EQ (kept.size(), flatten ({ loopClip }).size());   // same answer on every apply
}

TEST (MidiFlatten, ConversionToMidiUnits)
{
    SessionAbsoluteMidiNote n;
    n.pitch = 200;
    n.velocity = 0.0f;
    n.offVelocity = 0.5f;
    n.slide = 1.0f;
    n.pitchBend = -1.0f;
    n.hasPitchBend = true;
    auto s = toSeqNote (n);
    EXPECT_EQ (s.pitch, 127);
    EXPECT_EQ (s.velocity, 1);
    EXPECT_EQ (s.releaseVelocity, 64);   // round(63.5)
    EXPECT_EQ (s.slide, 127);
    EXPECT_EQ (s.pitchBend, 0);
    EXPECT_EQ (s.channel, 1);
    n.hasPitchBend = false;
    n.offVelocity = -1.0f;
    s = toSeqNote (n);
    EXPECT_EQ (s.pitchBend, 8192);
    EXPECT_EQ (s.releaseVelocity, 0);
}

TEST (MpeChannels, MemberChannelsGoToTheLowestFreeOrTheEarliestEnding)
{
    {
        std::vector<SeqNote> plain { seq (2, 1), seq (0, 1), seq (1, 1) };
        assignMpeMemberChannels (plain);
        for (const auto& n : plain)
            EXPECT_EQ (n.channel, 1);
        EXPECT_DOUBLE_EQ (plain[0].startBeat, 2.0);   // order kept
    }
    {
        // Three overlapping notes get 2, 3, 4; a fourth after the first ended gets 2 again.
        std::vector<SeqNote> notes { seq (0, 1, true), seq (0.5, 2), seq (0.6, 2), seq (1.5, 1) };
        assignMpeMemberChannels (notes);
        const int expected[] = { 2, 3, 4, 2 };
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ (notes[(size_t) i].channel, expected[i]) << i;
    }
    {
        // Sixteen overlapping notes: the sixteenth takes the channel of the one that ends first.
        std::vector<SeqNote> notes;
        for (int i = 0; i < 15; ++i)
            notes.push_back (seq (i * 0.01, i == 6 ? 1.0 : 10.0, true));
        notes.push_back (seq (0.5, 1.0, true));
        assignMpeMemberChannels (notes);
        EXPECT_EQ (notes[6].channel, 8);
        EXPECT_EQ (notes[15].channel, 8);
    }
    {
        // A note starting 1e-10 after another ends may share its channel.
        std::vector<SeqNote> notes { seq (1, 1, true), seq (2 + 1e-10, 1, true) };
        assignMpeMemberChannels (notes);
        EXPECT_EQ (notes[0].channel, 2);
        EXPECT_EQ (notes[1].channel, 2);
    }
}

// The flattened notes of a session are bounded: a session over the cap is refused as a whole.
TEST (MidiSequenceCompile, TracksInsertTrackAndTheNoteCap)
{
    SessionIR s;
    SessionTrackIR midi;
    midi.id = "keys";
    midi.kind = "MIDI";
    midi.midiClips.add (clip (0.0, 4.0, { note (64, 1.0, 1.0), note (60, 0.0, 1.0) }));
    SessionTrackIR audio;
    audio.id = "drums";
    audio.midiClips.add (clip (0.0, 4.0, { note (36, 0.0, 1.0) }));
    SessionTrackIR empty;
    empty.id = "empty";
    empty.kind = "midi";
    s.tracks.add (midi);
    s.tracks.add (audio);
    s.tracks.add (empty);
    s.insertTrackId = "drums";

    auto compiled = compileSessionSequences (s);
    EXPECT_TRUE (compiled.error.isEmpty());
    ASSERT_EQ (compiled.tracks.size(), 1u);
    EXPECT_STREQ (compiled.tracks[0].trackId, "keys");
    ASSERT_EQ (compiled.tracks[0].sequence->notes.size(), 2u);
    EXPECT_EQ (compiled.tracks[0].sequence->notes[0].pitch, 60);   // start order
    ASSERT_NE (compiled.primary, nullptr);
    EXPECT_EQ (compiled.primary->notes[0].pitch, 36);

    s.insertTrackId = "empty";
    EXPECT_EQ (compileSessionSequences (s).primary, nullptr);

    auto refused = compileSessionSequences (s, 1);
    EXPECT_TRUE (refused.error.isNotEmpty());
    EXPECT_TRUE (refused.tracks.empty());
    EXPECT_TRUE (refused.error.startsWith ("set_session: "));

    // Two notes in a 1/32-beat loop over 8192 beats, 8 ratchets each: 2 x 65536 x 8 notes, over the cap.
    auto dense = note (60, 0.0, 1.0);
    dense.ratchet = 8;
    auto dense2 = dense;
    dense2.startBeat = 0.01;
    auto huge = clip (0.0, 8192.0, { dense, dense2 });
    huge.hasLoop = true;
    huge.loop = { true, 0.0, 1.0 / 32.0 };
    s.tracks.getReference (0).midiClips.add (huge);
    EXPECT_TRUE (compileSessionSequences (s).error.contains ("exceeds limit"));
}

TEST (MidiSequenceRequest, NotesOfASetMidiSequenceRequest)
{
    auto request = juce::JSON::parse (R"({"loopBeats": 4, "notes": [
        {"pitch": 60, "startBeat": 4, "lengthBeats": 1},
        {"pitch": 61, "startBeat": 3.99, "lengthBeats": 0, "velocity": 0},
        {"pitch": 300, "startBeat": -2},
        {"pitch": 62, "startBeat": 1, "velocity": 1.5},
        "not a note"]})");
    const auto s = sequenceFromRequest (request);
    ASSERT_EQ (s->notes.size(), 3u);
    EXPECT_EQ (s->notes[0].pitch, 127);                    // start -2 read as 0, pitch clamped
    EXPECT_EQ (s->notes[0].velocity, 102);                 // default 0.8
    EXPECT_DOUBLE_EQ (s->notes[0].lengthBeats, 1.0 / 64.0);
    EXPECT_EQ (s->notes[1].pitch, 62);
    EXPECT_EQ (s->notes[1].velocity, 127);
    EXPECT_EQ (s->notes[2].pitch, 61);                     // 3.99 kept, 4 dropped
    EXPECT_EQ (s->notes[2].velocity, 1);
    EXPECT_DOUBLE_EQ (s->notes[2].lengthBeats, 1.0 / 64.0);

    EXPECT_TRUE (sequenceFromRequest (juce::JSON::parse (R"({"notes": 5})"))->notes.empty());
    // Without loopBeats the limit is 16 beats.
    EXPECT_EQ (sequenceFromRequest (juce::JSON::parse (R"({"notes": [{"pitch": 1, "startBeat": 15.9}, {"pitch": 2, "startBeat": 16}]})"))->notes.size(), 1u);
}
