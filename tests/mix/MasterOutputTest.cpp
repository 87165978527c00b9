/*
 * Checks the last step before the audio device, where the master mix is scaled by a gain, fitted
 * to the routed outputs and added to what the hardware buffer holds. Each test first has resolve
 * turn the wanted routing into one that fits the device, then passes the result to writeOutputs,
 * which fills the device channels and returns whether the signal clips. The mixes are constant
 * over the block, so one sample per output is enough to judge the result.
 */
#include "mix/MasterOutput.h"

#include <gtest/gtest.h>
#include <vector>

namespace mo = MasterOutput;

namespace
{
// A fake device: numOutputs channels of numSamples samples, pre-filled with garbage.
struct Device
{
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
    Device (int outputs, int samples) : channels ((size_t) outputs, std::vector<float> ((size_t) samples, 0.0f))
    {
        // The pointers stay valid only while the channel vectors are not resized.
        for (auto& c : channels)
            pointers.push_back (c.data());
    }
};

juce::AudioBuffer<float> constantMix (std::vector<float> values, int samples)
{
    juce::AudioBuffer<float> b ((int) values.size(), samples);
    for (int c = 0; c < (int) values.size(); ++c)
        juce::FloatVectorOperations::fill (b.getWritePointer (c), values[(size_t) c], samples);
    return b;
}
} // namespace

TEST (MasterOutput, RoutesAndReshapesTheMaster)
{
    struct Case
    {
        int outputs; bool hasGraph; int graphFirst; int graphCount; std::vector<float> mix; float gain;
        std::vector<float> expected;
    };
    // In the second case, 0.2 and 0.4 at a gain of 0.5 arrive as 0.1 and 0.2 on outputs 2 and 3 of
    // 16.
    const Case cases[] {
        { 4, false, 0, 0, { 0.2f, 0.4f }, 1.0f, { 0.2f, 0.4f, 0.0f, 0.0f } },
        { 16, true, 2, 2, { 0.2f, 0.4f }, 0.5f, { 0, 0, 0.1f, 0.2f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { 1, true, 0, 1, { 0.2f, 0.4f }, 1.0f, { 0.3f } },                          // average onto one output
        { 4, true, 0, 4, { 0.2f, 0.4f }, 1.0f, { 0.2f, 0.4f, 0.0f, 0.0f } },        // wider routing: rest silent
        { 3, true, 0, 3, { 0.5f }, 1.0f, { 0.5f, 0.5f, 0.5f } },                    // mono into every output
        { 4, true, 9, 2, { 0.2f, 0.4f }, 1.0f, { 0.0f, 0.0f, 0.0f, 0.3f } },        // clamped to the last output: one wide
        { 2, true, 0, 0, { 0.2f, 0.4f }, 1.0f, { 0.2f, 0.4f } },                    // no count: the mix's width
    };
    for (const auto& c : cases)
    {
        const int n = 8;
        auto mix = constantMix (c.mix, n);
        juce::AudioBuffer<float> map (16, n), hardware (16, n);
        // A new buffer of this kind starts with undefined contents, and hardware is added to the
        // outputs, so it must be cleared first.
        hardware.clear();
        Device device (c.outputs, n);
        const auto routing = mo::resolve (c.hasGraph, c.graphFirst, c.graphCount, mix.getNumChannels(), c.outputs);
        EXPECT_FALSE (mo::writeOutputs (mix, map, hardware, device.pointers.data(), c.outputs, n, c.gain, routing));
        for (int o = 0; o < c.outputs; ++o)
            EXPECT_FLOAT_EQ (device.channels[(size_t) o][3], c.expected[(size_t) o]) << "output " << o << " of " << c.outputs;
    }
}

TEST (MasterOutput, HardwareOutputsAddAndClippingStartsAtPointNineNine)
{
    const int n = 4;
    juce::AudioBuffer<float> map (16, n), hardware (16, n);
    hardware.clear();
    // The stereo mix goes to outputs 0 and 1, so output 2 shows the hardware signal alone: 0.25 at
    // sample 1 and silence at sample 0.
    hardware.setSample (2, 1, 0.25f);

    struct Case { float level; bool clips; };
    // The limit is inclusive and applies to the magnitude, so -0.99 clips as well.
    for (const auto& c : { Case { 0.99f, true }, Case { 0.989f, false }, Case { -0.99f, true } })
    {
        auto mix = constantMix ({ c.level, 0.0f }, n);
        Device device (3, n);
        const auto routing = mo::resolve (false, 0, 0, 2, 3);
        EXPECT_EQ (mo::writeOutputs (mix, map, hardware, device.pointers.data(), 3, n, 1.0f, routing), c.clips) << c.level;
        EXPECT_FLOAT_EQ (device.channels[2][1], 0.25f);
        EXPECT_FLOAT_EQ (device.channels[2][0], 0.0f);
    }

    // A map buffer smaller than the block is not used: only the hardware output reaches the device.
    juce::AudioBuffer<float> smallMap (16, 2);
    auto mix = constantMix ({ 0.5f, 0.5f }, n);
    Device device (3, n);
    mo::writeOutputs (mix, smallMap, hardware, device.pointers.data(), 3, n, 1.0f, mo::resolve (false, 0, 0, 2, 3));
    // The mix would have put 0.5 here; 0 shows that the master was left out.
    EXPECT_FLOAT_EQ (device.channels[0][0], 0.0f);
    EXPECT_FLOAT_EQ (device.channels[2][1], 0.25f);
}
