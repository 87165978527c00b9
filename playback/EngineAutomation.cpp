// The engine's automation: lanes installed on the message thread, touches ended when the transport stops.
#include "playback/EngineAutomation.h"

void EngineAutomation::install (const SessionIR& session)
{
    player.install (session);
    recorder.setMode (session.automationMode);
    recorder.releaseLanesNotIn (session);
}

void EngineAutomation::transportStopped() noexcept
{
    recorder.transportStopped();
}
