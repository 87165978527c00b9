#pragma once
// The offline renders of the session: bounce, stems, freeze and bounce in place. A render holds the audio callback
// paused for its whole length and runs the session's blocks through the callback's own steps (SessionBlock, in the
// engine's parts, with the primary insert and without a live feed); a stems render may run some stems' passes on
// render workers beside it, each in parts of its own (StemPassParts).
//
// Threads: bounce runs on the render job's thread; requestCancel and stemPassesOnWorkers on any thread.

#include "mix/SessionBlock.h"
#include "render/OfflinePass.h"
#include "render/RenderControl.h"
#include "render/RenderRequest.h"

#include <JuceHeader.h>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

class BlockScratch;
class ClipScheduler;
class DeviceSlots;
class EngineAutomation;
class NoteSequences;
class RenderJobs;
class SessionState;
class TrackChains;
class TransportState;
struct BlockParts;
struct RtGraph;
struct RtPluginRegistry;

class OfflineRenderer final : public RenderControl
{
public:
    // What a render asks of its owner.
    struct Links
    {
        std::function<void()> stopTransport;                        // the transport stops before a render
        std::function<bool()> takeRecording;                        // a take records: no render starts
        std::function<bool()> deviceRunning;                        // the audio device runs: its callback must pause
        std::function<void (double rate, int block)> prepareTransport;   // the devices and buffers for the render's block
        std::function<void()> refreshCachedLatency;                 // a device's latency changed since the last block
        std::function<float()> outputGain;                          // the output gain a render of the mix applies
    };
    // The engine's parts a render works in. The render thread's passes run in `ownParts` (whose transport, chains,
    // automation and scratch these are); a stem worker copies from them.
    struct Parts
    {
        RenderJobs& jobs;
        BlockParts& ownParts;
        TransportState& transport;
        TrackChains& chains;
        BlockScratch& scratch;
        EngineAutomation& automation;
        ClipScheduler& clips;
        DeviceSlots& slots;
        NoteSequences& sequences;
        SessionState& session;
        BlockSources& sources;
        PrimaryInsert& primary;
        int midiBufferBytes = 0;
        int outputChannels = 0;
    };

    OfflineRenderer (Parts parts, Links links);

    // Renders the request into its files, holding the audio callback paused for the whole render. A second render
    // while one runs fails with "bounce in progress", a render while a take is recording with "bounce: recording in
    // progress", and a pause the audio callback does not acknowledge with "bounce: the audio callback did not
    // pause". `renderStarted`, when given, is raised while this render (not another) runs. The render job's thread.
    RenderResult bounce (const RenderRequest& request, std::atomic<bool>* renderStarted = nullptr) override;
    // Asks the running render to stop at its next check. With no render running it does nothing: a cancel never
    // reaches a render that starts later. Any thread.
    void requestCancel() override;
    // Stem passes the render workers rendered side by side since the renderer was built. Any thread.
    uint64_t stemPassesOnWorkers() const noexcept { return stemPassesBeside.load (std::memory_order_relaxed); }

private:
    // One block of a pass: the stereo buffer and its frame count; an error text ends the render.
    using OfflineSink = std::function<juce::String (const juce::AudioBuffer<float>& block, int numSamples)>;
    // One stem of a stems render: its track, file and result, and the devices its pass runs.
    struct StemJob
    {
        juce::String id, name;
        juce::File file;
        RenderResult result;
        juce::String error;
        bool rendered = false;
        std::vector<std::string> deviceIds;
    };

    RenderResult renderOffline (const RenderRequest& request);
    juce::String renderOneFile (SessionBlock& sessionBlock, const OfflinePass& held, const RtPluginRegistry* passRegistry,
                                const RenderRequest& request, RenderResult& result, const juce::File& file,
                                const juce::String& trackId, const juce::String& trackName);
    // The engine's devices and parts back to silence after a render, as at the start of a pass.
    void resetForPass();
    // No note of a sequence held after a render: the devices are reset with them.
    void clearSequenceNotes();
    // A pass mixed block by block with the block steps given (the render thread's or a stem worker's), the
    // render-wide settings that hold their transport, and their registry (null: the engine's own); each block goes
    // to the sink, or the whole pass into `out`, sized here to two channels of the range's frames. Empty on success,
    // else the error ("Cancelled" after a cancel).
    juce::String mixPassToSink (SessionBlock& sessionBlock, const OfflinePass& held, const RtPluginRegistry* passRegistry,
                                double startBeats, double lengthBeats, const juce::String& trackId,
                                bool includeReturnAndMasterFx, const OfflineSink& sink);
    juce::String mixPassInto (SessionBlock& sessionBlock, const OfflinePass& held, const RtPluginRegistry* passRegistry,
                              juce::AudioBuffer<float>& out, double startBeats, double lengthBeats, const juce::String& trackId,
                              bool includeReturnAndMasterFx);
    // Renders the stems a worker can render as the render thread would on the render workers, side by side; the
    // others are left for the render thread.
    void renderStemsBeside (const RenderRequest& request, const RtGraph& graph, std::vector<StemJob>& jobs);
    std::vector<int> stemsForWorkers (const RtGraph& graph, const RtPluginRegistry& registry, bool withReturnsAndMaster,
                                      std::vector<StemJob>& jobs);

    RenderJobs& renderJobs;
    TransportState& transportState;
    TrackChains& trackChains;
    BlockScratch& blockScratch;
    EngineAutomation& engineAutomation;
    ClipScheduler& clipScheduler;
    DeviceSlots& deviceSlots;
    NoteSequences& noteSequences;
    SessionState& sessionState;
    BlockSources& blockSources;
    const int midiBufferBytes, outputChannels;
    const Links links;
    OfflinePass renderPass;   // the render's own settings: the transport it holds, whether it applies the master gains
    SessionBlock renderBlock;   // the render thread's blocks: the engine's parts, the primary insert, no live feed
    std::atomic<uint64_t> stemPassesBeside { 0 };

    JUCE_DECLARE_NON_COPYABLE (OfflineRenderer)
};
