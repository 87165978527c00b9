// The session entry points of the engine, in process: what a running bounce refuses, and what a
// refused call leaves behind.

#include "SessionTestSupport.h"
#include "engine/HostEngine.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/AudioFileSupport.h"

using namespace orvantix::test;

namespace
{
// The document holds values a refused or lost edit would show up against: revision 5 and 100 BPM,
// where an empty document reads as 120. The return track gives track "a" one send slot, so the
// later edit of "sends" has a slot to land in.
const char* kSession = R"({"version":2,"revision":5,"transport":{"bpm":100},"groups":[{"id":"g"}],
    "tracks":[{"id":"a","groupId":"g"},{"id":"r","kind":"return"}]})";
}

TEST (SessionEngine, ABounceRefusesEverySessionChangeAndLeavesTheSessionAlone)
{
    HostEngine engine;
    ASSERT_EQ (engine.setSession (json (kSession)), juce::String());
    ASSERT_EQ (engine.session().revision(), 5);

    // From begin() to end() the engine counts as bouncing. The patch refused here is accepted
    // unchanged after end(), so the refusal comes from the bounce and not from what the patch
    // holds.
    engine.renders().begin (false, nullptr);
    EXPECT_EQ (engine.setSession (json (R"({"version":2})")), "Cannot set_session while bounce/freeze is in progress");
    EXPECT_EQ (engine.patchSession (json (R"({"transport":{"bpm":200}})"), -1, -1), "Cannot patch_session while bounce/freeze is in progress");
    EXPECT_EQ (engine.setMixer (json (R"({"tracks":[{"id":"a","gain":0.1}]})")), "Cannot set_mixer while bounce/freeze is in progress");
    EXPECT_EQ (engine.session().revision(), 5);
    EXPECT_EQ (engine.session().current().bpm, 100.0);
    // Track "a" states no gain, so 0.78 is the default it was read with; the refused mixer edit
    // asked for 0.1.
    EXPECT_FLOAT_EQ (engine.session().current().tracks[0].mixer.gain, 0.78f);

    engine.renders().end();
    // An empty string means success. The patch moves the revision from 5 to 6 and its tempo
    // reaches the transport as well as the session.
    EXPECT_EQ (engine.patchSession (json (R"({"transport":{"bpm":200}})"), -1, -1), juce::String());
    EXPECT_EQ (engine.session().revision(), 6);
    EXPECT_EQ (engine.transport().tempo(), 200.0);
    EXPECT_EQ (engine.setMixer (json (R"({"tracks":[{"id":"a","gain":0.1,"sends":[0.4]}]})")), juce::String());
    EXPECT_FLOAT_EQ (engine.session().current().tracks[0].mixer.gain, 0.1f);
    EXPECT_EQ (engine.session().revision(), 6) << "mixer edits carry no revision";
}

// A mixer edit publishes its values into a graph that plays the very clips, assets and buffers of the published one:
// nothing is compiled or read again, so the edit costs the same however many clips the session holds. The entries
// whose id matched nothing are still named.
TEST (SessionEngine, AMixerEditPublishesItsValuesBesideTheClipsThatPlay)
{
    // Declared outside the inner block, so the engine is destroyed and the delete queue flushed
    // before the folder goes out of scope.
    TempFolder folder;
    const auto file = folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (file, 48000.0, 1, 4800, [] (int, int64_t k) { return (float) (k % 100) / 200.0f; }, 16));
    {
        HostEngine engine;
        const auto document = R"({"version":2,"groups":[{"id":"g"}],"tracks":[{"id":"a","groupId":"g","clips":[)"
                              R"({"id":"c","lengthBeats":4,"path":")" + file.getFullPathName() + R"("}]},{"id":"r","kind":"return"}]})";
        ASSERT_EQ (engine.setSession (json (document.toRawUTF8())), juce::String());
        const auto before = engine.scheduler().publishedGraph();
        ASSERT_NE (before, nullptr);
        // Without a clip in the published graph, the check further down that both graphs share
        // their clips would prove nothing.
        ASSERT_EQ (before->clips.size(), 1u);

        juce::StringArray unmatched;
        // The edit for "nobody" also asks for solo, so anySolo staying false below shows that an
        // unmatched entry has no effect on the graph.
        ASSERT_EQ (engine.setMixer (json (R"({"tracks":[{"id":"a","gain":0.25,"sends":[0.5]},{"id":"nobody","solo":true}],
            "groups":[{"id":"g","mixer":{"pan":0.3}}]})"), &unmatched), juce::String());
        const auto after = engine.scheduler().publishedGraph();
        ASSERT_NE (after, before);
        EXPECT_GT (after->generation, before->generation);
        EXPECT_TRUE (after->clips.shares (before->clips)) << "the edit compiled the session again";
        EXPECT_TRUE (after->assets.shares (before->assets));
        EXPECT_FLOAT_EQ (after->tracks[0].gain, 0.25f);
        EXPECT_FLOAT_EQ (after->tracks[0].sends[0], 0.5f);
        EXPECT_FLOAT_EQ (after->groups[0].pan, 0.3f);
        EXPECT_FALSE (after->anySolo);
        EXPECT_FLOAT_EQ (engine.session().current().tracks[0].mixer.gain, 0.25f);
        // The index is the entry's place in the edit, not in the session, whose own tracks[1] is
        // the return "r".
        EXPECT_EQ (unmatched.joinIntoString ("\n"), R"(tracks[1]: no track has the id "nobody")");
    }
    DeferredDeleteQueue::instance().flushAll();
}

