// Refusal texts and paths of the raw checks, validation and size limits, over a corpus of documents.

#include "SessionTestSupport.h"
#include "session/SessionLimits.h"
#include "session/SessionPrepare.h"
#include "session/SessionValidate.h"

using namespace orvantix::test;

// Each fixture entry supplies a name, a document and the expected error text. An empty error text
// means the document must be accepted, so one loop covers both accepted and refused documents, and
// the entry's name is printed on a mismatch.
TEST (SessionChecks, CorpusOfDocumentsAnswersTheExactTexts)
{
    auto corpus = loadSessionFixture ("checked-documents.json");
    // The assertion has to come before the loop, because getArray returns null for anything that
    // is not an array and the loop dereferences the result.
    ASSERT_TRUE (corpus.isArray());
    for (const auto& c : *corpus.getArray())
    {
        SessionIR out;
        // A marker value set before the call. If the document is refused, 99.0 must still be
        // there, which shows that nothing was written to the target before the refusal.
        out.bpm = 99.0;
        const auto error = SessionPrepare::prepareDocument (c["document"], out);
        EXPECT_EQ (error, c["error"].toString()) << c["name"].toString();
        if (error.isNotEmpty())
            EXPECT_EQ (out.bpm, 99.0) << "a refused document must leave the target untouched: " << c["name"].toString();
    }
}

namespace
{
// The builders nest: doc is the smallest document the cases start from, and the others hang tracks
// and properties on it. Passing track to arrayOf gives every element its own id from its index,
// t0, t1 and so on.
juce::var doc() { return withProperty (object(), "version", 2); }
juce::var track (int i) { return withProperty (object(), "id", "t" + juce::String (i)); }
juce::var tracksDoc (int n) { return withProperty (doc(), "tracks", arrayOf (n, track)); }
juce::var trackWith (const char* key, juce::var value) { return withProperty (track (0), key, std::move (value)); }

// firstId names the track and also prefixes its clip ids, so two tracks never share one: c0_5
// against c1_5. The key selects audio or MIDI clips. The clip case uses both, 2048 audio plus n -
// 2048 MIDI, so 4097 is reached only if the two kinds are counted together across tracks.
juce::var clipsTrack (int firstId, int n, const char* key = "clips")
{
    return withProperty (track (firstId), key, arrayOf (n, [firstId] (int i) {
        return withProperty (object(), "id", "c" + juce::String (firstId) + "_" + juce::String (i));
    }));
}

juce::var envelopes (int n)
{
    return arrayOf (n, [] (int i) { return withProperty (object(), "targetId", i + 1); });
}
} // namespace

