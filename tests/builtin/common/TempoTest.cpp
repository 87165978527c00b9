// Tempo: the play head's tempo or the fallback, and synced lengths in seconds.

#include "builtin/common/BuiltinTempo.h"
#include "support/BuiltinTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// A play head whose tempo the test sets; at 0 it returns a position without one, which is a
// different case from having no play head at all. The first test walks hostBpm through these
// cases, and the second checks synced lengths by hand-worked values.
struct Head : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        if (bpm > 0.0)
            info.setBpm (bpm);
        return info;
    }
    double bpm = 0.0;
};

} // namespace

TEST (BuiltinTempo, PlayHeadTempoOrFallback)
{
    builtintest::IdleDevice device;
    EXPECT_EQ (BuiltinTempo::hostBpm (device), 120.0) << "no play head";
    Head head;
    device.setPlayHead (&head);
    EXPECT_EQ (BuiltinTempo::hostBpm (device, 97.0), 97.0) << "a play head without a tempo";
    head.bpm = 0.5;
    EXPECT_EQ (BuiltinTempo::hostBpm (device), 120.0) << "1 BPM and below is not a tempo";
    head.bpm = 90.0;
    EXPECT_EQ (BuiltinTempo::hostBpm (device), 90.0);
    // The head is destroyed before the device, being declared after it, so it is detached first.
    device.setPlayHead (nullptr);
}

TEST (BuiltinTempo, SyncedSecondsAreSixteenthsOfABeat)
{
    struct Case { int sixteenths; double bpm, seconds; };
    // Four sixteenths make one beat: 3 at 90 BPM are 0.75 · 60 / 90 = 0.5 s.
    for (const auto& c : { Case { 4, 120.0, 0.5 }, Case { 1, 120.0, 0.125 }, Case { 3, 90.0, 0.5 }, Case { 16, 60.0, 4.0 } })
        EXPECT_DOUBLE_EQ (BuiltinTempo::syncedSeconds (c.sixteenths, c.bpm), c.seconds) << c.sixteenths << " at " << c.bpm;
}
