#pragma once
// Forwarding header while the devices move to the kit headers.
#include "builtin/common/BuiltinLookaheadRing.h"
#include "builtin/common/BuiltinOnePole.h"
