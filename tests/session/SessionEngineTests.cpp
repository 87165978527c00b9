// The session entry points of the engine, in process: what a running bounce refuses, and what a
// refused call leaves behind.

#include "SessionTestSupport.h"
#include "engine/HostEngine.h"

using namespace orvantix::test;

namespace
{
const char* kSession = R"({"version":2,"revision":5,"transport":{"bpm":100},"groups":[{"id":"g"}],
    "tracks":[{"id":"a","groupId":"g"},{"id":"r","kind":"return"}]})";
}

TEST (SessionEngine, ABounceRefusesEverySessionChangeAndLeavesTheSessionAlone)
{
    HostEngine engine;
    ASSERT_EQ (engine.setSession (json (kSession)), juce::String());
    ASSERT_EQ (engine.session().revision(), 5);

    engine.renders().begin (false, nullptr);
    EXPECT_EQ (engine.setSession (json (R"({"version":2})")), "Cannot set_session while bounce/freeze is in progress");
    EXPECT_EQ (engine.patchSession (json (R"({"transport":{"bpm":200}})"), -1, -1), "Cannot patch_session while bounce/freeze is in progress");
    EXPECT_EQ (engine.setMixer (json (R"({"tracks":[{"id":"a","gain":0.1}]})")), "Cannot set_mixer while bounce/freeze is in progress");
    EXPECT_EQ (engine.session().revision(), 5);
    EXPECT_EQ (engine.session().current().bpm, 100.0);
    EXPECT_FLOAT_EQ (engine.session().current().tracks[0].mixer.gain, 0.78f);

    engine.renders().end();
    EXPECT_EQ (engine.patchSession (json (R"({"transport":{"bpm":200}})"), -1, -1), juce::String());
    EXPECT_EQ (engine.session().revision(), 6);
    EXPECT_EQ (engine.transport().tempo(), 200.0);
    EXPECT_EQ (engine.setMixer (json (R"({"tracks":[{"id":"a","gain":0.1,"sends":[0.4]}]})")), juce::String());
    EXPECT_FLOAT_EQ (engine.session().current().tracks[0].mixer.gain, 0.1f);
    EXPECT_EQ (engine.session().revision(), 6) << "mixer edits carry no revision";
}

TEST (SessionEngine, ApplyTakesOverTheTransportAndRefusesWhatCannotPlay)
{
    HostEngine engine;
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
        EXPECT_EQ (engine.transport().tempo(), 90.0) << "a refused session leaves the applied one in place";
    }

    // Every warp mode plays (a clip whose file is missing simply does not).
    for (const char* mode : { "complex", " Beats ", "complex-bake", "tones", "texture", "complex-pro" })
    {
        const auto document = R"({"version":2,"tracks":[{"id":"a","clips":[{"id":"c","path":"x.wav","warpMode":")" + juce::String (mode)
                            + R"("}]}]})";
        EXPECT_EQ (engine.setSession (json (document.toRawUTF8())), juce::String()) << mode;
    }
}
