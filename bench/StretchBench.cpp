// The stretch voices against the bare Rubber Band library on the same 60-second stereo signal at the same time
// ratios, the share of a 512-frame block that 16 complex voices take, and one grain voice's block with its grains
// placed by waveform similarity beside the same voice with its grains left at their nominal places.
#include "playback/ClipRendering.h"
#include "playback/SampleStore.h"
#include "playback/StretchEngine.h"
#include "tests/support/PartAccess.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int seconds = 60;

// A chord of three partials and a little noise on each channel: material the stretcher has to work on.
const juce::AudioBuffer<float>& signal()
{
    static const auto* buffer = [] {
        auto* b = new juce::AudioBuffer<float> (2, (int) rate * seconds);
        juce::Random random (7);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < b->getNumSamples(); ++i)
            {
                const double t = i / rate;
                b->setSample (c, i, (float) (0.2 * std::sin (2 * M_PI * 220.0 * t) + 0.15 * std::sin (2 * M_PI * (330.0 + c) * t)
                                             + 0.1 * std::sin (2 * M_PI * 440.0 * t) + 0.02 * (random.nextFloat() - 0.5f)));
            }
        return b;
    }();
    return *buffer;
}

StretchEngine::VoiceBank& bank()
{
    static auto* b = [] {
        auto* v = new StretchEngine::VoiceBank();
        v->prepare (rate, block);
        v->ensureStretchers();
        return v;
    }();
    return *b;
}

// The whole signal laid over 120 beats (120 BPM), played in complex mode unless another is given.
RtClipView clipOverSignal (const char* id, StretchEngine::Mode mode = StretchEngine::Mode::complex)
{
    RtClipView v;
    std::strncpy (v.id, id, sizeof (v.id) - 1);
    const auto& s = signal();
    v.bakedL = s.getReadPointer (0);
    v.bakedR = s.getReadPointer (1);
    v.bakedLength = s.getNumSamples();
    v.fileRate = rate;
    v.lengthBeats = 2.0 * seconds;
    v.warped = true;
    v.markerCount = 2;
    v.markers[0] = { 0.0, 0.0 };
    v.markers[1] = { 2.0 * seconds, (double) seconds };
    v.stretchMode = mode;
    v.usesVoice = true;
    return v;
}

// A graph of `count` audio tracks with one clip over the signal each, as a session publishes it.
std::unique_ptr<RtGraph> graphOf (int count, StretchEngine::Mode mode = StretchEngine::Mode::complex)
{
    auto graph = std::make_unique<RtGraph>();
    for (int i = 0; i < count; ++i)
    {
        RtTrackView track;
        track.firstClip = i;
        track.clipCount = 1;
        graph->tracks.push_back (track);
        auto clip = clipOverSignal (("v" + std::to_string (i)).c_str(), mode);
        clip.trackIndex = i;
        clip.clipIndex = i;
        // The audio is read from memory; the asset only stands for the file it came from, as in a session.
        graph->assets.push_back (std::make_shared<SampleStore::Asset>());
        clip.asset = graph->assets.back().get();
        graph->clips.push_back (clip);
    }
    return graph;
}

// One block of every track's clips, through the clip rendering of the track chains.
void renderTracks (const RtGraph& graph, double beat, double tempo, juce::AudioBuffer<float>& out,
                   StretchEngine::VoiceBank& voices = bank())
{
    const ClipRendering::Span span { beat, 0, block };
    for (const auto& track : graph.tracks)
        ClipRendering::renderTrackClips (graph, track, span, tempo, rate, out, {}, &voices);
}

// Time ratio r (output / input) = 120 BPM / session tempo.
void VoicePath (benchmark::State& state)
{
    const double ratio = (double) state.range (0) / 100.0;
    const double tempo = 120.0 / ratio;
    const auto graph = graphOf (1);
    auto& voices = bank();
    juce::AudioBuffer<float> out (2, block);
    const double spb = rate * 60.0 / tempo;
    const auto total = (int64_t) std::llround (graph->clips[0].lengthBeats * spb);
    for (auto _ : state)
    {
        voices.requestResetAll();
        for (int64_t done = 0; done + block <= total; done += block)
        {
            out.clear();
            renderTracks (*graph, (double) done / spb, tempo, out);
        }
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }
    state.counters["x_realtime"] = benchmark::Counter ((double) total / rate * (double) state.iterations(),
                                                       benchmark::Counter::kIsRate);
}