// Each case is prepared twice, with n equal to the limit and with one more. A maker must therefore
// yield exactly n counted things and stay within every other limit, or a different message would
// come back.
TEST (SessionChecks, EveryLimitPassesAtItsValueAndFailsOneAbove)
{
    struct Case
    {
        const char* name;
        std::function<juce::var (int)> make;   // a document with n of the counted thing
        int limit;
        const char* message;                   // the failure one above the limit
    };

    const Case cases[] = {
        { "tracks", tracksDoc, 64, "set_session: tracks exceeds limit (65 > 64)" },
        { "groups", [] (int n) { return withProperty (doc(), "groups", arrayOf (n, [] (int i) { return withProperty (object(), "id", "g" + juce::String (i)); })); },
          32, "set_session: groups exceeds limit (33 > 32)" },
        { "returns", [] (int n) { return withProperty (doc(), "tracks", arrayOf (n, [] (int i) { return withProperty (track (i), "kind", "return"); })); },
          8, "set_session: returns exceeds limit (9 > 8)" },
        { "devices", [] (int n) { return withProperty (doc(), "tracks", arrayOf (1, [n] (int) {
              return trackWith ("devices", arrayOf (n, [] (int i) { return withProperty (object(), "instanceId", "d" + juce::String (i)); })); })); },
          16, "set_session: devices exceeds limit (17 > 16)" },
        { "master devices", [] (int n) { return withProperty (doc(), "master", withProperty (object(), "devices",
              arrayOf (n, [] (int i) { return withProperty (object(), "instanceId", "d" + juce::String (i)); }))); },
          16, "set_session: devices exceeds limit (17 > 16)" },
        { "warp markers", [] (int n) { return withProperty (doc(), "tracks", arrayOf (1, [n] (int) {
              return trackWith ("clips", arrayOf (1, [n] (int) {
                  return withProperty (withProperty (object(), "id", "c"), "warpMarkers", arrayOf (n, [] (int i) {
                      // Beat and second times both rise with the index (0 and 0.0, 1 and 0.5, 2
                      // and 1.0), so no two markers coincide.
                      return withProperty (withProperty (object(), "beatTime", i), "secTime", i * 0.5); })); })); })); },
          64, "set_session: warp markers exceeds limit (65 > 64)" },
        { "clips over all tracks", [] (int n) { return withProperty (doc(), "tracks", juce::var (juce::Array<juce::var> {
              clipsTrack (0, 2048), clipsTrack (1, n - 2048, "midiClips") })); },
          4096, "set_session: clips exceeds limit (4097 > 4096)" },
        { "track lanes", [] (int n) { return withProperty (doc(), "tracks", arrayOf (1, [n] (int) {
              // Envelopes and lanes draw on one shared limit. For 256 the split is 128 and 128;
              // for 257 it is 128 envelopes and 129 lanes, so neither list alone is over.
              return withProperty (trackWith ("automationEnvelopes", envelopes (n / 2)), "automationLanes", arrayOf (n - n / 2, [] (int) { return object(); })); })); },
          256, "set_session: automation lanes exceeds limit (257 > 256)" },
        { "clip envelopes count after parsing", [] (int n) { return withProperty (doc(), "tracks", arrayOf (1, [n] (int) {
              // All n envelopes sit on a single clip of a single track, and the refusal has the
              // same text as for track lanes.
              return trackWith ("clips", arrayOf (1, [n] (int) { return withProperty (withProperty (object(), "id", "c"), "envelopes", envelopes (n)); })); })); },
          256, "set_session: automation lanes exceeds limit (257 > 256)" },
        { "total sends", [] (int n) {
              // 64 tracks of 8 sends need 8 return tracks to keep their sends after parsing.
              auto tracks = arrayOf (64, [n] (int i) {
                  // Tracks 56 to 63 are the eight returns and carry no sends, so the other 56
                  // tracks contribute 56 * 8 = 448.
                  if (i >= 56) return withProperty (track (i), "kind", "return");
                  return withProperty (track (i), "sends", arrayOf (8, [] (int) { return 1.0; }));
              });
              // Groups carry every slot after parsing, so one above the limit is a ninth group with one send.
              auto groups = arrayOf (n - 512 + 8, [] (int i) {
                  // At n = 512 there are 8 groups of 8 sends, 64 in all, and 448 + 64 = 512. At n
                  // = 513 a ninth group adds its single send.
                  const int sends = i < 8 ? 8 : 1;
                  return withProperty (withProperty (object(), "id", "g" + juce::String (i)), "sends", arrayOf (sends, [] (int) { return 1.0; }));
              });
              return withProperty (withProperty (doc(), "tracks", tracks), "groups", groups); },
          512, "set_session: sends exceeds limit (513 > 512)" },
        { "midi events", [] (int n) { return withProperty (doc(), "tracks", arrayOf (1, [n] (int) {
              return trackWith ("midiClips", arrayOf (2, [n] (int i) {
                  // The events are spread over two clips, 500000 and n - 500000, so the total has
                  // to be summed across clips: 500000 + 500001 is refused. The entries are bare
                  // numbers, not note objects, and still count.
                  const int count = i == 0 ? 500000 : n - 500000;
                  return withProperty (withProperty (object(), "id", "m" + juce::String (i)), "notes", arrayOf (count, [] (int) { return juce::var (1); })); })); })); },
          1000000, "set_session: MIDI events exceeds limit (1000001 > 1000000)" },
    };

    for (const auto& c : cases)
    {
        SessionIR out;
        // An empty string means success. Both calls share one target, which is fresh for each
        // case.
        EXPECT_EQ (SessionPrepare::prepareDocument (c.make (c.limit), out), juce::String()) << c.name << " at the limit";
        EXPECT_EQ (SessionPrepare::prepareDocument (c.make (c.limit + 1), out), juce::String (c.message)) << c.name;
    }
}

// The session is built by hand and given straight to the dimension check, so the counts are those
// of the parsed structure and no document is involved.
TEST (SessionChecks, ParsedSessionLimitsCountWhatTheParserKept)
{
    SessionIR s;
    SessionTrackIR t;
    t.id = "a";
    // Nine sends on one track break the per-track limit of 8, although the total is far below the
    // 512 allowed for the whole session.
    t.sendCount = 9;
    s.tracks.add (t);
    EXPECT_EQ (SessionLimits::validateSessionIRDimensions (s), "set_session: sends exceeds limit (9 > 8)");

    // Clearing the sends leaves the lane count as the only excess. The 257 lanes all belong to the
    // master, so master lanes fall under the same limit of 256.
    s.tracks.getReference (0).sendCount = 0;
    for (int i = 0; i < 257; ++i)
        s.masterAutomationLanes.add ({});
    EXPECT_EQ (SessionLimits::validateSessionIRDimensions (s), "set_session: automation lanes exceeds limit (257 > 256)");
}

