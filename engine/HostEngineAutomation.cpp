// Automation and note sequences of the engine: the per-block steps that the audio callback and offline rendering
// both run (audio thread, or the render thread while the callback is held: no lock, no allocation), the publication
// of note sequences (message thread) and the automation commands (control thread).

#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"
#include "rt/DeferredDeleteQueue.h"

#include <cmath>
#include <mutex>

void HostEngine::applyAutomationUpdates (BlockParts& parts, double beat, const RtGraph* graph, const RtPluginRegistry* registry) noexcept
{
    const auto& out = parts.automation.processBlock (beat, graph);
    if (out.hasTempo)
        parts.transport.setTempo (out.tempo);
    if (out.hasTimeSigNumerator)
        parts.transport.setTimeSigNumerator (out.timeSigNumerator);
    if (out.hasTimeSigDenominator)
        parts.transport.setTimeSigDenominator (out.timeSigDenominator);
    AutomationPlayer::applyDeviceParams (out, registry);
}

SequenceTransport HostEngine::sequenceTransport (const BlockParts& parts) noexcept
{
    return parts.transport.sequenceTransport (parts.pass.active());   // a render runs straight through the loop
}

SequenceTransport HostEngine::sequenceTransport() const noexcept
{
    return sequenceTransport (ownParts);
}

void HostEngine::renderPrimarySequence (juce::MidiBuffer& out, double beat, int numSamples) noexcept
{
    noteSequences.renderPrimary (out, sequenceTransport(), beat, numSamples);
}

void HostEngine::pickUpTrackSequences() noexcept
{
    noteSequences.pickUpTrackSequences();
}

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
