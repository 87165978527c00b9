#pragma once
// The kinds of the instruments, in factory order.

#include "builtin/common/BuiltinKindRow.h"

const std::vector<BuiltinKindRow>& builtinInstrumentsKinds();
