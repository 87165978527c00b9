// Patch merging, the revision rules of patches and mixer edits, on sessions held in memory.

#include "SessionTestSupport.h"
#include "session/SessionMixer.h"
#include "session/SessionPatch.h"
#include "session/SessionPrepare.h"

#include <cmath>
#include <limits>

using namespace orvantix::test;

namespace
{
// One session shared by the tests: a 16-beat arrangement looping from 4 to 16, two groups, and
// three tracks of which only "r" is a return, so there is one send slot. Track "a" carries a
// device, a clip and a send so that a replacement can be seen to drop them. No insert track is
// named, which leaves the choice to the parser.
SessionIR base()
{
    return parseSessionIR (json (R"({"version":2,
        "transport":{"arrangementBeats":16,"loopStartBeat":4,"loopEndBeat":16},
        "groups":[{"id":"g1","name":"one"},{"id":"g2","name":"two"}],
        "tracks":[{"id":"a","name":"A","sends":[0.5],"devices":[{"instanceId":"d1"}],"clips":[{"id":"c1"}]},
                  {"id":"b","name":"B","groupId":"g1"},
                  {"id":"r","kind":"return"}]})"));
}

// Each call patches a fresh base, so the rows of a table cannot affect one another and may be
// reordered freely.
SessionIR patched (const char* patch)
{
    auto s = base();
    patchSessionIR (s, json (patch));
    return s;
}

// Entries are joined in list order, so a comparison checks order as well as content. A track
// without a name shows as "r:", and an empty list gives an empty string.
juce::String ids (const juce::Array<SessionTrackIR>& tracks)
{
    juce::StringArray out;
    for (auto& t : tracks) out.add (t.id + ":" + t.name);
    return out.joinIntoString (",");
}

juce::String ids (const juce::Array<SessionGroupIR>& groups)
{
    juce::StringArray out;
    for (auto& g : groups) out.add (g.id + ":" + g.name);
    return out.joinIntoString (",");
}
} // namespace

TEST (SessionPatch, TransportIsEditedInPlaceThenFitted)
{
    struct Row { const char* patch; double bpm, loopStart, loopEnd; int den; };
    // Each row gives the whole expected result, including the fields its patch leaves out. A tempo
    // of 500 is limited to 300, while 1e999 is too large for a double and leaves 120. With the
    // arrangement cut to 8 beats, the loop end 12 comes down to 8 and the start 10 to 7.96875,
    // which is 1/32 beat before that end. Denominators settle on a power of two from 1 to 16: 3
    // gives 2, 100 gives 16 and 0 gives 1.
    const Row rows[] = {
        { R"({"transport":{"bpm":500}})", 300, 4, 16, 4 },
        { R"({"transport":{"bpm":1e999}})", 120, 4, 16, 4 },
        { R"({"transport":{"loopEndBeat":2}})", 120, 4, 16, 4 },
        { R"({"transport":{"arrangementBeats":8,"loopStartBeat":10,"loopEndBeat":12}})", 120, 7.96875, 8, 4 },
        { R"({"transport":{"timeSigDen":3}})", 120, 4, 16, 2 },
        { R"({"transport":{"timeSigDen":100}})", 120, 4, 16, 16 },
        { R"({"transport":{"timeSigDen":0}})", 120, 4, 16, 1 },
        { R"({"sampleRate":0,"version":9,"revision":4,"transport":{"bpmAutomationTargetId":5}})", 120, 4, 16, 4 },
    };
    for (const auto& r : rows)
    {
        const auto s = patched (r.patch);
        EXPECT_EQ (s.bpm, r.bpm) << r.patch;
        EXPECT_EQ (s.loopStartBeat, r.loopStart) << r.patch;
        EXPECT_EQ (s.loopEndBeat, r.loopEnd) << r.patch;
        EXPECT_EQ (s.timeSigDen, r.den) << r.patch;
        // The last row sends version 9 and an automation target of 5 inside the transport; neither
        // may get through a patch.
        EXPECT_EQ (s.version, 2);
        EXPECT_EQ (s.bpmAutomationTargetId, 0);
    }
    // A patch whose root is not an object must leave the tracks alone instead of being read as an
    // empty list.
    for (const char* notObject : { "[1]", "5" })
        EXPECT_EQ (ids (patched (notObject).tracks), "a:A,b:B,r:");
}

