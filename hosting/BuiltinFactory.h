#pragma once
// The built-in device factory: a kind string to a new device. Message thread only.

#include <JuceHeader.h>

#include <array>
#include <memory>
#include <vector>

/** A new device of the kind (trimmed and lower-cased before matching), or an empty pointer when
    the kind is unknown or its device is not part of this build. Writes no message. */
std::unique_ptr<juce::AudioProcessor> createBuiltinEffect (const juce::String& kind);

/** The kind strings the factory knows, in table order, each with its display name; a row whose
    device is not built has an empty creator and is refused like an unknown kind. */
struct BuiltinKindRow
{
    std::array<const char*, 3> kinds; // unused slots are null
    const char* displayName;
    std::unique_ptr<juce::AudioProcessor> (*create)();
};

const std::vector<BuiltinKindRow>& builtinKindTable();
