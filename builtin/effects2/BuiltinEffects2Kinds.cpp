// Message thread: the family's rows, built once. A row gets its creator when its device lands.
#include "builtin/effects2/BuiltinEffects2Kinds.h"

#include "builtin/effects2/BuiltinAmpProcessor.h"
#include "builtin/effects2/BuiltinBeatRepeatProcessor.h"
#include "builtin/effects2/BuiltinCabinetProcessor.h"
#include "builtin/effects2/BuiltinChannelEqProcessor.h"
#include "builtin/effects2/BuiltinCorpusProcessor.h"
#include "builtin/effects2/BuiltinDrumBussProcessor.h"
#include "builtin/effects2/BuiltinDynamicTubeProcessor.h"
#include "builtin/effects2/BuiltinEchoProcessor.h"
#include "builtin/effects2/BuiltinErosionProcessor.h"
#include "builtin/effects2/BuiltinFilterDelayProcessor.h"
#include "builtin/effects2/BuiltinGlueCompressorProcessor.h"
#include "builtin/effects2/BuiltinGrainDelayProcessor.h"
#include "builtin/effects2/BuiltinMultibandDynamicsProcessor.h"
#include "builtin/effects2/BuiltinOverdriveProcessor.h"
#include "builtin/effects2/BuiltinPedalProcessor.h"
#include "builtin/effects2/BuiltinReduxProcessor.h"
#include "builtin/effects2/BuiltinResonatorsProcessor.h"
#include "builtin/effects2/BuiltinShifterProcessor.h"
#include "builtin/effects2/BuiltinVinylProcessor.h"

// Lists the effects of this family as rows that pair accepted identifiers and a display name with
// a way to create the processor. The table is a function-local static, so it is built on the first
// call and later calls return a reference to the same constant vector. Callers may keep that
// reference while the program runs, and must not expect the table to change.
const std::vector<BuiltinKindRow>& builtinEffects2Kinds()
{
    // Creators are named here, not called, so building the table constructs no processor. Row
    // order is the factory order, so a new row's position matters.
    static const std::vector<BuiltinKindRow> rows {
        { { "glue", "glue-compressor" }, "Glue Compressor", makeBuiltin<BuiltinGlueCompressorProcessor>, true },
        { { "channel-eq", "channeleq" }, "Channel EQ", makeBuiltin<BuiltinChannelEqProcessor> },
        { { "overdrive" }, "Overdrive", makeBuiltin<BuiltinOverdriveProcessor> },
        { { "redux" }, "Redux", makeBuiltin<BuiltinReduxProcessor> },
        { { "echo" }, "Echo", makeBuiltin<BuiltinEchoProcessor> },
        { { "filter-delay", "filterdelay" }, "Filter Delay", makeBuiltin<BuiltinFilterDelayProcessor> },
        { { "grain-delay", "graindelay" }, "Grain Delay", makeBuiltin<BuiltinGrainDelayProcessor> },
        { { "drum-buss", "drumbuss", "drum-bus" }, "Drum Buss", makeBuiltin<BuiltinDrumBussProcessor> },
        { { "multiband", "multiband-dynamics" }, "Multiband Dynamics", makeBuiltin<BuiltinMultibandDynamicsProcessor>, true },
        { { "beat-repeat", "beatrepeat" }, "Beat Repeat", makeBuiltin<BuiltinBeatRepeatProcessor> },
        { { "pedal" }, "Pedal", makeBuiltin<BuiltinPedalProcessor> },
        { { "amp" }, "Amp", makeBuiltin<BuiltinAmpProcessor> },
        { { "cabinet", "cab" }, "Cabinet", makeBuiltin<BuiltinCabinetProcessor> },
        { { "dynamic-tube", "dynamictube", "tube" }, "Dynamic Tube", makeBuiltin<BuiltinDynamicTubeProcessor> },
        { { "vinyl", "vinyl-distortion" }, "Vinyl Distortion", makeBuiltin<BuiltinVinylProcessor> },
        { { "erosion" }, "Erosion", makeBuiltin<BuiltinErosionProcessor> },
        { { "shifter", "frequency-shifter" }, "Shifter", makeBuiltin<BuiltinShifterProcessor> },
        { { "resonators" }, "Resonators", makeBuiltin<BuiltinResonatorsProcessor> },
        { { "corpus" }, "Corpus", makeBuiltin<BuiltinCorpusProcessor> },
    };
    return rows;
}
