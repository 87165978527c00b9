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
    expectKinds ({
        { { "spectral-time", "spectraltime", " Spectral-Time " }, isA<BuiltinSpectralTimeProcessor>, "Spectral Time", false, 8 },
        { { "spectral-resonator", "spectralresonator" }, isA<BuiltinSpectralResonatorProcessor>, "Spectral Resonator", false, 0 },
        { { "auto-shift", "autoshift", "AutoShift" }, isA<BuiltinAutoShiftProcessor>, "Auto Shift", false, 0 },
        { { "vocoder", "VOCODER" }, isA<BuiltinVocoderProcessor>, "Vocoder", true, 0 },
    });
}

TEST (BuiltinEffects3Kinds, ChoiceTextsInIndexOrder)
{
    expectChoiceTexts ({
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
    });
}
