// Note sequences and automation of the engine: the publication of note sequences (message thread) and the
// automation commands (control thread). The per-block steps are SessionBlock's (mix/SessionBlock.h).

#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"
#include "rt/DeferredDeleteQueue.h"

#include <cmath>
#include <mutex>

void HostEngine::publishSequences (std::shared_ptr<const std::vector<MidiTrackSequence>> tracks,
                                   std::shared_ptr<const MidiSequence> primary)
{
    noteSequences.publish (std::move (tracks), std::move (primary));
}

void HostEngine::setMidiSequence (const juce::var& request)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    publishSequences (nullptr, sequenceFromRequest (request));
}

void HostEngine::clearMidiSequence()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    publishSequences (nullptr, MidiSequence::fromNotes ({}));
    noteSequences.requestRelease();
}

// ---- Automation commands.

void HostEngine::setAutomationMode (const juce::String& text)
{
    const auto mode = AutomationRecorder::modeFromText (text);
    engineAutomation.setMode (mode);
    const std::lock_guard<Mutex> lock (sessionState.mutex());
    sessionState.current().automationMode = mode;
}

juce::String HostEngine::getAutomationMode() const
{
    switch (engineAutomation.mode())
    {
        case AutomationMode::touch: return "touch";
        case AutomationMode::latch: return "latch";
        case AutomationMode::write: return "write";
        case AutomationMode::read: break;
    }
    return "read";
}

void HostEngine::reenableAutomation (int32_t laneId)
{
    engineAutomation.reenable (laneId);
    const std::lock_guard<Mutex> lock (sessionState.mutex());
    AutomationRecorder::reenableEnvelopes (sessionState.current(), laneId);
}

AutomationRecorder::Result HostEngine::beginAutomationTouch (int32_t laneId, const juce::var& target)
{
    // A session apply sets the mode (and may end touches) on the message thread meanwhile.
    const std::lock_guard<Mutex> lock (sessionState.mutex());
    return engineAutomation.beginTouch (laneId, target);
}

void HostEngine::endAutomationTouch (int32_t laneId)
{
    const std::lock_guard<Mutex> lock (sessionState.mutex());
    engineAutomation.endTouch (laneId);
}

AutomationRecorder::Result HostEngine::recordAutomationValue (int32_t laneId, const juce::var& target, double beat, float value)
{
    // Held throughout (it is recursive): the touch slots the recorder decides with are also freed by a session apply.
    const std::lock_guard<Mutex> lock (sessionState.mutex());
    return engineAutomation.record (laneId, target, beat, value, sessionState.current(), sessionState.mutex());
}
