#pragma once
// How the benchmarks time the engine and its peers: the audio callback driven block after block without a device,
// bounces, command-line peers such as sox, and the plain gain-and-pan sum that mixing is held against.

#include "engine/HostEngine.h"
#include "render/OfflineRenderer.h"
#include "rt/DeferredDeleteQueue.h"

#include <JuceHeader.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <functional>
#include <sys/resource.h>
#include <vector>

namespace orvantix::bench
{

// A file of that name in the temporary folder.
inline juce::File tempFile (const char* name) { return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name); }

// Processor seconds (user and system) of this process (RUSAGE_SELF) or of its waited-for children (RUSAGE_CHILDREN).
inline double cpuSeconds (int who)
{
    rusage usage {};
    getrusage (who, &usage);
    const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1.0e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

// An engine playing a session, its callback run offline (stereo out, no inputs); 64 blocks run before timing.
struct PlayingEngine
{
    PlayingEngine (int blockSize, const juce::String& document) : block (blockSize)
    {
        engine.prepareTransport (48000.0, block);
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

// Times the callback; reports "budget_pct", the share of the block's duration one block takes, and "realtime_x".
inline void timeCallback (benchmark::State& state, PlayingEngine& playing)
{
    if (playing.error.isNotEmpty() || ! playing.engine.transport().playing())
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
    const double budget = (double) state.iterations() * playing.block / 48000.0;
    state.counters["budget_pct"] = 100.0 * seconds / budget;
    state.counters["realtime_x"] = budget / seconds;
}

// Times bouncing `beats` of the session (`seconds` of audio) to a 24-bit WAV on the calling thread; reports
// "realtime_x", seconds of audio per second of wall time, "cpu_x", per second of the process's processor time, and
// "misses", the reads that found their frames not resident (each a sample the render left silent, work not done).
inline void timeBounce (benchmark::State& state, const juce::String& document, const char* name, double beats, double seconds)
{
    HostEngine engine;
    engine.prepareTransport (48000.0, 512);
    if (const auto error = engine.setSession (juce::JSON::parse (document)); error.isNotEmpty())
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }
    RenderRequest request;
    request.outputFile = tempFile (name);
    request.lengthBeats = beats;
    request.bitDepth = 24;
    double elapsed = 0.0;
    const double cpuBefore = cpuSeconds (RUSAGE_SELF);
    const auto missesBefore = engine.scheduler().store().misses();
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto result = engine.renderer().bounce (request);
        elapsed += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        if (result.error.isNotEmpty())
        {
            state.SkipWithError (result.error.toRawUTF8());
            break;
        }
    }
    state.counters["realtime_x"] = (double) state.iterations() * seconds / elapsed;
    state.counters["cpu_x"] = (double) state.iterations() * seconds / (cpuSeconds (RUSAGE_SELF) - cpuBefore);
    state.counters["misses"] = (double) (engine.scheduler().store().misses() - missesBefore);
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
    request.outputFile.deleteFile();
}

// Times a command line (a peer such as sox) that makes `seconds` of audio; reports "realtime_x" and "cpu_x" as
// timeBounce does, the processor time being the command's own.
inline void timeCommand (benchmark::State& state, const juce::StringArray& command, double seconds)
{
    double elapsed = 0.0;
    const double cpuBefore = cpuSeconds (RUSAGE_CHILDREN);
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        juce::ChildProcess child;
        if (! child.start (command, 0) || ! child.waitForProcessToFinish (600000) || child.getExitCode() != 0)
        {
            state.SkipWithError ((command[0] + " failed").toRawUTF8());
            break;
        }
        elapsed += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
    state.counters["realtime_x"] = (double) state.iterations() * seconds / elapsed;
    state.counters["cpu_x"] = (double) state.iterations() * seconds / (cpuSeconds (RUSAGE_CHILDREN) - cpuBefore);
}

// The floor of mixing: `tracks` stereo buffers of `block` frames summed with the gain of each side of each track;
// reports "budget_pct" and "realtime_x" as timeCallback does.
inline void timePlainSum (benchmark::State& state, int tracks, int block, const std::function<float (int track, int side)>& gain)
{
    std::vector<juce::AudioBuffer<float>> sources ((size_t) tracks, juce::AudioBuffer<float> (2, block));
    for (auto& s : sources)
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < block; ++k)
                s.setSample (ch, k, 0.1f * (float) std::sin (0.01 * (k + ch)));
    std::vector<float> gains;
    for (int t = 0; t < tracks; ++t)
        for (int side = 0; side < 2; ++side)
            gains.push_back (gain (t, side));
    juce::AudioBuffer<float> out (2, block);
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        out.clear();
        for (int t = 0; t < tracks; ++t)
            for (int side = 0; side < 2; ++side)
                juce::FloatVectorOperations::addWithMultiply (out.getWritePointer (side), sources[(size_t) t].getReadPointer (side),
                                                              gains[(size_t) (2 * t + side)], block);
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    const double budget = (double) state.iterations() * block / 48000.0;
    state.counters["budget_pct"] = 100.0 * seconds / budget;
    state.counters["realtime_x"] = budget / seconds;
}

} // namespace orvantix::bench
