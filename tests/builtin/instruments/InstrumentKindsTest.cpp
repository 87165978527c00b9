// The instruments' kinds: each kind string (trimmed and lower-cased by the factory) makes its own
// class with its display name, MIDI in and no MIDI out, one stereo input and output, no tail and
// no latency.
#include "builtin/instruments/BuiltinAnalogProcessor.h"
#include "builtin/instruments/BuiltinDriftProcessor.h"
#include "builtin/instruments/BuiltinElectricProcessor.h"
#include "builtin/instruments/BuiltinMeldProcessor.h"
#include "builtin/instruments/BuiltinOperatorProcessor.h"
#include "builtin/instruments/BuiltinSamplerProcessor.h"
#include "builtin/instruments/BuiltinWavetableProcessor.h"
#include "support/BuiltinTestSupport.h"

using namespace builtintest;

TEST (BuiltinInstrumentsKinds, EveryKindMakesItsClassWithItsNameAndBuses)
{
    // The check is a pointer to one instantiation of isA for each class, which lets a single table
    // and loop cover unrelated processor types.
    struct Case { std::vector<const char*> kinds; bool (*check) (juce::AudioProcessor*); const char* name; };
    const Case cases[] = {
        { { "analog", " Analog " }, isA<BuiltinAnalogProcessor>, "Analog" },
        { { "drift", "DRIFT" }, isA<BuiltinDriftProcessor>, "Drift" },
        { { "meld" }, isA<BuiltinMeldProcessor>, "Meld" },
        { { "sampler" }, isA<BuiltinSamplerProcessor>, "Sampler" },
        { { "operator", " Operator" }, isA<BuiltinOperatorProcessor>, "Operator" },
        { { "electric", "Electric " }, isA<BuiltinElectricProcessor>, "Electric" },
        { { "wavetable", "WaveTable" }, isA<BuiltinWavetableProcessor>, "Wavetable" },
    };
    for (const auto& c : cases)
        for (const char* kind : c.kinds)
        {
            auto device = createBuiltinEffect (kind);
            // The null test comes first, so the class check and the calls below have a device to
            // work on. A failure here leaves the whole test, and the kinds after it are not tried.
            ASSERT_TRUE (device != nullptr && c.check (device.get())) << kind;
            EXPECT_EQ (device->getName(), c.name) << kind;
            EXPECT_TRUE (device->acceptsMidi()) << kind;
            EXPECT_FALSE (device->producesMidi()) << kind;
            EXPECT_FALSE (device->isMidiEffect()) << kind;
            EXPECT_EQ (device->getTailLengthSeconds(), 0.0) << kind;
            EXPECT_EQ (device->getLatencySamples(), 0) << kind;
            // The bus counts are asserted, not just expected, because getBus gives a null pointer
            // for an index that does not exist and the lines below dereference it.
            ASSERT_EQ (device->getBusCount (true), 1) << kind;
            ASSERT_EQ (device->getBusCount (false), 1) << kind;
            EXPECT_EQ (device->getBus (true, 0)->getName(), "Input") << kind;
            EXPECT_EQ (device->getBus (false, 0)->getName(), "Output") << kind;
            EXPECT_EQ (device->getBus (false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo()) << kind;
        }
    // Trimming and lower-casing are all the leniency there is: a kind that starts with a known
    // name, or is only the beginning of one, makes no device.
    for (const char* kind : { "drift-synth", "op", "wave" })
        EXPECT_EQ (createBuiltinEffect (kind), nullptr) << kind;
}
