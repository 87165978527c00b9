#pragma once
// Structural checks of a session: the raw document before parsing, and the parsed session's ids,
// references, clip positions, warp markers, automation points and routing.

#include "session/SessionIR.h"

namespace SessionIRValidate
{
// The first problem found and where it lies, as a path into the session; both empty on success.
struct Result
{
    juce::String error;
    juce::String path;

    bool ok() const noexcept { return error.isEmpty(); }
    // "set_session: <error>" or "set_session: <error> at <path>"; empty on success.
    juce::String message() const;
};

Result validateJsonStructure (const juce::var& root);
Result scanAutomationEventsJson (const juce::var& envelopes, const juce::String& basePath);
Result validateParsed (const SessionIR& session);
bool isSupportedPluginPath (const juce::String& path);
} // namespace SessionIRValidate

namespace RoutingValidate
{
// Refuses a track output that feeds a return track.
SessionIRValidate::Result validateSessionRouting (const SessionIR& session);
}
