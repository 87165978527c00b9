// Message thread: the family's rows, built once.
#include "builtin/effects1/BuiltinEffects1Kinds.h"

#include "builtin/effects1/BuiltinAutoFilterProcessor.h"
#include "builtin/effects1/BuiltinAutoPanProcessor.h"
#include "builtin/effects1/BuiltinChorusProcessor.h"
#include "builtin/effects1/BuiltinClipperProcessor.h"
#include "builtin/effects1/BuiltinCompressorProcessor.h"
#include "builtin/effects1/BuiltinDelayProcessor.h"
#include "builtin/effects1/BuiltinDensityProcessor.h"
#include "builtin/effects1/BuiltinEqEightProcessor.h"
#include "builtin/effects1/BuiltinEqThreeProcessor.h"
#include "builtin/effects1/BuiltinFpInjectProcessor.h"
#include "builtin/effects1/BuiltinGateProcessor.h"
#include "builtin/effects1/BuiltinLimiterProcessor.h"
#include "builtin/effects1/BuiltinPhaserFlangerProcessor.h"
#include "builtin/effects1/BuiltinReverbProcessor.h"
#include "builtin/effects1/BuiltinSaturatorProcessor.h"
#include "builtin/effects1/BuiltinTapeProcessor.h"
#include "builtin/effects1/BuiltinTiltEqProcessor.h"
#include "builtin/effects1/BuiltinUtilityProcessor.h"

// Returns the table that ties each effect's ids and display name to the function that creates its
// processor. The table is built on the first call and shared by all later ones, in an order that
// is the family's factory order.
const std::vector<BuiltinKindRow>& builtinEffects1Kinds()
{
    // A function-local static is initialised once, even if first calls coincide. makeBuiltin is
    // named here, not called, so building the table creates no processor. A row can hold several
    // ids for one processor, as "phaser" and "flanger" do, and no id appears in two rows; a new
    // row must keep that so an id stays unambiguous. Compressor, Gate and Auto Filter set the last
    // field to true, and the other rows leave it out.
    static const std::vector<BuiltinKindRow> rows {
        { { "reverb" }, "Reverb", makeBuiltin<BuiltinReverbProcessor> },
        { { "delay" }, "Delay", makeBuiltin<BuiltinDelayProcessor> },
        { { "utility" }, "Utility", makeBuiltin<BuiltinUtilityProcessor> },
        { { "tilt-eq", "tilt", "baxandall" }, "Tilt EQ", makeBuiltin<BuiltinTiltEqProcessor> },
        { { "density" }, "Density", makeBuiltin<BuiltinDensityProcessor> },
        { { "tape", "tape-soft", "tapesoft" }, "Tape", makeBuiltin<BuiltinTapeProcessor> },
        { { "fp-inject", "fpinject", "fp_inject" }, "FP Inject", makeBuiltin<BuiltinFpInjectProcessor> },
        { { "eq-three", "eq3", "eqthree" }, "EQ Three", makeBuiltin<BuiltinEqThreeProcessor> },
        { { "eq-eight", "eq8", "eqeight" }, "EQ Eight", makeBuiltin<BuiltinEqEightProcessor> },
        { { "compressor" }, "Compressor", makeBuiltin<BuiltinCompressorProcessor>, true },
        { { "gate" }, "Gate", makeBuiltin<BuiltinGateProcessor>, true },
        { { "limiter" }, "Limiter", makeBuiltin<BuiltinLimiterProcessor> },
        { { "clipper", "clip" }, "Clipper", makeBuiltin<BuiltinClipperProcessor> },
        { { "auto-filter", "autofilter" }, "Auto Filter", makeBuiltin<BuiltinAutoFilterProcessor>, true },
        { { "saturator" }, "Saturator", makeBuiltin<BuiltinSaturatorProcessor> },
        { { "chorus", "chorus-ensemble" }, "Chorus-Ensemble", makeBuiltin<BuiltinChorusProcessor> },
        { { "phaser-flanger", "phaser", "flanger" }, "Phaser-Flanger", makeBuiltin<BuiltinPhaserFlangerProcessor> },
        { { "auto-pan", "autopan", "tremolo" }, "Auto Pan-Tremolo", makeBuiltin<BuiltinAutoPanProcessor> },
    };
    // The reference stays valid until static objects are destroyed at program exit, so callers may
    // keep it without copying the rows.
    return rows;
}
