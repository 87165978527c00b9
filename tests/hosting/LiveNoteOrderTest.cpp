// Live MIDI of one block keeps its order of arrival through the engine's callback into a hosted plug-in.

#include "engine/HostEngine.h"
#include "support/PartAccess.h"
#include "hosting/PluginBridge.h"
#include "TestPlugins.h"
#include <gtest/gtest.h>
#include <vector>

using namespace orvantix::test;

namespace
{
struct TwoOutputs
{
    std::vector<float> left = std::vector<float> (512), right = std::vector<float> (512);
    float* pointers[2] { left.data(), right.data() };

    // Runs one block and returns its peak.
    float run (HostEngine& engine)
    {
        juce::AudioIODeviceCallbackContext context;
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, 512, context);
        float peak = 0.0f;
        for (float s : left)
            peak = std::max (peak, std::abs (s));
        return peak;
    }
};
} // namespace

// A note sent right after all_notes_off or stop, in the same block, must sound: the release of a stop
// goes ahead of the block's live commands, and a hosted plug-in gets the release before the events that
// followed it, also one that takes controllers after its note events (OrvSynthLateCC).
TEST (LiveNoteOrder, ANoteAfterAReleaseInTheSameBlockSounds)
{
    for (const auto* synth : { "OrvSynth", "OrvSynthLateCC" })
    {
        HostEngine engine;
        engine.slots().setProbeProgram (probeProgram());
        ASSERT_EQ (engine.slots().loadPlugin (testPlugin (synth), {}), "");
        engine.prepareTransport (48000.0, 512);
        TwoOutputs out;

        const struct { const char* name; std::function<void()> release; } releases[] = {
            { "all_notes_off", [&] { engine.live().allNotesOff(); } },
            { "stop", [&] { engine.stop(); } },
            { "stop with a sequence note of that pitch sounding", [&] { NoteSequencesTestAccess::primaryPlayer (engine.sequences()).markSounding (1, 64); engine.stop(); } },
        };
        for (const auto& r : releases)
        {
            engine.live().noteOn (60, 0.8f);
            out.run (engine);
            EXPECT_GT (out.run (engine), 0.1f) << synth << ": " << r.name;
            r.release();
            engine.live().noteOn (64, 0.8f);
            out.run (engine);
            EXPECT_GT (out.run (engine), 0.1f) << synth << ": " << r.name;
            engine.live().allNotesOff();
            out.run (engine);
            EXPECT_EQ (out.run (engine), 0.0f) << synth << ": " << r.name;
        }
        engine.unload();
    }
}