// A transport number that is not finite leaves the playing session's value. The session starts off every default,
// so keeping its value cannot be mistaken for falling back to a document's default.
TEST (SessionPatch, TransportNumbersNotFiniteKeepThePlayingValues)
{
    const auto start = parseSessionIR (json (R"({"transport":{"bpm":97,"arrangementBeats":32,"loopStartBeat":4,"loopEndBeat":24}})"));
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const char* key : { "bpm", "arrangementBeats", "loopStartBeat", "loopEndBeat" })
        for (const double v : { nan, inf, -inf })
        {
            auto s = start;
            // The patch is built as a value and not parsed from text, because JSON has no way to
            // write NaN or infinity.
            patchSessionIR (s, withProperty (object(), "transport", withProperty (object(), key, v)));
            // All four values are checked whichever key was patched: the loop is fitted to the
            // arrangement, so one bad number could otherwise move its neighbours.
            EXPECT_EQ (s.bpm, 97.0) << key << " " << v;
            EXPECT_EQ (s.arrangementBeats, 32.0) << key << " " << v;
            EXPECT_EQ (s.loopStartBeat, 4.0) << key << " " << v;
            EXPECT_EQ (s.loopEndBeat, 24.0) << key << " " << v;
        }

    // A start of -0 is not negative: it reads as 0, in a patch as in a document, and is reported as 0.
    auto s = start;
    patchSessionIR (s, json (R"({"transport":{"loopStartBeat":-0.0}})"));
    EXPECT_EQ (s.loopStartBeat, 0.0);
    // Since -0.0 == 0.0 holds, the comparison above passes for either zero; only the sign bit
    // tells them apart.
    EXPECT_FALSE (std::signbit (s.loopStartBeat));
    EXPECT_FALSE (std::signbit (parseSessionIR (json (R"({"transport":{"loopStartBeat":-0.0}})")).loopStartBeat));
}

TEST (SessionPatch, GroupsAndTracksMergeById)
{
    struct Row { const char* patch; const char* tracks; const char* groups; };
    // A missing key keeps the list, while an empty list or null clears it. A list with entries
    // merges: a known id is replaced in its place, a new one goes to the end (track "c" lands
    // after the return "r"), and the later of two equal ids wins. A groups list holding no entry
    // with a usable id ends up like an empty one.
    const Row rows[] = {
        { R"({})", "a:A,b:B,r:", "g1:one,g2:two" },
        { R"({"groups":[]})", "a:A,b:B,r:", "" },
        { R"({"groups":[{"id":"g3","name":"three"}]})", "a:A,b:B,r:", "g1:one,g2:two,g3:three" },
        { R"({"groups":[{"id":"g2","name":"TWO"},{"id":"g2","name":"later"}]})", "a:A,b:B,r:", "g1:one,g2:later" },
        { R"({"groups":["x",{"id":""}]})", "a:A,b:B,r:", "" },
        { R"({"tracks":[{"id":"b","name":"new B"},{"id":"c","name":"C"}]})", "a:A,b:new B,r:,c:C", "g1:one,g2:two" },
        { R"({"tracks":null})", "", "g1:one,g2:two" },
    };
    for (const auto& r : rows)
    {
        const auto s = patched (r.patch);
        EXPECT_EQ (ids (s.tracks), r.tracks) << r.patch;
        EXPECT_EQ (ids (s.groups), r.groups) << r.patch;
    }

    // A replaced track is replaced whole, and its sends are sized to the return tracks of the session it merges
    // into (one here), not to the patch's own (none).
    const auto s = patched (R"({"tracks":[{"id":"a","name":"A2","sends":[0.7]}]})");
    const auto& a = s.tracks.getReference (0);
    EXPECT_TRUE (a.devices.isEmpty() && a.clips.isEmpty());
    EXPECT_EQ (a.sendCount, 1);
    EXPECT_FLOAT_EQ (a.sends[0], 0.7f);
    EXPECT_EQ (s.sendSlotCount, 1);
    EXPECT_EQ (patched (R"({"tracks":[{"id":"a","sends":[]}]})").tracks.getReference (0).sends[0], 0.0f) << "an empty list clears";
}

