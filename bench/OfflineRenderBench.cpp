// Offline rendering through the bounce path, on the calling thread alone (one core), beside sox doing the plain mix of
// the same files, in the same run:
//   RenderReferenceSession  the reference session: 16 tracks, each through EQ Eight (three bands at +3, +6 and -3 dB)
//                           and Compressor, with sends to a Reverb and a Delay return and a Limiter on the master,
//                           bounced to a 24-bit WAV;
//   RenderPlainSession      the same 16 tracks with their gain and pan and nothing else;
//   RenderReferenceStems    the reference session's 16 stems (each track alone through the returns and the master),
//                           with its "x_mix" counter: the stems' wall time over a bounce of the mix of the same engine
//                           and workers (the better of two), timed in the same run;
//   SoxRemix                `sox -M f1 ... f16 -b 24 out remix -m ...`: the 16 files merged and remixed into one 24-bit
//                           WAV with the gain the plain session's faders give each channel, the floor for plain mixing.
//                           Its "max_diff" counter is the largest sample difference between its file and a bounce of
//                           the plain session, which shows that both do the same arithmetic.
//   RenderReferenceUnderLoad the reference session bounced while busy-loop processes (the argument: how many) hold
//                           cores, alternately on one thread and with the render's own choice of workers (which goes
//                           first alternates too), in the same run: "one_x" and "workers_x" are each one's real-time
//                           factor, "x_one" the workers' speed over one thread's (at least 1 is the bar).
//   RenderReferenceBeside   the reference session bounced three ways in turn, in the same run (which goes first turns
//                           round): with the render's workers and each block's returns and master beside the next
//                           block's tracks ("beside_x"), with the same workers and every block in its own turn
//                           ("in_turn_x"), and on one thread ("one_x"); "x_in_turn" and "x_one" are the first's speed
//                           over each of the others'.
// The other render rows' argument is the render workers beside the calling thread: 0 (the calling thread alone, one
// core) and one per core but one (as a render has them by default).
// Each reports "realtime_x": seconds of audio written per second of wall time. The sources are 60 s stereo 24-bit
// files, one per track (together 1.1 GB as floats, far beyond the sample store's budget), so the render reads them from
// disk as sox does.
#include "BenchSessions.h"
#include "engine/HostEngine.h"
#include "mix/RenderWorkers.h"
#include "render/OfflineRenderer.h"
#include "rt/DeferredDeleteQueue.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
using namespace orvantix::bench;

constexpr int trackCount = 16;
constexpr double seconds = 60.0;
constexpr double beats = seconds * 2.0;   // 120 BPM

const juce::Array<juce::File>& sources()
{
    static const juce::Array<juce::File> files = [] {
        juce::Array<juce::File> out;
        for (int t = 0; t < trackCount; ++t)
            out.add (sampleFile ("orvantix-render-bench-60s-" + juce::String (t) + ".wav", seconds, 1.0 + 0.05 * t, 24));
        return out;
    }();
    return files;
}

juce::String referenceSession() { return sessionJson (trackCount, { "eq-eight", "compressor" }, { "reverb", "delay" }, { "limiter" }, sources(), beats); }
juce::String plainSession() { return sessionJson (trackCount, {}, {}, {}, sources(), beats); }

// This process's own output files, so that benchmark runs side by side never write each other's.
juce::File outputFile (const char* name)
{
    const auto shared = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name);
    return shared.getSiblingFile (shared.getFileNameWithoutExtension() + "-" + juce::String ((int) getpid()) + shared.getFileExtension());
}

/** An engine holding one session, bounced to a 24-bit WAV file on request; `error` tells why it cannot. */
struct Bouncer
{
    Bouncer (const juce::String& document, const juce::File& file)
    {
        engine.prepareTransport (rate, 512);
        error = engine.setSession (juce::JSON::parse (document));
        request.outputFile = file;
        request.lengthBeats = beats;
        request.bitDepth = 24;
    }

    ~Bouncer()
    {
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
        request.outputFile.deleteFile();
    }