TEST (SessionChecks, ChannelHintsAndExceedMessage)
{
    // With a slash, the number after it is the result, provided the first number is positive:
    // "17/18" gives 18, while "0/2" and "-1/4" give 0. A lone number means one channel, so "3"
    // gives 1. Spaces and trailing text are tolerated, as " 4/ 9x" shows, and text without a
    // number gives 0.
    const std::pair<const char*, int> hints[] = { { "", 0 }, { "1/2", 2 }, { "15/16", 16 }, { "17/18", 18 }, { "3", 1 },
                                                  { "main", 0 }, { "0/2", 0 }, { "/2", 0 }, { " 4/ 9x", 9 }, { "-1/4", 0 } };
    for (auto [text, expected] : hints)
        EXPECT_EQ (SessionLimits::parseChannelCountHint (text), expected) << text;

    // The function only formats its arguments. It does not compare them, so -3 is reported as
    // exceeding 64.
    EXPECT_EQ (SessionLimits::exceedMessage ("tracks", -3, 64), "set_session: tracks exceeds limit (-3 > 64)");
}

TEST (SessionChecks, ValidationCatchesWhatTheParserNeverProduces)
{
    // Sessions built in code (as a merge could leave them), each with one fault the document parser repairs or drops.
    struct Case
    {
        // Receives a session that already holds one track, which is why the cases can use
        // getReference (0) and why an added track is reported as track[1].
        std::function<void (SessionIR&)> spoil;
        const char* message;
    };
    // The message names the exact element: the bad second event is reported as events[1], after a
    // good first one. The NaN text also covers infinite values and warp markers. An empty message
    // means the session passes, as in the last case, where the infinite time is in a master
    // envelope.
    const Case cases[] = {
        { [] (SessionIR& s) { s.groups.add ({}); }, "set_session: empty group id at groups[0].id" },
        { [] (SessionIR& s) { s.tracks.add ({}); }, "set_session: empty track id at track[1].id" },
        { [] (SessionIR& s) { s.tracks.getReference (0).devices.add ({}); }, "set_session: empty device id at track[0].devices[0].instanceId" },
        { [] (SessionIR& s) { SessionAudioClipIR c; c.startBeat = -1.0; s.tracks.getReference (0).clips.add (c); },
          "set_session: negative start times at track[0].clips[0].startBeat" },
        { [] (SessionIR& s) { SessionMidiClipIR c; c.lengthBeats = std::numeric_limits<double>::quiet_NaN(); s.tracks.getReference (0).midiClips.add (c); },
          "set_session: invalid clip lengths at track[0].midiClips[0].lengthBeats" },
        { [] (SessionIR& s) { SessionAudioClipIR c; c.warpMarkers.add ({ 0.0, std::numeric_limits<double>::infinity() }); s.tracks.getReference (0).clips.add (c); },
          "set_session: NaN automation points at track[0].clips[0].warpMarkers[0]" },
        { [] (SessionIR& s) { AutomationEnvelope e; e.events.add ({}); e.events.add ({ 1.0, std::numeric_limits<float>::quiet_NaN() }); s.tracks.getReference (0).automationEnvelopes.add (e); },
          "set_session: NaN automation points at track[0].automationEnvelopes[0].events[1]" },
        { [] (SessionIR& s) { AutomationEnvelope e; e.events.add ({ std::numeric_limits<double>::infinity(), 0.0f }); SessionGroupIR g; g.id = "g"; g.automationEnvelopes.add (e); s.groups.add (g); },
          "set_session: NaN automation points at groups[0].automationEnvelopes[0].events[0]" },
        { [] (SessionIR& s) { AutomationEnvelope e; e.events.add ({ std::numeric_limits<double>::infinity(), 0.0f }); s.masterAutomationEnvelopes.add (e); }, "" },
    };

    for (const auto& c : cases)
    {
        SessionIR s;
        SessionTrackIR t;
        t.id = "a";
        // The session is rebuilt for each case, so a fault from one case cannot reach the next.
        s.tracks.add (t);
        c.spoil (s);
        EXPECT_EQ (SessionIRValidate::validateParsed (s).message(), juce::String (c.message));
    }
}
