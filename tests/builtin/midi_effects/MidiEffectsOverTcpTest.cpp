// MIDI effects in the real program: a MIDI effect in the "editor" slot plays its output through
// the preview voice, so the master meters show whether the notes it sends start and end.

#include "support/HostProcess.h"
#include "support/MeterWait.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

TEST (BuiltinProtocol, MidiEffectNotesStartAndEndThroughTheEditorSlot)
{
    RunningHost host;
    ASSERT_TRUE (host.start());

    // Note Length ("Gate", 0.2 s) ends a note nobody releases.
    ASSERT_EQ (host.send (R"({"cmd":"load_plugin","path":"builtin:note-length"})")["ok"], juce::var (true));
    ASSERT_EQ (host.send (R"({"cmd":"note_on","note":60,"velocity":0.9})")["ok"], juce::var (true));
    EXPECT_GT (meterWhen (host, [] (double m) { return m > 0.01; }), 0.01) << "the note sounds";
    EXPECT_LT (meterWhen (host, [] (double m) { return m < 1e-4; }), 1e-4) << "and ends without a note_off";

    // Chord sends 60, 64 and 67 for one key: the voice follows the last note-on, 67, and the
    // key's note-off ends it because the note-off ends every pitch the chord started.
    ASSERT_EQ (host.send (R"({"cmd":"load_plugin","path":"builtin:chord"})")["ok"], juce::var (true));
    ASSERT_EQ (host.send (R"({"cmd":"note_on","note":60,"velocity":0.9})")["ok"], juce::var (true));
    EXPECT_GT (meterWhen (host, [] (double m) { return m > 0.01; }), 0.01);
    ASSERT_EQ (host.send (R"({"cmd":"note_off","note":60})")["ok"], juce::var (true));
    EXPECT_LT (meterWhen (host, [] (double m) { return m < 1e-4; }), 1e-4);
}
