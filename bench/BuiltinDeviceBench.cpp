// Cost of each built-in device per 512-frame stereo block at 48 kHz, beside JUCE's own
// dsp::Reverb, dsp::Compressor and a dsp IIR biquad in the same run. Every case copies the same
// noise block in before processing, so the copy is part of each figure alike, and runs with
// flush-to-zero and denormals-are-zero on, as the engine's audio thread does.

#include "hosting/BuiltinFactory.h"
#include "platform/FlushToZero.h"

#include <JuceHeader.h>
#include <benchmark/benchmark.h>

namespace
{
constexpr int frames = 512;
constexpr double rate = 48000.0;

juce::AudioBuffer<float> noiseBlock()
{
    juce::AudioBuffer<float> b (2, frames);
    juce::Random random (1);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            b.setSample (ch, i, 0.5f * (random.nextFloat() * 2.0f - 1.0f));
    return b;
}

void runDevice (benchmark::State& state, const char* kind, bool everyBandOn = false)
{
    auto device = createBuiltinEffect (kind);
    // EQ Eight skips flat bands; this variant makes all eight bands work, for a per-section cost.
    if (everyBandOn)
        for (auto* p : device->getParameters())
            if (auto* r = dynamic_cast<juce::RangedAudioParameter*> (p))
            {
                if (r->getParameterID().endsWith ("On"))
                    r->setValueNotifyingHost (1.0f);
                else if (r->getParameterID().endsWith ("Gain"))
                    r->setValueNotifyingHost (r->convertTo0to1 (3.0f));
            }
    device->setPlayConfigDetails (2, 2, rate, frames);
    device->prepareToPlay (rate, frames);
    const auto source = noiseBlock();
    juce::AudioBuffer<float> buffer (2, frames);
    juce::MidiBuffer midi;
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (auto _ : state)
    {
        buffer.makeCopyOf (source, true);
        device->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
}

template <typename Processor>
void runJuce (benchmark::State& state, Processor& processor)
{
    processor.prepare ({ rate, (juce::uint32) frames, 2 });
    const auto source = noiseBlock();
    juce::AudioBuffer<float> buffer (2, frames);
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (auto _ : state)
    {
        buffer.makeCopyOf (source, true);
        juce::dsp::AudioBlock<float> block (buffer);
        processor.process (juce::dsp::ProcessContextReplacing<float> (block));
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
}

void juceReverb (benchmark::State& state)
{
    juce::dsp::Reverb reverb;
    runJuce (state, reverb);
}

void juceCompressor (benchmark::State& state)
{
    juce::dsp::Compressor<float> compressor;
    compressor.setThreshold (-18.0f);
    compressor.setRatio (4.0f);
    compressor.setAttack (5.0f);
    compressor.setRelease (100.0f);
    runJuce (state, compressor);
}

void juceBiquad (benchmark::State& state)
{
    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>> biquad;
    *biquad.state = *juce::dsp::IIR::Coefficients<float>::makePeakFilter (rate, 1000.0f, 1.0f, 2.0f);
    runJuce (state, biquad);
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    for (const auto& row : builtinKindTable())
        if (row.create != nullptr)
            benchmark::RegisterBenchmark ((juce::String ("builtin/") + row.displayName).toRawUTF8(),
                                          [kind = row.kinds[0]] (benchmark::State& s) { runDevice (s, kind); });

    benchmark::RegisterBenchmark ("builtin/EQ Eight, eight bands at +3 dB", [] (benchmark::State& s) { runDevice (s, "eq-eight", true); });
    benchmark::RegisterBenchmark ("juce/dsp::Reverb", juceReverb);
    benchmark::RegisterBenchmark ("juce/dsp::Compressor", juceCompressor);
    benchmark::RegisterBenchmark ("juce/dsp::IIR biquad (stereo)", juceBiquad);

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
