#pragma once
// Audio and MIDI clips of a session track, as parsed from the document.

#include "session/AutomationEnvelope.h"
#include "session/SessionReport.h"

struct SessionWarpMarkerIR
{
    double secTime = 0.0;
    double beatTime = 0.0;
};

// A clip's own loop, in beats from the clip's start.
struct SessionClipLoopIR
{
    bool on = false;
    double startBeat = 0.0;
    double endBeat = 4.0;
};

struct SessionAudioClipIR
{
    juce::String id;
    juce::String assetId;
    juce::String path;
    double startBeat = 0.0;
    double lengthBeats = 4.0;
    double offsetBeats = 0.0;
    double fadeInBeats = 0.0;
    double fadeOutBeats = 0.0;
    float gainDb = 0.0f;
    bool hasLoop = false;
    SessionClipLoopIR loop;
    bool warped = false;
    juce::Array<SessionWarpMarkerIR> warpMarkers;
    juce::String warpMode { "repitch" };
    float stretchGrainMs = 0.0f;        // 0: the mode's own grain
    float stretchFluctuation = -1.0f;   // -1: not set
    float pitchCoarse = 0.0f;
    float pitchFine = 0.0f;
    juce::String transientResolution { "transients" };
    juce::String transientLoopMode { "off" };
    float transientEnvelope = 100.0f;
    float complexProFormants = 0.5f;
    float complexProEnvelope = 1.0f;
    bool hiQ = false;
    bool ramMode = false;
    bool disabled = false;
    juce::Array<AutomationEnvelope> envelopes;
};

struct SessionMidiNoteIR
{
    juce::String id;
    std::int32_t pitch = 0;
    double startBeat = 0.0;
    double lengthBeats = 0.25;
    float velocity = 0.8f;
    float probability = 1.0f;
    std::int32_t ratchet = 1;
    float offVelocity = -1.0f;   // -1: not set
    float velocityDeviation = 0.0f;
    bool hasVelocityDeviation = false;
    bool enabled = true;
    float slide = 0.0f;
    bool hasSlide = false;
    float pressure = 0.0f;
    bool hasPressure = false;
    float pitchBend = 0.0f;
    bool hasPitchBend = false;
};

struct SessionMidiClipIR
{
    juce::String id;
    double startBeat = 0.0;
    double lengthBeats = 4.0;
    bool hasLoop = false;
    SessionClipLoopIR loop;
    bool disabled = false;
    juce::Array<SessionMidiNoteIR> notes;
    juce::Array<AutomationEnvelope> envelopes;
};

// `drops` is where the clip lies in its document; envelopes the clip leaves out, or whose kind drives nothing, are
// recorded there.
SessionAudioClipIR parseAudioClipIR (const juce::var& clip, const SessionDropLog& drops = {});
SessionMidiClipIR parseMidiClipIR (const juce::var& clip, const SessionDropLog& drops = {});
