// Message thread only: parameters are declared at device construction.
#include "builtin/common/BuiltinParams.h"

namespace BuiltinParams
{
namespace
{
/** Hands the parameter to the processor, which owns it from then on, and keeps a handle. */
template <typename Parameter>
Parameter* adopt (juce::AudioProcessor& processor, std::unique_ptr<Parameter> parameter)
{
    auto* raw = parameter.get();
    processor.addParameter (parameter.release());
    return raw;
}
} // namespace

juce::AudioParameterFloat* addFloat (juce::AudioProcessor& processor, const juce::String& id,
                                     const juce::String& name, float start, float end,
                                     float interval, float skew, float defaultValue)
{
    // A default outside the range is held to it: the framework would report and store the held
    // value while get() played the unheld one, so a saved state would not sound as it did.
    return adopt (processor, std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { id, 1 }, name, juce::NormalisableRange<float> (start, end, interval, skew),
        juce::jlimit (start, end, defaultValue)));
}

juce::AudioParameterInt* addInt (juce::AudioProcessor& processor, const juce::String& id,
                                 const juce::String& name, int start, int end, int defaultValue)
{
    return adopt (processor, std::make_unique<juce::AudioParameterInt> (juce::ParameterID { id, 1 }, name, start, end, defaultValue));
}

juce::AudioParameterBool* addBool (juce::AudioProcessor& processor, const juce::String& id,
                                   const juce::String& name, bool defaultValue)
{
    return adopt (processor, std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, 1 }, name, defaultValue));
}

juce::AudioParameterChoice* addChoice (juce::AudioProcessor& processor, const juce::String& id,
                                       const juce::String& name, const juce::StringArray& choices,
                                       int defaultIndex)
{
    return adopt (processor, std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, 1 }, name, choices, defaultIndex));
}
} // namespace BuiltinParams
