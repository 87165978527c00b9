#pragma once
// The engine's side of the block steps (mix/SessionBlock.h): what every block reads of the engine, the live feed of
// the audio callback's blocks, and the primary insert with the engine's own duties, each over the engine's parts.
//
// Threads: as SessionBlock: the audio thread, or the render thread (a render worker: BlockSources alone) while the
// audio callback is held. No lock, no allocation, no I/O.

#include "mix/SessionBlock.h"

class AudioDeviceState;
class LiveInput;
class Recorder;
class RenderJobs;
class TelemetrySink;
namespace StretchEngine { struct VoiceBank; }

class EngineBlockSources final : public BlockSources
{
public:
    EngineBlockSources (LiveInput& live, const Recorder& recorder, const RenderJobs& jobs) noexcept
        : liveInput (live), takeRecorder (recorder), renderJobs (jobs) {}
    bool insertBypassed() const noexcept override;
    void countFloodDrops (uint64_t dropped) noexcept override;
    const char* armedTrack() const noexcept override;
    bool renderRunning() const noexcept override;

private:
    LiveInput& liveInput;
    const Recorder& takeRecorder;
    const RenderJobs& renderJobs;
};

class EngineLiveFeed final : public LiveFeed
{
public:
    EngineLiveFeed (AudioDeviceState& device, LiveInput& live, MidiServices& midi, TelemetrySink& telemetry) noexcept
        : audioDevice (device), liveInput (live), midiServices (midi), meters (telemetry) {}
    Input input() noexcept override;
    const TrackMidiEvent* trackEvents (int& count) noexcept override;
    MidiServices* midi() noexcept override { return &midiServices; }
    bool dryMonitorMutesWet() const noexcept override;
    void reportLanes (const ClipScheduler::LanePeaks* lanes, int count) noexcept override;

private:
    AudioDeviceState& audioDevice;
    LiveInput& liveInput;
    MidiServices& midiServices;
    TelemetrySink& meters;
};

class EnginePrimaryInsert final : public PrimaryInsert
{
public:
    EnginePrimaryInsert (LiveInput& live, NoteSequences& sequences, StretchEngine::VoiceBank& voices) noexcept
        : liveInput (live), noteSequences (sequences), voiceBank (voices) {}
    void applyQueuedParameters (PluginBridge* primary) noexcept override;
    void pickUpTrackSequences() noexcept override;
    void runMasterInsert (PluginBridge& primary, bool liveToPrimary, juce::AudioBuffer<float>& mix,
                          juce::MidiBuffer& scratchMidi) noexcept override;
    void dropInsertCarry() noexcept override;
    void renderPreview (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept override;
    void renderSequence (double beat, int numSamples, const SequenceTransport& transport) noexcept override;
    void capBlockMidi (int numSamples, juce::MidiBuffer& scratchMidi) noexcept override;
    void resetForPass() noexcept override;

private:
    LiveInput& liveInput;
    NoteSequences& noteSequences;
    StretchEngine::VoiceBank& voiceBank;
};
