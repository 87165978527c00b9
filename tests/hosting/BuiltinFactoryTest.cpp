/*
 * Checks the built-in device table and what hangs on it: how a kind string finds its device, how a
 * device's parameters are written to and read back from state text, and which bus layouts the
 * devices accept. Most tests walk builtinKindTable() and skip or expect a refusal for rows whose
 * create is null, so a new row is covered as soon as it is added. A small probe device stands in
 * where the real ones lack the parameter shapes the state format must cope with. The last test
 * goes one step further and loads the kinds through PluginBridge, comparing the bus it enables
 * with the table's sidechain flag.
 */
#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinState.h"
#include "builtin/effects1/BuiltinAutoFilterProcessor.h"
#include "builtin/effects1/BuiltinAutoPanProcessor.h"
#include "builtin/effects1/BuiltinChorusProcessor.h"
#include "builtin/effects1/BuiltinClipperProcessor.h"
#include "builtin/effects1/BuiltinCompressorProcessor.h"
#include "builtin/effects1/BuiltinDelayProcessor.h"
#include "builtin/effects1/BuiltinDensityProcessor.h"
#include "builtin/effects1/BuiltinEqEightProcessor.h"
#include "builtin/effects1/BuiltinEqThreeProcessor.h"
#include "builtin/effects1/BuiltinFpInjectProcessor.h"
#include "builtin/effects1/BuiltinGateProcessor.h"
#include "builtin/effects1/BuiltinLimiterProcessor.h"
#include "builtin/effects1/BuiltinPhaserFlangerProcessor.h"
#include "builtin/effects1/BuiltinReverbProcessor.h"
#include "builtin/effects1/BuiltinSaturatorProcessor.h"
#include "builtin/effects1/BuiltinTapeProcessor.h"
#include "builtin/effects1/BuiltinTiltEqProcessor.h"
#include "builtin/effects1/BuiltinUtilityProcessor.h"
#include "hosting/PluginBridge.h"
#include "support/BuiltinTestSupport.h"

using namespace builtintest;

// Covers the spelling rules at the edges. Surrounding blanks and case are forgiven, so "  Reverb"
// with a trailing tab finds the reverb, but a beginning such as "comp", an inner space as in "eq
// 8" or a prefix as in "builtin:reverb" must give no device, not a near match.
TEST (BuiltinFactory, KindsAreTrimmedAndLowerCasedAndMatchedWhole)
{
    // A null name marks a kind that has to be refused.
    struct Case { const char* kind; const char* name; };
    const Case cases[] = {
        { "  Reverb\t", "Reverb" }, { "REVERB", "Reverb" }, { "Delay", "Delay" }, { "tilt", "Tilt EQ" }, { "tilt-eq", "Tilt EQ" },
        { "baxandall", "Tilt EQ" }, { "clip", "Clipper" }, { "fp_inject", "FP Inject" },
        { "comp", nullptr }, { "eq 8", nullptr }, { "", nullptr }, { "builtin:reverb", nullptr },
    };
    for (const auto& c : cases)
    {
        auto device = createBuiltinEffect (c.kind);
        if (c.name == nullptr)
            EXPECT_EQ (device, nullptr) << c.kind;
        else if (device == nullptr)
            ADD_FAILURE() << "no device for " << c.kind;
        else
            EXPECT_EQ (device->getName(), juce::String (c.name)) << c.kind;
    }
}

