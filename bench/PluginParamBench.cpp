// Cost of the audio thread's parameter path of a device slot: findParamLocked by name, by tail and for
// a key that matches nothing, and setParamRealtime, for a hosted VST3 plug-in (the test plug-in, whose
// parameter names and IDs the host builds on request) and for a built-in device.

#include "hosting/PluginBridge.h"
#include "tests/support/PartAccess.h"

#include <JuceHeader.h>
#include <benchmark/benchmark.h>

namespace
{
PluginBridge& hostedSlot()
{
    static PluginBridge* slot = []
    {
        auto* b = new PluginBridge();
        b->addDefaultFormats();
        const auto error = b->loadPlugin (juce::File (ORVANTIX_TEST_PLUGIN_DIR).getChildFile ("OrvGain.vst3"));
        if (error.isNotEmpty())
            std::fprintf (stderr, "test plug-in: %s\n", error.toRawUTF8());
        return b;
    }();
    return *slot;
}

PluginBridge& builtinSlot()
{
    static PluginBridge* slot = []
    {
        auto* b = new PluginBridge();
        b->loadBuiltin ("compressor");
        return b;
    }();
    return *slot;
}

void findParam (benchmark::State& state, PluginBridge& slot, const char* key)
{
    const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (slot));
    for (auto _ : state)
        benchmark::DoNotOptimize (slot.findParamLocked (key));
}

void setParam (benchmark::State& state, PluginBridge& slot, const char* key)
{
    float v = 0.0f;
    for (auto _ : state)
    {
        slot.setParamRealtime (key, v);
        v = v > 0.9f ? 0.0f : v + 0.01f;
    }
}
} // namespace

BENCHMARK_CAPTURE (findParam, hosted_by_name, hostedSlot(), "Gain");
BENCHMARK_CAPTURE (findParam, hosted_by_tail, hostedSlot(), "track__Mode");
BENCHMARK_CAPTURE (findParam, hosted_no_match, hostedSlot(), "nothing");
BENCHMARK_CAPTURE (setParam, hosted, hostedSlot(), "Gain");
BENCHMARK_CAPTURE (findParam, builtin_last_param, builtinSlot(), "Dry/Wet");
BENCHMARK_CAPTURE (findParam, builtin_no_match, builtinSlot(), "nothing");
BENCHMARK_CAPTURE (setParam, builtin, builtinSlot(), "threshold");

int main (int argc, char** argv)
{
    // Hosted VST3 instances are made on the message thread: this one.
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
