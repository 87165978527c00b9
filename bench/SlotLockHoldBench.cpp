// How long the operations that still take a device slot's lock away from the audio thread hold it. "op_us" is the
// longest run of the operation itself, which for all but the loads runs wholly under the lock; "probe_us" is the
// longest time a probe thread, trying the lock without pause as the audio thread would once per block, found it
// taken (it misses holds while it is not scheduled, so it reads low on a loaded machine). The label names the
// device of the longest operation.
//   Floor              the lock taken and released with nothing inside: the probe's own resolution;
//   Builtin*           every built-in kind loaded, prepared (48 kHz, 512 frames), laid out for stereo, given its own
//                      state back and unloaded;
//   SimplerSampleState, HybridReverbFileState  a state naming a file to decode (a 10 s stereo sample, a 3 s impulse
//                      response);
//   Plugin*            the test VST3 plug-in installed, prepared, laid out, given its state, and handed a parameter
//                      change before its state is read while it is idle (a call of one sample).
// The audio block these holds are measured against lasts 2667 us at 128 frames, 10667 us at 512 (48 kHz).
#include "BenchSessions.h"
#include "hosting/BuiltinFactory.h"
#include "hosting/PluginBridge.h"
#include "rt/DeferredDeleteQueue.h"
#include "tests/support/PartAccess.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

// Tries the lock in a loop on a thread of its own and keeps the longest stretch it found the lock taken.
class HoldProbe
{
public:
    explicit HoldProbe (juce::SpinLock& l) : lock (l), thread ([this] { run(); }) {}
    ~HoldProbe()
    {
        done = true;
        thread.join();
    }
    // The longest hold so far, in microseconds; resets the record.
    double takeLongest()
    {
        // A hold still running is counted once it ends.
        while (busy.load())
            std::this_thread::yield();
        return longest.exchange (0.0);
    }

private:
    void run()
    {
        Clock::time_point since;
        while (! done.load (std::memory_order_relaxed))
        {
            const auto now = Clock::now();
            if (lock.tryEnter())
            {
                lock.exit();
                if (busy.load (std::memory_order_relaxed))
                {
                    const double us = std::chrono::duration<double, std::micro> (now - since).count();
                    if (us > longest.load())
                        longest.store (us);
                    busy.store (false);
                }
            }
            else if (! busy.load (std::memory_order_relaxed))
            {
                since = now;
                busy.store (true);
            }
        }
    }

    juce::SpinLock& lock;
    std::atomic<bool> done { false }, busy { false };
    std::atomic<double> longest { 0.0 };
    std::thread thread;
};

double elapsedUs (Clock::time_point start) { return std::chrono::duration<double, std::micro> (Clock::now() - start).count(); }

struct Worst
{
    double opUs = 0.0, probeUs = 0.0;
    juce::String what;
    void note (double us, double probed, const juce::String& name)
    {
        probeUs = std::max (probeUs, probed);
        if (us > opUs)
        {
            opUs = us;
            what = name;
        }
    }
    void report (benchmark::State& state) const
    {
        state.counters["op_us"] = opUs;
        state.counters["probe_us"] = probeUs;
        state.SetLabel (what.toStdString());
    }
};

std::vector<juce::String> builtinKinds()
{
    std::vector<juce::String> kinds;
    for (const auto& row : builtinKindTable())
        if (row.create != nullptr)
            kinds.push_back (row.kinds[0]);
    return kinds;
}

// For every built-in kind: the slot holds a fresh device of that kind, then `op` runs under the probe.
void eachBuiltin (benchmark::State& state, const std::function<void (PluginBridge&, const juce::String&)>& op)
{
    Worst worst;
    for (auto _ : state)
        for (const auto& kind : builtinKinds())
        {
            PluginBridge slot;
            slot.prepare (orvantix::bench::rate, 512);
            if (slot.loadBuiltin (kind).isNotEmpty())
                continue;
            HoldProbe probe (PluginBridgeTestAccess::lock (slot));
            const auto start = Clock::now();
            op (slot, kind);
            const double us = elapsedUs (start);
            worst.note (us, probe.takeLongest(), kind);
        }
    worst.report (state);
    DeferredDeleteQueue::instance().flushAll();
}

void Floor (benchmark::State& state)
{
    PluginBridge slot;
    HoldProbe probe (PluginBridgeTestAccess::lock (slot));
    Worst worst;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        {
            const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (slot));
        }
        const double us = elapsedUs (start);
        worst.note (us, probe.takeLongest(), "empty hold");
    }
    worst.report (state);
}

void BuiltinLoad (benchmark::State& state)
{
    // The load replaces the device the slot holds: the new one is built and prepared before the lock.
    eachBuiltin (state, [] (PluginBridge& slot, const juce::String& kind) { slot.loadBuiltin (kind); });
}

void BuiltinPrepare (benchmark::State& state)
{
    eachBuiltin (state, [] (PluginBridge& slot, const juce::String&) { slot.prepare (orvantix::bench::rate, 512); });
}

void BuiltinLayout (benchmark::State& state)
{
    eachBuiltin (state, [] (PluginBridge& slot, const juce::String&) {
        const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (slot));
        slot.applyBusesLayoutLocked (2, 2, slot.takesSidechain() ? 2 : 0);
    });
}

