// Message thread: the family's rows, built once. A row gets its creator when its device lands.
#include "builtin/effects3/BuiltinEffects3Kinds.h"
#include "builtin/common/BuiltinKindRow.h"
#include "builtin/effects3/BuiltinBandMeterProcessor.h"
#include "builtin/effects3/BuiltinTunerProcessor.h"

const std::vector<BuiltinKindRow>& builtinEffects3Kinds()
{
    static const std::vector<BuiltinKindRow> rows {
        { { "hybrid-reverb", "hybridreverb" }, "Hybrid Reverb", nullptr },
        { { "spectral-time", "spectraltime" }, "Spectral Time", nullptr },
        { { "spectral-resonator", "spectralresonator" }, "Spectral Resonator", nullptr },
        { { "auto-shift", "autoshift" }, "Auto Shift", nullptr },
        { { "vocoder" }, "Vocoder", nullptr, true },
        { { "roar" }, "Roar", nullptr },
        { { "looper" }, "Looper", nullptr },
        { { "lfo" }, "LFO", nullptr },
        { { "shaper" }, "Shaper", nullptr },
        { { "envelope-follower", "envelopefollower", "env-follower" }, "Envelope Follower", nullptr },
        { { "spectrum" }, "Spectrum", makeBuiltin<BuiltinBandMeterProcessor> },
        { { "tuner" }, "Tuner", makeBuiltin<BuiltinTunerProcessor> },
        { { "external", "external-audio", "external-audio-effect" }, "External Audio Effect", nullptr, true },
        { { "external-instrument", "externalinstrument" }, "External Instrument", nullptr, true },
    };
    return rows;
}
