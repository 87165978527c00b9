// Decode-and-convert throughput of the sample store, in seconds of audio per second: a 10-minute stereo 44.1 kHz
// file brought to a 48 kHz session (SampleStore::Store::ensurePlaybackRate with conversion: JUCE's WAV reader, then
// soxr's very-high-quality one-shot conversion), side by side with a bare soxr_oneshot of the same samples and with
// the decoding alone, through JUCE's reader and through the store's.

#include "playback/PcmWavReading.h"
#include "playback/SampleStore.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double fileRate = 44100.0;
constexpr double sessionRate = 48000.0;
constexpr double seconds = 600.0;
constexpr int channels = 2;

// The fixture file, written once per run into the temporary folder and removed at exit.
struct Fixture
{
    Fixture()
    {
        file = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("orvantix-convert-bench", ".wav");
        const auto frames = (int) (seconds * fileRate);
        samples.setSize (channels, frames);
        for (int i = 0; i < frames; ++i)
        {
            const double t = i / fileRate;
            samples.setSample (0, i, (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * t)));
            samples.setSample (1, i, (float) (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * t)
                                              + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 5003.0 * t)));
        }
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), fileRate,
                                                                              channels, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (samples, 0, frames);
        writer.reset();

        // The bare library converts exactly what the store decodes: the file's 16-bit samples read back as floats.
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        reader->read (samples.getArrayOfWritePointers(), channels, 0, frames);
    }

    ~Fixture() { file.deleteFile(); }

    juce::File file;
    juce::AudioBuffer<float> samples;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void reportThroughput (benchmark::State& state)
{
    state.counters["audio_s_per_s"] = benchmark::Counter (seconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}

void StoreDecodeAndConvert (benchmark::State& state)
{
    auto& f = fixture();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (auto _ : state)
    {
        SampleStore::Store store;
        std::shared_ptr<SampleStore::Asset> asset;
        if (store.open (f.file, formats, asset).isNotEmpty()
            || store.ensurePlaybackRate (*asset, sessionRate, formats, true).isNotEmpty())
        {
            state.SkipWithError ("the store could not convert the file");
            break;
        }
        benchmark::DoNotOptimize (asset->whole->getReadPointer (0));
    }
    reportThroughput (state);
}

void BareSoxrOneshot (benchmark::State& state)
{
    auto& f = fixture();
    const auto frames = (size_t) f.samples.getNumSamples();
    const auto capacity = (size_t) std::ceil (sessionRate / fileRate * (double) frames) + 16;
    juce::AudioBuffer<float> out (channels, (int) capacity);
    const float* in[channels] = { f.samples.getReadPointer (0), f.samples.getReadPointer (1) };
    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    const auto runtime = soxr_runtime_spec (1);
    for (auto _ : state)
    {
        size_t produced = 0;
        if (soxr_oneshot (fileRate, sessionRate, channels, (soxr_in_t) in, frames, nullptr,
                          (soxr_out_t) out.getArrayOfWritePointers(), capacity, &produced, &io, &quality, &runtime) != nullptr)
        {
            state.SkipWithError ("soxr failed");
            break;
        }
        benchmark::DoNotOptimize (produced);
    }
    reportThroughput (state);
}

// The reader's share of the store's path: decoding the file into floats, without converting.
void DecodeOnly (benchmark::State& state)
{
    auto& f = fixture();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (auto _ : state)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (f.file));
        juce::AudioBuffer<float> b (2, (int) reader->lengthInSamples);
        reader->read (b.getArrayOfWritePointers(), 2, 0, (int) reader->lengthInSamples);
        benchmark::DoNotOptimize (b.getReadPointer (0));
    }
    reportThroughput (state);
}

// The same decoding as the sample store decodes: through the reader it opens (SampleStore::openReader), which reads
// plain PCM WAV files straight from the file and into floats in one pass.
void StoreReaderDecode (benchmark::State& state)
{
    auto& f = fixture();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (auto _ : state)
    {
        auto reader = SampleStore::openReader (f.file, formats);
        juce::AudioBuffer<float> b (2, (int) reader->lengthInSamples);
        if (! PcmWavReading::readFloats (*reader, b.getArrayOfWritePointers(), 2, 0, (int) reader->lengthInSamples))
            reader->read (b.getArrayOfWritePointers(), 2, 0, (int) reader->lengthInSamples);
        benchmark::DoNotOptimize (b.getReadPointer (0));
    }
    reportThroughput (state);
}
} // namespace

BENCHMARK (DecodeOnly)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (StoreReaderDecode)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (StoreDecodeAndConvert)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (BareSoxrOneshot)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);

BENCHMARK_MAIN();