    /** One bounce; its wall time in seconds, or -1 with `error` set. */
    double bounce()
    {
        const auto start = std::chrono::steady_clock::now();
        const auto result = engine.renderer().bounce (request);
        if (result.error.isNotEmpty())
        {
            error = result.error;
            return -1.0;
        }
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    HostEngine engine;
    RenderRequest request;
    juce::String error;
};

void renderSession (benchmark::State& state, const juce::String& document, const char* name)
{
    Bouncer bouncer (document, outputFile (name));
    bouncer.engine.chains().setRenderWorkers ((int) state.range (0));
    double elapsed = 0.0;
    for (auto _ : state)
    {
        const double once = bouncer.error.isEmpty() ? bouncer.bounce() : -1.0;
        if (once < 0.0)
        {
            state.SkipWithError (bouncer.error.toRawUTF8());
            break;
        }
        state.SetIterationTime (once);
        elapsed += once;
    }
    state.counters["realtime_x"] = (double) state.iterations() * seconds / elapsed;
}

void RenderReferenceStems (benchmark::State& state)
{
    const auto folder = outputFile ("orvantix-render-bench-stems");
    Bouncer bouncer (referenceSession(), outputFile ("orvantix-render-bench-stems-mix.wav"));
    bouncer.engine.chains().setRenderWorkers ((int) state.range (0));
    // The mix's best of two, so that one slow bounce on a busy machine does not flatter the stems.
    double mix = bouncer.error.isEmpty() ? bouncer.bounce() : -1.0;
    if (mix >= 0.0)
        if (const double again = bouncer.bounce(); again >= 0.0)
            mix = std::min (mix, again);
    RenderRequest stems = bouncer.request;
    stems.target = 2;
    stems.stemDirectory = folder;
    double elapsed = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto result = mix >= 0.0 ? bouncer.engine.renderer().bounce (stems) : RenderResult {};
        if (mix < 0.0 || result.error.isNotEmpty() || result.files.size() != (size_t) trackCount)
        {
            state.SkipWithError ((mix < 0.0 ? bouncer.error : result.error.isNotEmpty() ? result.error : juce::String ("missing stems")).toRawUTF8());
            break;
        }
        const double once = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime (once);
        elapsed += once;
    }
    folder.deleteRecursively();
    if (state.iterations() > 0 && mix > 0.0)
    {
        state.counters["realtime_x"] = (double) state.iterations() * seconds / elapsed;
        state.counters["x_mix"] = elapsed / (double) state.iterations() / mix;
    }
}

/** Busy-loop child processes, one per core they hold, stopped and reaped when this goes. */
struct BusyLoops
{
    explicit BusyLoops (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const pid_t child = fork();
            if (child == 0)
            {
                // The child spins and touches nothing of the parent's; it leaves only by the parent's signal.
                for (volatile uint64_t spin = 0;; spin = spin + 1) {}
            }
            if (child > 0)
                children.push_back (child);
        }
    }

    ~BusyLoops()
    {
        for (const pid_t child : children)
            kill (child, SIGKILL);
        for (const pid_t child : children)
            waitpid (child, nullptr, 0);
    }

    std::vector<pid_t> children;
};

void RenderReferenceUnderLoad (benchmark::State& state)
{
    Bouncer bouncer (referenceSession(), outputFile ("orvantix-render-bench-load.wav"));
    const int workers = RenderWorkers::threadsForThisMachine();
    const BusyLoops loops ((int) state.range (0));
    // The load settles on the cores before the first render.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    double one = 0.0, beside = 0.0;
    bool oneFirst = true;
    for (auto _ : state)
    {
        // One thread first, then the workers first, and so on, so that a load that drifts favours neither.
        double both = 0.0;
        const int order[2] = { oneFirst ? 0 : workers, oneFirst ? workers : 0 };
        oneFirst = ! oneFirst;
        for (const int threads : order)
        {
            bouncer.engine.chains().setRenderWorkers (threads);
            const double once = bouncer.error.isEmpty() ? bouncer.bounce() : -1.0;
            if (once < 0.0)
            {
                state.SkipWithError (bouncer.error.toRawUTF8());
                return;
            }
            (threads == 0 ? one : beside) += once;
            both += once;
        }
        state.SetIterationTime (both);
    }
    const double rounds = (double) state.iterations();
    state.counters["one_x"] = rounds * seconds / one;
    state.counters["workers_x"] = rounds * seconds / beside;
    state.counters["x_one"] = one / beside;
}

void RenderReferenceBeside (benchmark::State& state)
{
    Bouncer bouncer (referenceSession(), outputFile ("orvantix-render-bench-beside.wav"));
    const int workers = RenderWorkers::threadsForThisMachine();
    struct Way
    {
        int workers;
        bool beside;
        double seconds = 0.0;
    };
    Way ways[3] { { workers, true }, { workers, false }, { 0, false } };
    int first = 0;
    for (auto _ : state)
    {
        double all = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            auto& way = ways[(first + k) % 3];
            bouncer.engine.chains().setRenderWorkers (way.workers);
            bouncer.engine.chains().setRenderPipelined (way.beside);
            const double once = bouncer.error.isEmpty() ? bouncer.bounce() : -1.0;
            if (once < 0.0)
            {
                state.SkipWithError (bouncer.error.toRawUTF8());
                return;
            }
            way.seconds += once;
            all += once;
        }
        first = (first + 1) % 3;
        state.SetIterationTime (all);
    }
    bouncer.engine.chains().setRenderPipelined (true);
    const double rounds = (double) state.iterations();
    state.counters["beside_x"] = rounds * seconds / ways[0].seconds;
    state.counters["in_turn_x"] = rounds * seconds / ways[1].seconds;
    state.counters["one_x"] = rounds * seconds / ways[2].seconds;
    state.counters["x_in_turn"] = ways[1].seconds / ways[0].seconds;
    state.counters["x_one"] = ways[2].seconds / ways[0].seconds;
}

