#pragma once
// External Instrument: the track's MIDI goes to the MIDI outputs of the track role (forwarded by
// the track chain) and the hardware instrument's audio comes back into the track.

#include "builtin/effects3/BuiltinExternalReturn.h"

class BuiltinExternalInstrumentProcessor : public BuiltinExternalReturn
{
public:
    BuiltinExternalInstrumentProcessor() : BuiltinExternalReturn ("External Instrument", true) {}

    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
};
