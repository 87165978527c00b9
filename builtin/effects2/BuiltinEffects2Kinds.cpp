// Message thread: the family's rows, built once. A row gets its creator when its device lands.
#include "builtin/effects2/BuiltinEffects2Kinds.h"
#include "builtin/effects2/BuiltinAmpProcessor.h"
#include "builtin/effects2/BuiltinCabinetProcessor.h"
#include "builtin/effects2/BuiltinChannelEqProcessor.h"
#include "builtin/effects2/BuiltinCorpusProcessor.h"
#include "builtin/effects2/BuiltinDynamicTubeProcessor.h"
#include "builtin/effects2/BuiltinErosionProcessor.h"
#include "builtin/effects2/BuiltinOverdriveProcessor.h"
#include "builtin/effects2/BuiltinPedalProcessor.h"
#include "builtin/effects2/BuiltinReduxProcessor.h"
#include "builtin/effects2/BuiltinResonatorsProcessor.h"
#include "builtin/effects2/BuiltinShifterProcessor.h"
#include "builtin/effects2/BuiltinVinylProcessor.h"

const std::vector<BuiltinKindRow>& builtinEffects2Kinds()
{
    static const std::vector<BuiltinKindRow> rows {
        { { "glue", "glue-compressor" }, "Glue Compressor", nullptr, true },
        { { "channel-eq", "channeleq" }, "Channel EQ", makeBuiltin<BuiltinChannelEqProcessor> },
        { { "overdrive" }, "Overdrive", makeBuiltin<BuiltinOverdriveProcessor> },
        { { "redux" }, "Redux", makeBuiltin<BuiltinReduxProcessor> },
        { { "echo" }, "Echo", nullptr },
        { { "filter-delay", "filterdelay" }, "Filter Delay", nullptr },
        { { "grain-delay", "graindelay" }, "Grain Delay", nullptr },
        { { "drum-buss", "drumbuss", "drum-bus" }, "Drum Buss", nullptr },
        { { "multiband", "multiband-dynamics" }, "Multiband Dynamics", nullptr, true },
        { { "beat-repeat", "beatrepeat" }, "Beat Repeat", nullptr },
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