void BuiltinSetState (benchmark::State& state)
{
    eachBuiltin (state, [] (PluginBridge& slot, const juce::String&) {
        juce::String chunk;
        slot.getStateChunkBase64 (chunk);
        slot.setStateChunkBase64 (chunk);
    });
}

void BuiltinUnload (benchmark::State& state)
{
    eachBuiltin (state, [] (PluginBridge& slot, const juce::String&) { slot.unload(); });
}

// A built-in state that names a file: {"v": .., "params": {}, key: path}.
void fileState (benchmark::State& state, const char* kind, const char* key, int version, double seconds)
{
    const auto file = orvantix::bench::sampleFile (juce::String ("orvantix-hold-") + kind + ".wav", seconds);
    const auto text = "{\"v\": " + juce::String (version) + ", \"params\": {}, \"" + key + "\": " + juce::JSON::toString (file.getFullPathName()) + "}";
    const auto chunk = juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8());
    Worst worst;
    for (auto _ : state)
    {
        PluginBridge slot;
        slot.prepare (orvantix::bench::rate, 512);
        slot.loadBuiltin (kind);
        HoldProbe probe (PluginBridgeTestAccess::lock (slot));
        const auto start = Clock::now();
        const auto error = slot.setStateChunkBase64 (chunk);
        const double us = elapsedUs (start);
        worst.note (us, probe.takeLongest(), error.isEmpty() ? juce::String (kind) : error);
    }
    worst.report (state);
    DeferredDeleteQueue::instance().flushAll();
}

void SimplerSampleState (benchmark::State& state) { fileState (state, "simpler", "path", 2, 10.0); }
void HybridReverbFileState (benchmark::State& state) { fileState (state, "hybrid-reverb", "irPath", 1, 3.0); }

juce::File testPlugin() { return juce::File (ORVANTIX_TEST_PLUGIN_DIR).getChildFile ("OrvGain.vst3"); }

// The test plug-in in a slot, and `op` under the probe; `install` times the load itself.
void plugin (benchmark::State& state, const std::function<void (PluginBridge&)>& op, bool install = false)
{
    Worst worst;
    for (auto _ : state)
    {
        PluginBridge slot;
        slot.addDefaultFormats();
        slot.prepare (orvantix::bench::rate, 512);
        if (! install && slot.loadPlugin (testPlugin()).isNotEmpty())
        {
            state.SkipWithError ("the test plug-in did not load");
            return;
        }
        HoldProbe probe (PluginBridgeTestAccess::lock (slot));
        const auto start = Clock::now();
        if (install)
        {
            const auto error = slot.loadPlugin (testPlugin());
            if (error.isNotEmpty())
            {
                state.SkipWithError (error.toRawUTF8());
                return;
            }
        }
        else
        {
            op (slot);
        }
        const double us = elapsedUs (start);
        worst.note (us, probe.takeLongest(), "OrvGain");
        slot.unload();
    }
    worst.report (state);
    DeferredDeleteQueue::instance().flushAll();
}

void PluginInstall (benchmark::State& state) { plugin (state, {}, true); }
void PluginPrepare (benchmark::State& state) { plugin (state, [] (PluginBridge& slot) { slot.prepare (44100.0, 256); }); }
void PluginLayout (benchmark::State& state)
{
    plugin (state, [] (PluginBridge& slot) {
        const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (slot));
        slot.applyBusesLayoutLocked (1, 1, 0);
    });
}
void PluginSetState (benchmark::State& state)
{
    plugin (state, [] (PluginBridge& slot) {
        juce::String chunk;
        slot.getStateChunkBase64 (chunk);
        slot.setStateChunkBase64 (chunk);
    });
}
void PluginFlushBeforeState (benchmark::State& state)
{
    plugin (state, [] (PluginBridge& slot) {
        slot.deviceOnMessageThread()->getParameters()[0]->setValueNotifyingHost (0.25f);
        juce::String chunk;
        slot.getStateChunkBase64 (chunk);
    });
}

BENCHMARK (Floor)->Iterations (200)->Unit (benchmark::kMillisecond);
BENCHMARK (BuiltinLoad)->Iterations (2)->Unit (benchmark::kMillisecond);
BENCHMARK (BuiltinPrepare)->Iterations (2)->Unit (benchmark::kMillisecond);
BENCHMARK (BuiltinLayout)->Iterations (2)->Unit (benchmark::kMillisecond);
BENCHMARK (BuiltinSetState)->Iterations (2)->Unit (benchmark::kMillisecond);
BENCHMARK (BuiltinUnload)->Iterations (2)->Unit (benchmark::kMillisecond);
BENCHMARK (SimplerSampleState)->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK (HybridReverbFileState)->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK (PluginInstall)->Iterations (5)->Unit (benchmark::kMillisecond);
BENCHMARK (PluginPrepare)->Iterations (5)->Unit (benchmark::kMillisecond);
BENCHMARK (PluginLayout)->Iterations (5)->Unit (benchmark::kMillisecond);
BENCHMARK (PluginSetState)->Iterations (5)->Unit (benchmark::kMillisecond);
BENCHMARK (PluginFlushBeforeState)->Iterations (5)->Unit (benchmark::kMillisecond);
} // namespace

ORVANTIX_ENGINE_BENCH_MAIN()
