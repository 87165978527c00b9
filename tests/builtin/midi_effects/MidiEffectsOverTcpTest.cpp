// MIDI effects in the real program: a MIDI effect in the "editor" slot plays its output through
// the preview voice, so the master meters show whether the notes it sends start and end.

#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <thread>

using namespace orvantix::test;

namespace
{
/** Polls the master meter until the condition holds or ten seconds pass; the last reading. */
template <typename Condition>
double meterWhen (RunningHost& host, Condition&& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    double meter = -1.0;
    do
    {
        meter = (double) host.send (R"({"cmd":"status_lite"})")["meterL"];
        if (condition (meter))
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    } while (std::chrono::steady_clock::now() < until);
    return meter;
}
} // namespace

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