TEST (SessionPatch, TopLevelKeysAndInsertTrack)
{
    auto s = patched (R"({"master":{"mixer":{"gain":0.2}},"assets":[{"id":"x","path":"/x"}],"automationMode":"write","nextPointeeId":7,"sendsPre":[true]})");
    EXPECT_FLOAT_EQ (s.masterMixer.gain, 0.2f);
    EXPECT_EQ (s.assets.size(), 1);
    EXPECT_EQ (s.automationMode, AutomationMode::write);
    EXPECT_EQ (s.nextPointeeId, 7);
    EXPECT_TRUE (s.sendsPre[0]);
    EXPECT_EQ (s.sendSlotCount, 1) << "the sends still reach the session's return track: the patch holds none";

    // With no insert track named, the session takes "a", its first track. A patch may move it to
    // "b" or clear it with an empty id, but naming the return "r" leaves it at "a". Emptying the
    // track list clears it too, as no track is left to hold it.
    EXPECT_EQ (base().insertTrackId, "a");
    EXPECT_EQ (patched (R"({"insertTrackId":"r"})").insertTrackId, "a");
    EXPECT_EQ (patched (R"({"insertTrackId":"b"})").insertTrackId, "b");
    EXPECT_EQ (patched (R"({"insertTrackId":""})").insertTrackId, "");
    EXPECT_EQ (patched (R"({"tracks":[]})").insertTrackId, "");
    EXPECT_EQ (patched (R"({"master":{}})").masterMixer.gain, 0.85f) << "master replaces every master field";
}

