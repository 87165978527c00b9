#pragma once
// The kinds of the first effect family (Reverb, Delay and the effects I devices), in factory order.

#include "builtin/common/BuiltinKindRow.h"

const std::vector<BuiltinKindRow>& builtinEffects1Kinds();
