// Message thread: the family's rows, built once. A row gets its creator when its device lands.
#include "builtin/instruments/BuiltinInstrumentsKinds.h"

#include "builtin/instruments/BuiltinAnalogProcessor.h"
#include "builtin/instruments/BuiltinCollisionProcessor.h"
#include "builtin/instruments/BuiltinDriftProcessor.h"
#include "builtin/instruments/BuiltinElectricProcessor.h"
#include "builtin/instruments/BuiltinImpulseProcessor.h"
#include "builtin/instruments/BuiltinMeldProcessor.h"
#include "builtin/instruments/BuiltinOperatorProcessor.h"
#include "builtin/instruments/BuiltinSamplerProcessor.h"
#include "builtin/instruments/BuiltinSimplerProcessor.h"
#include "builtin/instruments/BuiltinTensionProcessor.h"
#include "builtin/instruments/BuiltinWavetableProcessor.h"

// Supplies the table that ties each instrument's identifier and display name to the function that
// creates it. The table is built on the first call and every later call returns a reference to the
// same constant rows, which stay valid until the program's static objects are destroyed. A new
// instrument needs its header included above and a row here.
const std::vector<BuiltinKindRow>& builtinInstrumentsKinds()
{
    // Each row names its makeBuiltin instance without calling it, so building the table constructs
    // no processor. The rows keep the order written here.
    static const std::vector<BuiltinKindRow> rows {
        { { "analog" }, "Analog", makeBuiltin<BuiltinAnalogProcessor> },
        { { "drift" }, "Drift", makeBuiltin<BuiltinDriftProcessor> },
        { { "operator" }, "Operator", makeBuiltin<BuiltinOperatorProcessor> },
        { { "wavetable" }, "Wavetable", makeBuiltin<BuiltinWavetableProcessor> },
        { { "electric" }, "Electric", makeBuiltin<BuiltinElectricProcessor> },
        { { "impulse" }, "Impulse", makeBuiltin<BuiltinImpulseProcessor> },
        { { "simpler" }, "Simpler", makeBuiltin<BuiltinSimplerProcessor> },
        { { "sampler" }, "Sampler", makeBuiltin<BuiltinSamplerProcessor> },
        { { "collision" }, "Collision", makeBuiltin<BuiltinCollisionProcessor> },
        { { "tension" }, "Tension", makeBuiltin<BuiltinTensionProcessor> },
        { { "meld" }, "Meld", makeBuiltin<BuiltinMeldProcessor> },
    };
    return rows;
}
