#pragma once
// Helpers shared by the built-in device tests: make a device by kind, set plain parameter
// values, run blocks.

#include "builtin/common/BuiltinFxBase.h"
#include "hosting/BuiltinFactory.h"
#include "platform/FlushToZero.h"

#include <JuceHeader.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace builtintest
{
inline std::unique_ptr<juce::AudioProcessor> make (const char* kind, double rate = 48000.0, int block = 512)
{
    auto device = createBuiltinEffect (kind);
    if (device != nullptr)
    {
        device->setPlayConfigDetails (2, 2, rate, block);
        device->prepareToPlay (rate, block);
    }
    return device;
}

inline juce::RangedAudioParameter* param (juce::AudioProcessor& device, const juce::String& id)
{
    for (auto* p : device.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            if (ranged->getParameterID() == id)
                return ranged;
    ADD_FAILURE() << "no parameter " << id;
    return nullptr;
}

/** Sets a parameter by its plain value (choices by index, bools by 0/1). */
inline void set (juce::AudioProcessor& device, const juce::String& id, float plain)
{
    if (auto* p = param (device, id))
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
}

/** Whether the processor is of the class, for tables of kinds and classes. */
template <typename Device>
bool isA (juce::AudioProcessor* p)
{
    return dynamic_cast<Device*> (p) != nullptr;
}

/** What a kind string must make: a device of the class, with its display name, its buses
    ("Input" and "Output", and a "Sidechain" that is off until the host enables it) and tail. */
struct KindCase
{
    std::vector<const char*> kinds;
    bool (*check) (juce::AudioProcessor*);
    const char* name;
    bool sidechain;
    double tail;
};

/** Checks every kind string of every case; audio effects only (no MIDI, no latency). */
inline void expectKinds (const std::vector<KindCase>& cases)
{
    for (const auto& c : cases)
        for (const char* kind : c.kinds)
        {
            auto device = createBuiltinEffect (kind);
            ASSERT_TRUE (device != nullptr && c.check (device.get())) << kind;
            EXPECT_EQ (device->getName(), c.name) << kind;
            EXPECT_EQ (device->getTailLengthSeconds(), c.tail) << kind;
            EXPECT_EQ (device->getLatencySamples(), 0) << kind;
            EXPECT_FALSE (device->acceptsMidi()) << kind;
            ASSERT_EQ (device->getBusCount (true), c.sidechain ? 2 : 1) << kind;
            EXPECT_EQ (device->getBus (true, 0)->getName(), "Input") << kind;
            EXPECT_EQ (device->getBus (false, 0)->getName(), "Output") << kind;
            if (c.sidechain)
            {
                EXPECT_EQ (device->getBus (true, 1)->getName(), "Sidechain") << kind;
                EXPECT_FALSE (device->getBus (true, 1)->isEnabled()) << kind;
            }
        }
}

/** A choice parameter of a kind and its texts in index order. */
struct ChoiceCase
{
    const char* kind;
    const char* id;
    juce::StringArray texts;
};

inline void expectChoiceTexts (const std::vector<ChoiceCase>& cases)
{
    for (const auto& c : cases)
    {
        auto device = make (c.kind);
        auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param (*device, c.id));
        ASSERT_NE (choice, nullptr) << c.kind << " " << c.id;
        EXPECT_EQ (choice->choices, c.texts) << c.kind << " " << c.id;
    }
}

/** Plain parameter values by parameter ID. */
using Params = std::map<juce::String, float>;

/** The values with the changes laid over them. */
inline Params withChanges (Params values, const Params& changes)
{
    for (const auto& [id, v] : changes)
        values[id] = v;
    return values;
}

/** Channels of samples in double precision: a model's input and output. */
using Signal = std::vector<std::vector<double>>;

/** The feedback guard of the devices in double precision, for models: 0 when not finite, else
    held to -8..8. */
inline double modelGuard (double v) { return std::isfinite (v) ? std::clamp (v, -8.0, 8.0) : 0.0; }

/** A prepared device of the kind with the plain values set. */
inline std::unique_ptr<juce::AudioProcessor> makeWith (const char* kind, const Params& values)
{
    auto device = make (kind);
    for (const auto& [id, value] : values)
        set (*device, id, value);
    return device;
}

/** Runs the whole buffer through the device in blocks of `block` frames, with flush-to-zero on
    as the engine's audio thread has it. */
inline void run (juce::AudioProcessor& device, juce::AudioBuffer<float>& buffer, int block = 512)
{
    orvantix::platform::ScopedFlushToZero flushToZero;
    juce::MidiBuffer midi;
    for (int start = 0; start < buffer.getNumSamples(); start += block)
    {
        const int n = juce::jmin (block, buffer.getNumSamples() - start);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, n);
        device.processBlock (view, midi);
    }
}

