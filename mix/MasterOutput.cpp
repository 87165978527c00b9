// Audio thread: called from the master section of the audio callback.

#include "mix/MasterOutput.h"

#include <algorithm>
#include <cmath>

namespace MasterOutput
{

// Clips the routed width to the outputs that exist: first 6 and count 4 on 8 outputs give used =
// min (8 - 6, 4) = 2.
Routing resolve (bool hasGraph, int graphFirst, int graphCount, int mixChannels, int numOutputs) noexcept
{
    int first = 0, count = 2;
    if (hasGraph)
    {
        // std::clamp needs its upper bound at or above the lower one, so no outputs counts as one
        // here; first is then 0 and used comes out 0.
        first = std::clamp (graphFirst, 0, std::max (numOutputs, 1) - 1);
        count = graphCount > 0 ? graphCount : (mixChannels > 0 ? mixChannels : 2);
    }
    Routing r;
    r.first = first;
    r.used = std::min (std::max (numOutputs - first, 0), count);
    return r;
}

namespace
{
void layOut (const juce::AudioBuffer<float>& mix, juce::AudioBuffer<float>& map, int w, int len) noexcept
{
    const int n = mix.getNumChannels();
    for (int c = 0; c < w; ++c)
        map.clear (c, 0, len);
    if (n <= 0 || w <= 0)
        return;

    if (n == w || n < w)
    {
        for (int c = 0; c < std::min (n, w); ++c)
            map.copyFrom (c, 0, mix, c, 0, len);
        if (n == 1)
            for (int c = 1; c < w; ++c)
                map.copyFrom (c, 0, mix, 0, 0, len);
        return;
    }

    // Fewer outputs than master channels: each output averages its share of the master.
    for (int k = 0; k < w; ++k)
    {
        // Integer bounds split the channels into adjacent groups without gap or overlap: 5
        // channels on 2 outputs give 0..1 and 2..4, scaled by 1/2 and 1/3.
        const int lo = n * k / w;
        const int hi = n * (k + 1) / w;
        if (hi <= lo)
            continue;
        const float scale = 1.0f / (float) (hi - lo);
        for (int c = lo; c < hi; ++c)
            map.addFrom (k, 0, mix, c, 0, len, scale);
    }
}
} // namespace

bool writeOutputs (const juce::AudioBuffer<float>& mix, juce::AudioBuffer<float>& outputMap,
                   const juce::AudioBuffer<float>& hardwareOut, float* const* outputs, int numOutputs,
                   int numSamples, float gain, Routing routing) noexcept
{
    // A map shorter than the block is left out altogether, so the loop below never reads past its
    // end; the outputs then carry the hardware signal alone.
    const bool mapUsable = outputMap.getNumSamples() >= numSamples;
    if (numOutputs - routing.first >= 1 && mapUsable)
    {
        const int w = std::min (outputMap.getNumChannels(), routing.used);
        const int len = std::min ({ outputMap.getNumSamples(), mix.getNumSamples(), numSamples });
        layOut (mix, outputMap, w, len);
    }
    else if (mapUsable && ! outputMap.hasBeenCleared())
    {
        outputMap.clear (0, numSamples);
    }

    const bool hardwareUsable = hardwareOut.getNumSamples() >= numSamples;
    bool clipped = false;

    if (outputs == nullptr)
        return false;

    for (int o = 0; o < numOutputs; ++o)
    {
        float* out = outputs[o];
        if (out == nullptr)
            continue;

        // With first 2, output 3 reads map channel 1. Outputs below first get a negative channel
        // and so no master.
        const int mapChannel = o - routing.first;
        const float* m = (mapUsable && mapChannel >= 0 && mapChannel < routing.used && mapChannel < outputMap.getNumChannels())
                             ? outputMap.getReadPointer (mapChannel) : nullptr;
        const float* h = (hardwareUsable && o < hardwareOut.getNumChannels()) ? hardwareOut.getReadPointer (o) : nullptr;

        // An output with neither source is not written at all; it keeps what the caller left in
        // it.
        if (m == nullptr && h == nullptr)
            continue;

        for (int i = 0; i < numSamples; ++i)
        {
            const float v = gain * ((m != nullptr ? m[i] : 0.0f) + (h != nullptr ? h[i] : 0.0f));
            out[i] = v;
            // Tested after the gain, on the sum of both sources, so a loud master turned down does
            // not count as clipped.
            if (std::abs (v) >= 0.99f)
                clipped = true;
        }
    }
    return clipped;
}

} // namespace MasterOutput
