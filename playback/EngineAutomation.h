#pragma once
// The engine's automation: the player of the session's lanes with the results of the block it last evaluated, and
// the recorder of touches and points (modes, touch slots, the points written into the session copy).
//
// Threads: the message thread installs a session's lanes and says when the transport starts or the device stops;
// stop (message or render thread) ends the touches; the control thread sets the mode, re-enables lanes and records
// touches and points, holding the session's mutex where the recorder reads or writes the session (a session apply
// holds it too; while it does, the server's waiter thread does these in the control thread's place, the mutex
// held); the audio thread, or the render thread while the callback is held, evaluates the lanes once a block and
// reads the results: no lock, no allocation.

#include "playback/AutomationPlayer.h"
#include "playback/AutomationRecorder.h"
#include "platform/RecursivePriorityMutex.h"
#include "session/SessionIR.h"

#include <JuceHeader.h>

class EngineAutomation
{
public:
    // ---- Message thread.
    // Publishes the session's lanes and takes over its automation mode; touch slots of lanes it no longer has are
    // freed. The session's mutex held.
    void install (const SessionIR& session);
    // The transport started: recording may write points.
    void transportStarted() noexcept { recorder.transportStarted(); }
    // Ends every touch and gesture in progress (the audio device stopped).
    void endAllTouches() noexcept { recorder.endAllTouches(); }
    // Whether the first block of a clip's MIDI automation on a track sends a reset group first (the default).
    void setMidiEnvelopeAutoReset (bool on) noexcept { player.setMidiEnvelopeAutoReset (on); }
    bool midiEnvelopeAutoReset() const noexcept { return player.midiEnvelopeResetsOnClipStart(); }
    // The installed lanes, for a copy of the player that a render worker plays (any thread but the audio thread).
    const AutomationPlayer& lanes() const noexcept { return player; }

    // ---- Message or render thread: the transport stopped; every touch ends.
    void transportStopped() noexcept;

    // ---- Control thread.
    void setMode (AutomationMode mode) noexcept { recorder.setMode (mode); }
    AutomationMode mode() const noexcept { return recorder.currentMode(); }
    // Re-enables the installed lanes of an id (below 1: every lane).
    void reenable (int32_t laneId) { player.reenable (laneId); }
    // begin_automation_touch, end_automation_touch and record_automation as AutomationRecorder has them; each with
    // the session's mutex held, which record also takes (it is recursive) around its write into the session.
    AutomationRecorder::Result beginTouch (int32_t laneId, const juce::var& target) { return recorder.beginTouch (laneId, target); }
    void endTouch (int32_t laneId) noexcept { recorder.endTouch (laneId); }
    AutomationRecorder::Result record (int32_t laneId, const juce::var& target, double beat, float value, SessionIR& session,
                                       orvantix::platform::RecursivePriorityMutex& sessionMutex)
    {
        return recorder.record (laneId, target, beat, value, session, sessionMutex, player);
    }

    // ---- Audio thread, or the render thread while the callback is held: no lock, no allocation.
    // Evaluates the lanes at the block's start beat (graph may be null) and returns the block's results.
    const AutomationBlockOutputs& processBlock (double beat, const RtGraph* graph) noexcept
    {
        player.processBlock (beat, graph, blockOutputs);
        return blockOutputs;
    }
    // A block that evaluates no lane (the transport stopped): the strips mix with their own values.
    void resetOutputs() noexcept { blockOutputs.reset(); }
    // The results of the last block evaluated (mixer and clip overrides, the tracks' automation MIDI).
    const AutomationBlockOutputs& outputs() const noexcept { return blockOutputs; }

private:
    AutomationPlayer player;
    AutomationRecorder recorder;
    AutomationBlockOutputs blockOutputs;
};
