// Message thread: the family's rows, built once. A row gets its creator when its device lands.
#include "builtin/effects2/BuiltinEffects2Kinds.h"

const std::vector<BuiltinKindRow>& builtinEffects2Kinds()
{
    static const std::vector<BuiltinKindRow> rows {
        { { "glue", "glue-compressor" }, "Glue Compressor", nullptr, true },
        { { "channel-eq", "channeleq" }, "Channel EQ", nullptr },
        { { "overdrive" }, "Overdrive", nullptr },
        { { "redux" }, "Redux", nullptr },
        { { "echo" }, "Echo", nullptr },
        { { "filter-delay", "filterdelay" }, "Filter Delay", nullptr },
        { { "grain-delay", "graindelay" }, "Grain Delay", nullptr },
        { { "drum-buss", "drumbuss", "drum-bus" }, "Drum Buss", nullptr },
        { { "multiband", "multiband-dynamics" }, "Multiband Dynamics", nullptr, true },
        { { "beat-repeat", "beatrepeat" }, "Beat Repeat", nullptr },
        { { "pedal" }, "Pedal", nullptr },
        { { "amp" }, "Amp", nullptr },
        { { "cabinet", "cab" }, "Cabinet", nullptr },
        { { "dynamic-tube", "dynamictube", "tube" }, "Dynamic Tube", nullptr },
        { { "vinyl", "vinyl-distortion" }, "Vinyl Distortion", nullptr },
        { { "erosion" }, "Erosion", nullptr },
        { { "shifter", "frequency-shifter" }, "Shifter", nullptr },
        { { "resonators" }, "Resonators", nullptr },
        { { "corpus" }, "Corpus", nullptr },
    };
    return rows;
}
