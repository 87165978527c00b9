#pragma once
// The kinds of the third effect family (Hybrid Reverb to External Instrument), in factory order.

#include "builtin/common/BuiltinKindRow.h"

const std::vector<BuiltinKindRow>& builtinEffects3Kinds();
