// set_session, patch_session and set_mixer against the running program over TCP.

#include "support/HostProcess.h"
#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
using Host = RunningHost;

// Both revision fields must agree with the expected one. The checks do not stop the test, so one
// wrong reply still lets the later steps run and report.
void expectOk (const juce::var& reply, juce::int64 revision, const std::string& what)
{
    EXPECT_EQ (reply["ok"], juce::var (true)) << what << ": " << juce::JSON::toString (reply, true);
    EXPECT_EQ ((juce::int64) reply["sessionVersion"], 2) << what;
    EXPECT_EQ ((juce::int64) reply["sessionRevision"], revision) << what;
    EXPECT_EQ ((juce::int64) reply["stateRevision"], revision) << what;
}

// The error text is compared in full, since it is part of what a client sees, and the reply must
// carry no "code".
void expectFail (const juce::var& reply, const char* error, const std::string& what)
{
    EXPECT_EQ (reply["ok"], juce::var (false)) << what;
    EXPECT_EQ (reply["error"].toString(), juce::String (error)) << what;
    EXPECT_FALSE (reply.hasProperty ("code")) << what;
}
} // namespace

TEST (SessionProtocol, SetPatchRevisionsAndMixerOverTcp)
{
    Host host;
    ASSERT_TRUE (host.start());

    // The session takes the document's own revision, 7, as its current one; the patches below are
    // judged against what set_session leaves.
    auto reply = host.send (R"({"cmd":"set_session","requestId":"s1","session":{"version":2,"revision":7,"groups":[{"id":"g"}],"tracks":[{"id":"a"},{"id":"r","kind":"return"}]}})");
    expectOk (reply, 7, "set_session");
    EXPECT_EQ (reply["requestId"], juce::var ("s1"));

    expectOk (host.send (R"({"cmd":"set_session","session":{"version":2,"revision":8,"groups":[{"id":"g"}],"tracks":[{"id":"a"}]}})"), 8, "set_session again");

    // A null error marks a step that must succeed. The revision is where the session stands after
    // the step; for a refused step it is only a note to the reader, as expectFail does not take
    // it.
    struct Step { const char* line; const char* error; juce::int64 revision; };
    // The steps share one program and depend on their order. From 8, a repeat of 8 is accepted
    // without moving on, 9 applies, and 11 is refused until it names base 9. Patches with no
    // revision or a negative one then count up to 12 and 13, and 14.7 is read as 14, the next in
    // line. The refused documents ask for revision 50, yet the status and the patch to 15 show
    // that the session stayed at 14.
    const Step steps[] = {
        { R"({"cmd":"patch_session","revision":8,"patch":{"transport":{"bpm":99}}})", nullptr, 8 },
        { R"({"cmd":"patch_session","revision":7,"patch":{}})", "patch_session: stale revision (7 < 8)", 8 },
        { R"({"cmd":"patch_session","revision":9,"patch":{"transport":{"bpm":130}}})", nullptr, 9 },
        { R"({"cmd":"patch_session","revision":11,"patch":{}})", "patch_session: missing base revision (expected 10, got 11)", 9 },
        { R"({"cmd":"patch_session","revision":11,"baseRevision":8,"patch":{}})", "patch_session: missing base revision (base 8 != current 9)", 9 },
        { R"({"cmd":"patch_session","revision":11,"baseRevision":9,"session":{"tracks":[{"id":"b","groupId":"g"}]},"patch":{"tracks":[]}})", nullptr, 11 },
        { R"({"cmd":"patch_session"})", nullptr, 12 },
        { R"({"cmd":"patch_session","revision":-4,"patch":{}})", nullptr, 13 },
        { R"({"cmd":"patch_session","revision":14.7,"patch":{}})", nullptr, 14 },
        { R"({"cmd":"patch_session","patch":{"tracks":[{"id":"a","groupId":"nope"}]}})", "set_session: invalid parent groups at track[0].groupId", 14 },
        { R"({"cmd":"set_session"})", "set_session: expected object", 14 },
        { R"({"cmd":"set_session","session":{"version":2,"revision":50,"insertTrackId":"zzz","tracks":[{"id":"z"}]}})", "set_session: dangling track references at insertTrackId", 14 },
        { R"({"cmd":"set_session","session":{"version":2,"revision":50,"limitStress":{"tracks":65}}})", "set_session: tracks exceeds limit (65 > 64)", 14 },
        { R"({"cmd":"set_session","session":{"version":2,"revision":50,"transport":{"bpm":60},"tracks":[{"id":"x","clips":[{"id":"c","startBeat":-1}]}]}})",
          "set_session: negative start times at track[0].clips[0].startBeat", 14 },
        { R"({"cmd":"status_lite"})", nullptr, 14 },
        // Still the session of before the refusals: group g exists, so a track may join it.
        { R"({"cmd":"patch_session","revision":15,"patch":{"tracks":[{"id":"c","groupId":"g"}]}})", nullptr, 15 },
        { R"({"cmd":"patch_session","revision":15})", nullptr, 15 },
    };
    for (const auto& step : steps)
    {
        reply = host.send (step.line);
        // The tempo 130 came with revision 9. One of the refused documents carries 60, so any part
        // of it applied before its check failed would show here.
        if (juce::String (step.line).contains ("status_lite"))
            EXPECT_EQ ((double) reply["bpm"], 130.0) << "the refused documents left the tempo of the applied session";
        if (step.error == nullptr)
            expectOk (reply, step.revision, step.line);
        else
            expectFail (reply, step.error, step.line);
    }

    expectFail (host.send (R"({"cmd":"set_mixer"})"), "set_mixer: expected tracks, groups, or master", "set_mixer without edits");
    // The edit may sit under "mixer" or, as in the next request, directly in the command; both
    // forms go through the same checks.
    expectFail (host.send (R"({"cmd":"set_mixer","mixer":3})"), "set_mixer: expected object", "set_mixer with a number");
    expectFail (host.send (R"({"cmd":"set_mixer","sendsPre":[true]})"), "set_mixer: expected tracks, groups, or master", "set_mixer with sendsPre only");
    reply = host.send (R"({"cmd":"set_mixer","requestId":3,"mixer":{"tracks":[{"id":"a","gain":0.5}],"master":{"muted":true}}})");
    EXPECT_EQ (reply["ok"], juce::var (true));
    EXPECT_EQ (reply["requestId"], juce::var (3));
    // Sending the current revision again works as a probe: had the mixer edit moved the session to
    // 16, this 15 would be refused as stale.
    expectOk (host.send (R"({"cmd":"patch_session","revision":15})"), 15, "set_mixer leaves the revision");
}

