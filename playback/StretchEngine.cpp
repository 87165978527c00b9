#include "playback/StretchEngine.h"

#include <cmath>
#include <cstring>

namespace StretchEngine
{

bool Voice::fits (double sampleRate, int block, bool withStretchers) const noexcept
{
    return std::abs (rate - sampleRate) <= 0.5 && maxBlock >= block
        && (! withStretchers || (stretcherShort != nullptr && stretcherFormant != nullptr))
        && ! window.empty() && inputWork[0].size() >= (size_t) (block + 4096);
}

void Voice::rebuild (double sampleRate, int block, bool withStretchers)
{
    rate = sampleRate;
    maxBlock = block;
    for (auto& v : grainWork)
        v.assign ((size_t) (24 * block), 0.0f);
    for (auto& v : mixWork)
        v.assign ((size_t) (2 * block + 64), 0.0f);
    for (auto& v : inputWork)
        v.assign ((size_t) (block + 4096), 0.0f);
    for (auto& q : queues)
    {
        q.clear();
        q.reserve (queueCapacity);
    }
    window.resize (windowSize);
    for (int i = 0; i < windowSize; ++i)
        window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (windowSize - 1)));

    stretcherShort.reset();
    stretcherFormant.reset();
    if (withStretchers)
        buildStretchers();
    needsPriming = 1;
    pendingDelay = 0;
}

void Voice::buildStretchers()
{
    using RB = RubberBand::RubberBandStretcher;
    const auto rbRate = (size_t) std::lround (rate);
    stretcherShort = std::make_unique<RB> (rbRate, 2, RB::OptionProcessRealTime | RB::OptionWindowShort, 1.0, 1.0);
    stretcherFormant = std::make_unique<RB> (rbRate, 2, RB::OptionProcessRealTime | RB::OptionFormantPreserved | RB::OptionEngineFiner, 1.0, 1.0);
    stretcherShort->setMaxProcessSize ((size_t) (24 * maxBlock));
    stretcherFormant->setMaxProcessSize ((size_t) (24 * maxBlock));
    needsPriming = 1;
    startDelay = (uint64_t) stretcherShort->getStartDelay();
}

void Voice::release() noexcept
{
    needsReset.store (true, std::memory_order_release);
    inUse = 0;
    std::memset (clipId, 0, sizeof (clipId));
    useStamp = 0;
}

double VoiceBank::prepare (double sampleRate, int blockSize)
{
    const double previous = rate;
    const double r = sampleRate > 0.0 ? sampleRate : 48000.0;
    const int k = juce::jmax (blockSize, 32);
    rate = r;
    maxBlock = k;
    largestStartDelay = 0;
    for (auto& v : voices)
    {
        if (! v.fits (r, k, stretchersWanted))
            v.rebuild (r, k, stretchersWanted);
        largestStartDelay = juce::jmax (largestStartDelay, v.startDelay);
    }
    return previous;
}

void VoiceBank::ensureStretchers()
{
    stretchersWanted = true;
    for (auto& v : voices)
    {
        if (v.maxBlock < 1)
            v.rebuild (rate > 0.0 ? rate : 48000.0, juce::jmax (maxBlock, 32), true);
        else if (v.stretcherShort == nullptr || v.stretcherFormant == nullptr)
            v.buildStretchers();
        largestStartDelay = juce::jmax (largestStartDelay, v.startDelay);
    }
}

void VoiceBank::releaseAll() noexcept
{
    resetAll.store (false, std::memory_order_release);
    for (auto& v : voices)
        v.release();
    useCounter = 1;
}

} // namespace StretchEngine
