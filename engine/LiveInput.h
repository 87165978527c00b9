#pragma once
// What the controlling application plays and sets live, and what makes it audible: live note commands, queued
// parameter changes for the primary plug-in, the block's live MIDI (with what a busy master insert has not taken
// yet), the notes of the MIDI inputs, the preview and dry-monitor voices, the test tone, the CPU simulator, the
// master gain and the master insert bypass.
//
// Threads: the control thread calls the setters and the note commands (each a ring push or an atomic store); the
// message thread reads for the reports; the audio thread (or a render thread while the callback is held) calls the
// block methods, which take no lock, allocate nothing and do no I/O.

#include "engine/LiveControl.h"
#include "engine/LiveNoteRing.h"
#include "engine/LiveVoices.h"
#include "midi/TrackMidiEvent.h"
#include "playback/ParamAutomationFifo.h"
#include "session/SessionRules.h"

#include <JuceHeader.h>
#include <atomic>

class PluginBridge;

class LiveInput final : public LiveControl
{
public:
    static constexpr int trackMidiEventSlots = 256;

    // Room of the block's MIDI buffers, given once: the block methods swap them, so no preparation may touch them.
    explicit LiveInput (int midiBufferBytes);

    // ---- Control thread.
    // Live MIDI for the primary plug-in; a full ring drops the command and counts an overflow. Notes and programs are
    // clamped to 0..127.
    void noteOn (int note, float velocity) override;
    void noteOff (int note) override;
    void allNotesOff() override;
    void programChange (int program) override;
    void controlChange (int controller, int value) override;
    // Queues a parameter change for the primary plug-in; false when the ring is full or the value not finite.
    bool queueParam (const juce::String& key, float value, int sampleOffset) override;
    // Dry MIDI monitoring through the monitor voices; gain clamped to 0..1.5 (0.4 when not finite).
    void setDryMonitor (bool enabled, float monitorGain, bool muteWet) override;
    // The test tone: level clamped to -60..0 dB (-36 when not finite), frequency to 20..20000 Hz (440 when not
    // finite); each taken as a 32-bit float before it is clamped.
    void setTestTone (bool enabled, double volumeDb, double frequencyHz) override;
    // Simulated processing load, 0..100 percent of each block (0 when not finite).
    void setCpuSimulator (double percent) override;
    // Master gain clamped to 0..1.5 (a non-finite value keeps the default 0.85).
    void setMasterGain (float requestedGain) override;
    void setBypassed (bool on) override;

    // ---- Any thread: the values as set.
    float masterGain() const noexcept { return gain.load (std::memory_order_acquire); }
    bool insertBypassed() const noexcept { return bypassed.load (std::memory_order_acquire); }
    bool testToneOn() const noexcept { return testToneEnabled.load (std::memory_order_acquire); }
    float cpuSimulator() const noexcept { return cpuSimulatorPercent.load (std::memory_order_acquire); }
    bool dryMonitorOn() const noexcept { return dryMonitorEnabled.load (std::memory_order_acquire); }
    float dryMonitorLevel() const noexcept { return dryMonitorGain.load (std::memory_order_acquire); }
    bool dryMonitorMutesWet() const noexcept { return dryMonitorMuteWet.load (std::memory_order_acquire); }
    uint64_t noteOverflows() const noexcept { return notes.overflowCount(); }
    uint32_t pendingNotes() const noexcept { return notes.pending(); }
    float testToneLevel() const noexcept { return testToneGain.load (std::memory_order_relaxed); }
    float testToneHz() const noexcept { return testToneFrequency.load (std::memory_order_relaxed); }
    uint64_t paramOverflows() const noexcept { return params.fullRefusals(); }
    uint64_t floodDrops() const noexcept { return midiFloodDrops.load (std::memory_order_acquire); }
    // Counts MIDI events the flood cap dropped anywhere in the block. Audio or render thread.
    void countFloodDrops (uint64_t dropped) noexcept { midiFloodDrops.fetch_add (dropped, std::memory_order_relaxed); }

