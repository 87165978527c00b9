// Cost of each built-in device per 512-frame stereo block at 48 kHz, beside JUCE's own
// dsp::Reverb, dsp::Compressor, dsp::Convolution and a dsp IIR biquad in the same run, and beside references built
// from juce::dsp parts for the kinds of device these do not resemble (drives, an amp chain, a FIR,
// pitch and resonator loops; a feedback delay line, bare and with filters in its loop, three
// delay taps with band-passes, a three-band compressor, two state-variable stages with a fixed and
// with a moving cutoff, and banks of band-passes); each MIDI effect also with a played block of 32
// events; each instrument also with twelve voices held. A device whose defaults do no work (EQ
// Eight) runs with the settings of BenchSessions.h. Every case copies the same noise block in
// before processing, so the copy is part of each figure alike, and runs with flush-to-zero and
// denormals-are-zero on, as the engine's audio thread does.

#include "BenchSessions.h"
#include "builtin/instruments/BuiltinPolyInstrument.h"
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

juce::RangedAudioParameter* parameter (juce::AudioProcessor& device, const char* id)
{
    for (auto* p : device.getParameters())
        if (auto* r = dynamic_cast<juce::RangedAudioParameter*> (p); r != nullptr && r->getParameterID() == id)
            return r;
    return nullptr;
}

