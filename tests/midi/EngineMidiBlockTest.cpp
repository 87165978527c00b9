// The MIDI steps of the engine's audio callback, driven directly as a device thread would: track
// input reaching the block's track-input list and the capture buffer, the followed tempo, and the
// live notes entering capture.
#include "MemoryMidi.h"
#include "support/PartAccess.h"

#include "engine/HostEngine.h"
#include "midi/MidiPortHash.h"
#include "midi/TrackMidiInput.h"
#include "rt/DeferredDeleteQueue.h"

using namespace miditest;

namespace
{
struct EngineMidiBlockTest : ::testing::Test
{
    void SetUp() override
    {
        engine.prepareTransport (48000.0, 512);
        engine.live().setTestTone (true, -60.0f, 440.0f);   // something to play: the block runs its MIDI steps
        engine.midi().applyPrefs (json (R"({"inputPorts":[{"id":"keys","track":true},{"id":"pads","track":true}]})"));
    }
    void TearDown() override { DeferredDeleteQueue::instance().flushAll(); }

    void block (int frames = 512)
    {
        float* outs[2] = { out[0].data(), out[1].data() };
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outs, 2, frames, {});
    }

    HostEngine engine;
    std::vector<float> out[2] { std::vector<float> (512), std::vector<float> (512) };
};
} // namespace

TEST_F (EngineMidiBlockTest, TrackInputFillsTheBlocksListAndTheCapture)
{
    engine.midi().handleIncomingMidiMessage ("keys", msg ({ 0x90, 60, 100 }));
    engine.midi().handleIncomingMidiMessage ("pads", msg ({ 0x99, 36, 127 }));
    block();
    ASSERT_EQ (engine.live().trackEventCount(), 2);
    EXPECT_EQ (bytesOf (engine.live().trackEvents()[0]), (Bytes { 0x90, 60, 100 }));
    EXPECT_EQ (engine.live().trackEvents()[1].portHash, MidiPortHash::ofPortId ("pads"));

    // What a track routed from "pads" on channel 10 takes from this block.
    juce::MidiBuffer forTrack;
    EXPECT_EQ (TrackMidiInput::appendForTrack (engine.live().trackEvents(), engine.live().trackEventCount(),
                                               MidiPortHash::ofPortId ("pads"), 10, forTrack), 1);

    const auto status = engine.capture().statusVar();
    const auto open = status["openNotes"];
    ASSERT_EQ (open.size(), 2);
    EXPECT_EQ ((int) open[0], 36);
    EXPECT_EQ ((int) open[1], 60);

    block();
    EXPECT_EQ (engine.live().trackEventCount(), 0) << "the list is rebuilt every block";
    engine.midi().handleIncomingMidiMessage ("keys", msg ({ 0x80, 60, 0 }));
    engine.live().noteOff (36);   // a live note-off closes the captured note of that pitch too
    block();
    const auto after = engine.capture().statusVar();
    EXPECT_EQ ((int) after["noteCount"], 2);
    EXPECT_TRUE (after["openNotes"].getArray()->isEmpty());
    // One block at 120 BPM and 48 kHz is 0.0213 beats: both notes were held for one block.
    const auto drained = engine.drainCaptureMidiAbsolute (false);
    EXPECT_NEAR ((double) drained["notes"][0]["lengthBeats"], 2.0 * 512 / 48000.0 * 2.0, 1e-9);
}

TEST_F (EngineMidiBlockTest, TheBlockTakesTheFollowedTempoBeforeItsClock)
{
    engine.setBpm (120.0);
    auto& follower = engine.midi().tempoFollower();
    // A beat of ticks ending just now, so the watchdog still sees a running clock.
    const double t = orvantix::platform::monotonicSeconds() - 0.44;
    for (int i = 0; i <= 24; ++i)
        follower.handleTimingClock (t + i * 60.0 / 140.0 / 24.0);
    block();
    EXPECT_NEAR (engine.transport().tempo(), 122.8, 1e-9);

    follower.setTempoFollower (true, 0, true);
    MidiTempoFollowerTestAccess::followedBpm (follower).store (97.0);
    block();
    EXPECT_EQ (engine.transport().tempo(), 97.0) << "the audio follower comes first";
}