// Ties each spelling in the table to the display name of its row. Aliases of one row must
// therefore report the same name, and a row without a creator must refuse all its spellings.
TEST (BuiltinFactory, EveryTableKindCreatesItsDisplayNameOrIsRefused)
{
    int rows = 0, kinds = 0;
    for (const auto& row : builtinKindTable())
    {
        ++rows;
        for (const auto* kind : row.kinds)
        {
            // The kinds of a row sit in a list that may hold null entries, so these are passed
            // over before the string is used.
            if (kind == nullptr)
                continue;
            // Counted before the creator is looked at, so spellings that are still refused are
            // part of the total below.
            ++kinds;
            auto device = createBuiltinEffect (kind);
            if (row.create == nullptr)
            {
                EXPECT_EQ (device, nullptr) << kind << " has no device yet and must be refused";
                continue;
            }
            ASSERT_NE (device, nullptr) << kind;
            EXPECT_EQ (device->getName(), juce::String (row.displayName)) << kind;
            EXPECT_TRUE (device->hasEditor());
            EXPECT_EQ (device->getNumPrograms(), 1);
        }
    }
    // The totals are fixed on purpose: a row or spelling added to or dropped from the table fails
    // here until these numbers are changed with it.
    EXPECT_EQ (rows, 72);
    EXPECT_EQ (kinds, 116);
}

namespace
{
// A device with the parameter shapes the state format has to handle: an ID, a repeated ID and a
// parameter known only by its name.
class StateProbe : public BuiltinFxBase
{
public:
    StateProbe() : BuiltinFxBase ("Probe")
    {
        // The processor takes ownership of what addParameter receives; the members only keep plain
        // pointers, which are valid as long as the probe lives.
        addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain", 0.0f, 1.0f, 0.5f));
        addParameter (mode = new juce::AudioParameterChoice (juce::ParameterID { "mode", 1 }, "Mode", { "a", "b", "c", "d", "e" }, 0));
        // Shares the ID "gain" with the first parameter but has another default, 0.25 against 0.5,
        // so a test can tell which of the two a state value came from.
        addParameter (twin = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain Twin", 0.0f, 1.0f, 0.25f));
    }
    void prepareToPlay (double, int) override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}

    juce::AudioParameterFloat* gain;
    juce::AudioParameterChoice* mode;
    juce::AudioParameterFloat* twin;
};

juce::String stateText (juce::AudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block.toString();
}

// Hands the text over as a host would, as bytes with a length. The length leaves out the
// terminating zero, so the reader has to respect the size it is given.
void read (juce::AudioProcessor& p, const juce::String& text)
{
    p.setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}
} // namespace

// The probe's order is gain, mode, twin. The repeated key keeps the place of its first parameter
// and takes the value of the last, so "gain" comes first but holds the twin's 0.25, not 0.5. The
// comparison is with the exact text, so spacing and number format count too.
TEST (BuiltinState, WritesOneLineInParameterOrderWithRepeatedKeysOnce)
{
    StateProbe p;
    EXPECT_EQ (stateText (p), "{\"v\": 1, \"params\": {\"gain\": 0.25, \"mode\": 0.0}}");
}

// The default gain is 0.5, so an expected 0.5 means the input was ignored. Keys match whatever
// their case, and numbers out of range are clamped: 2.5 becomes 1 and -1 becomes 0. A numeric
// string and a boolean are converted, while 1e300, which does not fit a float, is dropped instead
// of clamped to 1.
TEST (BuiltinState, ReadsLenientlyAndIgnoresWhatItCannotUse)
{
    struct Case { const char* text; float expectedGain; };
    const Case cases[] = {
        { "{\"v\": 1, \"params\": {\"GAIN\": 2.5}}", 1.0f },
        { "{\"params\": {\"gain\": -1}}", 0.0f },
        { "{\"params\": {\"gain\": \"0.25\"}}", 0.25f },
        { "{\"params\": {\"gain\": true}}", 1.0f },
        { "{\"params\": {\"gain\": 1e300}}", 0.5f },
        { "{\"params\": {\"nothing\": 0.1}}", 0.5f },
        { "{\"params\": [0.1]}", 0.5f },
        { "not json", 0.5f },
        { "[1, 2]", 0.5f },
    };
    for (const auto& c : cases)
    {
        // A new probe for each case, so a value left by one text cannot pass for the result of the
        // next.
        StateProbe p;
        read (p, c.text);
        // The parameter class keeps getValue private, so the normalised value is read through the
        // base class.
        EXPECT_FLOAT_EQ (static_cast<juce::AudioProcessorParameter*> (p.gain)->getValue(), c.expectedGain) << c.text;
    }

    // Three inputs without usable text: a size of zero, a null pointer with a size, and data that
    // begins with a zero byte. The first and third carry JSON that would set the gain to 0 if it
    // were read, so a gain still at 0.5 shows that neither was.
    StateProbe p;
    p.setStateInformation ("{\"params\": {\"gain\": 0}}", 0);
    p.setStateInformation (nullptr, 10);
    // Declared as an array so that sizeof counts the bytes behind the leading zero; a string
    // length would stop at 0.
    const char zeroFirst[] = "\0{\"params\": {\"gain\": 0}}";
    p.setStateInformation (zeroFirst, (int) sizeof (zeroFirst));
    EXPECT_FLOAT_EQ (static_cast<juce::AudioProcessorParameter*> (p.gain)->getValue(), 0.5f);
}

