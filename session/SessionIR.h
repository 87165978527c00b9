#pragma once
// The session value types: what a session document becomes once parsed. Plain values that own all
// their fields; records refer to each other by id text only, so a copy is always a deep copy.

#include "session/SessionClipIR.h"
#include "session/SessionRules.h"

struct SessionTrackMixerIR
{
    float gain = SessionRules::defaultTrackGain;   // linear, 0..maxGain
    float pan = SessionRules::defaultPan;          // 0..1
    bool speakerOn = true;
};

struct SessionTrackRoutingIR
{
    juce::String inputType;
    juce::String inputChannel;
    juce::String outputType { "main" };
    juce::String outputChannel;
    juce::String monitor { "off" };
};

struct SessionTimeableIR
{
    float manual = 0.0f;
    std::int32_t automationTargetId = 0;
    std::int32_t modulationTargetId = 0;
};

struct SessionToggleTimeableIR
{
    bool manual = true;
    std::int32_t automationTargetId = 0;
};

struct SessionMixerTimeablesIR
{
    SessionTimeableIR gain;
    SessionTimeableIR pan;
    SessionToggleTimeableIR speakerOn;
    juce::Array<SessionTimeableIR> sends;
};

struct SessionAssetIR
{
    juce::String id;
    juce::String path;
    double durationSec = 0.0;
    juce::String name;
};

// One parameter value of a device slot: a key and a normalised value.
struct SessionParamValueIR
{
    juce::String key;
    double value = 0.0;
};

struct SessionDeviceIR
{
    juce::String instanceId;
    juce::String path;   // "builtin:<kind>", a .vst3 bundle or a .component
    bool bypassed = false;
    juce::String name;
    juce::String classId;
    juce::String vendor;
    juce::String pluginVersion;
    juce::Array<SessionParamValueIR> params;   // keys unique, in first-insertion order
    juce::String stateChunk;                   // base64
    juce::String sidechainTrackId;

    // Sets a parameter value, replacing the value of an existing key in place.
    void setParam (const juce::String& key, double value);
    // The value of a key, or nullptr when the slot has none.
    const double* findParam (const juce::String& key) const noexcept;
};

constexpr int kSessionSendSlots = SessionRules::maxSends;

struct SessionTrackIR
{
    SessionTrackIR() = default;

    juce::String id;
    juce::String name;
    juce::String color;
    juce::String kind { "audio" };   // "audio", "midi" or "return"; compared ignoring case
    juce::String groupId;
    bool solo = false;
    bool bypassed = false;
    SessionTrackMixerIR mixer;
    SessionTrackRoutingIR routing;
    float sends[kSessionSendSlots] = {};
    std::int32_t sendCount = 0;
    bool hasMixerTimeables = false;
    SessionMixerTimeablesIR mixerTimeables;
    juce::Array<SessionAudioClipIR> clips;
    juce::Array<SessionMidiClipIR> midiClips;
    juce::Array<SessionDeviceIR> devices;
    juce::Array<AutomationEnvelope> automationEnvelopes;
    juce::Array<AutomationLaneView> automationLanes;
    bool areAdditionalAutomationLanesFolded = false;

    bool isReturn() const { return kind.equalsIgnoreCase ("return"); }
    bool isMidi() const { return kind.equalsIgnoreCase ("midi"); }
};

struct SessionGroupIR
{
    juce::String id;
    juce::String name;
    bool collapsed = false;
    bool solo = false;
    std::int32_t order = 0;
    juce::String parentGroupId;
    SessionTrackMixerIR mixer;
    float sends[kSessionSendSlots] = {};
    std::int32_t sendCount = 0;
    bool hasMixerTimeables = false;
    SessionMixerTimeablesIR mixerTimeables;
    juce::Array<SessionDeviceIR> devices;
    juce::Array<AutomationEnvelope> automationEnvelopes;
    juce::Array<AutomationLaneView> automationLanes;
    bool areAdditionalAutomationLanesFolded = false;
};

inline SessionTrackMixerIR defaultMasterMixer() { return { SessionRules::defaultMasterGain, SessionRules::defaultPan, true }; }

