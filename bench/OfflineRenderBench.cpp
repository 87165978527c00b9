// Offline rendering through the bounce path, on the calling thread alone (one core), against sox mixing the same
// source files, in the same run:
//   RenderReferenceSession  the 16-track reference session (EQ Eight and Compressor per track, Reverb and Delay returns
//                           fed by sends, a Limiter on the master) bounced to a 24-bit WAV;
//   RenderPlainSession      the same 16 tracks without devices, returns or master devices;
//   SoxMix                  `sox -m` of the 16 source files into one 24-bit WAV, the floor for plain mixing.
// Each reports "realtime_x": seconds of audio written per second of wall time. The sources are 20 s stereo 24-bit
// files, one per track, so the render reads them from disk as sox does.
#include "BenchSessions.h"
#include "engine/DeferredDeleteQueue.h"
#include "engine/HostEngine.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace
{
using namespace orvantix::bench;

constexpr int trackCount = 16;
constexpr double seconds = 20.0;
constexpr double beats = seconds * 2.0;   // 120 BPM

const juce::Array<juce::File>& sources()
{
    static const juce::Array<juce::File> files = [] {
        juce::Array<juce::File> out;
        for (int t = 0; t < trackCount; ++t)
            out.add (sampleFile ("orvantix-render-bench-" + juce::String (t) + ".wav", seconds, 1.0 + 0.05 * t, 24));
        return out;
    }();
    return files;
}

juce::File outputFile (const char* name) { return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name); }

void renderSession (benchmark::State& state, const juce::String& document, const char* name)
{
    HostEngine engine;
    engine.prepareTransport (rate, 512);
    if (const auto error = engine.setSession (juce::JSON::parse (document)); error.isNotEmpty())
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }
    RenderRequest request;
    request.outputFile = outputFile (name);
    request.lengthBeats = beats;
    request.bitDepth = 24;
    double elapsed = 0.0;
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
    state.counters["realtime_x"] = (double) state.iterations() * seconds / elapsed;
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
    request.outputFile.deleteFile();
}

void RenderReferenceSession (benchmark::State& state)
{
    renderSession (state, sessionJson (trackCount, { "eq-eight", "compressor" }, { "reverb", "delay" }, { "limiter" }, sources(), beats),
                   "orvantix-render-bench-reference.wav");
}

void RenderPlainSession (benchmark::State& state)
{
    renderSession (state, sessionJson (trackCount, {}, {}, {}, sources(), beats), "orvantix-render-bench-plain.wav");
}

void SoxMix (benchmark::State& state)
{
    juce::StringArray command { "sox", "-m" };
    for (const auto& f : sources())
        command.add (f.getFullPathName());
    const auto out = outputFile ("orvantix-render-bench-sox.wav");
    command.addArray ({ "-b", "24", out.getFullPathName() });
    double elapsed = 0.0;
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
    state.counters["realtime_x"] = (double) state.iterations() * seconds / elapsed;
    out.deleteFile();
}

BENCHMARK (RenderReferenceSession)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (RenderPlainSession)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (SoxMix)->Unit (benchmark::kMillisecond)->Iterations (3);
} // namespace

ORVANTIX_ENGINE_BENCH_MAIN()
