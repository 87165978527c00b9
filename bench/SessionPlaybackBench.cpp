// The engine's audio callback driven offline (no audio device), block after block, with whole sessions playing:
//   TracksWithEffects  64 audio tracks with clips, each through EQ Eight (three bands at +3, +6 and -3 dB), Compressor,
//                      Saturator and Utility, 128 frames at 48 kHz: "budget_pct" is the share of the block's duration
//                      one callback takes;
//   TracksPlain        the same 64 tracks without devices, and PlainMixLoop the floor it is compared with: a loop that
//                      sums 64 stereo buffers with gain and pan;
//   ReferenceSession   16 tracks with EQ Eight (the same three bands) and Compressor, Reverb and Delay returns fed by
//                      sends, a Limiter on the master, 512 frames: "realtime_x" is how many times faster than real
//                      time it runs.
#include "engine/DeferredDeleteQueue.h"
#include "engine/HostEngine.h"
#include "BenchSessions.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <memory>

namespace
{
using namespace orvantix::bench;

struct PlayingEngine
{
    PlayingEngine (int blockSize, const juce::String& document) : block (blockSize)
    {
        engine.prepareTransport (rate, block);
        error = engine.setSession (juce::JSON::parse (document));
        engine.play();
        for (auto& c : output)
            c.assign ((size_t) block, 0.0f);
        pointers[0] = output[0].data();
        pointers[1] = output[1].data();
        for (int i = 0; i < 64; ++i)
            runBlock();
    }
    ~PlayingEngine()
    {
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }
    void runBlock() { engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, block, {}); }

    int block;
    HostEngine engine;
    juce::String error;
    std::vector<float> output[2];
    float* pointers[2] {};
};

// Times the callback; reports the share of the block budget and the multiple of real time.
void timeCallback (benchmark::State& state, PlayingEngine& playing)
{
    if (playing.error.isNotEmpty() || ! playing.engine.isPlaying())
    {
        state.SkipWithError ((playing.error.isNotEmpty() ? playing.error : juce::String ("not playing")).toRawUTF8());
        return;
    }
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        playing.runBlock();
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (playing.output[0].data());
    }
    const double budget = (double) state.iterations() * playing.block / rate;
    state.counters["budget_pct"] = 100.0 * seconds / budget;
    state.counters["realtime_x"] = budget / seconds;
}

void TracksWithEffects (benchmark::State& state)
{
    PlayingEngine playing (128, sessionJson (64, { "eq-eight", "compressor", "saturator", "utility" }, {}, {}));
    timeCallback (state, playing);
}

void TracksPlain (benchmark::State& state)
{
    PlayingEngine playing (128, sessionJson (64, {}, {}, {}));
    timeCallback (state, playing);
}

void PlainMixLoop (benchmark::State& state)
{
    constexpr int n = 128, tracks = 64;
    std::vector<juce::AudioBuffer<float>> sources ((size_t) tracks, juce::AudioBuffer<float> (2, n));
    for (auto& s : sources)
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < n; ++k)
                s.setSample (ch, k, 0.1f * (float) std::sin (0.01 * (k + ch)));
    juce::AudioBuffer<float> out (2, n);
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        out.clear();
        for (int t = 0; t < tracks; ++t)
        {
            const double angle = (t % 9) / 8.0 * juce::MathConstants<double>::halfPi;
            juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (0), sources[(size_t) t].getReadPointer (0), (float) (0.5 * std::cos (angle)), n);
            juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (1), sources[(size_t) t].getReadPointer (1), (float) (0.5 * std::sin (angle)), n);
        }
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    const double budget = (double) state.iterations() * n / rate;
    state.counters["budget_pct"] = 100.0 * seconds / budget;
    state.counters["realtime_x"] = budget / seconds;
}

void ReferenceSession (benchmark::State& state)
{
    PlayingEngine playing (512, sessionJson (16, { "eq-eight", "compressor" }, { "reverb", "delay" }, { "limiter" }));
    timeCallback (state, playing);
}

BENCHMARK (TracksWithEffects)->Unit (benchmark::kMicrosecond);
BENCHMARK (TracksPlain)->Unit (benchmark::kMicrosecond);
BENCHMARK (PlainMixLoop)->Unit (benchmark::kMicrosecond);
BENCHMARK (ReferenceSession)->Unit (benchmark::kMicrosecond);
} // namespace

ORVANTIX_ENGINE_BENCH_MAIN()