/** The prepared device over the noise block, once per iteration. */
void runBlocks (benchmark::State& state, juce::AudioProcessor& device)
{
    const auto source = noiseBlock();
    juce::AudioBuffer<float> buffer (2, frames);
    juce::MidiBuffer midi;
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (auto _ : state)
    {
        buffer.makeCopyOf (source, true);
        device.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
}

void runDevice (benchmark::State& state, const char* kind, bool everyBandOn = false)
{
    auto device = createBuiltinEffect (kind);
    for (const auto& [id, normalised] : orvantix::bench::workingSettings (kind).params)
        if (auto* r = parameter (*device, id))
            r->setValueNotifyingHost (normalised);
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
    runBlocks (state, *device);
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

/** The Hybrid Reverb's convolution stage alone: the framework's zero-latency convolution with an
    80 ms stereo noise response under an exponential decay, the size of the device's default. */
void juceConvolution (benchmark::State& state)
{
    const int length = (int) (0.08 * rate) + 4;
    juce::AudioBuffer<float> response (2, length);
    juce::Random random (1219629329);
    for (int i = 0; i < length; ++i)
        for (int ch = 0; ch < 2; ++ch)
            response.setSample (ch, i, std::exp (-6.0f * (float) i / (float) length) * (2.0f * random.nextFloat() - 1.0f));
    juce::dsp::Convolution convolution;
    convolution.loadImpulseResponse (std::move (response), rate, juce::dsp::Convolution::Stereo::yes, juce::dsp::Convolution::Trim::no,
                                     juce::dsp::Convolution::Normalise::yes);
    runJuce (state, convolution);
}

/** References for the drive, cabinet, pitch and resonance devices, each built from juce::dsp
    parts doing the kind of work the device does. */
using StereoIir = juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;

void setPeak (StereoIir& f, float frequency, float q, float gain)
{
    *f.state = *juce::dsp::IIR::Coefficients<float>::makePeakFilter (rate, frequency, q, gain);
}

/** tanh drive then one biquad: the core of Overdrive, Pedal, Dynamic Tube, Vinyl and Redux. */
void juceDrive (benchmark::State& state)
{
    juce::dsp::ProcessorChain<juce::dsp::Gain<float>, juce::dsp::WaveShaper<float, float (*) (float)>, StereoIir> chain;
    chain.get<0>().setGainLinear (8.0f);
    chain.get<1>().functionToUse = [] (float x) { return std::tanh (x); };
    setPeak (chain.get<2>(), 1000.0f, 1.0f, 2.0f);
    runJuce (state, chain);
}

/** Two tanh stages around a three-biquad tone stack and a fourth filter: the shape of Amp. */
void juceAmpChain (benchmark::State& state)
{
    using Shaper = juce::dsp::WaveShaper<float, float (*) (float)>;
    juce::dsp::ProcessorChain<Shaper, StereoIir, Shaper, StereoIir, StereoIir, StereoIir, Shaper> chain;
    for (auto* shaper : { &chain.get<0>(), &chain.get<2>(), &chain.get<6>() })
        shaper->functionToUse = [] (float x) { return std::tanh (4.0f * x); };
    setPeak (chain.get<1>(), 120.0f, 0.7f, 0.5f);
    setPeak (chain.get<3>(), 100.0f, 0.7f, 1.5f);
    setPeak (chain.get<4>(), 750.0f, 0.9f, 0.8f);
    setPeak (chain.get<5>(), 3400.0f, 0.7f, 1.3f);
    runJuce (state, chain);
}

/** A direct 512-tap FIR per channel, Cabinet's convolution. */
void juceFir512 (benchmark::State& state)
{
    juce::dsp::ProcessorDuplicator<juce::dsp::FIR::Filter<float>, juce::dsp::FIR::Coefficients<float>> fir;
    std::vector<float> taps (512);
    for (size_t n = 0; n < taps.size(); ++n)
        taps[n] = std::exp (-0.01f * (float) n) * std::sin (0.05f * (float) n);
    fir.state = new juce::dsp::FIR::Coefficients<float> (taps.data(), taps.size());
    runJuce (state, fir);
}

/** Two linear reads per channel from a dsp::DelayLine, crossfaded: Shifter's pitch mode. */
void juceTwoTapDelay (benchmark::State& state)
{
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line (8192);
    line.prepare ({ rate, (juce::uint32) frames, 2 });
    float phase = 0.0f;
    auto source = noiseBlock();
    juce::AudioBuffer<float> buffer (2, frames);
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (auto _ : state)
    {
        buffer.makeCopyOf (source, true);
        for (int i = 0; i < frames; ++i)
        {
            phase = phase + 1.0f / 1440.0f >= 1.0f ? phase + 1.0f / 1440.0f - 1.0f : phase + 1.0f / 1440.0f;
            const float weight = std::sin (juce::MathConstants<float>::pi * phase);
            for (int ch = 0; ch < 2; ++ch)
            {
                line.pushSample (ch, buffer.getSample (ch, i));
                const float a = line.popSample (ch, 1.0f + 1440.0f * phase, false);
                const float b = line.popSample (ch, 1.0f + 1440.0f * (phase < 0.5f ? phase + 0.5f : phase - 0.5f), true);
                buffer.setSample (ch, i, weight * weight * a + (1.0f - weight * weight) * b);
            }
        }
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
}

/** Runs a per-sample reference over the same stereo noise block: `tick (left, right)` in place. */
template <typename Tick>
void runPerSample (benchmark::State& state, Tick&& tick)
{
    const auto source = noiseBlock();
    juce::AudioBuffer<float> buffer (2, frames);
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (auto _ : state)
    {
        buffer.makeCopyOf (source, true);
        float* l = buffer.getWritePointer (0);
        float* r = buffer.getWritePointer (1);
        for (int i = 0; i < frames; ++i)
            tick (l[i], r[i]);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
}

/** Four dsp::DelayLine loops with a one-pole in each, fed with the mid signal: Corpus. */
void juceFourDampedLoops (benchmark::State& state)
{
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> lines (9608);
    lines.prepare ({ rate, (juce::uint32) frames, 4 });
    const float delays[4] { 240.3f, 87.0f, 44.4f, 26.9f };
    float damping[4] {};
    runPerSample (state, [&] (float& l, float& r) {
        const float e = 0.2f * (l + r);
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k)
        {
            damping[k] += 0.17f * (lines.popSample (k, delays[k]) - damping[k]);
            lines.pushSample (k, 0.85f * damping[k] + e);
            sum += damping[k];
        }
        l = 0.55f * l + 0.45f * sum;
        r = 0.55f * r + 0.45f * sum;
    });
}

/** `count` dsp IIR band-passes per channel in parallel, on the harmonics of 110 Hz, summed: Resonators' five voices,
    Spectral Resonator's sixteen harmonics, or its sixteen harmonics of four voices each. */
void juceBandPasses (benchmark::State& state, int count)
{
    std::vector<StereoIir> voices ((size_t) count);
    for (int k = 0; k < count; ++k)
    {
        *voices[(size_t) k].state = *juce::dsp::IIR::Coefficients<float>::makeBandPass (rate, 110.0f * (float) (k % 16 + 1), 30.0f);
        voices[(size_t) k].prepare ({ rate, (juce::uint32) frames, 2 });
    }
    auto source = noiseBlock();
    juce::AudioBuffer<float> buffer (2, frames), sum (2, frames);
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (auto _ : state)
    {
        sum.clear();
        for (auto& voice : voices)
        {
            buffer.makeCopyOf (source, true);
            juce::dsp::AudioBlock<float> block (buffer);
            voice.process (juce::dsp::ProcessContextReplacing<float> (block));
            for (int ch = 0; ch < 2; ++ch)
                sum.addFrom (ch, 0, buffer, ch, 0, frames);
        }
        benchmark::DoNotOptimize (sum.getReadPointer (0));
    }
}

/** A stereo feedback delay: dsp::DelayLine with linear interpolation at a fractional time,
    feedback 0.45, 35 % wet (what Echo does at its core, without its filters). */
void juceFeedbackDelay (benchmark::State& state)
{
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line ((int) (2.5 * rate));
    line.prepare ({ rate, (juce::uint32) frames, 2 });
    line.setDelay (21000.3f);
    runPerSample (state, [&] (float& l, float& r) {
        const float wl = line.popSample (0), wr = line.popSample (1);
        line.pushSample (0, l + 0.45f * wl);
        line.pushSample (1, r + 0.45f * wr);
        l = 0.65f * l + 0.35f * wl;
        r = 0.65f * r + 0.35f * wr;
    });
}

/** The feedback delay above with a dsp::FirstOrderTPTFilter high-pass (80 Hz) and low-pass
    (8 kHz) per channel inside the loop, as Echo runs at its defaults. */
void juceFilteredFeedbackDelay (benchmark::State& state)
{
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line ((int) (2.5 * rate));
    line.prepare ({ rate, (juce::uint32) frames, 2 });
    line.setDelay (21000.3f);
    juce::dsp::FirstOrderTPTFilter<float> highPass, lowPass;
    for (auto* f : { &highPass, &lowPass })
        f->prepare ({ rate, (juce::uint32) frames, 2 });
    highPass.setType (juce::dsp::FirstOrderTPTFilterType::highpass);
    highPass.setCutoffFrequency (80.0f);
    lowPass.setType (juce::dsp::FirstOrderTPTFilterType::lowpass);
    lowPass.setCutoffFrequency (8000.0f);
    runPerSample (state, [&] (float& l, float& r) {
        const float wl = lowPass.processSample (0, highPass.processSample (0, line.popSample (0)));
        const float wr = lowPass.processSample (1, highPass.processSample (1, line.popSample (1)));
        line.pushSample (0, l + 0.45f * wl);
        line.pushSample (1, r + 0.45f * wr);
        l = 0.65f * l + 0.35f * wl;
        r = 0.65f * r + 0.35f * wr;
    });
}

/** Three mono delay taps fed with the mono sum, each through a dsp::StateVariableTPTFilter
    band-pass with feedback, panned into the pair (the work of Filter Delay). */
void juceFilteredTaps (benchmark::State& state)
{
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> lines ((int) (2.5 * rate));
    lines.prepare ({ rate, (juce::uint32) frames, 3 });
    lines.setDelay (12000.0f);
    juce::dsp::StateVariableTPTFilter<float> filters;
    filters.prepare ({ rate, (juce::uint32) frames, 3 });
    filters.setType (juce::dsp::StateVariableTPTFilterType::bandpass);
    filters.setCutoffFrequency (1000.0f);
    filters.setResonance (8.0f);
    const float panL[3] = { 1.0f, 0.7071f, 0.0f }, panR[3] = { 0.0f, 0.7071f, 1.0f };
    runPerSample (state, [&] (float& l, float& r) {
        const float m = 0.5f * (l + r);
        float sumL = 0.0f, sumR = 0.0f;
        for (int t = 0; t < 3; ++t)
        {
            const float e = 0.7f * filters.processSample (t, lines.popSample (t)) / 8.0f;
            lines.pushSample (t, m + 0.3f * e);
            sumL += e * panL[t];
            sumR += e * panR[t];
        }
        l = 0.6f * l + sumL;
        r = 0.6f * r + sumR;
    });
}

/** Three bands from two dsp::LinkwitzRileyFilter crossovers, each band through its own
    dsp::Compressor and summed (the work of Multiband Dynamics). */
void juceThreeBandCompressor (benchmark::State& state)
{
    const juce::dsp::ProcessSpec spec { rate, (juce::uint32) frames, 2 };
    juce::dsp::LinkwitzRileyFilter<float> low, high;
    low.prepare (spec);
    high.prepare (spec);
    low.setCutoffFrequency (200.0f);
    high.setCutoffFrequency (2500.0f);
    juce::dsp::Compressor<float> bands[3];
    for (auto& c : bands)
    {
        c.prepare (spec);
        c.setThreshold (-12.0f);
        c.setRatio (2.0f);
        c.setAttack (5.0f);
        c.setRelease (80.0f);
    }
    auto channel = [&] (int ch, float x) {
        float lo, rest, mid, hi;
        low.processSample (ch, x, lo, rest);
        high.processSample (ch, rest, mid, hi);
        return bands[0].processSample (ch, lo) + bands[1].processSample (ch, mid) + bands[2].processSample (ch, hi);
    };
    runPerSample (state, [&] (float& l, float& r) {
        l = channel (0, l);
        r = channel (1, r);
    });
}
/** Two dsp::StateVariableTPTFilter low-pass stages per channel at 1000 Hz with a resonance (Q) of 2.875: Auto
    Filter's defaults. With `moving`, both stages' cutoff follows a 5 Hz sine over ±1.5 octaves, set every sample
    (each setting takes the filter's tangent), as Auto Filter's LFO moves it. */
void juceTwoSvfStages (benchmark::State& state, bool moving)
{
    juce::dsp::StateVariableTPTFilter<float> stages[2];
    for (auto& f : stages)
    {
        f.prepare ({ rate, (juce::uint32) frames, 2 });
        f.setType (juce::dsp::StateVariableTPTFilterType::lowpass);
        f.setCutoffFrequency (1000.0f);
        f.setResonance (2.875f);
    }
    float phase = 0.0f;
    runPerSample (state, [&] (float& l, float& r) {
        if (moving)
        {
            const float fc = 1000.0f * std::exp2 (1.5f * std::sin (juce::MathConstants<float>::twoPi * phase));
            phase += 5.0f / (float) rate;
            phase -= phase >= 1.0f ? 1.0f : 0.0f;
            for (auto& f : stages)
                f.setCutoffFrequency (fc);
        }
        l = stages[1].processSample (0, stages[0].processSample (0, l));
        r = stages[1].processSample (1, stages[0].processSample (1, r));
    });
}

/** An instrument with twelve voices held: twelve notes struck before the run and none released.
    An instrument whose notes die away while held (a decaying strike) is struck again whenever a
    voice has ended, so that the run measures twelve sounding voices, not silence. With
    `deviceState` a Simpler document, that Simpler plays it. */
void runInstrument (benchmark::State& state, const char* kind, const juce::String& deviceState = {})
{
    auto device = createBuiltinEffect (kind);
    device->setPlayConfigDetails (2, 2, rate, frames);
    device->prepareToPlay (rate, frames);
    if (deviceState.isNotEmpty())
        device->setStateInformation (deviceState.toRawUTF8(), (int) deviceState.getNumBytesAsUTF8());
    const auto* instrument = dynamic_cast<const BuiltinPolyInstrument*> (device.get());
    juce::AudioBuffer<float> buffer (2, frames);
    juce::MidiBuffer strike, none;
    for (int k = 0; k < 12; ++k)
        strike.addEvent (juce::MidiMessage::noteOn (1, 40 + k * 3, (juce::uint8) 100), 0);
    orvantix::platform::ScopedFlushToZero flushToZero;
    device->processBlock (buffer, strike);
    for (auto _ : state)
    {
        const bool ended = instrument != nullptr && instrument->voicePool().activeCount() < 12;
        device->processBlock (buffer, ended ? strike : none);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
}
void setPlain (juce::AudioProcessor& device, const char* id, float plain)
{
    if (auto* r = parameter (device, id))
        r->setValueNotifyingHost (r->convertTo0to1 (plain));
}

/** A device with plain parameter values set by ID before it runs. */
std::unique_ptr<juce::AudioProcessor> preparedWith (const char* kind, std::initializer_list<std::pair<const char*, float>> values)
{
    auto device = createBuiltinEffect (kind);
    for (const auto& [id, plain] : values)
        setPlain (*device, id, plain);
    device->setPlayConfigDetails (2, 2, rate, frames);
    device->prepareToPlay (rate, frames);
    return device;
}


/** Roar with every stage working: serial routing, both modulators, the envelope, widening. */
void roarEverythingOn (benchmark::State& state)
{
    auto device = preparedWith ("roar", { { "routing", 1 }, { "stage", 2 }, { "modAmount", 0.5f }, { "mod2Amount", 0.5f },
                                          { "envMod", 0.5f }, { "stereo", 0.5f }, { "tone", 0.3f } });
    runBlocks (state, *device);
}

/** The Looper over a 10-second loop: overdubbing at speed 0.7, or, per iteration, one played
    block and then one that starts a new recording over a full 30-second loop (the loop becomes
    the undo copy), or, per iteration, one block with Clear newly selected and one played. */
void looper (benchmark::State& state, int scenario)
{
    auto device = preparedWith ("looper", { { "transport", 1 } });
    const auto source = noiseBlock();
    juce::AudioBuffer<float> buffer (2, frames);
    juce::MidiBuffer midi;
    orvantix::platform::ScopedFlushToZero flushToZero;
    const int recorded = scenario == 1 ? (int) (30 * rate) + frames : (int) (10 * rate);
    for (int done = 0; done < recorded; done += frames)
    {
        buffer.makeCopyOf (source, true);
        device->processBlock (buffer, midi);
    }
    setPlain (*device, "transport", scenario == 0 ? 3.0f : 2.0f);
    setPlain (*device, "speed", 0.7f);
    for (auto _ : state)
    {
        buffer.makeCopyOf (source, true);
        device->processBlock (buffer, midi);
        if (scenario != 0)
        {
            setPlain (*device, "transport", scenario == 1 ? 1.0f : 4.0f);
            buffer.makeCopyOf (source, true);
            device->processBlock (buffer, midi);
            setPlain (*device, "transport", 2.0f);
        }
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
}

/** A linear read of a long stereo dsp::DelayLine with a write per sample: the Looper's playback. */
void juceLongDelayRead (benchmark::State& state)
{
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line ((int) (10 * rate));
    line.prepare ({ rate, (juce::uint32) frames, 2 });
    line.setDelay ((float) (9 * rate) + 0.3f);
    const auto source = noiseBlock();
    juce::AudioBuffer<float> buffer (2, frames);
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (auto _ : state)
    {
        buffer.makeCopyOf (source, true);
        for (int ch = 0; ch < 2; ++ch)
        {
            float* d = buffer.getWritePointer (ch);
            for (int i = 0; i < frames; ++i)
            {
                line.pushSample (ch, d[i]);
                d[i] += line.popSample (ch);
            }
        }
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
}

/** Simpler playing twelve zones of a ten-second stereo file at 44.1 kHz (a fractional rate). */
void simplerOnASample (benchmark::State& state)
{
    const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvantix-bench-simpler.wav");
    {
        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), 44100, 2, 16, {}, 0));
        juce::AudioBuffer<float> tone (2, 441000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < tone.getNumSamples(); ++i)
                tone.setSample (ch, i, 0.5f * std::sin (0.0627f * (float) (i + 100 * ch)));
        writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
    }
    juce::String zones;
    for (int k = 0; k < 12; ++k)
        zones << (k > 0 ? "," : "") << "{\"note\":" << (40 + k * 3) << ",\"startSec\":" << (k * 0.5) << ",\"endSec\":10}";
    runInstrument (state, "simpler", "{\"v\":2,\"path\":" + juce::JSON::toString (file.getFullPathName()) + ",\"zones\":[" + zones + "]}");
    file.deleteFile();
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    for (const auto& row : builtinKindTable())
        if (row.create != nullptr)
        {
            const auto what = orvantix::bench::workingSettings (row.kinds[0]).what;
            benchmark::RegisterBenchmark ((juce::String ("builtin/") + row.displayName + (what.isEmpty() ? "" : ", " + what)).toRawUTF8(),
                                          [kind = row.kinds[0]] (benchmark::State& s) { runDevice (s, kind); });
        }

    for (const auto& row : builtinKindTable())
        if (row.create != nullptr && row.create()->isMidiEffect())
            benchmark::RegisterBenchmark ((juce::String ("builtin/") + row.displayName + ", 32 events per block").toRawUTF8(),
                                          [kind = row.kinds[0]] (benchmark::State& s) { runMidiEffect (s, kind); });

    for (const auto& row : builtinKindTable())
        if (row.create != nullptr)
            if (auto device = row.create(); device->acceptsMidi() && ! device->isMidiEffect())
                benchmark::RegisterBenchmark ((juce::String ("builtin/") + row.displayName + ", 12 voices held").toRawUTF8(),
                                              [kind = row.kinds[0]] (benchmark::State& s) { runInstrument (s, kind); });

    benchmark::RegisterBenchmark ("builtin/Simpler, 12 voices held on a 44.1 kHz stereo sample", simplerOnASample);
    benchmark::RegisterBenchmark ("builtin/EQ Eight, eight bands at +3 dB", [] (benchmark::State& s) { runDevice (s, "eq-eight", true); });
    benchmark::RegisterBenchmark ("builtin/Roar, serial with modulators, envelope and widening", roarEverythingOn);
    // "Pitch" mode away from unity: two reads during a fade, and a search for the splice at each jump.
    for (const float semitones : { 12.0f, 24.0f })
        benchmark::RegisterBenchmark ((juce::String ("builtin/Shifter, Pitch at +") + juce::String ((int) semitones) + " semitones").toRawUTF8(),
                                      [semitones] (benchmark::State& s) {
                                          auto device = preparedWith ("shifter", { { "coarse", semitones } });
                                          runBlocks (s, *device);
                                      });
    // Taps whose whole delays move within most runs: the reads that take their indices one by one.
    benchmark::RegisterBenchmark ("builtin/Reverb, spin 10 at 5 Hz and full chorus at 2 Hz", [] (benchmark::State& s) {
        auto device = preparedWith ("reverb", { { "spinAmt", 10.0f }, { "spinRate", 5.0f }, { "chorusAmt", 1.0f }, { "chorusRate", 2.0f } });
        runBlocks (s, *device);
    });
    benchmark::RegisterBenchmark ("builtin/Auto Filter, sine LFO at 5 Hz over 1.5 octaves", [] (benchmark::State& s) {
        auto device = preparedWith ("auto-filter", { { "lfoAmount", 0.5f }, { "lfoRate", 5.0f } });
        runBlocks (s, *device);
    });
    benchmark::RegisterBenchmark ("builtin/Spectral Resonator, 16 harmonics of 4 voices, chorus", [] (benchmark::State& s) {
        auto device = preparedWith ("spectral-resonator", { { "unison", 3.0f }, { "modMode", 1.0f } });
        runBlocks (s, *device);
    });
    benchmark::RegisterBenchmark ("builtin/Looper, overdubbing a 10 s loop at speed 0.7", [] (benchmark::State& s) { looper (s, 0); });
    benchmark::RegisterBenchmark ("builtin/Looper, a played block then a record start over a 30 s loop", [] (benchmark::State& s) { looper (s, 1); });
    benchmark::RegisterBenchmark ("builtin/Looper, Clear newly selected then a played block", [] (benchmark::State& s) { looper (s, 2); });
    benchmark::RegisterBenchmark ("juce/dsp::Reverb", juceReverb);
    benchmark::RegisterBenchmark ("juce/dsp::Convolution, 80 ms stereo response", juceConvolution);
    benchmark::RegisterBenchmark ("juce/dsp::Compressor", juceCompressor);
    benchmark::RegisterBenchmark ("juce/dsp::IIR biquad (stereo)", juceBiquad);
    benchmark::RegisterBenchmark ("juce/dsp tanh WaveShaper + IIR biquad", juceDrive);
    benchmark::RegisterBenchmark ("juce/dsp amp chain (3 tanh stages and 4 biquads)", juceAmpChain);
    benchmark::RegisterBenchmark ("juce/dsp::FIR 512 taps (stereo)", juceFir512);
    benchmark::RegisterBenchmark ("juce/dsp::DelayLine two crossfaded taps (stereo)", juceTwoTapDelay);
    benchmark::RegisterBenchmark ("juce/dsp::DelayLine four damped loops", juceFourDampedLoops);
    benchmark::RegisterBenchmark ("juce/dsp::IIR five band-passes (stereo)", [] (benchmark::State& s) { juceBandPasses (s, 5); });
    benchmark::RegisterBenchmark ("juce/dsp::IIR sixteen band-passes (stereo)", [] (benchmark::State& s) { juceBandPasses (s, 16); });
    benchmark::RegisterBenchmark ("juce/dsp::IIR 64 band-passes (stereo)", [] (benchmark::State& s) { juceBandPasses (s, 64); });
    benchmark::RegisterBenchmark ("juce/dsp::StateVariableTPTFilter two low-pass stages (stereo)", [] (benchmark::State& s) { juceTwoSvfStages (s, false); });
    benchmark::RegisterBenchmark ("juce/dsp::StateVariableTPTFilter two low-pass stages, cutoff set every sample (stereo)",
                                  [] (benchmark::State& s) { juceTwoSvfStages (s, true); });
    benchmark::RegisterBenchmark ("juce/dsp::DelayLine with feedback (stereo)", juceFeedbackDelay);
    benchmark::RegisterBenchmark ("juce/dsp::DelayLine 10 s, linear read per sample (stereo)", juceLongDelayRead);
    benchmark::RegisterBenchmark ("juce/dsp::DelayLine with feedback through FirstOrderTPTFilter HP and LP (stereo)", juceFilteredFeedbackDelay);
    benchmark::RegisterBenchmark ("juce/dsp::DelayLine + StateVariableTPTFilter, three taps", juceFilteredTaps);
    benchmark::RegisterBenchmark ("juce/dsp::LinkwitzRileyFilter x2 + Compressor x3", juceThreeBandCompressor);

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
