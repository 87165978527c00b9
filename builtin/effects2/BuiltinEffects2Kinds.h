#pragma once
// The kinds of the second effect family (Glue Compressor to Corpus), in factory order.

#include "builtin/common/BuiltinKindRow.h"

const std::vector<BuiltinKindRow>& builtinEffects2Kinds();
