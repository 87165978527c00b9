#pragma once
// Audio thread: the per-block values shared by the parts of the audio callback.

#include "playback/RtGraph.h"
#include <JuceHeader.h>
#include <memory>

class PluginBridge;
struct RtPluginRegistry;

struct AudioBlockContext
{
    const float* const* inputs = nullptr;
    int numInputs = 0;
    float* const* outputs = nullptr;
    int numOutputs = 0;
    int numSamples = 0;
    double sampleRate = 48000.0;     // the engine's rate when above 0, else 48000
    double bpm = 120.0;              // SessionRules::tempoOrDefault of the transport's tempo
    double loopStart = 0.0, loopEnd = 16.0;
    double blockStartBeat = 0.0;
    double blockBeats = 0.0;
    std::shared_ptr<const RtGraph> graph;   // held for the whole block, released at the exit
    const RtPluginRegistry* registry = nullptr;
    PluginBridge* primary = nullptr;
    bool primaryLoaded = false;
    bool liveToPrimary = true;   // live notes go to the primary plug-in: no other loaded device is the note target
    bool hasContent = false;
    bool insertBypassed = false;
    bool insertTrackHasChain = false;
    bool releaseRequested = false;
    // An offline render's block of one track: the master insert runs only when the render takes in the track it
    // belongs to.
    bool insertExcluded = false;
    juce::int64 cpuStart = 0;
};
