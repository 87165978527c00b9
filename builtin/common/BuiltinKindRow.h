#pragma once
// One row of the built-in device table: the kind strings a device answers to, its display name,
// its creator and whether it takes a sidechain. Each family folder exports its own rows; the
// factory in hosting/ joins them. Read on the message thread.

#include <JuceHeader.h>

#include <array>
#include <memory>
#include <vector>

struct BuiltinKindRow
{
    std::array<const char*, 3> kinds; // lower-case; unused slots are null
    const char* displayName;
    /** Null while the family's device is not built: its kinds are then refused like unknown ones,
        rather than answered with a stand-in that would pose as the real device. */
    std::unique_ptr<juce::AudioProcessor> (*create)();
    /** Loaded with its second input bus enabled as a stereo sidechain. */
    bool sidechain = false;
};

/** The creator of a row: a new device of the class. */
template <typename Device>
std::unique_ptr<juce::AudioProcessor> makeBuiltin()
{
    return std::make_unique<Device>();
}