void RenderReferenceSession (benchmark::State& state) { renderSession (state, referenceSession(), "orvantix-render-bench-reference.wav"); }

void RenderPlainSession (benchmark::State& state) { renderSession (state, plainSession(), "orvantix-render-bench-plain.wav"); }

/** The gain of each source channel in the plain bounce: the track's fader (constant power, 0.85 at every fader), then
    the master fader at its default gain of 0.85 and centre pan, then the engine's output gain of 0.85. */
double channelGain (int track, int channel)
{
    const double angle = trackPan (track) * juce::MathConstants<double>::halfPi;
    const double master = 0.85 * 0.85 * std::cos (juce::MathConstants<double>::halfPi * 0.5) * 0.85;
    return trackGain * 0.85 * (channel == 0 ? std::cos (angle) : std::sin (angle)) * master;
}

/** Largest sample difference between two files of the same length, or -1 when they cannot be read alike. */
double maxDifference (const juce::File& a, const juce::File& b)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> ra (wav.createReaderFor (a.createInputStream().release(), true));
    std::unique_ptr<juce::AudioFormatReader> rb (wav.createReaderFor (b.createInputStream().release(), true));
    if (ra == nullptr || rb == nullptr || ra->lengthInSamples != rb->lengthInSamples || ra->numChannels != 2 || rb->numChannels != 2)
        return -1.0;
    juce::AudioBuffer<float> ba (2, 48000), bb (2, 48000);
    double worst = 0.0;
    for (juce::int64 at = 0; at < ra->lengthInSamples; at += 48000)
    {
        const int n = (int) std::min<juce::int64> (48000, ra->lengthInSamples - at);
        ra->read (&ba, 0, n, at, true, true);
        rb->read (&bb, 0, n, at, true, true);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                worst = std::max (worst, (double) std::abs (ba.getSample (ch, i) - bb.getSample (ch, i)));
    }
    return worst;
}

void SoxRemix (benchmark::State& state)
{
    const auto out = outputFile ("orvantix-render-bench-sox.wav");
    juce::StringArray command { "sox", "-M" };
    for (const auto& f : sources())
        command.add (f.getFullPathName());
    command.addArray ({ "-b", "24", out.getFullPathName(), "remix", "-m" });
    for (int channel = 0; channel < 2; ++channel)
    {
        juce::StringArray inputs;
        for (int t = 0; t < trackCount; ++t)
            inputs.add (juce::String (2 * t + channel + 1) + "v" + juce::String (channelGain (t, channel), 9));
        command.add (inputs.joinIntoString (","));
    }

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
        const double once = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime (once);
        elapsed += once;
    }
    state.counters["realtime_x"] = (double) state.iterations() * seconds / elapsed;

    Bouncer plain (plainSession(), outputFile ("orvantix-render-bench-plain-check.wav"));
    if (plain.error.isEmpty() && plain.bounce() >= 0.0)
        state.counters["max_diff"] = maxDifference (out, plain.request.outputFile);
    out.deleteFile();
}

BENCHMARK (RenderReferenceSession)->Arg (0)->Arg (RenderWorkers::threadsForThisMachine())->Unit (benchmark::kMillisecond)->Iterations (3)->UseManualTime();
BENCHMARK (RenderReferenceBeside)->Unit (benchmark::kMillisecond)->Iterations (6)->UseManualTime();
BENCHMARK (RenderReferenceUnderLoad)->Arg (4)->Arg (8)->Unit (benchmark::kMillisecond)->Iterations (5)->UseManualTime();
BENCHMARK (RenderReferenceStems)->Arg (0)->Arg (RenderWorkers::threadsForThisMachine())->Unit (benchmark::kMillisecond)->Iterations (1)->UseManualTime();
BENCHMARK (RenderPlainSession)->Arg (0)->Arg (RenderWorkers::threadsForThisMachine())->Unit (benchmark::kMillisecond)->Iterations (3)->UseManualTime();
BENCHMARK (SoxRemix)->Unit (benchmark::kMillisecond)->Iterations (3)->UseManualTime();
} // namespace

ORVANTIX_ENGINE_BENCH_MAIN()