// Sets random values, saves them, and loads them into a second device of the same row. The fixed
// seed makes a failure repeatable.
TEST (BuiltinState, EveryBuiltDeviceRoundTripsItsParametersInOrder)
{
    juce::Random random (7);
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr)
            continue;
        auto source = row.create();
        std::vector<float> values;
        for (auto* p : source->getParameters())
        {
            p->setValueNotifyingHost (random.nextFloat());
            // Read back instead of keeping the random number, because a stepped parameter may
            // settle on its nearest step: with five choices, 0.3 would be held as 0.25.
            values.push_back (p->getValue());
        }

        juce::MemoryBlock block;
        source->getStateInformation (block);
        auto parsed = juce::JSON::parse (block.toString());
        auto* params = parsed["params"].getDynamicObject();
        ASSERT_NE (params, nullptr) << row.displayName;
        const auto& props = params->getProperties();
        // Equal sizes also prove that no two parameters share an ID, since a repeated one would be
        // written as a single key. The loop below relies on this when it uses one index for both
        // lists.
        ASSERT_EQ (props.size(), source->getParameters().size()) << row.displayName;
        // Every parameter of these devices has an ID (the layout test holds them to their table), and the state
        // names each parameter by its ID.
        for (int i = 0; i < props.size(); ++i)
        {
            auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (source->getParameters()[i]);
            ASSERT_NE (withId, nullptr) << row.displayName << " #" << i;
            EXPECT_EQ (props.getName (i).toString(), withId->paramID) << row.displayName;
        }

        // The copy starts from its defaults, so matching values can only have come through the
        // state.
        auto copy = row.create();
        copy->setStateInformation (block.getData(), (int) block.getSize());
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_FLOAT_EQ (copy->getParameters()[(int) i]->getValue(), values[i]) << row.displayName << " #" << i;
    }
}

// Main input and output must match and be mono or stereo for both rules. They differ only in the
// second input: stereoLayoutOk does not look at it, while sidechainLayoutOk turns down three or
// four channels there.
TEST (BuiltinLayout, StereoAndSidechainRules)
{
    using Set = juce::AudioChannelSet;
    // An empty side means there is no second input bus at all, which is a different layout from a
    // second bus that is present but disabled; both have to be accepted.
    auto layout = [] (Set in, Set out, std::optional<Set> side) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        if (side)
            l.inputBuses.add (*side);
        l.outputBuses.add (out);
        return l;
    };
    struct Case { juce::AudioProcessor::BusesLayout l; bool stereoOk; bool sidechainOk; };
    const Case cases[] = {
        { layout (Set::mono(), Set::stereo(), {}), false, false },
        { layout (Set::stereo(), Set::stereo(), {}), true, true },
        { layout (Set::mono(), Set::mono(), {}), true, true },
        { layout (Set::create5point1(), Set::create5point1(), {}), false, false },
        { layout (Set::stereo(), Set::stereo(), Set::disabled()), true, true },
        { layout (Set::stereo(), Set::stereo(), Set::mono()), true, true },
        { layout (Set::stereo(), Set::stereo(), Set::quadraphonic()), true, false },
        { layout (Set::stereo(), Set::stereo(), Set::createLCR()), true, false },
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        EXPECT_EQ (stereoLayoutOk (cases[i].l), cases[i].stereoOk) << i;
        EXPECT_EQ (sidechainLayoutOk (cases[i].l), cases[i].sidechainOk) << i;
    }
}