struct SessionIR
{
    SessionIR() = default;

    std::int32_t version = 2;
    // A document's transport keys fall back to these when absent or not finite (readTransportInto).
    double bpm = SessionRules::defaultTempo;
    bool looping = true;
    double arrangementBeats = SessionRules::defaultArrangementBeats;
    double loopStartBeat = 0.0;
    double loopEndBeat = SessionRules::defaultArrangementBeats;
    std::int32_t timeSigNum = 4;
    std::int32_t timeSigDen = 4;
    std::int32_t bpmAutomationTargetId = 0;
    std::int32_t bpmModulationTargetId = 0;
    juce::Array<SessionAssetIR> assets;
    juce::Array<SessionGroupIR> groups;
    juce::Array<SessionTrackIR> tracks;
    bool sendsPre[kSessionSendSlots] = {};
    std::int32_t sendSlotCount = 0;
    juce::String insertTrackId;
    SessionTrackMixerIR masterMixer = defaultMasterMixer();
    bool masterHasMixerTimeables = false;
    SessionMixerTimeablesIR masterMixerTimeables;
    juce::Array<SessionDeviceIR> masterDevices;
    juce::Array<AutomationEnvelope> masterAutomationEnvelopes;
    juce::Array<AutomationLaneView> masterAutomationLanes;
    bool masterAreAdditionalAutomationLanesFolded = false;
    juce::String masterOutputType { "main" };
    juce::String masterOutputChannel { "1/2" };
    std::int32_t nextPointeeId = 1;
    AutomationMode automationMode = AutomationMode::read;
    bool snapAutomationToGrid = false;
    bool lockEnvelopes = false;

    // Index of the first track with this id, or -1.
    int findTrack (const juce::String& trackId) const;
    int findGroup (const juce::String& groupId) const;
};

// The document parser: lenient, never refuses; consistency is checked afterwards by validation. The entries it
// leaves out (records without an id, envelopes without a target id, clips of return tracks) and what it keeps but
// cannot do (an id that names nothing, a target kind it does not know, a send no return track takes) go to
// `report` when given.
SessionIR parseSessionIR (const juce::var& document, SessionReport* report = nullptr);
// A patch document, read for the session it merges into: a clip that names its audio by `assetId` takes the path of
// the patch's own asset of that id, else of the session's; the sends are left as given, for the merge to size to
// the merged session's return tracks (normalizeSessionSends), and names are checked once merged
// (reportSessionReferences).
SessionIR parsePatchIR (const juce::var& patch, const SessionIR& mergesInto, SessionReport* report = nullptr);
// Warns about what the tracks and devices the report names refer to and the session does not hold: a
// `sidechainTrackId` naming no track (or a return track, which keys nothing), an input "track:<id>" naming no track,
// an output word the mixer does not know.
void reportSessionReferences (const SessionIR& session, SessionReport& report);
SessionDeviceIR parseSessionDeviceIR (const juce::var& entry);
SessionMixerTimeablesIR parseMixerTimeables (const juce::var& value);
// The nearest of 1, 2, 4, 8, 16 (ties to the smaller); 4 for a value 2^30 or more away from all.
std::int32_t snapTimeSigDenominator (std::int32_t value) noexcept;
// The one reader of a transport object, for a document and for a patch alike: each key it holds is read and clamped
// into its range, and a number that is not finite leaves its field as it was. A document reads into a fresh
// session, whose fields hold the defaults, so there such a number gives the default; a patch keeps the playing
// session's value. A patch leaves the tempo's automation and modulation target ids alone. The loop is not fitted
// here: fitLoopIntoArrangement follows once the arrangement is known.
enum class TransportRead { document, patch };
void readTransportInto (const juce::DynamicObject& transport, SessionIR& session, TransportRead what);
// Fits the loop inside the arrangement, at least 1/32 beat long.
void fitLoopIntoArrangement (SessionIR& session) noexcept;
// Sizes every send array to the number of return tracks (at most 8); return tracks lose their clips. With a report,
// the levels above 0 it cuts from the tracks and groups the report names are warned about.
void normalizeSessionSends (SessionIR& session, SessionReport* report = nullptr);
