// The external-clock follower, its watchdog, the audio-input follower and the tempo they give the
// transport. Expected numbers come from an independent simulation of the rules. And the keys of
// set_tempo_follower as the command hands them to the engine's follower.
#include "control/ControlServer.h"
#include "engine/HostEngine.h"
#include "midi/MidiTempoFollower.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/PartAccess.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

namespace
{
// Ticks at a steady tempo from `start`; returns the time after the last.
double tick (MidiTempoFollower& f, double bpm, int count, double start)
{
    const double gap = 60.0 / bpm / 24.0;
    for (int i = 0; i < count; ++i)
        f.handleTimingClock (start + i * gap);
    return start + count * gap;
}
} // namespace

TEST (ExternalClock, ClimbsFrom120Towards140ByClampedSmoothedSteps)
{
    MidiTempoFollower f;
    EXPECT_EQ (f.clockTempo(), 0.0) << "nothing published before the first tick or watchdog pass";
    const double expected[] = { 122.8, 125.6, 128.4, 131.2, 134.0, 136.1, 137.465, 138.35225, 138.9289625, 139.303825625 };
    const double gap = 60.0 / 140.0 / 24.0;
    f.handleTimingClock (10.0);
    EXPECT_EQ (f.clockTempo(), 120.0);
    EXPECT_FALSE (f.clockActive());
    for (int beat = 0; beat < 10; ++beat)
    {
        for (int i = 1; i <= 24; ++i)
            f.handleTimingClock (10.0 + (beat * 24 + i) * gap);
        EXPECT_NEAR (f.clockTempo(), expected[beat], 1e-6) << "beat " << beat;
        EXPECT_TRUE (f.clockActive());
    }
}

TEST (ExternalClock, IrregularOrSlowClocksNeverCompleteABeat)
{
    struct Case
    {
        const char* name;
        std::vector<double> gaps;
    };
    const Case cases[] = {
        { "30 BPM: each beat of 24 gaps is 2 s", std::vector<double> (72, 60.0 / 30.0 / 24.0) },
        { "gaps of 0.25 s", std::vector<double> (72, 0.25) },
        { "backwards and zero gaps", { 0.02, 0.02, -0.01, 0.0, 0.02 } },
    };
    for (const auto& c : cases)
    {
        MidiTempoFollower f;
        double t = 5.0;
        f.handleTimingClock (t);
        for (double g : c.gaps)
            f.handleTimingClock (t += g);
        EXPECT_FALSE (f.clockActive()) << c.name;
        EXPECT_EQ (f.clockTempo(), 120.0) << c.name;
    }
}

TEST (ExternalClock, WatchdogStopsAPausedClockAndTheNextTickRestartsIt)
{
    MidiTempoFollower f;
    const double end = tick (f, 140.0, 25, 1.0);
    ASSERT_TRUE (f.clockActive());
    const double last = end - 60.0 / 140.0 / 24.0;
    f.checkClockTimeout (last + 0.4);
    EXPECT_TRUE (f.clockActive());
    f.checkClockTimeout (last + 0.6);
    EXPECT_FALSE (f.clockActive());
    EXPECT_NEAR (f.clockTempo(), 122.8, 1e-9) << "the estimate is kept";
    f.handleTimingClock (last + 0.7);
    EXPECT_TRUE (f.clockActive()) << "accepted beats survive the pause";
    // The measurement restarts: 24 more regular gaps are needed before the estimate moves.
    tick (f, 140.0, 23, last + 0.7 + 60.0 / 140.0 / 24.0);
    EXPECT_NEAR (f.clockTempo(), 122.8, 1e-9);
}

namespace
{
// The follower's tempo as clicks of 480 samples at 0.9 every `period` seconds pass through it in
// 512-sample blocks at 48 kHz: the first tempo found and the input time at the end of its block.
std::pair<double, double> followClicks (double period, double seconds)
{
    MidiTempoFollower f;
    f.setTempoFollower (true, 0, true);
    const int rate = 48000, block = 512;
    const int n = (int) (seconds * rate), step = (int) std::lround (period * rate);
    std::vector<float> signal ((size_t) n, 0.0f);
    for (int start = 0; start < n; start += step)
        for (int j = 0; j < 480 && start + j < n; ++j)
            signal[(size_t) (start + j)] = 0.9f;
    for (int at = 0; at + block <= n; at += block)
    {
        const float* channels[2] = { signal.data() + at, signal.data() + at };
        f.processTempoFollowerInput (channels, 2, block, rate);
        if (f.followedTempo() > 0.0)
            return { f.followedTempo(), (at + block) / (double) rate };
    }
    return { 0.0, 0.0 };
}
} // namespace

TEST (AudioFollower, FindsTheTempoOfRegularOnsets)
{
    struct Case
    {
        double period;
        double bpm;
        double foundBy;   // seconds: the fourth onset (third interval) lies in the block ending here
    };
    const Case cases[] = { { 0.5, 120.0, 1.5002 }, { 0.3, 200.0, 0.9002 }, { 0.24, 0.0, 0.0 }, { 0.2, 0.0, 0.0 } };
    for (const auto& c : cases)
    {
        const auto [bpm, when] = followClicks (c.period, 3.0);
        EXPECT_NEAR (bpm, c.bpm, 1e-6) << c.period;
        if (c.bpm > 0.0)
        {
            EXPECT_GE (when, c.foundBy) << c.period;
            EXPECT_LT (when, c.foundBy + 512.0 / 48000.0) << c.period;
        }
    }
}

