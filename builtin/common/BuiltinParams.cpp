// Message thread only: parameters are declared at device construction.
#include "builtin/common/BuiltinParams.h"

namespace BuiltinParams
{
juce::AudioParameterFloat* addFloat (juce::AudioProcessor& processor, const juce::String& id,
                                     const juce::String& name, float start, float end,
                                     float interval, float skew, float defaultValue)
{
    auto parameter = std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { id, 1 }, name, juce::NormalisableRange<float> (start, end, interval, skew), defaultValue);
    auto* raw = parameter.get();
    processor.addParameter (parameter.release());
    return raw;
}

juce::AudioParameterBool* addBool (juce::AudioProcessor& processor, const juce::String& id,
                                   const juce::String& name, bool defaultValue)
{
    auto parameter = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, 1 }, name, defaultValue);
    auto* raw = parameter.get();
    processor.addParameter (parameter.release());
    return raw;
}

juce::AudioParameterChoice* addChoice (juce::AudioProcessor& processor, const juce::String& id,
                                       const juce::String& name, const juce::StringArray& choices,
                                       int defaultIndex)
{
    auto parameter = std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, 1 }, name, choices, defaultIndex);
    auto* raw = parameter.get();
    processor.addParameter (parameter.release());
    return raw;
}
} // namespace BuiltinParams
