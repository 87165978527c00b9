#pragma once
// Session documents the benchmarks play and render: clip tracks with device chains, returns fed by sends and master
// devices, over sample files the benchmarks write themselves into the temporary folder.

#include <JuceHeader.h>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace orvantix::bench
{

constexpr double rate = 48000.0;

// A stereo file of two sines (220 Hz left, 330 Hz right, both scaled by `spread`), 32-bit float unless `bits` says
// 24, written once per name.
inline juce::File sampleFile (const juce::String& name = "orvantix-session-bench.wav", double seconds = 4.0,
                              double spread = 1.0, int bits = 32)
{
    auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name);
    if (f.existsAsFile())
        return f;
    // Written beside it and moved into place whole, so that a benchmark run beside this one never reads half a file.
    const auto part = f.getSiblingFile (name + "." + juce::String (juce::Random::getSystemRandom().nextInt64()) + ".part");
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (part.createOutputStream().release(), rate, 2, bits, {}, 0));
    juce::AudioBuffer<float> audio (2, (int) (rate * seconds));
    for (int k = 0; k < audio.getNumSamples(); ++k)
    {
        audio.setSample (0, k, 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * spread * k / rate));
        audio.setSample (1, k, 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * spread * k / rate));
    }
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    writer.reset();
    if (! part.moveFileTo (f))
        part.deleteFile();
    return f;
}

// What a benchmark device of a kind runs with beyond its defaults, so that it does the work it is there for: normalised
// parameter values by ID, and a few words saying so (empty for a device that works at its defaults). EQ Eight at its
// defaults skips every band (its three enabled ones are flat): in the benchmarks those three work, the 40 Hz low shelf
// at +3 dB, the 320 Hz bell at +6 dB and the 5120 Hz high shelf at -3 dB (normalised values of the -15..15 dB gains).
struct WorkingSettings
{
    juce::String what;
    std::vector<std::pair<const char*, float>> params;
};

inline WorkingSettings workingSettings (const juce::String& kind)
{
    if (kind == "eq-eight")
        return { "three bands at +3, +6 and -3 dB", { { "b1Gain", 0.6f }, { "b4Gain", 0.7f }, { "b8Gain", 0.4f } } };
    return {};
}

// The mixer of track t in the sessions: gain 0.5, pans spread from left to right over nine tracks.
constexpr double trackGain = 0.5;
inline double trackPan (int t) { return (t % 9) / 8.0; }

// Device lists; a kind may carry its normalised parameter values as a JSON object after a space
// ("eq-eight {\"b1Gain\":0.6}"); a kind without them runs with its working settings.
inline juce::String devicesJson (const juce::StringArray& kinds, const juce::String& prefix)
{
    juce::StringArray items;
    for (int i = 0; i < kinds.size(); ++i)
    {
        const auto kind = kinds[i].upToFirstOccurrenceOf (" ", false, false);
        auto params = kinds[i].fromFirstOccurrenceOf (" ", false, false).trim();
        if (params.isEmpty())
        {
            juce::StringArray values;
            for (const auto& [id, value] : workingSettings (kind).params)
                values.add ("\"" + juce::String (id) + "\":" + juce::String (value));
            if (! values.isEmpty())
                params = "{" + values.joinIntoString (",") + "}";
        }
        items.add ("{\"instanceId\":\"" + prefix + juce::String (i) + "\",\"path\":\"builtin:" + kind + "\""
                   + (params.isNotEmpty() ? ",\"params\":" + params : juce::String()) + "}");
    }
    return "[" + items.joinIntoString (",") + "]";
}

// EQ Eight as the benchmarks run it, with its three default bands at work (a kind without parameter values of its own
// gets its working settings, above).
inline const char* const workingEqEight = "eq-eight";

// A looping session of `tracks` clip tracks, each with those devices and the given sends, plus returns and master
// devices. Track t plays files[t % files.size()] (the default sample file when none are given) for `clipBeats`.
inline juce::String sessionJson (int tracks, const juce::StringArray& trackKinds, const juce::StringArray& returnKinds,
                                 const juce::StringArray& masterKinds, const juce::Array<juce::File>& files = {},
                                 double clipBeats = 8.0)
{
    juce::StringArray items;
    for (int t = 0; t < tracks; ++t)
    {
        const auto path = juce::JSON::toString ((files.isEmpty() ? sampleFile() : files[t % files.size()]).getFullPathName());
        juce::String sends;
        if (! returnKinds.isEmpty())
        {
            juce::StringArray levels;
            for (int r = 0; r < returnKinds.size(); ++r)
                levels.add ("0.3");
            sends = ",\"sends\":[" + levels.joinIntoString (",") + "]";
        }
        items.add ("{\"id\":\"t" + juce::String (t) + "\",\"mixer\":{\"gain\":" + juce::String (trackGain) + ",\"pan\":" + juce::String (trackPan (t))
                   + "}" + sends + ",\"devices\":" + devicesJson (trackKinds, "t" + juce::String (t) + "d")
                   + ",\"clips\":[{\"id\":\"c" + juce::String (t) + "\",\"path\":" + path + ",\"startBeat\":0,\"lengthBeats\":"
                   + juce::String (clipBeats) + "}]}");
    }
    for (int r = 0; r < returnKinds.size(); ++r)
        items.add ("{\"id\":\"r" + juce::String (r) + "\",\"kind\":\"return\",\"devices\":" + devicesJson ({ returnKinds[r] }, "r" + juce::String (r) + "d") + "}");
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":" + juce::String (clipBeats)
         + ",\"arrangementBeats\":" + juce::String (clipBeats) + "},\"tracks\":[" + items.joinIntoString (",")
         + "],\"master\":{\"devices\":" + devicesJson (masterKinds, "m") + "}}";
}

} // namespace orvantix::bench

// The main of a benchmark program that runs the engine: JUCE set up for the whole run, as the program has it.
#define ORVANTIX_ENGINE_BENCH_MAIN()                 \
    int main (int argc, char** argv)                  \
    {                                                 \
        juce::ScopedJuceInitialiser_GUI juce;         \
        benchmark::Initialize (&argc, argv);          \
        benchmark::RunSpecifiedBenchmarks();          \
        benchmark::Shutdown();                        \
        return 0;                                     \
    }
