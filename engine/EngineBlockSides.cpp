// The engine's side of the block steps (see the header): the audio thread, or a rendering thread while the audio
// callback is held.
#include "engine/EngineBlockSides.h"

#include "engine/AudioDeviceState.h"
#include "engine/LiveInput.h"
#include "engine/Recorder.h"
#include "mix/TelemetrySink.h"
#include "playback/NoteSequences.h"
#include "playback/StretchEngine.h"
#include "render/RenderJobs.h"

bool EngineBlockSources::insertBypassed() const noexcept { return liveInput.insertBypassed(); }
void EngineBlockSources::countFloodDrops (uint64_t dropped) noexcept { liveInput.countFloodDrops (dropped); }
const char* EngineBlockSources::armedTrack() const noexcept { return takeRecorder.armedTrackRt(); }
bool EngineBlockSources::renderRunning() const noexcept { return renderJobs.running(); }

LiveFeed::Input EngineLiveFeed::input() noexcept
{
    return { &audioDevice.inputBlock(), audioDevice.inputChannels(), audioDevice.inputOpen() };
}

const TrackMidiEvent* EngineLiveFeed::trackEvents (int& count) noexcept
{
    count = liveInput.trackEventCount();
    return liveInput.trackEvents();
}

bool EngineLiveFeed::dryMonitorMutesWet() const noexcept { return liveInput.dryMonitorMutesWet(); }

void EngineLiveFeed::reportLanes (const ClipScheduler::LanePeaks* lanes, int count) noexcept
{
    // The lanes change with the graph alone. A lane that keeps its track keeps its levels until the track's chain
    // meters it later in the block, so a reader never sees it fall silent for part of a block; the lanes from the
    // first that changed are hidden while their ids are written, and start from silence.
    const int n = juce::jlimit (0, TelemetrySink::maxLanes, count);
    int changed = 0;
    while (changed < n && meters.laneIdIs (changed, lanes[changed].id))
        ++changed;
    if (changed < n)
    {
        meters.setLaneCount (juce::jmin (changed, meters.usedLanes()));
        for (int i = changed; i < n; ++i)
        {
            meters.setLaneId (i, lanes[i].id);
            meters.setLaneLevels (i, lanes[i].left, lanes[i].right);
        }
    }
    meters.setLaneCount (count);
}

void EnginePrimaryInsert::applyQueuedParameters (PluginBridge* primary) noexcept { liveInput.applyQueuedParameters (primary); }
void EnginePrimaryInsert::pickUpTrackSequences() noexcept { noteSequences.pickUpTrackSequences(); }

void EnginePrimaryInsert::runMasterInsert (PluginBridge& primary, bool liveToPrimary, juce::AudioBuffer<float>& mix,
                                           juce::MidiBuffer& scratchMidi) noexcept
{
    liveInput.runMasterInsert (primary, liveToPrimary, mix, scratchMidi);
}

void EnginePrimaryInsert::dropInsertCarry() noexcept { liveInput.dropInsertCarry(); }

void EnginePrimaryInsert::renderPreview (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept
{
    liveInput.renderPreview (mix, numSamples, sampleRate);
}

void EnginePrimaryInsert::renderSequence (double beat, int numSamples, const SequenceTransport& transport) noexcept
{
    noteSequences.renderPrimary (liveInput.blockMidi(), transport, beat, numSamples);
}

void EnginePrimaryInsert::capBlockMidi (int numSamples, juce::MidiBuffer& scratchMidi) noexcept
{
    liveInput.capBlockMidi (numSamples, scratchMidi);
}

void EnginePrimaryInsert::resetForPass() noexcept
{
    voiceBank.requestResetAll();
    noteSequences.forgetPrimaryNotes();
    noteSequences.dropReleaseRequest();
    liveInput.clearBlockMidi();
    liveInput.silencePreviewVoice();
}
