// Message thread: the family's rows, built once. A row gets its creator when its device lands.
#include "builtin/effects3/BuiltinEffects3Kinds.h"
#include "builtin/common/BuiltinKindRow.h"
#include "builtin/effects3/BuiltinAutoShiftProcessor.h"
#include "builtin/effects3/BuiltinBandMeterProcessor.h"
#include "builtin/effects3/BuiltinBinResonatorProcessor.h"
#include "builtin/effects3/BuiltinEnvelopeFollowerProcessor.h"
#include "builtin/effects3/BuiltinFreezeDelayProcessor.h"
#include "builtin/effects3/BuiltinExternalAudioEffectProcessor.h"
#include "builtin/effects3/BuiltinExternalInstrumentProcessor.h"
#include "builtin/effects3/BuiltinHybridReverbProcessor.h"
#include "builtin/effects3/BuiltinLfoProcessor.h"
#include "builtin/effects3/BuiltinLooperProcessor.h"
#include "builtin/effects3/BuiltinRoarProcessor.h"
#include "builtin/effects3/BuiltinShaperProcessor.h"
#include "builtin/effects3/BuiltinTunerProcessor.h"
#include "builtin/effects3/BuiltinVocoderProcessor.h"

// Supplies the table that ties each device's identifiers and display name to the function that
// creates it. Each row lists one or more accepted spellings, the name, the creator and, for the
// vocoder and the two external devices, a further flag set to true; the other rows leave that flag
// at its default. Class names need not match the device: "spectrum" creates the band meter.
const std::vector<BuiltinKindRow>& builtinEffects3Kinds()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid and later calls cost no rebuild. The display names repeat those some processors
    // pass to their own base class, such as "Spectrum"; a rename has to be made in both places.
    static const std::vector<BuiltinKindRow> rows {
        { { "hybrid-reverb", "hybridreverb" }, "Hybrid Reverb", makeBuiltin<BuiltinHybridReverbProcessor> },
        { { "spectral-time", "spectraltime" }, "Spectral Time", makeBuiltin<BuiltinSpectralTimeProcessor> },
        { { "spectral-resonator", "spectralresonator" }, "Spectral Resonator", makeBuiltin<BuiltinSpectralResonatorProcessor> },
        { { "auto-shift", "autoshift" }, "Auto Shift", makeBuiltin<BuiltinAutoShiftProcessor> },
        { { "vocoder" }, "Vocoder", makeBuiltin<BuiltinVocoderProcessor>, true },
        { { "roar" }, "Roar", makeBuiltin<BuiltinRoarProcessor> },
        { { "looper" }, "Looper", makeBuiltin<BuiltinLooperProcessor> },
        { { "lfo" }, "LFO", makeBuiltin<BuiltinLfoProcessor> },
        { { "shaper" }, "Shaper", makeBuiltin<BuiltinShaperProcessor> },
        { { "envelope-follower", "envelopefollower", "env-follower" }, "Envelope Follower", makeBuiltin<BuiltinEnvelopeFollowerProcessor> },
        { { "spectrum" }, "Spectrum", makeBuiltin<BuiltinBandMeterProcessor> },
        { { "tuner" }, "Tuner", makeBuiltin<BuiltinTunerProcessor> },
        { { "external", "external-audio", "external-audio-effect" }, "External Audio Effect", makeBuiltin<BuiltinExternalAudioEffectProcessor>, true },
        { { "external-instrument", "externalinstrument" }, "External Instrument", makeBuiltin<BuiltinExternalInstrumentProcessor>, true },
    };
    return rows;
}
