#pragma once
// What the block steps of one rendering thread work in: the transport values it advances and automates, the
// automation player and the block's results, the track chains with their buses and delay lines, the block's buffers,
// the pass settings and the block's MIDI. The engine's own parts serve live play and the render thread; a render
// worker that runs a stem's pass beside it works in parts of its own (engine/StemPassParts.h), so that two passes
// share only what neither writes: the graph, the sample store and the session.
//
// Threads: the parts belong to the thread that runs the blocks with them.

#include <JuceHeader.h>

class BlockScratch;
class EngineAutomation;
class OfflinePass;
class TelemetrySink;
class TrackChains;
class TransportState;
namespace StretchEngine { struct VoiceBank; }

struct BlockParts
{
    TransportState& transport;
    EngineAutomation& automation;
    TrackChains& chains;
    BlockScratch& scratch;
    OfflinePass& pass;
    juce::MidiBuffer& blockMidi;
    StretchEngine::VoiceBank* voices;   // null: the pass plays no stretched clip
    TelemetrySink* telemetry;           // null: nothing is reported
    // The engine's own parts, which alone take the live input's queued parameters, the primary sequence and the
    // master insert.
    bool engineOwn;
};
