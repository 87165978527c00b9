#pragma once
// External Audio Effect: the track's signal goes out of hardware outputs (sent by the track
// chain) and the hardware return comes back into the track.

#include "builtin/effects3/BuiltinExternalReturn.h"

class BuiltinExternalAudioEffectProcessor : public BuiltinExternalReturn
{
public:
    BuiltinExternalAudioEffectProcessor() : BuiltinExternalReturn ("External Audio Effect", false) {}
};
