// FP Inject writes its exact bit patterns.

#include "support/BuiltinTestSupport.h"

#include <cstring>

using namespace builtintest;

// Feeds blocks to the injecting device and compares its output as raw bits. The first part runs
// one device per fixed mode on three channels, with or without filling the whole block. The second
// part keeps one device in mode 7 and expects the next pattern from each non-empty block, starting
// over after prepareToPlay.
TEST (BuiltinFpInject, WritesExactBitPatterns)
{
    // Values are compared as integers, since a NaN is unequal even to itself.
    auto bitsOf = [] (float f) { uint32_t u; std::memcpy (&u, &f, 4); return u; };
    struct Case { int mode; bool fillAll; uint32_t bits; };
    const Case cases[] = {
        { 0, true, 0x7FC00000u }, { 1, true, 0x7F800001u }, { 2, false, 0x7F800000u }, { 3, true, 0xFF800000u },
        { 4, true, 0x7F7FFFFFu }, { 5, false, 0xFF7FFFFFu }, { 6, true, 0x00000001u },
    };
    for (const auto& c : cases)
    {
        auto device = makeWith ("fp-inject", { { "mode", (float) c.mode }, { "fillAll", c.fillAll ? 1.0f : 0.0f } });
        juce::AudioBuffer<float> b (3, 16);
        b.clear();
        for (int ch = 0; ch < 3; ++ch)
            b.setSample (ch, 5, 0.25f);
        run (*device, b);
        for (int ch = 0; ch < 3; ++ch)
        {
            EXPECT_EQ (bitsOf (b.getSample (ch, 0)), c.bits) << c.mode;
            EXPECT_EQ (bitsOf (b.getSample (ch, 5)), c.fillAll ? c.bits : bitsOf (0.25f)) << c.mode;
        }
    }

    auto device = makeWith ("fpinject", { { "mode", 7 } });
    // The eighth entry is the first again, so the wrap after seven patterns is covered.
    const uint32_t sequence[] = { 0x7FC00000u, 0x7F800001u, 0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u, 0x7FC00000u };
    juce::MidiBuffer midi;
    for (int round = 0; round < 2; ++round)
    {
        for (auto expected : sequence)
        {
            juce::AudioBuffer<float> empty (2, 0);
            device->processBlock (empty, midi); // an empty block does not advance the cycle
            juce::AudioBuffer<float> b (2, 4);
            device->processBlock (b, midi);
            EXPECT_EQ (bitsOf (b.getSample (1, 3)), expected);
        }
        // After eight blocks the next pattern would be 0x7F800001, so the second round passes only
        // if preparing restarts the cycle.
        device->prepareToPlay (48000.0, 512);
    }
}