// Asks each device about a layout that is changed step by step, so the order of the steps matters.
// The layout is a copy and the device is only queried, never switched.
TEST (BuiltinLayout, DevicesDeclareTheirBusesAndRules)
{
    const juce::StringArray sidechainDevices { "Compressor", "Gate", "Auto Filter", "Glue Compressor", "Multiband Dynamics", "Vocoder" };

    // The External devices take the hardware return on their second input.
    const juce::StringArray returnDevices { "External Audio Effect", "External Instrument" };
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr)
            continue;
        auto device = row.create();
        const bool returned = returnDevices.contains (row.displayName);
        const bool sidechained = sidechainDevices.contains (row.displayName) || returned;
        // Stops the test on a wrong count, because the second bus is fetched below and would be
        // null on a device with one input.
        ASSERT_EQ (device->getBusCount (true), sidechained ? 2 : 1) << row.displayName;
        EXPECT_EQ (device->getBus (true, 0)->getName(), "Input");
        EXPECT_EQ (device->getBus (false, 0)->getName(), "Output");
        EXPECT_EQ (device->getMainBusNumInputChannels(), 2);

        auto layout = device->getBusesLayout();
        if (sidechained)
        {
            EXPECT_EQ (device->getBus (true, 1)->getName(), returned ? "Return" : "Sidechain");
            EXPECT_FALSE (device->getBus (true, 1)->isEnabled()) << row.displayName;
            layout.inputBuses.getReference (1) = juce::AudioChannelSet::createLCR();
            EXPECT_FALSE (device->checkBusesLayoutSupported (layout)) << row.displayName;
            // Put back to an accepted set before the main buses are tried; with three channels
            // left here, the next refusal would prove nothing about them.
            layout.inputBuses.getReference (1) = juce::AudioChannelSet::mono();
            EXPECT_TRUE (device->checkBusesLayoutSupported (layout)) << row.displayName;
        }
        // Mono in with stereo out is refused; once the output is mono as well, the same layout is
        // accepted.
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
        EXPECT_FALSE (device->checkBusesLayoutSupported (layout)) << row.displayName;
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
        EXPECT_TRUE (device->checkBusesLayoutSupported (layout)) << row.displayName;
        // Only the MIDI effects and the instruments take MIDI, and the External Instrument, which
        // hands the track's MIDI on to the hardware.
        const bool midiDevice = dynamic_cast<BuiltinMidiFxBase*> (device.get()) != nullptr
                                || dynamic_cast<BuiltinInstrumentBase*> (device.get()) != nullptr
                                || juce::String (row.displayName) == "External Instrument";
        EXPECT_EQ (device->acceptsMidi(), midiDevice) << row.displayName;
    }
}

