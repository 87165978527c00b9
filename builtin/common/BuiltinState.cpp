/*
 * Saves a processor's parameters as JSON and restores them, and decides which bus layouts are
 * accepted. Writing collects normalised values under their keys, wraps them in a root object and
 * serialises that to bytes; reading parses the bytes back to a root and hands its "params" member
 * to the parameters. Both directions take their keys from builtinStateKey, so changing that
 * function would orphan saved values. Nothing is kept between calls.
 */
#include "builtin/common/BuiltinState.h"
#include "platform/JsonSafety.h"

juce::String builtinStateKey (juce::AudioProcessorParameter& parameter)
{
    if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (&parameter))
        if (withId->getParameterID().isNotEmpty())
            return withId->getParameterID();

    return parameter.getName (64);
}

juce::var builtinStateParams (juce::AudioProcessor& processor)
{
    auto params = std::make_unique<juce::DynamicObject>();

    // A repeated key keeps its first position and takes the later value: setProperty does both.
    for (auto* parameter : processor.getParameters())
    {
        const auto key = builtinStateKey (*parameter);
        if (key.isNotEmpty())
            params->setProperty (key, (double) parameter->getValue());
    }
    // The var takes over the reference-counted object, so the unique_ptr has to let go of it here.
    return juce::var (params.release());
}

void writeBuiltinStateText (const juce::var& root, juce::MemoryBlock& destination)
{
    const auto text = juce::JSON::toString (root, true, 15);
    destination.reset();
    destination.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void writeBuiltinState (juce::AudioProcessor& processor, juce::MemoryBlock& destination, const juce::NamedValueSet& extra)
{
    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("v", 1);
    root->setProperty ("params", builtinStateParams (processor));
    // Extras are set last, so one named "v" or "params" would replace the member written above.
    for (const auto& member : extra)
        root->setProperty (member.name, member.value);
    writeBuiltinStateText (juce::var (root.release()), destination);
}

juce::var parseBuiltinStateRoot (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return {};

    const auto* bytes = static_cast<const char*> (data);
    // The explicit size bounds the read, so the data needs no terminator.
    const auto text = bytes[0] == 0 ? juce::String() : juce::String::fromUTF8 (bytes, sizeInBytes);

    juce::var parsed;
    if (orvantix::JsonSafety::parse (text, parsed) != orvantix::JsonSafety::ParseResult::ok)
        return {};
    // Valid JSON whose root is an array or a plain value is refused here too.
    return parsed.getDynamicObject() != nullptr ? parsed : juce::var();
}

void applyBuiltinStateParams (juce::AudioProcessor& processor, const juce::var& paramsVar)
{
    auto* params = paramsVar.getDynamicObject();
    if (params == nullptr)
        return;

    const auto& parameters = processor.getParameters();

    for (const auto& member : params->getProperties())
    {
        const auto value = (float) (double) member.value;
        // This has to come before the clamp: NaN fails every comparison and would pass through
        // jlimit unchanged. Infinities are skipped rather than clamped, while a finite 1.5 becomes
        // 1 and −0.2 becomes 0.
        if (! std::isfinite (value))
            continue;

        const auto name = member.name.toString();

        for (auto* parameter : parameters)
        {
            if (builtinStateKey (*parameter).equalsIgnoreCase (name))
            {
                parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, value));
                break;
            }
        }
    }
}

void readBuiltinState (juce::AudioProcessor& processor, const void* data, int sizeInBytes)
{
    const auto root = parseBuiltinStateRoot (data, sizeInBytes);
    // A failed parse has no object and a root without "params" yields a void var; either way no
    // parameter is touched.
    if (auto* object = root.getDynamicObject())
        applyBuiltinStateParams (processor, object->getProperty ("params"));
}

static juce::AudioChannelSet mainSet (const juce::Array<juce::AudioChannelSet>& buses)
{
    // A layout with no bus gives the disabled set, so two empty sides compare equal in
    // stereoLayoutOk but still fail its mono or stereo test.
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

    // The sidechain is optional: a main input alone is enough.
    if (layout.inputBuses.size() < 2)
        return true;

    const auto& side = layout.inputBuses.getReference (1);
    // The side need not match the main width, since route feeds a mono side to both detector
    // channels.
    return side.isDisabled()
        || side == juce::AudioChannelSet::mono()
        || side == juce::AudioChannelSet::stereo();
}
