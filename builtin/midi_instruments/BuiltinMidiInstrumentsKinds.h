#pragma once
// The kinds of the MIDI effects and instruments, in factory order.

#include "builtin/common/BuiltinKindRow.h"

const std::vector<BuiltinKindRow>& builtinMidiInstrumentsKinds();