TEST (SessionEngine, ApplyTakesOverTheTransportAndRefusesWhatCannotPlay)
{
    HostEngine engine;
    // Each transport value differs from the default of an empty document, so one that was not
    // taken over would fail its check. The loop of 4 to 12 lies inside the 32 beats and needs no
    // clamping.
    ASSERT_EQ (engine.setSession (json (R"({"version":2,"transport":{"bpm":90,"timeSigNum":7,"timeSigDen":8,"looping":false,
        "arrangementBeats":32,"loopStartBeat":4,"loopEndBeat":12}})")), juce::String());
    EXPECT_EQ (engine.transport().tempo(), 90.0);
    EXPECT_EQ (engine.transport().timeSigNumerator(), 7);
    EXPECT_EQ (engine.transport().timeSigDenominator(), 8);
    EXPECT_FALSE (engine.transport().looping());
    EXPECT_EQ (engine.transport().arrangementBeats(), 32.0);
    EXPECT_EQ (engine.transport().loopStartBeat(), 4.0);
    EXPECT_EQ (engine.transport().loopEndBeat(), 12.0);
    EXPECT_TRUE (engine.session().applied());

    const std::pair<const char*, const char*> unplayable[] = {
        // Two notes of eight ratchet steps, repeated 65,536 times each by a 1/32-beat loop: 1,048,576 notes.
        { R"({"version":2,"tracks":[{"id":"a","kind":"midi","midiClips":[{"id":"m","lengthBeats":4096,
              "loop":{"startBeat":0,"endBeat":0.03125,"on":true},
              "notes":[{"pitch":60,"startBeat":0,"lengthBeats":0.03,"ratchet":8},{"pitch":62,"startBeat":0,"lengthBeats":0.03,"ratchet":8}]}]}]})",
          "set_session: flattened MIDI notes exceeds limit (more than 1000000)" },
    };
    for (auto [document, error] : unplayable)
    {
        EXPECT_EQ (engine.setSession (json (document)), juce::String (error)) << document;
        // The refused document has no transport and would read as 120 BPM, so 90 shows that
        // nothing of it was applied.
        EXPECT_EQ (engine.transport().tempo(), 90.0) << "a refused session leaves the applied one in place";
    }

    // Every warp mode plays (a clip whose file is missing simply does not).
    for (const char* mode : { "complex", " Beats ", "complex-bake", "tones", "texture", "complex-pro" })
    {
        // The mode goes into the document as written; " Beats " brings blanks and a capital, so
        // the mode must be accepted after trimming and lower-casing.
        const auto document = R"({"version":2,"tracks":[{"id":"a","clips":[{"id":"c","path":"x.wav","warpMode":")" + juce::String (mode)
                            + R"("}]}]})";
        EXPECT_EQ (engine.setSession (json (document.toRawUTF8())), juce::String()) << mode;
    }
}
