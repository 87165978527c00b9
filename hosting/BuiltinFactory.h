#pragma once
// The built-in device factory: a kind string to a new device. Message thread only.

#include "builtin/common/BuiltinKindRow.h"

/** A new device of the kind (trimmed and lower-cased before matching), or an empty pointer when
    the kind is unknown or its device is not part of this build. Writes no message. */
std::unique_ptr<juce::AudioProcessor> createBuiltinEffect (const juce::String& kind);

/** Every family's rows joined, in the fixed order kinds are matched in. */
const std::vector<BuiltinKindRow>& builtinKindTable();

/** The row a kind (trimmed and lower-cased before matching) belongs to, or null. */
const BuiltinKindRow* findBuiltinKind (const juce::String& kind);
