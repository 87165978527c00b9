#pragma once
// What the block steps of one rendering thread work in: the transport values it advances and automates, the
// automation player and the block's results, the track chains with their buses and delay lines, the block's buffers,
// the pass settings and the block's MIDI. The engine's own parts serve live play and the render thread; a render
// worker that runs a stem's pass beside it works in parts of its own, so that two passes share only what neither
// writes: the graph, the sample store and the session. SessionBlock (mix/SessionBlock.h) runs the block steps in them.
//
// Threads: the parts belong to the thread that runs the blocks with them.

#include <JuceHeader.h>

class BlockScratch;
class EngineAutomation;
struct PassSettings;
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
    PassSettings& pass;
    juce::MidiBuffer& blockMidi;
    StretchEngine::VoiceBank* voices;   // null: the pass plays no stretched clip
    TelemetrySink* telemetry;           // null: nothing is reported
};
