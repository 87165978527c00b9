// The kinds of Spectral Time, Spectral Resonator, Auto Shift and Vocoder: each kind string makes
// its own class with its display name, buses and tail, and the choice texts (saved sessions and
// the controlling application show and match them) are in index order.

#include "builtin/effects3/BuiltinAutoShiftProcessor.h"
#include "builtin/effects3/BuiltinBinResonatorProcessor.h"
#include "builtin/effects3/BuiltinFreezeDelayProcessor.h"
#include "builtin/effects3/BuiltinVocoderProcessor.h"
#include "support/BuiltinTestSupport.h"

using namespace builtintest;

TEST (BuiltinEffects3Kinds, EveryKindMakesItsClassWithItsNameBusesAndTail)
{
    struct Case { std::vector<const char*> kinds; bool (*check) (juce::AudioProcessor*); const char* name; bool sidechain; double tail; };
    const Case cases[] = {
        { { "spectral-time", "spectraltime", " Spectral-Time " }, isA<BuiltinSpectralTimeProcessor>, "Spectral Time", false, 8 },
        { { "spectral-resonator", "spectralresonator" }, isA<BuiltinSpectralResonatorProcessor>, "Spectral Resonator", false, 0 },
        { { "auto-shift", "autoshift", "AutoShift" }, isA<BuiltinAutoShiftProcessor>, "Auto Shift", false, 0 },
        { { "vocoder", "VOCODER" }, isA<BuiltinVocoderProcessor>, "Vocoder", true, 0 },
    };
    for (const auto& c : cases)
        for (const char* kind : c.kinds)
        {
            auto device = createBuiltinEffect (kind);
            ASSERT_TRUE (device != nullptr && c.check (device.get())) << kind;
            EXPECT_EQ (device->getName(), c.name) << kind;
            EXPECT_EQ (device->getTailLengthSeconds(), c.tail) << kind;
            EXPECT_FALSE (device->acceptsMidi()) << kind;
            ASSERT_EQ (device->getBusCount (true), c.sidechain ? 2 : 1) << kind;
            EXPECT_EQ (device->getBus (true, 0)->getName(), "Input") << kind;
            EXPECT_EQ (device->getBus (false, 0)->getName(), "Output") << kind;
            if (c.sidechain)
            {
                EXPECT_EQ (device->getBus (true, 1)->getName(), "Sidechain") << kind;
                EXPECT_FALSE (device->getBus (true, 1)->isEnabled()) << kind;
            }
        }
}

TEST (BuiltinEffects3Kinds, ChoiceTextsInIndexOrder)
{
    struct Case { const char* kind; const char* id; juce::StringArray texts; };
    const Case cases[] = {
        { "spectral-time", "retrigger", { "Manual", "Onsets", "Sync" } },
        { "spectral-time", "order", { "Frz>Dly", "Dly>Frz" } },
        { "spectral-resonator", "harmonics", { "4", "8", "12", "16" } },
        { "spectral-resonator", "unison", { "1", "2", "3", "4" } },
        { "spectral-resonator", "modMode", { "None", "Chorus", "Wander", "Granular" } },
        { "auto-shift", "scale", { "Chromatic", "Major", "Minor", "Pentatonic" } },
        { "auto-shift", "root", { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" } },
        { "vocoder", "carrier", { "Noise", "External", "Modulator", "Saw" } },
        { "vocoder", "bands", { "4", "8", "16", "32" } },
        { "vocoder", "monoStereo", { "Mono", "Stereo" } },
    };
    for (const auto& c : cases)
    {
        auto device = make (c.kind);
        auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param (*device, c.id));
        ASSERT_NE (choice, nullptr) << c.kind << " " << c.id;
        EXPECT_EQ (choice->choices, c.texts) << c.kind << " " << c.id;
    }
}
