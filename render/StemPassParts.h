#pragma once
// The parts of a render worker that renders stems beside the render thread: a transport, automation player, track
// chains, block buffers, pass settings and block MIDI of its own, and copies of the built-in devices its passes run.
// A stem's pass runs one track's chain and then the groups, returns and master chain that every stem's pass runs
// too; the worker runs them on its own copies, made from the same state as the engine's devices, so that its passes
// render what the render thread's would and no device is ever run by two threads.
//
// Threads: made, prepared and used by one render worker while the audio callback is held and no other thread runs
// the engine's devices.

#include "hosting/RtPluginRegistry.h"
#include "mix/BlockParts.h"
#include "mix/BlockScratch.h"
#include "mix/PassSettings.h"
#include "mix/TrackChains.h"
#include "playback/EngineAutomation.h"
#include "playback/TransportState.h"
#include "render/OfflinePass.h"

#include <JuceHeader.h>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PluginBridge;
struct SessionIR;

class StemPassParts
{
public:
    // What the worker copies, read while no block runs.
    struct Source
    {
        const TransportState& transport;
        const OfflinePass::Transport& start;        // the tempo and time signature every pass starts from
        const TrackChains& chains;                  // latencies, delay rings and path delays
        const EngineAutomation& automation;
        const SessionIR& session;                   // its lanes; the caller holds the session's lock
        const RtPluginRegistry& registry;           // the devices copied
        int capacity = 0;                           // frames of the largest block
    };

    StemPassParts (int midiBufferBytes, int outputChannels, const std::atomic<bool>& rendering);
    ~StemPassParts();

    // Copies what the passes need of the engine. Throws std::bad_alloc.
    void prepare (const Source& source);

    // Makes the pass's registry: copies of the devices of `ids` (as a chain names them; "" is "editor"), each made
    // once and kept for later passes. Empty when every device is copied, else why one cannot be (an external
    // plug-in): that pass is not for this worker.
    juce::String devicesFor (const std::vector<std::string>& ids, const RtPluginRegistry& source);

    BlockParts& parts() noexcept { return blockParts; }
    // The transport its passes start from.
    const OfflinePass& offlinePass() const noexcept { return pass; }
    const RtPluginRegistry& registry() const noexcept { return passRegistry; }

private:
    TransportState transport;
    TransportState::PlayHead playHead;
    EngineAutomation automation;
    TrackChains chains;
    BlockScratch scratch;
    OfflinePass pass;
    PassSettings settings;
    juce::MidiBuffer blockMidi;
    BlockParts blockParts;
    std::map<std::string, std::shared_ptr<PluginBridge>> copies;   // by the registry's id
    RtPluginRegistry passRegistry;
};
