#pragma once
// What the engine's tests do to a part that its interface does not offer: each part names one of these structs as
// its only friend, and only tests and benchmarks define and use them.

#include "engine/Recorder.h"
#include "hosting/DeviceSlots.h"
#include "hosting/PluginBridge.h"
#include "midi/MidiCaptureBuffer.h"
#include "midi/MidiServices.h"
#include "midi/MidiTempoFollower.h"
#include "mix/TelemetrySink.h"
#include "mix/TrackChains.h"
#include "playback/ClipScheduler.h"
#include "playback/NoteSequences.h"
#include "playback/PrefetchWorker.h"
#include "playback/SampleStore.h"
#include "playback/StretchEngine.h"
#include "render/RecordingBackend.h"
#include "render/RenderJobs.h"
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
    static uint64_t blocksBeside (const TrackChains& c) { return c.blocksBeside; }
    static uint64_t tracksMixedAhead (const TrackChains& c) { return c.tracksMixedAhead; }
    static uint64_t mastersBeside (const TrackChains& c) { return c.mastersBeside; }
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

// SampleStore::Store: its mutex, to see it free while a file is read, and the budget and the open-reader limit
// lowered.
struct SampleStoreTestAccess
{
    static SampleStore::Store::Mutex& mutex (SampleStore::Store& s) { return s.mutex; }
    static void setBudgetBytes (SampleStore::Store& s, int64_t bytes) { s.budget = bytes; }
    static void setMaxOpenChunkReaders (SampleStore::Store& s, int count) { s.maxOpenChunkReaders = count; }
};

// StretchEngine::VoiceBank: its voices, to prepare, mark and inspect them one by one, and the reset-all request, to
// clear it and see whether something raised it.
struct VoiceBankTestAccess
{
    using Voices = StretchEngine::Voice[StretchEngine::VoiceBank::voiceCount];
    static Voices& voices (StretchEngine::VoiceBank& b) { return b.voices; }
    static const Voices& voices (const StretchEngine::VoiceBank& b) { return b.voices; }
    static std::atomic<bool>& resetAll (StretchEngine::VoiceBank& b) { return b.resetAll; }
};

// ClipScheduler: its prefetch worker, to drive or watch it in the thread's place, the look-ahead, the session rate,
// the complex bakes, to count them, and the loading pool.
struct ClipSchedulerTestAccess
{
    static PrefetchWorker& prefetch (ClipScheduler& s) { return s.prefetch; }
    static std::atomic<double>& lookAheadSeconds (ClipScheduler& s) { return s.aheadSeconds; }
    static std::atomic<double>& sampleRate (ClipScheduler& s) { return s.sampleRate; }
    static const StretchEngine::BakeCache& bakeCache (const ClipScheduler& s) { return s.bakeCache; }
    static orvantix::platform::WorkerPool& pool (ClipScheduler& s) { return s.pool; }
};

// PrefetchWorker: the current generation, and the two servers, to replace one or to serve a jump in the thread's
// place.
struct PrefetchTestAccess
{
    static uint32_t generation (const PrefetchWorker& w) { return w.generation.load(); }
    static std::function<void (const PrefetchWorker::Request&)>& serve (PrefetchWorker& w) { return w.serve; }
    static std::function<void()>& serveJump (PrefetchWorker& w) { return w.serveJump; }
};

// MidiServices: the takeover mode, set directly and read back, and the port lock, to hold it busy while the audio
// thread sends.
struct MidiServicesTestAccess
{
    static std::atomic<uint8_t>& takeoverMode (MidiServices& s) { return s.takeoverMode; }
    static MidiServices::Mutex& portLock (MidiServices& s) { return s.portLock; }
};

// MidiTempoFollower: its published values set directly, as a follower or a clock would leave them.
struct MidiTempoFollowerTestAccess
{
    static std::atomic<bool>& tempoFollowerRunning (MidiTempoFollower& f) { return f.tempoFollowerRunning; }
    static std::atomic<float>& tempoFollowerActivity (MidiTempoFollower& f) { return f.tempoFollowerActivity; }
    static std::atomic<double>& followedBpm (MidiTempoFollower& f) { return f.followedBpm; }
    static std::atomic<double>& externalClockBpm (MidiTempoFollower& f) { return f.externalClockBpm; }
    static std::atomic<bool>& externalClockActive (MidiTempoFollower& f) { return f.externalClockActive; }
};

// TelemetrySink: the RMS meters set directly, and the scope's head and its slots as the writer left them.
struct TelemetrySinkTestAccess
{
    static void setRms (TelemetrySink& s, float left, float right)
    {
        s.rmsL.store (left);
        s.rmsR.store (right);
    }
    static int scopeHead (const TelemetrySink& s) { return s.scopeHead.load(); }
    static float scopeSlot (const TelemetrySink& s, std::size_t k) { return s.scope[k].load(); }
};

// MidiCaptureBuffer: the capture lock, to hold it as a slow command would.
struct MidiCaptureBufferTestAccess
{
    static juce::SpinLock& lock (MidiCaptureBuffer& c) { return c.lock; }
};

// A recording backend: a forced fault (a RecordingErrorKind), and the temporary file known to be gone.
struct RecordingBackendTestAccess
{
    static void forceFault (RecordingDisk::Backend& b, uint8_t kind) { b.faultKind = kind; }
    static void markTempDeleted (RecordingDisk::Backend& b) { b.tempDeleted = true; }
};
