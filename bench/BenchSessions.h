#pragma once
// Session documents the benchmarks play and render: clip tracks with device chains, returns fed by sends and master
// devices, over sample files the benchmarks write themselves into the temporary folder.

#include <JuceHeader.h>
#include <cmath>
#include <memory>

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
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (f.createOutputStream().release(), rate, 2, bits, {}, 0));
    juce::AudioBuffer<float> audio (2, (int) (rate * seconds));
    for (int k = 0; k < audio.getNumSamples(); ++k)
    {
        audio.setSample (0, k, 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * spread * k / rate));
        audio.setSample (1, k, 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * spread * k / rate));
    }
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return f;
}

// Device lists; a kind may carry its normalised parameter values as a JSON object after a space
// ("eq-eight {\"b1Gain\":0.6}").
inline juce::String devicesJson (const juce::StringArray& kinds, const juce::String& prefix)
{
    juce::StringArray items;
    for (int i = 0; i < kinds.size(); ++i)
    {
        const auto kind = kinds[i].upToFirstOccurrenceOf (" ", false, false);
        const auto params = kinds[i].fromFirstOccurrenceOf (" ", false, false).trim();
        items.add ("{\"instanceId\":\"" + prefix + juce::String (i) + "\",\"path\":\"builtin:" + kind + "\""
                   + (params.isNotEmpty() ? ",\"params\":" + params : juce::String()) + "}");
    }
    return "[" + items.joinIntoString (",") + "]";
}

// EQ Eight with the gains of its three default bands (1, 4 and 8) away from 0 dB, so that it filters.
inline const char* const workingEqEight = "eq-eight {\"b1Gain\":0.6,\"b4Gain\":0.7,\"b8Gain\":0.4}";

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
        items.add ("{\"id\":\"t" + juce::String (t) + "\",\"mixer\":{\"gain\":0.5,\"pan\":" + juce::String ((t % 9) / 8.0)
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
