#pragma once
// Automation recording on the control server thread: modes, touch gestures and recorded points written
// into the engine's session copy. The message thread sets the mode at a session apply and the transport
// start and stop write transportRunning and touchActive; the audio thread never calls in here.

#include "platform/RecursivePriorityMutex.h"
#include "session/SessionIR.h"

#include <atomic>
#include <cstdint>

class AutomationPlayer;

class AutomationRecorder
{
public:
    static constexpr int touchSlots = 64;
    static constexpr int pendingCapacity = 1024;

    struct TouchState
    {
        int32_t laneId = 0;   // 0: free
        AutomationTargetDesc target;
        std::atomic<bool> touchActive { false };   // points of this lane are being recorded
        bool touched = false;                      // a touch or a first point opened this slot
        float lastValue = 0.0f;
        double lastBeat = 0.0;
        uint64_t lastUse = 0;
    };

    // The answer to a touch or a recorded point: ok false with an error text for a request that cannot
    // be honoured (an id too long to ever match); otherwise wrote says whether the point is now in the
    // session copy.
    struct Result
    {
        bool ok = true;
        bool wrote = false;
        juce::String error;
    };

    // "touch", "latch", "write" (any case) or read for anything else.
    static AutomationMode modeFromText (const juce::String& text) noexcept;

    // Sets the mode; read also ends every touch (the slots stay touched).
    void setMode (AutomationMode m) noexcept;
    AutomationMode currentMode() const noexcept;

    // The slot of a lane, or null.
    TouchState* findState (int32_t laneId) noexcept;
    // That slot, else a free one taken for the lane, else the longest-unused slot whose touch has ended
    // (its lane starts afresh); null only while 64 lanes are being recorded at once.
    TouchState* findOrCreateState (int32_t laneId) noexcept;

    // Ends every touch and gesture in progress (transport or audio device stopped).
    void endAllTouches() noexcept;

    // begin_automation_touch: opens the lane's slot for recording (not in read mode).
    Result beginTouch (int32_t laneId, const juce::var& target, const char* commandName = "begin_automation_touch");
    // end_automation_touch: in touch mode the lane stops recording; latch and write keep recording.
    void endTouch (int32_t laneId) noexcept;

    // record_automation: decides by mode, touch and locks whether the point is taken, writes it into the
    // session copy (under sessionMutex) and republishes the changed lane to the player. A new envelope
    // recompiles the session's lanes; a point into an existing one republishes that lane alone.
    Result record (int32_t laneId, const juce::var& target, double beat, float value, SessionIR& session,
                   orvantix::platform::RecursivePriorityMutex& sessionMutex, AutomationPlayer& player,
                   const char* commandName = "record_automation");

    // Frees the slots (not recording) of lanes the session no longer has an envelope for. Called with the
    // session copy after an apply, under the session mutex.
    void releaseLanesNotIn (const SessionIR& session) noexcept;

    // The first event within 1/256 beat of beat takes the value; otherwise a new event is added in time order.
    static void mergeIntoEvents (juce::Array<AutomationEvent>& events, double beat, float value);

    // Clears disabled on the track, group and master envelopes of a lane (below 1: all); clip envelopes stay.
    static void reenableEnvelopes (SessionIR& session, int32_t laneId) noexcept;

    uint64_t pendingRefusals() const noexcept { return pendingFullCount.load (std::memory_order_relaxed); }

    // The transport started: points are taken from now on (by mode and touch).
    void transportStarted() noexcept;
    // The transport stopped: no point is taken and every touch ends (the gesture flag stays).
    void transportStopped() noexcept;

private:
    std::atomic<uint8_t> mode { (uint8_t) AutomationMode::read };
    std::atomic<bool> transportRunning { false };
    std::atomic<bool> gestureActive { false };
    TouchState touch[touchSlots];

    struct PendingPoint
    {
        int32_t laneId = 0;
        AutomationTargetDesc target;
        double beat = 0.0;
        float value = 0.0f;
    };

    bool pushPending (const PendingPoint& p) noexcept;
    bool writePoint (const PendingPoint& p, SessionIR& session, AutomationPlayer& player);

    PendingPoint pending[pendingCapacity];
    uint32_t pendingWrite = 0, pendingRead = 0;
    std::atomic<uint64_t> pendingFullCount { 0 };
    uint64_t useClock = 0;
};
