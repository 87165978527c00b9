// The sidechain dynamics frame: routing, the detector high-pass, side listen and the look-ahead
// around a gain computer, driven through a small device of the test's own.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinSidechainDynamics.h"
#include "builtin/common/BuiltinState.h"
#include "support/BuiltinTestSupport.h"

#include <limits>

namespace
{
/** Records the level the frame hands its computer and applies a fixed gain of 0.5. */
struct Probe : BuiltinFxBase
{
    Probe() : BuiltinFxBase ("Probe", sidechainBuses())
    {
        dynamics.addLookahead (*this);
        dynamics.addSidechainParameters (*this);
    }
    bool isBusesLayoutSupported (const BusesLayout& layout) const override { return sidechainLayoutOk (layout); }
    void prepareToPlay (double rate, int) override
    {
        sampleRate = rate;
        dynamics.prepare (rate);
    }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        levels.clear();
        dynamics.process (*this, buffer, sampleRate, [this] (float& l, float& r, float level) {
            levels.push_back (level);
            l *= 0.5f;
            r *= 0.5f;
        });
    }
    BuiltinSidechainDynamics dynamics;
    std::vector<float> levels;
};

/** Declares no look-ahead and records the detector pairs and the stereo flag the pair form
    hands its computer; applies l·dl and r·dr. */
struct PairProbe : BuiltinFxBase
{
    PairProbe() : BuiltinFxBase ("Pair probe", sidechainBuses()) { dynamics.addSidechainParameters (*this); }
    bool isBusesLayoutSupported (const BusesLayout& layout) const override { return sidechainLayoutOk (layout); }
    void prepareToPlay (double rate, int) override
    {
        sampleRate = rate;
        dynamics.prepare (rate);
    }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        pairs.clear();
        dynamics.processPairs (*this, buffer, sampleRate, [this] (float& l, float& r, float dl, float dr, bool stereo) {
            pairs.push_back ({ dl, dr });
            wasStereo = stereo;
            l *= dl;
            r *= dr;
        });
    }
    BuiltinSidechainDynamics dynamics;
    std::vector<std::pair<float, float>> pairs;
    bool wasStereo = false;
};

std::unique_ptr<Probe> probe (bool sidechainBus)
{
    auto device = std::make_unique<Probe>();
    if (sidechainBus)
    {
        auto layout = device->getBusesLayout();
        layout.inputBuses.getReference (1) = juce::AudioChannelSet::stereo();
        EXPECT_TRUE (device->setBusesLayout (layout));
    }
    device->prepareToPlay (48000.0, 512);
    device->levels.reserve (4096);
    return device;
}
} // namespace

using namespace builtintest;

TEST (BuiltinSidechainDynamics, LookaheadDelaysTheMainSignalOnlyAndHighPassFeedsTheLevel)
{
    auto device = probe (false);
    set (*device, "lookahead", 1); // 1 ms = 48 samples
    set (*device, "scHpf", 20.0f);
    EXPECT_EQ (device->dynamics.lookaheadSamples (48000.0), 48);

    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    buffer.setSample (0, 10, 1.0f);
    buffer.setSample (1, 10, -1.0f);
    juce::MidiBuffer midi;
    device->processBlock (buffer, midi);

    EXPECT_EQ (buffer.getSample (0, 10), 0.0f);
    EXPECT_EQ (buffer.getSample (0, 58), 0.5f) << "the impulse leaves 48 samples later, with the computer's gain";
    EXPECT_EQ (buffer.getSample (1, 58), -0.5f);
    // The detector is undelayed and high-passed: an impulse of 1 gives c at its sample, then
    // (1 − c)·c^k below (the high-pass of a one-pole with pole c).
    const double c = std::exp (-2.0 * M_PI * 20.0 / 48000.0);
    EXPECT_NEAR (device->levels[10], c, 1e-6);
    EXPECT_NEAR (device->levels[11], (1.0 - c) * c, 1e-6);
    EXPECT_EQ (device->levels[9], 0.0f);
}