TEST (SessionRevisions, PatchDecisionTable)
{
    using Kind = SessionPrepare::PatchDecision::Kind;
    // Here r is the requested revision, b the base revision and c the current one; -1 in r or b
    // means the request gave none.
    struct Row { std::int64_t r, b, c; Kind kind; std::int64_t next; const char* error; };
    // An equal revision changes nothing and a lower one is stale, even when the base matches (7
    // with base 8). A higher one must be exactly c + 1 unless a base equal to c vouches for the
    // jump, as with 11 on base 8. Without a revision the patch takes c + 1 and the base is not
    // looked at, so base 3 passes against 8. At the largest 64-bit value the next revision stays
    // put, since adding 1 would overflow.
    const Row rows[] = {
        { 8, -1, 8, Kind::unchanged, 8, "" },
        { 7, -1, 8, Kind::refuse, 0, "patch_session: stale revision (7 < 8)" },
        { 9, -1, 8, Kind::apply, 9, "" },
        { 11, -1, 8, Kind::refuse, 0, "patch_session: missing base revision (expected 9, got 11)" },
        { 11, 8, 8, Kind::apply, 11, "" },
        { 11, 7, 8, Kind::refuse, 0, "patch_session: missing base revision (base 7 != current 8)" },
        { -1, -1, 8, Kind::apply, 9, "" },
        { -1, 3, 8, Kind::apply, 9, "" },
        { 7, 8, 8, Kind::refuse, 0, "patch_session: stale revision (7 < 8)" },
        { -1, -1, std::numeric_limits<std::int64_t>::max(), Kind::apply, std::numeric_limits<std::int64_t>::max(), "" },
    };
    for (const auto& row : rows)
    {
        const auto d = SessionPrepare::decidePatch (row.r, row.b, row.c);
        EXPECT_EQ (d.kind, row.kind) << row.r << "/" << row.b << "/" << row.c;
        EXPECT_EQ (d.error, juce::String (row.error));
        // A refusal has no new revision to compare; the 0 in those rows is only a filler.
        if (d.kind != Kind::refuse)
            EXPECT_EQ (d.newRevision, row.next);
    }

    // Any negative request revision reads as -1, the same as a missing key, whereas null reads as
    // 0 and so counts as given. Fractions are cut off (9.7 gives 9), numeric text is accepted, and
    // 1e30 is held at the largest 64-bit value.
    auto request = json (R"({"a":-4,"b":9.7,"c":"12","d":null,"e":1e30})");
    auto* o = request.getDynamicObject();
    EXPECT_EQ (SessionPrepare::requestRevision (o, "a"), -1);
    EXPECT_EQ (SessionPrepare::requestRevision (o, "b"), 9);
    EXPECT_EQ (SessionPrepare::requestRevision (o, "c"), 12);
    EXPECT_EQ (SessionPrepare::requestRevision (o, "d"), 0);
    EXPECT_EQ (SessionPrepare::requestRevision (o, "e"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ (SessionPrepare::requestRevision (o, "missing"), -1);
    // A document has no "not given" state: a missing or negative revision is 0 here, not -1.
    EXPECT_EQ (SessionPrepare::documentRevision (json (R"({"revision":7})")), 7);
    EXPECT_EQ (SessionPrepare::documentRevision (json (R"({})")), 0);
    EXPECT_EQ (SessionPrepare::documentRevision (json (R"({"revision":-3})")), 0);
}

TEST (SessionMixer, EditShapeAndValues)
{
    // What counts is that tracks, groups or master is present, not its shape: an object under
    // "tracks" passes. "sendsPre" alone is not enough, though it is applied when it comes along
    // with one of the three.
    for (auto [edit, error] : { std::pair { "{}", "set_mixer: expected tracks, groups, or master" },
                                std::pair { "3", "set_mixer: expected object" },
                                std::pair { R"({"sendsPre":[true]})", "set_mixer: expected tracks, groups, or master" },
                                std::pair { R"({"tracks":{},"master":{}})", "" },
                                std::pair { R"({"groups":[]})", "" } })
        EXPECT_EQ (SessionMixer::checkEdit (json (edit)), juce::String (error)) << edit;

    auto edited = [] (const char* edit) {
        auto s = base();
        SessionMixer::applyEdit (s, json (edit));
        return s;
    };
    // The return type is spelled out so that a reference comes back, not a copy. It points into
    // the session passed in, so that session must outlive its use.
    auto a = [] (const SessionIR& s) -> const SessionTrackIR& { return s.tracks.getReference (0); };

    // Levels are limited to 0 to 1.5, so 2 becomes 1.5 and -1 becomes 0. The longer list does not
    // raise the send count above the session's one return.
    auto s = edited (R"({"tracks":[{"id":"a","sends":[2,-1]}]})");
    EXPECT_EQ (a (s).sendCount, 1);
    EXPECT_FLOAT_EQ (a (s).sends[0], 1.5f);
    EXPECT_FLOAT_EQ (a (s).sends[1], 0.0f);

    // When an entry gives a value twice, the nested "mixer" wins for gain (0.5 over 1.0), but
    // "muted" overrides the nested "speakerOn".
    s = edited (R"({"tracks":[{"id":"a","mixer":{"speakerOn":true,"gain":0.5},"gain":1.0,"muted":true}]})");
    EXPECT_FALSE (a (s).mixer.speakerOn);
    EXPECT_FLOAT_EQ (a (s).mixer.gain, 0.5f);

    s = edited (R"({"tracks":[{"id":"a","gain":3,"pan":-1,"solo":true,"bypassed":true}]})");
    EXPECT_FLOAT_EQ (a (s).mixer.gain, 1.5f);
    EXPECT_FLOAT_EQ (a (s).mixer.pan, 0.0f);
    EXPECT_TRUE (a (s).solo && a (s).bypassed);

    // Only a true flag on a track that is not a return moves the insert; false on the current
    // insert track does not clear it. Unlike a patch, an edit for an unknown id adds no track.
    EXPECT_EQ (edited (R"({"tracks":[{"id":"r","isInsert":true}]})").insertTrackId, "a");
    EXPECT_EQ (edited (R"({"tracks":[{"id":"b","isInsert":true}]})").insertTrackId, "b");
    EXPECT_EQ (edited (R"({"tracks":[{"id":"a","isInsert":false}]})").insertTrackId, "a");
    EXPECT_EQ (ids (edited (R"({"tracks":[{"id":"nobody","gain":0}]})").tracks), "a:A,b:B,r:");

    // A group entry takes solo and mixer values, but its "isInsert" must not move the insert away
    // from track "a".
    s = edited (R"({"groups":[{"id":"g1","solo":true,"bypassed":true,"isInsert":true,"mixer":{"pan":0.1}}],"master":{"solo":true,"sends":[1],"gain":0.3}})");
    EXPECT_TRUE (s.groups[0].solo);
    EXPECT_FLOAT_EQ (s.groups[0].mixer.pan, 0.1f);
    EXPECT_EQ (s.insertTrackId, "a");
    EXPECT_FLOAT_EQ (s.masterMixer.gain, 0.3f);

    s = edited (R"({"master":{},"sendsPre":[1,1,1,1,1,1,1,1,1,1]})");
    EXPECT_TRUE (s.sendsPre[7]);
    // Flags go by position and numbers serve as booleans; slots past the end of the list are off.
    s = edited (R"({"master":{},"sendsPre":[1,0,1]})");
    EXPECT_TRUE (s.sendsPre[0] && ! s.sendsPre[1] && s.sendsPre[2] && ! s.sendsPre[3]);
}