// What a re-apply keeps: a device kept by its instance id keeps the values the document leaves out, and is given the
// document's parameters again only when they differ from what the last apply gave it; a new instance id starts at
// the defaults. And while looping, a position before the loop start is taken into the loop.
TEST (SessionProtocol, AReapplyKeepsWhatTheDocumentLeavesOutAndPlayStaysInTheLoop)
{
    Host host;
    ASSERT_TRUE (host.start());
    ASSERT_TRUE ((bool) host.statusAfterStartUp()["ok"]);
    // A failed ASSERT returns only from this lambda, not from the test, and needs it to return
    // void. The device text is pasted into the list as it is, so it must be a complete JSON
    // object. Track and loop are the same in every call, leaving the device as the one difference.
    const auto apply = [&] (const juce::String& device) {
        const auto reply = host.send ((R"({"cmd":"set_session","session":{"version":2,)"
            R"("transport":{"looping":true,"loopStartBeat":4,"loopEndBeat":8,"arrangementBeats":16},)"
            R"("tracks":[{"id":"t","devices":[)" + device + "]}]}}").toStdString());
        ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply);
    };
    // A missing parameter list or a list without "gain" gives -1, which no expected gain equals,
    // so the caller's comparison fails instead of passing by accident.
    const auto gainOf = [&] (const char* instance) {
        const auto reply = host.send (std::string (R"({"cmd":"list_params","instanceId":")") + instance + "\"}");
        if (auto* params = reply["params"].getArray())
            for (const auto& p : *params)
                if (p["id"].toString() == "gain")
                    return (double) p["value"];
        return -1.0;
    };

    const juce::String withGain = R"({"instanceId":"u","path":"builtin:utility","params":{"gain":0.25}})";
    struct Step { const char* what; juce::String device; double gain; };
    // Each step builds on the one before. The first apply gives 0.25 and set_param then makes it
    // 0.75. The same document again brings nothing new, so 0.75 stays, and it also survives a
    // document without parameters. That document leaves no given gain behind, so when 0.25 returns
    // it counts as a change and is set.
    const Step steps[] = {
        { "the same parameters again: the value set since stays", withGain, 0.75 },
        { "no parameters: the value stays", R"({"instanceId":"u","path":"builtin:utility"})", 0.75 },
        { "the parameter given again after a document without it: set", withGain, 0.25 },
    };
    apply (withGain);
    EXPECT_NEAR (gainOf ("u"), 0.25, 1e-6);
    // This changes the device's value but not the record of what the last apply gave it, and the
    // steps below rest on that difference.
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"set_param","instanceId":"u","id":"gain","value":0.75})")["ok"]);
    for (const auto& step : steps)
    {
        apply (step.device);
        EXPECT_NEAR (gainOf ("u"), step.gain, 1e-6) << step.what;
    }
    // Track and device path are unchanged, so only the new instance id can keep the gain of "u"
    // from carrying over.
    apply (R"({"instanceId":"u2","path":"builtin:utility"})");
    EXPECT_NEAR (gainOf ("u2"), 0.5, 1e-6) << "a new instance id starts at the default (0 dB)";

    // Loop 4..8: stopped, a seek to beat 1 stays there; play takes the position into the loop (1 plays as 5), and so
    // does a seek to beat 1 while playing.
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"seek","beats":1})")["ok"]);
    EXPECT_DOUBLE_EQ ((double) host.send (R"({"cmd":"status_lite"})")["beats"], 1.0);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    double beats = 0.0;
    // The position may still read 1 just after play is answered, so the test polls until it has
    // clearly left that beat.
    EXPECT_TRUE (waitUntil ([&] {
        beats = (double) host.send (R"({"cmd":"status_lite"})")["beats"];
        return beats > 1.5;
    }));
    // The loop is 4 beats long, so beat 1 plays as 1 + 4 = 5. A start from the loop's beginning
    // would read just above 4 and fail the lower bound.
    EXPECT_GE (beats, 5.0);
    EXPECT_LT (beats, 8.0);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"seek","beats":1})")["ok"]);
    beats = (double) host.send (R"({"cmd":"status_lite"})")["beats"];
    // The position is read once, right after the seek. The upper bound leaves one beat for
    // playback to move on between the two requests.
    EXPECT_GE (beats, 5.0);
    EXPECT_LT (beats, 6.0);
    host.send (R"({"cmd":"stop"})");
}