// The library alone with the voice's options (complexStretcherOptions, formants preserved as a clip's default
// envelope asks), fed block by block.
void BareLibrary (benchmark::State& state)
{
    using RB = RubberBand::RubberBandStretcher;
    const double ratio = (double) state.range (0) / 100.0;
    const auto& s = signal();
    std::vector<float> outL (4 * block), outR (4 * block);
    float* outs[2] = { outL.data(), outR.data() };
    const auto total = (int64_t) std::llround (s.getNumSamples() * ratio);
    for (auto _ : state)
    {
        RB stretcher ((size_t) rate, 2, StretchEngine::complexStretcherOptions | RB::OptionFormantPreserved, ratio, 1.0);
        stretcher.setMaxProcessSize (24 * block);
        int64_t fed = 0, produced = 0;
        double owed = 0.0;
        while (produced + block <= total && fed < s.getNumSamples())
        {
            owed += block / ratio;
            const auto n = (int) std::min<int64_t> ((int64_t) owed, s.getNumSamples() - fed);
            owed -= n;
            const float* in[2] = { s.getReadPointer (0) + fed, s.getReadPointer (1) + fed };
            stretcher.process (in, (size_t) n, false);
            fed += n;
            for (int got = stretcher.available(); got > 0; got = stretcher.available())
                produced += (int64_t) stretcher.retrieve (outs, (size_t) std::min (got, (int) outL.size()));
        }
        benchmark::DoNotOptimize (outL[0]);
    }
    state.counters["x_realtime"] = benchmark::Counter ((double) total / rate * (double) state.iterations(),
                                                       benchmark::Counter::kIsRate);
}

// 16 tracks with a complex clip each, one 512-frame block of all of them per iteration, at 96 BPM over audio laid
// at 120.
void SixteenComplexVoices (benchmark::State& state)
{
    const auto graph = graphOf (16);
    auto& voices = bank();
    voices.requestResetAll();
    juce::AudioBuffer<float> out (2, block);
    const double tempo = 96.0, spb = rate * 60.0 / tempo;
    int64_t at = 0;
    double wall = 0.0, cpu = 0.0;
    auto threadSeconds = [] {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    };
    for (auto _ : state)
    {
        out.clear();
        const auto started = std::chrono::steady_clock::now();
        const double cpuStarted = threadSeconds();
        renderTracks (*graph, (double) at / spb, tempo, out);
        cpu += threadSeconds() - cpuStarted;
        wall += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        at = (at + block) % (int64_t) (100.0 * spb);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }
    // Shares of the block's duration (512 / 48,000 s): the thread's own processor time, and the wall-clock time
    // (which a loaded machine inflates).
    const double budget = (double) state.iterations() * block / rate;
    state.counters["budget_cpu_pct"] = 100.0 * cpu / budget;
    state.counters["budget_wall_pct"] = 100.0 * wall / budget;
}

// One grain voice (tones, or texture without jitter) at 96 BPM over the signal laid at 120, one 512-frame block per
// iteration: its grains placed where they best continue the grains before them (1), or left at their nominal
// places (0), which is the same renderer without the search.
void GrainVoice (benchmark::State& state)
{
    const auto mode = state.range (0) == 0 ? StretchEngine::Mode::tones : StretchEngine::Mode::texture;
    auto graph = graphOf (1, mode);
    graph->clips[0].stretchFluctuation = 0.0f;
    static auto* voices = [] {
        auto* b = new StretchEngine::VoiceBank();
        b->prepare (rate, block);
        return b;
    }();
    for (auto& v : VoiceBankTestAccess::voices (*voices))
        v.placeGrains = state.range (1) != 0;
    voices->requestResetAll();
    juce::AudioBuffer<float> out (2, block);
    const double tempo = 96.0, spb = rate * 60.0 / tempo;
    int64_t at = 0;
    for (auto _ : state)
    {
        out.clear();
        renderTracks (*graph, (double) at / spb, tempo, out, *voices);
        at = (at + block) % (int64_t) (100.0 * spb);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }
}
} // namespace

BENCHMARK (VoicePath)->Arg (80)->Arg (125)->Unit (benchmark::kMillisecond)->Iterations (2);
BENCHMARK (BareLibrary)->Arg (80)->Arg (125)->Unit (benchmark::kMillisecond)->Iterations (2);
BENCHMARK (SixteenComplexVoices)->Unit (benchmark::kMicrosecond)->MinTime (2.0);
BENCHMARK (GrainVoice)->ArgNames ({ "texture", "placed" })->ArgsProduct ({ { 0, 1 }, { 0, 1 } })->Unit (benchmark::kMicrosecond)->MinTime (1.0);

BENCHMARK_MAIN();
