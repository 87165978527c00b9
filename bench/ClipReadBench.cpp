// Clip reading and mixing without devices, each beside a peer timed in the same run:
//   BouncePlain16      16 tracks of 60 s stereo 16-bit files, each with its own gain and pan, no devices, bounced
//                      offline to a 24-bit WAV on the calling thread;
//   SoxMergeRemix16    `sox -M` of the same 16 files with `remix` giving each its gain and pan, into a 24-bit WAV: the
//                      peer of the plain bounce. Both report "realtime_x", seconds of audio written per second of wall
//                      time, and "cpu_x", per second of processor time (the bounce's process, sox's), which a loaded
//                      machine disturbs less;
//   Tracks64Plain      the engine's callback with 64 tracks without devices, each playing a file of its own (decoded
//                      whole), 128 frames at 48 kHz;
//   PlainSum64         its floor: a loop that sums 64 stereo buffers of 128 frames with gain and pan. Both report
//                      "budget_pct", the share of the block's duration one block takes.
#include "BenchSessions.h"
#include "engine/DeferredDeleteQueue.h"
#include "engine/HostEngine.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <sys/resource.h>

namespace
{
using namespace orvantix::bench;

constexpr int bounceTracks = 16;
constexpr double bounceSeconds = 60.0;
constexpr double bounceBeats = bounceSeconds * 2.0;   // 120 BPM
constexpr int mixTracks = 64;
constexpr int mixBlock = 128;

const juce::Array<juce::File>& bounceSources()
{
    static const juce::Array<juce::File> files = [] {
        juce::Array<juce::File> out;
        for (int t = 0; t < bounceTracks; ++t)
            out.add (sampleFile ("orvantix-clipread-bench-" + juce::String (t) + ".wav", bounceSeconds, 1.0 + 0.03 * t, 16));
        return out;
    }();
    return files;
}

const juce::Array<juce::File>& mixSources()
{
    static const juce::Array<juce::File> files = [] {
        juce::Array<juce::File> out;
        for (int t = 0; t < mixTracks; ++t)
            out.add (sampleFile ("orvantix-clipread-mix-" + juce::String (t) + ".wav", 4.0, 1.0 + 0.01 * t, 16));
        return out;
    }();
    return files;
}

// Processor seconds (user and system) of this process or of its waited-for children.
double cpuSeconds (int who)
{
    rusage usage {};
    getrusage (who, &usage);
    const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1.0e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

juce::File outputFile (const char* name) { return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name); }

// The left and right factors of track t in the bench sessions (gain 0.5, pan (t % 9) / 8, the strips' 0.85 fader
// factor and the equal-power pan law).
double panFactor (int t, int side)
{
    const double angle = (t % 9) / 8.0 * juce::MathConstants<double>::halfPi;
    return 0.5 * 0.85 * (side == 0 ? std::cos (angle) : std::sin (angle));
}

void BouncePlain16 (benchmark::State& state)
{
    HostEngine engine;
    engine.prepareTransport (rate, 512);
    if (const auto error = engine.setSession (juce::JSON::parse (sessionJson (bounceTracks, {}, {}, {}, bounceSources(), bounceBeats)));
        error.isNotEmpty())
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }
    RenderRequest request;
    request.outputFile = outputFile ("orvantix-clipread-bounce.wav");
    request.lengthBeats = bounceBeats;
    request.bitDepth = 24;
    double elapsed = 0.0;
    const double cpuBefore = cpuSeconds (RUSAGE_SELF);
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto result = engine.bounce (request);
        elapsed += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        if (result.error.isNotEmpty())
        {
            state.SkipWithError (result.error.toRawUTF8());
            break;
        }
    }
    state.counters["realtime_x"] = (double) state.iterations() * bounceSeconds / elapsed;
    state.counters["cpu_x"] = (double) state.iterations() * bounceSeconds / (cpuSeconds (RUSAGE_SELF) - cpuBefore);
    state.counters["misses"] = (double) engine.clipScheduler.sampleStore.missCount.load();
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
    request.outputFile.deleteFile();
}

void SoxMergeRemix16 (benchmark::State& state)
{
    juce::StringArray command { "sox", "-M" };
    for (const auto& f : bounceSources())
        command.add (f.getFullPathName());
    const auto out = outputFile ("orvantix-clipread-sox.wav");
    command.addArray ({ "-b", "24", out.getFullPathName(), "remix" });
    for (int side = 0; side < 2; ++side)
    {
        juce::StringArray inputs;
        for (int t = 0; t < bounceTracks; ++t)
            inputs.add (juce::String (2 * t + side + 1) + "v" + juce::String (panFactor (t, side), 4));
        command.add (inputs.joinIntoString (","));
    }
    double elapsed = 0.0;
    const double cpuBefore = cpuSeconds (RUSAGE_CHILDREN);
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        juce::ChildProcess sox;
        if (! sox.start (command, 0) || ! sox.waitForProcessToFinish (600000) || sox.getExitCode() != 0)
        {
            state.SkipWithError ("sox failed");
            break;
        }
        elapsed += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
    state.counters["realtime_x"] = (double) state.iterations() * bounceSeconds / elapsed;
    state.counters["cpu_x"] = (double) state.iterations() * bounceSeconds / (cpuSeconds (RUSAGE_CHILDREN) - cpuBefore);
    out.deleteFile();
}

void Tracks64Plain (benchmark::State& state)
{
    HostEngine engine;
    engine.prepareTransport (rate, mixBlock);
    if (const auto error = engine.setSession (juce::JSON::parse (sessionJson (mixTracks, {}, {}, {}, mixSources()))); error.isNotEmpty())
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }
    engine.play();
    std::vector<float> output[2];
    for (auto& c : output)
        c.assign ((size_t) mixBlock, 0.0f);
    float* pointers[2] { output[0].data(), output[1].data() };
    const auto runBlock = [&] { engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, mixBlock, {}); };
    for (int i = 0; i < 64; ++i)
        runBlock();
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        runBlock();
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (output[0].data());
    }
    state.counters["budget_pct"] = 100.0 * seconds / ((double) state.iterations() * mixBlock / rate);
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
}

void PlainSum64 (benchmark::State& state)
{
    std::vector<juce::AudioBuffer<float>> sources ((size_t) mixTracks, juce::AudioBuffer<float> (2, mixBlock));
    for (auto& s : sources)
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < mixBlock; ++k)
                s.setSample (ch, k, 0.1f * (float) std::sin (0.01 * (k + ch)));
    juce::AudioBuffer<float> out (2, mixBlock);
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        out.clear();
        for (int t = 0; t < mixTracks; ++t)
            for (int side = 0; side < 2; ++side)
                juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (side), sources[(size_t) t].getReadPointer (side),
                                                              (float) panFactor (t, side), mixBlock);
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    state.counters["budget_pct"] = 100.0 * seconds / ((double) state.iterations() * mixBlock / rate);
}

BENCHMARK (BouncePlain16)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (SoxMergeRemix16)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (Tracks64Plain)->Unit (benchmark::kMicrosecond);
BENCHMARK (PlainSum64)->Unit (benchmark::kMicrosecond);
} // namespace

ORVANTIX_ENGINE_BENCH_MAIN()
