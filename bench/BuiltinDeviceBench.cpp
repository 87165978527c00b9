// Cost of each built-in device per 512-frame stereo block at 48 kHz, beside JUCE's own
// dsp::Reverb, dsp::Compressor and a dsp IIR biquad in the same run; each MIDI effect also with a
// played block of 32 events. Every case copies the same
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

/** A block of MIDI as a played track gives it: eight notes struck and eight released across the
    block, on two channels, with slide and pressure between them. */
juce::MidiBuffer playedBlock()
{
    juce::MidiBuffer midi;
    for (int i = 0; i < 8; ++i)
    {
        midi.addEvent (juce::MidiMessage::noteOn (1 + i % 2, 48 + i * 3, (juce::uint8) (60 + i * 8)), i * 60);
        midi.addEvent (juce::MidiMessage::controllerEvent (1 + i % 2, 74, 10 + i * 10), i * 60 + 10);
        midi.addEvent (juce::MidiMessage::channelPressureChange (1 + i % 2, 20 + i * 10), i * 60 + 20);
        midi.addEvent (juce::MidiMessage::noteOff (1 + i % 2, 48 + ((i + 4) % 8) * 3), i * 60 + 30);
    }
    return midi;
}

/** A MIDI effect with 32 events coming in every block; the refill of the host's buffer is part of
    the figure. */
void runMidiEffect (benchmark::State& state, const char* kind)
{
    auto device = createBuiltinEffect (kind);
    device->setPlayConfigDetails (2, 2, rate, frames);
    device->prepareToPlay (rate, frames);
    const auto source = playedBlock();
    juce::AudioBuffer<float> buffer (2, frames);
    buffer.clear();
    juce::MidiBuffer midi;
    midi.ensureSize (8192);
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (auto _ : state)
    {
        midi.clear();
        midi.addEvents (source, 0, -1, 0);
        device->processBlock (buffer, midi);
        benchmark::DoNotOptimize (midi.data.begin());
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

    for (const auto& row : builtinKindTable())
        if (row.create != nullptr && row.create()->isMidiEffect())
            benchmark::RegisterBenchmark ((juce::String ("builtin/") + row.displayName + ", 32 events per block").toRawUTF8(),
                                          [kind = row.kinds[0]] (benchmark::State& s) { runMidiEffect (s, kind); });

    benchmark::RegisterBenchmark ("builtin/EQ Eight, eight bands at +3 dB", [] (benchmark::State& s) { runDevice (s, "eq-eight", true); });
    benchmark::RegisterBenchmark ("juce/dsp::Reverb", juceReverb);
    benchmark::RegisterBenchmark ("juce/dsp::Compressor", juceCompressor);
    benchmark::RegisterBenchmark ("juce/dsp::IIR biquad (stereo)", juceBiquad);

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
