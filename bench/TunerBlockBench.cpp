// Per-block cost of the Tuner at 64- and 512-frame stereo blocks at 48 kHz: the median, the 99th
// percentile and the worst block, beside a floor timed the same way in the same run (the block
// copied in and a plain gain over it, the work every case does). The Tuner's search of its
// window is shared out over the blocks between two readings, so its p99 and worst block are the
// figures that matter for the audio thread's deadline (1.33 ms at 64 frames). Runs with
// flush-to-zero and denormals-are-zero on, as the engine's audio thread does, over a sung-like
// input (a 196 Hz tone with harmonics and a little noise) that the Tuner reads.

#include "hosting/BuiltinFactory.h"
#include "platform/FlushToZero.h"

#include <JuceHeader.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

juce::AudioBuffer<float> toneOf (int frames)
{
    juce::AudioBuffer<float> b (2, frames);
    juce::Random random (1);
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / rate;
        const float x = (float) (0.4 * std::sin (2 * M_PI * 196 * t) + 0.2 * std::sin (2 * M_PI * 392 * t) + 0.1 * std::sin (2 * M_PI * 588 * t))
                      + 0.01f * (random.nextFloat() * 2.0f - 1.0f);
        b.setSample (0, i, x);
        b.setSample (1, i, x);
    }
    return b;
}

/** Times every block on its own and reports the median, p99 and worst in microseconds. */
template <typename Process>
void timeBlocks (benchmark::State& state, int frames, Process&& process)
{
    // A source long enough that the blocks read a moving tone, not one block over and over.
    const auto source = toneOf (frames * 256);
    juce::AudioBuffer<float> buffer (2, frames);
    orvantix::platform::ScopedFlushToZero flushToZero;
    std::vector<double> micros;
    micros.reserve (1 << 20);
    int block = 0;
    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, source, ch, (block % 256) * frames, frames);
        const auto start = std::chrono::steady_clock::now();
        process (buffer);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        micros.push_back (std::chrono::duration<double, std::micro> (end - start).count());
        ++block;
    }
    std::sort (micros.begin(), micros.end());
    auto at = [&] (double q) { return micros[std::min (micros.size() - 1, (size_t) (q * (double) micros.size()))]; };
    state.counters["p50_us"] = at (0.5);
    state.counters["p99_us"] = at (0.99);
    state.counters["max_us"] = micros.back();
    state.counters["period_us"] = 1e6 * frames / rate;
}

void tuner (benchmark::State& state)
{
    const int frames = (int) state.range (0);
    auto device = createBuiltinEffect ("tuner");
    device->setPlayConfigDetails (2, 2, rate, frames);
    device->prepareToPlay (rate, frames);
    juce::MidiBuffer midi;
    timeBlocks (state, frames, [&] (juce::AudioBuffer<float>& b) { device->processBlock (b, midi); });
}

void floorGain (benchmark::State& state)
{
    const int frames = (int) state.range (0);
    timeBlocks (state, frames, [] (juce::AudioBuffer<float>& b) { b.applyGain (0.5f); });
}
} // namespace

BENCHMARK (tuner)->Arg (64)->Arg (512)->Iterations (200000);
BENCHMARK (floorGain)->Arg (64)->Arg (512)->Iterations (200000);
BENCHMARK_MAIN();