TEST (BuiltinSidechainDynamics, SidechainBusFeedsTheDetectorAndListenReplacesTheOutput)
{
    auto device = probe (true);
    set (*device, "sidechainOn", 1);
    set (*device, "scHpf", 20.0f);
    juce::AudioBuffer<float> buffer (4, 64);
    for (int i = 0; i < 64; ++i)
    {
        buffer.setSample (0, i, 0.25f);
        buffer.setSample (1, i, 0.25f);
        buffer.setSample (2, i, 1.0f); // constant sidechain: the high-pass output is c^(n+1)
        buffer.setSample (3, i, 1.0f);
    }
    juce::MidiBuffer midi;
    device->processBlock (buffer, midi);
    const double c = std::exp (-2.0 * M_PI * 20.0 / 48000.0);
    for (int n : { 0, 1, 63 })
        EXPECT_NEAR (device->levels[(size_t) n], std::pow (c, n + 1), 1e-5) << n;
    EXPECT_EQ (buffer.getSample (0, 5), 0.125f) << "main signal through the computer";

    set (*device, "sideListen", 1);
    device->prepareToPlay (48000.0, 512);
    for (int i = 0; i < 64; ++i)
        buffer.setSample (0, i, 0.25f), buffer.setSample (2, i, 1.0f);
    device->processBlock (buffer, midi);
    EXPECT_TRUE (device->levels.empty()) << "listen does nothing else";
    EXPECT_NEAR (buffer.getSample (0, 3), std::pow (c, 4), 1e-5) << "the output is the filtered detector";
}

TEST (BuiltinSidechainDynamics, MonoMainWritesLeftOnlyAndABadSampleIsForgotten)
{
    auto device = probe (false);
    juce::AudioBuffer<float> mono (1, 32);
    mono.clear();
    mono.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
    juce::MidiBuffer midi;
    device->processBlock (mono, midi);
    for (float level : device->levels)
        ASSERT_EQ (level, 0.0f) << "a non-finite detector value counts as no level";

    // The detector filter recovered at the end of that block: a clean block reads clean levels.
    mono.clear();
    mono.setSample (0, 0, 1.0f);
    device->processBlock (mono, midi);
    EXPECT_GT (device->levels[0], 0.9f);
    EXPECT_EQ (mono.getSample (0, 0), 0.5f);
    for (size_t i = 1; i < device->levels.size(); ++i)
        ASSERT_TRUE (std::isfinite (device->levels[i]));
}

TEST (BuiltinSidechainDynamics, PairFormGivesEachChannelItsOwnDetectorAndNoLookaheadWithoutTheChoice)
{
    PairProbe device;
    auto layout = device.getBusesLayout();
    layout.inputBuses.getReference (1) = juce::AudioChannelSet::stereo();
    ASSERT_TRUE (device.setBusesLayout (layout));
    device.prepareToPlay (48000.0, 512);
    device.pairs.reserve (64);
    EXPECT_EQ (device.dynamics.lookaheadSamples (48000.0), 0);
    set (device, "sidechainOn", 1);
    set (device, "scHpf", 20.0f);

    // Constant sidechains of 1 and 0.5: the high-passed pair is (c^(n+1), 0.5·c^(n+1)), and the
    // main pair leaves undelayed, each channel scaled by its own detector sample.
    juce::AudioBuffer<float> buffer (4, 32);
    for (int i = 0; i < 32; ++i)
    {
        buffer.setSample (0, i, 1.0f);
        buffer.setSample (1, i, 1.0f);
        buffer.setSample (2, i, 1.0f);
        buffer.setSample (3, i, 0.5f);
    }
    juce::MidiBuffer midi;
    device.processBlock (buffer, midi);
    const double c = std::exp (-2.0 * M_PI * 20.0 / 48000.0);
    ASSERT_EQ (device.pairs.size(), 32u);
    EXPECT_TRUE (device.wasStereo);
    for (int n : { 0, 5, 31 })
    {
        EXPECT_NEAR (device.pairs[(size_t) n].first, std::pow (c, n + 1), 1e-5) << n;
        EXPECT_NEAR (device.pairs[(size_t) n].second, 0.5 * std::pow (c, n + 1), 1e-5) << n;
        EXPECT_EQ (buffer.getSample (0, n), device.pairs[(size_t) n].first);
        EXPECT_EQ (buffer.getSample (1, n), device.pairs[(size_t) n].second);
    }

    juce::AudioBuffer<float> mono (1, 8);
    mono.clear();
    device.processBlock (mono, midi);
    EXPECT_FALSE (device.wasStereo) << "a one-channel buffer is a mono main signal";
}
