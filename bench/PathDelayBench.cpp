// The cost of the delay lines that line up routed feeds and sends: 64 stereo sends of 256 samples each, added into one
// return bus at 128 frames and 48 kHz, as a share of the block budget, beside the plain adds they replace.

#include "mix/PathDelays.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace
{
constexpr int block = 128, senders = 64, delay = 256;
constexpr double rate = 48000.0;

// Runs one block's work per iteration; "budget_pct" is the share of the block's duration it takes.
template <typename Work>
void timeBlocks (benchmark::State& state, Work&& work)
{
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
    state.counters["budget_pct"] = 100.0 * seconds / ((double) state.iterations() * block / rate);
}

juce::AudioBuffer<float> noiseBlock()
{
    juce::AudioBuffer<float> b (2, block);
    juce::Random random (7);
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < block; ++k)
            b.setSample (ch, k, random.nextFloat() - 0.5f);
    return b;
}

void DelayedSends (benchmark::State& state)
{
    PathDelays::Amounts amounts;
    for (int t = 0; t < senders; ++t)
        amounts.send[t][0] = delay;
    PathDelays delays (amounts);
    const auto source = noiseBlock();
    juce::AudioBuffer<float> bus (2, block);
    timeBlocks (state, [&] {
        bus.clear();
        for (int t = 0; t < senders; ++t)
            delays.send (t, 0)->addDelayed (source, bus, block, 0.5f);
        benchmark::DoNotOptimize (bus.getReadPointer (0));
    });
}

void PlainSends (benchmark::State& state)
{
    const auto source = noiseBlock();
    juce::AudioBuffer<float> bus (2, block);
    timeBlocks (state, [&] {
        bus.clear();
        for (int t = 0; t < senders; ++t)
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::addWithMultiply (bus.getWritePointer (ch), source.getReadPointer (ch), 0.5f, block);
        benchmark::DoNotOptimize (bus.getReadPointer (0));
    });
}
} // namespace

BENCHMARK (DelayedSends);
BENCHMARK (PlainSends);
BENCHMARK_MAIN();
