#pragma once
// The fixed size limits of a session and the checks that hold a raw document and a parsed session
// to them. The full status publishes the same constants.

#include "session/SessionIR.h"
#include "session/SessionRules.h"

namespace SessionLimits
{
constexpr std::int64_t kTracks = SessionRules::maxTracks;
constexpr std::int64_t kGroups = SessionRules::maxGroups;
constexpr std::int64_t kReturns = SessionRules::maxReturns;
constexpr std::int64_t kSendsPerEntity = SessionRules::maxSends;
constexpr std::int64_t kTotalSends = 512;
constexpr std::int64_t kDevicesPerChain = 16;
constexpr std::int64_t kClips = 4096;
constexpr std::int64_t kWarpMarkersPerClip = 64;
constexpr std::int64_t kAutomationLanes = 256;
constexpr std::int64_t kMidiEvents = 1000000;
constexpr std::int64_t kChannels = 16;

// "set_session: <name> exceeds limit (<value> > <limit>)".
juce::String exceedMessage (const char* name, std::int64_t value, std::int64_t limit);

// Counts what the raw document asks for, building nothing; empty when every count is within its limit.
juce::String validateSessionJsonDimensions (const juce::var& root);
// The highest channel number a channel text such as "1/2" names; 0 when it names none.
std::int32_t parseChannelCountHint (const juce::String& text);
// Entries of the object's "automationLanes" plus "automationEnvelopes" arrays.
std::int64_t countLanesInObj (const juce::DynamicObject& object);
// Holds a parsed session to the same limits.
juce::String validateSessionIRDimensions (const SessionIR& session);
} // namespace SessionLimits
