#pragma once
// What the engine's tests do to a part that its interface does not offer: each part names one of these structs as
// its only friend, and only tests and benchmarks define and use them.

#include "engine/Recorder.h"
#include "engine/RenderJobs.h"
#include "hosting/DeviceSlots.h"
#include "hosting/PluginBridge.h"
#include "mix/TrackChains.h"
#include "playback/NoteSequences.h"
#include "rt/RtPublished.h"

// Recorder: a take of the test's own in place of a started one, and the input channels set directly.
struct RecorderTestAccess
{
    static void attach (Recorder& r, RecordingDisk::Session* take)
    {
        r.rtTake.publish (take);
        r.isRecording.store (true);
    }
    static void detach (Recorder& r)
    {
        r.isRecording.store (false);
        r.rtTake.withdraw();
    }
    static void setInputs (Recorder& r, int first, int count, bool allInputs, bool resampling)
    {
        r.recordFirstInput.store (first);
        r.recordInputCount.store (count);
        r.recordAllInputs.store (allInputs);
        r.recordResampling.store (resampling);
    }
    static void resetDroppedFrames (Recorder& r) { r.recordDroppedFrames.store (0); }
    static bool holdsTakeObject (const Recorder& r) { return r.take != nullptr; }
};

// NoteSequences: the primary sequence's player, to mark notes as sounding without a sequence that plays them.
struct NoteSequencesTestAccess
{
    static MidiSequencePlayer& primaryPlayer (NoteSequences& s) { return s.primaryPlayer; }
};

// RenderJobs: the callback's acknowledgement taken back, to see the next block acknowledge again.
struct RenderJobsTestAccess
{
    static void clearPause (RenderJobs& r) { r.paused.store (false); }
};

// TrackChains: what a track left as a sidechain source, the buses' sizes, and how many render blocks ran on workers.
struct TrackChainsTestAccess
{
    static const juce::AudioBuffer<float>& sidechainSource (const TrackChains& c, int track) { return c.sidechainSources[track]; }
    static const juce::AudioBuffer<float>& trackFeed (const TrackChains& c, int track) { return c.trackFeed[track]; }
    static const juce::AudioBuffer<float>& groupBus (const TrackChains& c, int group) { return c.groupBuses[group]; }
    static const juce::AudioBuffer<float>& returnBus (const TrackChains& c, int slot) { return c.returnBuses[slot]; }
    static uint64_t blocksOnWorkers (const TrackChains& c) { return c.blocksOnWorkers; }
    static uint64_t returnBlocksOnWorkers (const TrackChains& c) { return c.returnBlocksOnWorkers; }
    static uint64_t groupRunsOnWorkers (const TrackChains& c) { return c.groupRunsOnWorkers; }
};

// RtPublished: its lock, to hold it busy while a pick-up or a peek tries it.
struct RtPublishedTestAccess
{
    template <typename T>
    static juce::SpinLock& lock (RtPublished<T>& p) { return p.lock; }
};

// PluginBridge: the slot's lock, to hold it busy or to call what runs under it; its lifecycle and active process
// calls; and a device of the test's own installed directly.
struct PluginBridgeTestAccess
{
    static juce::SpinLock& lock (PluginBridge& b) { return b.lock; }
    static PluginBridge::Lifecycle lifecycle (const PluginBridge& b) { return b.lifecycle; }
    static int activeProcessCalls (const PluginBridge& b) { return b.activeProcessCalls; }
    static void install (PluginBridge& b, std::unique_ptr<juce::AudioProcessor> device) { b.processor = std::move (device); }
};

// DeviceSlots: the note target named without a slot behind it, the registry's lock and the audio thread's copy, the
// quarantine list with a reason of the test's choosing, the load pool, the probe's time limit and what the last
// session apply recorded.
struct DeviceSlotsTestAccess
{
    static void setNoteTargetId (DeviceSlots& s, const juce::String& id) { s.noteTargetId = id; }
    static const juce::String& noteTargetId (const DeviceSlots& s) { return s.noteTargetId; }
    static juce::SpinLock& registryLock (DeviceSlots& s) { return RtPublishedTestAccess::lock (s.publishedRegistry); }
    static const std::shared_ptr<const RtPluginRegistry>& audioRegistry (const DeviceSlots& s) { return s.audioRegistry; }
    static PluginScanPolicy::Orchestrator& quarantine (DeviceSlots& s) { return s.quarantine; }
    static orvantix::platform::WorkerPool& loadPool (DeviceSlots& s) { return s.loadPool; }
    static void setProbeTimeLimitMs (DeviceSlots& s, int ms) { s.probeTimeLimitMs = ms; }
    static juce::String appliedStateHash (const DeviceSlots& s, const juce::String& id)
    {
        const auto it = s.appliedDeviceState.find (id);
        return it != s.appliedDeviceState.end() ? it->second.stateChunkHash : juce::String();
    }
};
