// The third family's shaping devices in the real program: in the "editor" slot with no input,
// a bias makes a steady output from silence, so the master meter shows that parameters set over
// TCP reach the running device, and that taking the bias away silences it again.

#include "support/HostProcess.h"
#include "support/MeterWait.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

TEST (BuiltinProtocol, ShaperAndRoarBiasReachTheRunningDevice)
{
    RunningHost host;
    ASSERT_TRUE (host.start());

    for (const char* kind : { "shaper", "roar" })
    {
        const auto load = juce::String (R"({"cmd":"load_plugin","path":"builtin:)") + kind + R"("})";
        const auto loaded = host.send (load.toStdString());
        ASSERT_EQ (loaded["ok"], juce::var (true)) << kind << ": " << juce::JSON::toString (loaded, true);
        EXPECT_LT (meterWhen (host, [] (double m) { return m < 1e-4; }), 1e-4) << kind << ": silence in, silence out";
        // Bias at its top (normalised 1): Shaper's curve of tanh(0.35) and Roar's shaped offset.
        ASSERT_EQ (host.send (R"({"cmd":"set_param","id":"bias","value":1.0})")["ok"], juce::var (true)) << kind;
        EXPECT_GT (meterWhen (host, [] (double m) { return m > 0.1; }), 0.1) << kind << ": a steady output from silence";
        ASSERT_EQ (host.send (R"({"cmd":"set_param","id":"bias","value":0.5})")["ok"], juce::var (true)) << kind;
        EXPECT_LT (meterWhen (host, [] (double m) { return m < 1e-4; }), 1e-4) << kind << ": and silence again at bias 0";
    }
}