// Display names alone would not show that a spelling reaches the right processor class, so the
// type of the created object is checked here, aliases included.
TEST (BuiltinFactory, EveryKindOfThisFamilyCreatesItsOwnClass)
{
    // Each check is an instance of one template held as a plain function pointer, which lets
    // different classes share a table.
    struct Case { const char* kind; bool (*check) (juce::AudioProcessor*); };
    const Case cases[] = {
        { "reverb", isA<BuiltinReverbProcessor> },
        { "delay", isA<BuiltinDelayProcessor> },
        { "utility", isA<BuiltinUtilityProcessor> },
        { "tilt-eq", isA<BuiltinTiltEqProcessor> },
        { "tilt", isA<BuiltinTiltEqProcessor> },
        { "baxandall", isA<BuiltinTiltEqProcessor> },
        { "density", isA<BuiltinDensityProcessor> },
        { "tape", isA<BuiltinTapeProcessor> },
        { "tape-soft", isA<BuiltinTapeProcessor> },
        { "tapesoft", isA<BuiltinTapeProcessor> },
        { "fp-inject", isA<BuiltinFpInjectProcessor> },
        { "fpinject", isA<BuiltinFpInjectProcessor> },
        { "fp_inject", isA<BuiltinFpInjectProcessor> },
        { "eq-three", isA<BuiltinEqThreeProcessor> },
        { "eq3", isA<BuiltinEqThreeProcessor> },
        { "eqthree", isA<BuiltinEqThreeProcessor> },
        { "eq-eight", isA<BuiltinEqEightProcessor> },
        { "eq8", isA<BuiltinEqEightProcessor> },
        { "eqeight", isA<BuiltinEqEightProcessor> },
        { "compressor", isA<BuiltinCompressorProcessor> },
        { "gate", isA<BuiltinGateProcessor> },
        { "limiter", isA<BuiltinLimiterProcessor> },
        { "clipper", isA<BuiltinClipperProcessor> },
        { "clip", isA<BuiltinClipperProcessor> },
        { "auto-filter", isA<BuiltinAutoFilterProcessor> },
        { "autofilter", isA<BuiltinAutoFilterProcessor> },
        { "saturator", isA<BuiltinSaturatorProcessor> },
        { "chorus", isA<BuiltinChorusProcessor> },
        { "chorus-ensemble", isA<BuiltinChorusProcessor> },
        { "phaser-flanger", isA<BuiltinPhaserFlangerProcessor> },
        { "phaser", isA<BuiltinPhaserFlangerProcessor> },
        { "flanger", isA<BuiltinPhaserFlangerProcessor> },
        { "auto-pan", isA<BuiltinAutoPanProcessor> },
        { "autopan", isA<BuiltinAutoPanProcessor> },
        { "tremolo", isA<BuiltinAutoPanProcessor> },
    };
    for (const auto& c : cases)
    {
        auto device = createBuiltinEffect (c.kind);
        EXPECT_TRUE (device != nullptr && c.check (device.get())) << c.kind;
    }
    EXPECT_EQ (std::size (cases), 35u);
}

// The expected spellings are written out by hand, so a flag set or cleared in the table shows up
// as a difference. Both lists are sorted first, which makes row order irrelevant, but a missing or
// doubled spelling still fails.
TEST (BuiltinFactory, SidechainColumnNamesTheKindsThatAreLoadedWithASidechain)
{
    const juce::StringArray expected { "compressor", "gate", "auto-filter", "autofilter", "glue", "glue-compressor",
                                       "multiband", "multiband-dynamics", "vocoder", "external", "external-audio",
                                       "external-audio-effect", "external-instrument", "externalinstrument" };
    juce::StringArray flagged;
    for (const auto& row : builtinKindTable())
        if (row.sidechain)
            for (const auto* kind : row.kinds)
                if (kind != nullptr)
                    flagged.add (kind);
    flagged.sort (false);
    auto sortedExpected = expected;
    sortedExpected.sort (false);
    EXPECT_EQ (flagged, sortedExpected);

    // Every built kind is loaded with its second bus enabled exactly when its row says so.
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr)
            continue;
        // The devices come from their creators with the second bus off, as the layout test checks,
        // so a bus found enabled here was switched on by the load. The upper-case kind shows that
        // the bridge is as forgiving about case as the factory.
        PluginBridge bridge;
        ASSERT_EQ (bridge.loadBuiltin (juce::String (row.kinds[0]).toUpperCase()), "") << row.kinds[0];
        EXPECT_EQ (bridge.takesSidechain(), row.sidechain) << row.kinds[0];
        const auto* side = bridge.deviceOnMessageThread()->getBus (true, 1);
        // A device with one input has no second bus and gives null, which counts as no sidechain.
        // Otherwise the bus must be both enabled and stereo to agree with a set flag.
        EXPECT_EQ (side != nullptr && side->isEnabled() && side->getNumberOfChannels() == 2, row.sidechain) << row.kinds[0];
    }
}
