// Message thread: the joined table, built once, and the lookups over it.
#include "hosting/BuiltinFactory.h"

#include "builtin/effects1/BuiltinEffects1Kinds.h"
#include "builtin/effects2/BuiltinEffects2Kinds.h"
#include "builtin/effects3/BuiltinEffects3Kinds.h"
#include "builtin/instruments/BuiltinInstrumentsKinds.h"
#include "builtin/midi_effects/BuiltinMidiEffectsKinds.h"

const std::vector<BuiltinKindRow>& builtinKindTable()
{
    // The rows are copied on the first call and the vector is not changed afterwards, so row
    // pointers handed out by findBuiltinKind stay valid.
    static const std::vector<BuiltinKindRow> table = [] {
        std::vector<BuiltinKindRow> rows;
        // The family order decides ties: if two rows list the same kind, the lookup returns the
        // earlier one.
        for (const auto* family : { &builtinEffects1Kinds(), &builtinEffects2Kinds(), &builtinEffects3Kinds(),
                                    &builtinMidiEffectsKinds(), &builtinInstrumentsKinds() })
            rows.insert (rows.end(), family->begin(), family->end());
        return rows;
    }();
    return table;
}

const BuiltinKindRow* findBuiltinKind (const juce::String& kind)
{
    // Only the request is normalised, so " Limiter " is looked up as "limiter"; a table entry
    // containing capitals would not match.
    const auto key = kind.trim().toLowerCase();

    for (const auto& row : builtinKindTable())
        for (const auto* candidate : row.kinds)
            if (candidate != nullptr && key == candidate)
                return &row;

    return nullptr;
}

std::unique_ptr<juce::AudioProcessor> createBuiltinEffect (const juce::String& kind)
{
    const auto* row = findBuiltinKind (kind);
    // A row can exist without a create function, so finding a kind does not prove that a device
    // can be made.
    return row != nullptr && row->create != nullptr ? row->create() : nullptr;
}