TEST (AudioFollower, ReadsOnlyAnInputPairTheDeviceHas)
{
    MidiTempoFollower f;
    f.setTempoFollower (true, 3, true);
    std::vector<float> loud (512, 0.9f);
    const float* four[4] = { loud.data(), loud.data(), loud.data(), loud.data() };
    MidiTempoFollowerTestAccess::tempoFollowerActivity (f).store (0.25f);
    f.processTempoFollowerInput (four, 4, 512, 48000.0);
    EXPECT_EQ (f.activity(), 0.25f) << "pair 3 needs input 7";

    // Pair 1 on a device with three inputs: input 3 alone stands for both sides.
    f.setTempoFollower (true, 1, true);
    std::vector<float> quiet (512, 0.0f);
    const float* three[3] = { quiet.data(), quiet.data(), loud.data() };
    f.processTempoFollowerInput (three, 3, 512, 48000.0);
    EXPECT_NEAR (f.activity(), 0.9f, 1e-6);

    f.setTempoFollower (true, 1, false);
    f.processTempoFollowerInput (three, 3, 512, 48000.0);
    EXPECT_NEAR (f.activity(), 0.9f * 0.95f, 1e-6) << "a stopped follower's activity decays";
}

TEST (TempoFollower, SetTempoFollowerRules)
{
    struct Case
    {
        bool enabled;
        int pair;
        bool running;
        bool enabledAfter, runningAfter;
        int pairAfter;
    };
    const Case cases[] = {
        { true, 0, true, true, true, 0 },
        { false, 0, true, false, false, 0 },
        { true, 9, true, true, true, 3 },
        { true, -1, false, true, false, 0 },
        { true, 2, true, true, true, 2 },
    };
    for (const auto& c : cases)
    {
        MidiTempoFollower f;
        MidiTempoFollowerTestAccess::followedBpm (f).store (130.0);
        f.setTempoFollower (c.enabled, c.pair, c.running);
        EXPECT_EQ (f.enabled(), c.enabledAfter);
        EXPECT_EQ (f.running(), c.runningAfter);
        EXPECT_EQ (f.inputPairIndex(), c.pairAfter);
        EXPECT_EQ (f.followedTempo(), c.runningAfter ? 130.0 : 0.0);
    }
}

TEST (TempoFollower, TempoForTheBlockPrefersTheAudioFollower)
{
    struct Case
    {
        bool running;
        double followed;
        bool clockActive;
        double clock;
        double transport;
        double expected;
    };
    const Case cases[] = {
        { true, 128.0, true, 140.0, 120.0, 128.0 },
        { true, 120.04, true, 140.0, 120.0, 120.0 },   // within 0.05: unchanged, and the clock is not asked
        { false, 128.0, true, 140.0, 120.0, 140.0 },
        { true, 0.0, true, 140.0, 120.0, 140.0 },
        { false, 0.0, false, 140.0, 120.0, 120.0 },
        { false, 0.0, true, 140.03, 140.0, 140.0 },
        { false, 0.0, true, 500.0, 120.0, 300.0 },
    };
    for (const auto& c : cases)
    {
        MidiTempoFollower f;
        MidiTempoFollowerTestAccess::tempoFollowerRunning (f).store (c.running);
        MidiTempoFollowerTestAccess::followedBpm (f).store (c.followed);
        MidiTempoFollowerTestAccess::externalClockActive (f).store (c.clockActive);
        MidiTempoFollowerTestAccess::externalClockBpm (f).store (c.clock);
        EXPECT_DOUBLE_EQ (f.tempoForBlock (c.transport), c.expected);
    }
}

TEST (TempoFollowerCommand, InputPairTextsAndPairIndexSelectTheFollowedInputs)
{
    // The command's message-thread job runs in place here, on the message thread.
    HostEngine engine;
    orvantix::ControlServer server (&engine.controllers(), 0);
    struct Case
    {
        const char* keys;
        int pair;
    };
    const Case cases[] = {
        { R"("inputPair":"3/4")", 1 }, { R"("inputPair":"1")", 1 },
        { R"("inputPair":"5/6")", 2 }, { R"("inputPair":"2")", 2 },
        { R"("inputPair":"7/8")", 3 }, { R"("inputPair":"3")", 3 },
        { R"("inputPair":2)", 2 },                       // a number is read as its text
        { R"("inputPair":" 5/6","pairIndex":1)", 1 },    // only the exact texts select a pair
        { R"("inputPair":"1/2","pairIndex":3)", 3 },
        { R"("pairIndex":9)", 3 },                       // limited to the last pair
        { R"("running":false)", 0 },
    };
    for (const auto& c : cases)
    {
        const auto line = std::string (R"({"cmd":"set_tempo_follower",)") + c.keys + "}";
        EXPECT_EQ (server.handleLine (line, nullptr), R"({"ok": true})") << line;
        EXPECT_EQ (engine.midi().tempoFollower().inputPairIndex(), c.pair) << line;
    }
    DeferredDeleteQueue::instance().flushAll();
}
