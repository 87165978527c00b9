#pragma once
// The session's automation lanes: installed on the message thread (session apply) or the control thread
// (recording), played on the audio thread (or an offline render thread, one real-time thread at a time).

#include "playback/AutomationLane.h"
#include "playback/MixerOverride.h"
#include "session/SessionRules.h"

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>

struct RtGraph;
struct RtPluginRegistry;

// What one block of automation asks of the engine; rewritten by every AutomationPlayer::processBlock.
struct AutomationBlockOutputs
{
    static constexpr int maxTracks = SessionRules::maxTracks;
    static constexpr int maxGroups = SessionRules::maxGroups;
    static constexpr int maxClipOverrides = 128;
    static constexpr int maxDeviceParams = 64;

    // A device parameter the lanes of this block set or modulate.
    struct DeviceParam
    {
        char deviceInstanceId[64] {};
        char paramId[64] {};
        float automationValue = 0.0f, modulationValue = 0.5f, defaultValue = 0.5f;
        bool hasAutomation = false, hasModulation = false;

        // The value to write: the automation value (else the seed), moved by the modulation around 0.5.
        float value() const noexcept;
    };

    // Mixer records: setMask values replace the strip's, modMask values scale (gain, sends) or shift
    // (panShift, neutral 0.5) them.
    MixerOverride tracks[maxTracks];
    MixerOverride groups[maxGroups];
    MixerOverride master;
    ClipOverride clips[maxClipOverrides];
    int32_t clipCount = 0;
    AutomationMidiList midi[maxTracks];   // per track: controller and pitch-bend values for sample 0
    bool hasTempo = false, hasTimeSigNumerator = false, hasTimeSigDenominator = false;
    double tempo = 120.0;
    int32_t timeSigNumerator = 4, timeSigDenominator = 4;
    DeviceParam deviceParams[maxDeviceParams];
    int32_t deviceParamCount = 0;

    // Clears every mask and count and sets the neutral modulation values. Audio thread: no allocation.
    void reset() noexcept;
};

class AutomationPlayer
{
public:
    static constexpr int maxLanes = 256;
    static constexpr int maxEventsPerLane = RtAutomationEnvelope::maxEvents;

    // Reserves the lane storage once: room for three full sets of lanes (playing, published, being built).
    // The memory is only touched as lanes are built into it.
    AutomationPlayer();

    // ---- Message or control thread (serialised inside; never the audio thread).

    // Compiles the session's lanes and publishes them as one set (the first maxLanes in compile order);
    // the audio thread plays the old set or the new one for a whole block, never a mix.
    void install (const SessionIR& session);

    // Republishes one envelope's lane after its events changed, sharing every other lane with the set in
    // force. False when the envelope has no installed lane at the same place (its lane set changed):
    // the caller installs the whole session instead.
    bool installLane (const SessionIR& session, const AutomationEnvelope& envelope);

    // Re-enables the installed lanes of an id (below 1: every lane). A stale read costs one block.
    void reenable (int32_t laneId);

    // The lanes of the newest set: their number, and a lane by position (for inspection and tests).
    int laneCount() const;
    const RtAutomationEnvelope* installedLane (int index) const;
    bool laneIsDisabled (int index) const;

    // ---- Audio thread (or the offline render thread): no lock, no allocation.

    // The one call per block: picks up a newly published set, evaluates every enabled lane at the block's
    // start beat and writes the results into out (reset first, even without lanes or graph). Tracks and
    // groups are found in the graph by id; without a graph nothing is applied.
    void processBlock (double beat, const RtGraph* graph, AutomationBlockOutputs& out) noexcept;

    // Writes the block's device parameters to the loaded devices of the registry (first entry of each id).
    static void applyDeviceParams (const AutomationBlockOutputs& out, const RtPluginRegistry* registry) noexcept;

    // When set (the default), the first block of a clip's MIDI automation on a track sends a reset group first.
    // Any thread sets and reads it; the audio thread reads it once a block.
    void setMidiEnvelopeAutoReset (bool on) noexcept { midiEnvelopeAutoReset.store (on, std::memory_order_relaxed); }
    bool midiEnvelopeResetsOnClipStart() const noexcept { return midiEnvelopeAutoReset.load (std::memory_order_relaxed); }

private:
    std::atomic<bool> midiEnvelopeAutoReset { true };

    // Three lane sets: the one the audio thread plays, the newest published one waiting in the middle, and
    // the one a writer fills. Each names its lanes by their place in the pool; a writer builds lanes only
    // into records neither of the other two sets names.
    static constexpr int setCount = 3;
    static constexpr int poolSize = setCount * maxLanes;
    static constexpr uint32_t setMask = 3, freshBit = 4;

    struct LaneSet
    {
        int32_t count = 0;
        int32_t record[maxLanes] {};            // positions in the pool
        std::atomic<uint8_t> disabled[maxLanes] {};
    };

    void publish() noexcept;
    void markInUse (bool (&used)[poolSize]) const noexcept;
    int takeFreeRecord (bool (&used)[poolSize]) const noexcept;
    void applyLane (const RtAutomationEnvelope& lane, float value, const RtGraph& graph,
                    AutomationBlockOutputs& out) noexcept;
    RtAutomationEnvelope& record (int r);   // writer side: constructs the record on its first use

    struct FreeStorage { void operator() (void* p) const noexcept { std::free (p); } };
    std::unique_ptr<RtAutomationEnvelope, FreeStorage> pool;
    bool constructed[poolSize] {};
    LaneSet sets[setCount];
    std::atomic<uint32_t> middle { 1 };   // bits 0-1: the middle set; freshBit: published, not yet taken
    int back = 2;                          // writer side: the set being filled
    int newest = 0;                        // writer side: the set last published
    mutable std::mutex writerMutex;

    // Audio thread only.
    int reading = 0;                       // the set being played
    char lastMidiAutomationClip[AutomationBlockOutputs::maxTracks][64] {};
    double lastAutomationBeat = -1.0;
};
