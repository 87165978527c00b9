#pragma once
// Automation envelopes as the session document carries them: targets, points with Bézier handles,
// and the editor's lane state. Plain values; the real-time lanes are compiled from them elsewhere.

#include <JuceHeader.h>
#include <cstdint>

// Copies at most the first 63 bytes of the UTF-8 text into a 64-byte field and zero-fills the rest.
// The cut is at a byte, so a multi-byte character may be split; readers treat the field as bytes.
void copyIdField (char (&field)[64], const juce::String& text) noexcept;

// True when the zero-terminated field equals the text's first 63 UTF-8 bytes.
bool idFieldEquals (const char (&field)[64], const juce::String& text) noexcept;

enum class AutomationMode : std::uint8_t { read = 0, touch = 1, latch = 2, write = 3 };

enum class AutomationTargetKind : std::uint8_t
{
    mixerGain = 0, mixerPan = 1, mixerSpeaker = 2, send = 3, deviceParam = 4, midiCc = 5, pitchBend = 6,
    transportBpm = 7, transportTimeSigNum = 8, transportTimeSigDen = 9,
    clipGain = 10, clipTranspose = 11, clipSampleOffset = 12, none = 13
};

enum class AutomationOwnerType : std::uint8_t { track = 0, group = 1, master = 2, transport = 3 };
enum class AutomationRole : std::uint8_t { automation = 0, modulation = 1 };
enum class AutomationValueKind : std::uint8_t { floatValue = 0, boolValue = 1, enumValue = 2 };
enum class AutomationInterpKind : std::uint8_t { linear = 0, stepped = 1, curve = 2 };

// The two inner control points of the cubic segment from a point to the next, in the segment's unit square.
struct AutomationCurve
{
    float x1 = 0.33333334f;
    float y1 = 0.33333334f;
    float x2 = 1.0f - 0.33333334f;
    float y2 = 1.0f - 0.33333334f;
};

struct AutomationEvent
{
    double time = 0.0;
    float value = 0.0f;
    AutomationCurve curve;
    bool hasCurve = false;
};

// What an envelope drives. The identifiers are fixed fields because the compiled lanes the audio
// thread reads copy this record unchanged.
struct AutomationTargetDesc
{
    AutomationTargetKind kind = AutomationTargetKind::none;
    AutomationOwnerType ownerType = AutomationOwnerType::track;
    char ownerId[64] = {};
    char deviceInstanceId[64] = {};
    char paramId[64] = {};
    std::int32_t sendIndex = 0;
    std::int32_t cc = 0;
};

// The loop of a clip envelope; fields in the order start, end, on (on defaults to true).
struct AutomationEnvelopeLoop
{
    double startBeat = 0.0;
    double endBeat = 4.0;
    bool on = true;
};

struct AutomationEnvelope
{
    std::int32_t targetId = 0;
    AutomationTargetDesc target;
    AutomationRole role = AutomationRole::automation;
    AutomationValueKind valueKind = AutomationValueKind::floatValue;
    AutomationInterpKind interpKind = AutomationInterpKind::curve;
    juce::Array<AutomationEvent> events;
    bool disabled = false;
    bool lockEnvelope = false;
    bool isClipEnvelope = false;
    bool linked = true;
    bool hasLoop = false;
    AutomationEnvelopeLoop loop;
    char ownerClipId[64] = {};
    char ownerTrackId[64] = {};
};

// Editor state of one automation lane, kept with the document.
struct AutomationLaneView
{
    juce::String selectedDevice;
    std::int32_t selectedEnvelope = -1;
    float laneHeight = 48.0f;
    bool isContentSelected = false;
};

// Orders events by time alone, the earlier first.
struct EventTimeComparator
{
    static int compareElements (const AutomationEvent& a, const AutomationEvent& b) noexcept
    {
        return a.time < b.time ? -1 : (b.time < a.time ? 1 : 0);
    }
    bool operator() (const AutomationEvent& a, const AutomationEvent& b) const noexcept { return a.time < b.time; }
};

AutomationEnvelope parseAutomationEnvelopeVar (const juce::var& envelope, bool isClipEnvelope);
AutomationTargetDesc parseAutomationTargetDesc (const juce::var& target);
void parseAutomationLanesInto (const juce::var& lanes, juce::Array<AutomationLaneView>& into);

// Texts of the automation mode: "read", "touch", "latch", "write".
const char* automationModeName (AutomationMode mode) noexcept;
