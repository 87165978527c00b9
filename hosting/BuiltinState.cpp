/*
 * Saves a device's parameters as JSON text and restores them, and judges bus layouts. Writing and
 * reading both name parameters through builtinStateKey, so changing that rule orphans values in
 * saved states. Reading goes through parseBuiltinState, then applies each saved member on its own;
 * parameters the text does not name keep their values.
 */
#include "hosting/BuiltinState.h"
#include "platform/JsonSafety.h"

juce::String builtinStateKey (juce::AudioProcessorParameter& parameter)
{
    if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (&parameter))
        if (withId->getParameterID().isNotEmpty())
            return withId->getParameterID();

    // Names are cut to 64 characters, so longer ones that differ only after that share a key.
    return parameter.getName (64);
}

void writeBuiltinState (juce::AudioProcessor& processor, juce::MemoryBlock& destination, const juce::NamedValueSet& extra)
{
    auto params = std::make_unique<juce::DynamicObject>();

    // A repeated key keeps its first position and takes the later value: setProperty does both.
    for (auto* parameter : processor.getParameters())
    {
        const auto key = builtinStateKey (*parameter);
        if (key.isNotEmpty())
            params->setProperty (key, (double) parameter->getValue());
    }

    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("v", 1);
    root->setProperty ("params", juce::var (params.release()));
    // Extra members are set last, so one called "params" or "v" would replace the value set above.
    for (const auto& member : extra)
        root->setProperty (member.name, member.value);

    const auto text = juce::JSON::toString (juce::var (root.release()), true, 15);
    destination.reset();
    destination.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::var parseBuiltinState (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return {};

    const auto* bytes = static_cast<const char*> (data);
    // The size is passed because the text need not end in a zero byte.
    const auto text = bytes[0] == 0 ? juce::String() : juce::String::fromUTF8 (bytes, sizeInBytes);

    juce::var parsed;
    if (orvantix::JsonSafety::parse (text, parsed) != orvantix::JsonSafety::ParseResult::ok
        || parsed.getDynamicObject() == nullptr)
        return {};
    return parsed;
}

void readBuiltinState (juce::AudioProcessor& processor, const void* data, int sizeInBytes)
{
    const auto parsed = parseBuiltinState (data, sizeInBytes);
    auto* root = parsed.getDynamicObject();
    if (root == nullptr)
        return;

    auto* params = root->getProperty ("params").getDynamicObject();
    if (params == nullptr)
        return;

    const auto& parameters = processor.getParameters();

    for (const auto& member : params->getProperties())
    {
        // Finiteness is tested after narrowing to float, since a finite double such as 1e300 is
        // too large for one. Finite values are then clamped, so 1.7 is applied as 1.0.
        const auto value = (float) (double) member.value;
        if (! std::isfinite (value))
            continue;

        const auto name = member.name.toString();

        for (auto* parameter : parameters)
        {
            // The first parameter whose key matches, ignoring case, takes the value.
            if (builtinStateKey (*parameter).equalsIgnoreCase (name))
            {
                parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, value));
                break;
            }
        }
    }
}

static juce::AudioChannelSet mainSet (const juce::Array<juce::AudioChannelSet>& buses)
{
    // A missing bus counts as disabled, which stereoLayoutOk refuses even when both sides lack
    // one.
    return buses.isEmpty() ? juce::AudioChannelSet::disabled() : buses.getReference (0);
}

bool stereoLayoutOk (const juce::AudioProcessor::BusesLayout& layout)
{
    const auto in = mainSet (layout.inputBuses);
    const auto out = mainSet (layout.outputBuses);

    return in == out
        && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
}

bool sidechainLayoutOk (const juce::AudioProcessor::BusesLayout& layout)
{
    if (! stereoLayoutOk (layout))
        return false;

    // The sidechain is optional, and buses after the second are not examined.
    if (layout.inputBuses.size() < 2)
        return true;

    const auto& side = layout.inputBuses.getReference (1);
    return side.isDisabled()
        || side == juce::AudioChannelSet::mono()
        || side == juce::AudioChannelSet::stereo();
}
