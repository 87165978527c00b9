#pragma once
// The kinds of the MIDI effects, in factory order.

#include "builtin/common/BuiltinKindRow.h"

const std::vector<BuiltinKindRow>& builtinMidiEffectsKinds();
