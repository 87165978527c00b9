// The engine's audio callback driven offline (no audio device), block after block, with whole sessions playing:
//   TracksWithEffects  64 audio tracks with clips, each through EQ Eight, Compressor, Saturator and Utility, 128 frames
//                      at 48 kHz: "budget_pct" is the share of the block's duration one callback takes;
//   TracksPlain        the same 64 tracks without devices, and PlainMixLoop the floor it is compared with: a loop that
//                      sums 64 stereo buffers with gain and pan;
//   ReferenceSession   16 tracks with EQ Eight and Compressor, Reverb and Delay returns fed by sends, a Limiter on the
//                      master, 512 frames: "realtime_x" is how many times faster than real time it runs.
#include "engine/DeferredDeleteQueue.h"
#include "engine/HostEngine.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <memory>

namespace
{
constexpr double rate = 48000.0;

juce::File sampleFile()
{
    static const juce::File file = [] {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvantix-session-bench.wav");
        f.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (f.createOutputStream().release(), rate, 2, 32, {}, 0));
        juce::AudioBuffer<float> audio (2, (int) rate * 4);
        for (int k = 0; k < audio.getNumSamples(); ++k)
        {
            audio.setSample (0, k, 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * k / rate));
            audio.setSample (1, k, 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * k / rate));
        }
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        return f;
    }();
    return file;
}

juce::String devicesJson (const juce::StringArray& kinds, const juce::String& prefix)
{
    juce::StringArray items;
    for (int i = 0; i < kinds.size(); ++i)
        items.add ("{\"instanceId\":\"" + prefix + juce::String (i) + "\",\"path\":\"builtin:" + kinds[i] + "\"}");
    return "[" + items.joinIntoString (",") + "]";
}

// A looping session of `tracks` clip tracks, each with those devices and the given sends, plus returns and master
// devices.
juce::String sessionJson (int tracks, const juce::StringArray& trackKinds, const juce::StringArray& returnKinds,
                          const juce::StringArray& masterKinds)
{
    juce::StringArray items;
    const auto path = juce::JSON::toString (sampleFile().getFullPathName());
    for (int t = 0; t < tracks; ++t)
    {
        juce::String sends;
        if (! returnKinds.isEmpty())
        {
            juce::StringArray levels;
            for (int r = 0; r < returnKinds.size(); ++r)
                levels.add ("0.3");
            sends = ",\"sends\":[" + levels.joinIntoString (",") + "]";
        }
        items.add ("{\"id\":\"t" + juce::String (t) + "\",\"mixer\":{\"gain\":0.5,\"pan\":" + juce::String ((t % 9) / 8.0)
                   + "}" + sends + ",\"devices\":" + devicesJson (trackKinds, "t" + juce::String (t) + "d")
                   + ",\"clips\":[{\"id\":\"c" + juce::String (t) + "\",\"path\":" + path + ",\"startBeat\":0,\"lengthBeats\":8}]}");
    }
    for (int r = 0; r < returnKinds.size(); ++r)
        items.add ("{\"id\":\"r" + juce::String (r) + "\",\"kind\":\"return\",\"devices\":" + devicesJson ({ returnKinds[r] }, "r" + juce::String (r) + "d") + "}");
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":8,\"arrangementBeats\":8},\"tracks\":["
         + items.joinIntoString (",") + "],\"master\":{\"devices\":" + devicesJson (masterKinds, "m") + "}}";
}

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

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