    // ---- Audio thread (or a render thread while the callback is held).
    // The block's live MIDI: what the note ring held, drained into it by takeNotes.
    juce::MidiBuffer& blockMidi() noexcept { return liveMidi; }
    // Empties the block's live MIDI and moves the ring's note commands into it.
    void takeNotes() noexcept;
    // Releases every held note: an all-notes-off through the ring (any thread).
    void pushAllNotesOff() noexcept { notes.pushAllNotesOff(); }
    // The notes the MIDI inputs delivered for this block (set by the block's start).
    TrackMidiEvent* trackEvents() noexcept { return trackMidiEvents; }
    int trackEventCount() const noexcept { return trackMidiEventCount; }
    void setTrackEventCount (int count) noexcept { trackMidiEventCount = count; }
    // Hands the queued parameter changes to the primary plug-in. A busy slot keeps them for the next block, ahead of
    // that block's own, the latest of several for one parameter kept; with no primary plug-in they are dropped.
    void applyQueuedParameters (PluginBridge* primary) noexcept;
    // Holds the block's live MIDI to the flood cap, through `scratch`, counting what it drops.
    void capBlockMidi (int numSamples, juce::MidiBuffer& scratch) noexcept;
    // Runs the primary plug-in as master insert over `mix` with the block's live MIDI (none when the live notes
    // belong to another note target). A busy insert passes the audio and keeps the MIDI for the next block, held to
    // the flood cap.
    void runMasterInsert (PluginBridge& primary, bool liveToPrimary, juce::AudioBuffer<float>& mix, juce::MidiBuffer& scratch) noexcept;
    // An insert that does not run takes no MIDI, then or later.
    void dropInsertCarry() noexcept { insertMidiCarry.clear(); }
    // The dry-monitor voices follow the block's live MIDI and are added to both channels (the caller checks that
    // monitoring is on, once for the block).
    void followMonitorVoices() noexcept;
    void renderMonitorVoices (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept;
    // The preview saw of a MIDI-effect master insert, from the block's live MIDI.
    void renderPreview (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept;
    // Adds the test tone to the first two channels of `mix` when it is on.
    void renderTestTone (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept;
    // Busy-waits the simulated share of the block.
    void simulateLoad (int numSamples, double sampleRate) const noexcept;
    // A render starts from silence: no live MIDI, no carried insert MIDI.
    void clearBlockMidi() noexcept;
    // A render starts the preview saw silent and at the start of its cycle, however long live play ran it before.
    void silencePreviewVoice() noexcept { previewVoice = {}; }

private:
    LiveNoteRing notes;
    ParamAutomationFifo params;
    ParamAutomationFifo::Event pendingParams[ParamAutomationFifo::maxDrain]; // audio thread: changes a busy primary
    int32_t pendingParamCount = 0;                                            // plug-in has not taken
    juce::MidiBuffer liveMidi;            // audio thread: the block's live MIDI
    juce::MidiBuffer insertMidiCarry;     // audio thread: live MIDI a busy master insert has not taken
    TrackMidiEvent trackMidiEvents[trackMidiEventSlots];
    int32_t trackMidiEventCount = 0;
    PreviewVoice previewVoice;
    LiveVoices::MonitorBank monitorVoices;
    float testTonePhase = 0.0f;           // audio thread
    std::atomic<bool> dryMonitorEnabled { false };
    std::atomic<float> dryMonitorGain { SessionRules::defaultDryMonitorGain };
    std::atomic<bool> dryMonitorMuteWet { false };
    std::atomic<bool> testToneEnabled { false };
    std::atomic<float> testToneGain { SessionRules::testToneGain };
    std::atomic<float> testToneFrequency { 440.0f };
    std::atomic<float> cpuSimulatorPercent { 0.0f };
    std::atomic<float> gain { SessionRules::defaultMasterGain };
    std::atomic<bool> bypassed { false };
    std::atomic<uint64_t> midiFloodDrops { 0 };
};
