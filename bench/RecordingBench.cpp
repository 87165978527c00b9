// The costs of recording: the audio callback's feed of one block into a take's ring (the part of a block a
// take adds), the writer thread's throughput into the raw file, and finishing a take (raw file to WAV, and
// the trim of a take that starts before beat 0), each as a multiple of real time at 48 kHz.

#include "engine/HostEngine.h"
#include "render/RecordLatency.h"
#include "render/RecordingDisk.h"
#include "render/RecordingWavBackend.h"
#include "rt/DeferredDeleteQueue.h"
#include "tests/support/PartAccess.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

// A sink that takes every frame and keeps none, so the writer never holds the feed back.
struct DiscardingBackend final : RecordingDisk::Backend
{
    bool createTemp (const juce::File& f, juce::String&) override { finalFile = f; return true; }
    bool writeFrames (const float*, int32_t count, juce::String&) override { frames += (uint64_t) count; return true; }
    bool flush (juce::String&) override { return true; }
    bool finalizeRename (juce::String&) override { return true; }
    void cleanupTemp() override {}
    bool tempExists() const override { return false; }
    bool finalExists() const override { return false; }
};

// One block of the engine's callback with two inputs and the test tone on (so the block is never idle),
// with and without a running take whose ring a writer thread drains into memory: the difference between
// the two is what a take adds to a block.
void BM_CallbackBlock (benchmark::State& state)
{
    const int block = (int) state.range (0);
    const bool recording = state.range (1) != 0;
    HostEngine engine;
    engine.prepareTransport (rate, block);
    engine.live().setTestTone (true, -36.0, 440.0);
    RecordingDisk::Session take (RecordingFifo::capacityForRate (rate));
    take.setBackend (std::make_unique<DiscardingBackend>());
    if (take.start (juce::File ("/nonexistent/bench.wav"), rate).isNotEmpty())
    {
        state.SkipWithError ("the take did not start");
        return;
    }
    if (recording)
    {
        RecorderTestAccess::attach (engine.recorder(), &take);
    }

    juce::AudioBuffer<float> input (2, block), output (2, block);
    for (int i = 0; i < block; ++i)
    {
        input.setSample (0, i, std::sin (0.01f * (float) i));
        input.setSample (1, i, std::cos (0.01f * (float) i));
    }
    const float* ins[] = { input.getReadPointer (0), input.getReadPointer (1) };
    float* outs[] = { output.getWritePointer (0), output.getWritePointer (1) };
    for (auto _ : state)
        engine.audioDeviceIOCallbackWithContext (ins, 2, outs, 2, block, {});

    RecorderTestAccess::detach (engine.recorder());
    take.stop (2000);
    state.counters["realtime_x"] = benchmark::Counter ((double) block / rate * (double) state.iterations(), benchmark::Counter::kIsRate);
    state.counters["dropped"] = (double) engine.recorder().droppedFrames();
    DeferredDeleteQueue::instance().flushAll();
}
BENCHMARK (BM_CallbackBlock)->ArgsProduct ({ { 64, 512, 4096 }, { 0, 1 } })->ArgNames ({ "block", "take" });

// The ring alone: one block pushed as the feed pushes it, then taken as the writer takes it, on one thread.
void BM_RingPushAndTake (benchmark::State& state)
{
    const int block = (int) state.range (0);
    RecordingFifo ring (RecordingFifo::capacityForRate (rate));
    std::vector<float> left ((size_t) block, 0.25f), right ((size_t) block, -0.25f), out ((size_t) block * 2);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (ring.tryPush (left.data(), right.data(), block));
        benchmark::DoNotOptimize (ring.pop (out.data(), block));
    }
    state.counters["frames_per_s"] = benchmark::Counter ((double) block * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_RingPushAndTake)->Arg (512)->Arg (4096);

juce::File benchFolder()
{
    auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvantix-recording-bench");
    dir.createDirectory();
    return dir;
}

// A growing take of `seconds` of stereo audio written through the backend, as the writer thread does.
std::unique_ptr<RecordingDisk::WavBackend> rawTake (const juce::File& final, int bits, double seconds)
{
    auto backend = std::make_unique<RecordingDisk::WavBackend> (rate, bits);
    juce::String error;
    if (! backend->createTemp (final, error))
        return nullptr;
    std::vector<float> slice (2 * RecordingDisk::Session::writerSliceFrames, 0.25f);
    const auto total = (int64_t) (seconds * rate);
    for (int64_t done = 0; done < total; done += RecordingDisk::Session::writerSliceFrames)
        if (! backend->writeFrames (slice.data(), RecordingDisk::Session::writerSliceFrames, error))
            return nullptr;
    return backend->flush (error) ? std::move (backend) : nullptr;
}

// The writer thread's sink: 512-frame slices appended to the growing WAV file, its header updated once a second.
void BM_WriterAppendsRawFrames (benchmark::State& state)
{
    const auto final = benchFolder().getChildFile ("writer.wav");
    for (auto _ : state)
    {
        auto backend = rawTake (final, 24, 10.0);
        if (backend == nullptr)
        {
            state.SkipWithError ("writing the raw take failed");
            return;
        }
        backend->cleanupTemp();
    }
    state.counters["realtime_x"] = benchmark::Counter (10.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_WriterAppendsRawFrames)->Unit (benchmark::kMillisecond)->UseRealTime();

// Finishing a 60-second take of the given depth: its header finished, the file checked and renamed.
void BM_FinaliseATake (benchmark::State& state)
{
    const int bits = (int) state.range (0);
    const auto final = benchFolder().getChildFile ("final.wav");
    for (auto _ : state)
    {
        state.PauseTiming();
        auto backend = rawTake (final, bits, 60.0);
        state.ResumeTiming();
        juce::String error;
        if (backend == nullptr || ! backend->finalizeRename (error))
        {
            state.SkipWithError ("finalising failed");
            return;
        }
    }
    final.deleteFile();
    state.counters["realtime_x"] = benchmark::Counter (60.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_FinaliseATake)->Arg (16)->Arg (24)->Arg (32)->Unit (benchmark::kMillisecond)->UseRealTime();

// The latency trim of a 60-second 24-bit take: the cut frames dropped in place (a new header inside them).
void BM_TrimATake (benchmark::State& state)
{
    const auto final = benchFolder().getChildFile ("trim.wav");
    for (auto _ : state)
    {
        state.PauseTiming();
        auto backend = rawTake (final, 24, 60.0);
        juce::String error;
        const bool made = backend != nullptr && backend->finalizeRename (error);
        state.ResumeTiming();
        int64_t left = 0;
        if (! made || RecordLatency::dropLeadingFrames (final, 1024, rate, 24, left) != RecordLatency::TrimOutcome::trimmed)
        {
            state.SkipWithError ("trimming failed");
            return;
        }
    }
    final.deleteFile();
    state.counters["realtime_x"] = benchmark::Counter (60.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_TrimATake)->Unit (benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