inline juce::AudioBuffer<float> sine (float frequency, float amplitude, int frames, int channels = 2, double rate = 48000.0)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / rate));
    return buffer;
}

/** A stereo buffer of two channels given in double precision (a model's input or output). */
inline juce::AudioBuffer<float> toBuffer (const std::vector<std::vector<double>>& channels)
{
    juce::AudioBuffer<float> b (2, (int) channels[0].size());
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, (float) channels[(size_t) ch][(size_t) i]);
    return b;
}

/** Steady-state gain of a per-sample filter for a sine at f: the RMS ratio over the second of
    two seconds at 48 kHz, after the transient. */
template <typename Filter>
double sineGain (Filter&& filter, double f, double sr = 48000.0)
{
    double in = 0.0, out = 0.0;
    for (int i = 0; i < 96000; ++i)
    {
        const float x = (float) std::sin (2.0 * M_PI * f * i / sr);
        const float y = filter (x);
        if (i >= 48000)
        {
            in += (double) x * x;
            out += (double) y * y;
        }
    }
    return std::sqrt (out / in);
}

/** A built-in device that does nothing, for declaring parameters or reading the play head. */
struct IdleDevice : BuiltinFxBase
{
    IdleDevice() : BuiltinFxBase ("Idle") {}
    void prepareToPlay (double, int) override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};

/** A play head that reports a fixed tempo (none when bpm is 0). */
struct TempoHead : juce::AudioPlayHead
{
    double bpm;
    explicit TempoHead (double b) : bpm (b) {}
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        if (bpm > 0.0)
            info.setBpm (bpm);
        return info;
    }
};

/** Two channels of `frames` samples: a Hann-windowed burst of two partials per channel (the
    channels differ) over the first `length` samples, then silence. Band-limited, so a float
    device and a double model whose read positions differ by rounding still agree closely. */
inline std::vector<std::vector<double>> burst (int frames, int length = 4800, double amplitude = 1.0)
{
    std::vector<std::vector<double>> s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < std::min (length, frames); ++i)
    {
        const double window = 0.5 - 0.5 * std::cos (2 * M_PI * i / length), t = i / 48000.0;
        s[0][(size_t) i] = (float) (amplitude * window * (0.3 * std::sin (2 * M_PI * 300 * t) + 0.2 * std::sin (2 * M_PI * 1150 * t)));
        s[1][(size_t) i] = (float) (amplitude * window * (0.3 * std::sin (2 * M_PI * 700 * t) + 0.2 * std::sin (2 * M_PI * 1150 * t + 1)));
    }
    return s;
}

/** Largest |buffer − model| over the first two channels (one when the buffer is mono). */
inline double maxDifference (const juce::AudioBuffer<float>& buffer, const std::vector<std::vector<double>>& model)
{
    double worst = 0.0;
    for (int ch = 0; ch < std::min (2, buffer.getNumChannels()); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            worst = std::max (worst, std::abs ((double) buffer.getSample (ch, i) - model[(size_t) ch][(size_t) i]));
    return worst;
}

/** A unit impulse at sample `at` on both channels of a stereo buffer. */
inline juce::AudioBuffer<float> impulseBuffer (int frames, int at = 0)
{
    juce::AudioBuffer<float> b (2, frames);
    b.clear();
    b.setSample (0, at, 1.0f);
    b.setSample (1, at, 1.0f);
    return b;
}

inline float peak (const juce::AudioBuffer<float>& buffer, int channel, int from, int to)
{
    float m = 0.0f;
    for (int i = from; i < to; ++i)
        m = std::max (m, std::abs (buffer.getSample (channel, i)));
    return m;
}

inline float rms (const juce::AudioBuffer<float>& buffer, int channel, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double) buffer.getSample (channel, i) * buffer.getSample (channel, i);
    return (float) std::sqrt (sum / std::max (1, to - from));
}
} // namespace builtintest
