#include "hosting/BuiltinFactory.h"

#include "builtin/effects1/BuiltinReverbProcessor.h"
#include "builtin/effects1/BuiltinDelayProcessor.h"
#include "builtin/effects1/BuiltinChorusProcessor.h"
#include "builtin/effects1/BuiltinPhaserFlangerProcessor.h"
#include "builtin/effects1/BuiltinAutoPanProcessor.h"
#include "builtin/effects1/BuiltinUtilityProcessor.h"
#include "builtin/effects1/BuiltinTiltEqProcessor.h"
#include "builtin/effects1/BuiltinDensityProcessor.h"
#include "builtin/effects1/BuiltinTapeProcessor.h"
#include "builtin/effects1/BuiltinFpInjectProcessor.h"
#include "builtin/effects1/BuiltinClipperProcessor.h"
#include "builtin/effects1/BuiltinAutoFilterProcessor.h"
#include "builtin/effects1/BuiltinEqEightProcessor.h"
#include "builtin/effects1/BuiltinEqThreeProcessor.h"
#include "builtin/effects1/BuiltinLimiterProcessor.h"
#include "builtin/effects1/BuiltinGateProcessor.h"
#include "builtin/effects1/BuiltinCompressorProcessor.h"
#include "builtin/effects1/BuiltinSaturatorProcessor.h"

namespace
{
template <typename Device>
std::unique_ptr<juce::AudioProcessor> make()
{
    return std::make_unique<Device>();
}
} // namespace

const std::vector<BuiltinKindRow>& builtinKindTable()
{
    // Rows with a null creator belong to device families not built yet: their kinds are refused
    // rather than answered with a stand-in that would pose as the real device.
    static const std::vector<BuiltinKindRow> table {
        { { "reverb" }, "Reverb", make<BuiltinReverbProcessor> },
        { { "delay" }, "Delay", make<BuiltinDelayProcessor> },
        { { "utility" }, "Utility", make<BuiltinUtilityProcessor> },
        { { "tilt-eq", "tilt", "baxandall" }, "Tilt EQ", make<BuiltinTiltEqProcessor> },
        { { "density" }, "Density", make<BuiltinDensityProcessor> },
        { { "tape", "tape-soft", "tapesoft" }, "Tape", make<BuiltinTapeProcessor> },
        { { "fp-inject", "fpinject", "fp_inject" }, "FP Inject", make<BuiltinFpInjectProcessor> },
        { { "eq-three", "eq3", "eqthree" }, "EQ Three", make<BuiltinEqThreeProcessor> },
        { { "eq-eight", "eq8", "eqeight" }, "EQ Eight", make<BuiltinEqEightProcessor> },
        { { "compressor" }, "Compressor", make<BuiltinCompressorProcessor> },
        { { "gate" }, "Gate", make<BuiltinGateProcessor> },
        { { "limiter" }, "Limiter", make<BuiltinLimiterProcessor> },
        { { "clipper", "clip" }, "Clipper", make<BuiltinClipperProcessor> },
        { { "auto-filter", "autofilter" }, "Auto Filter", make<BuiltinAutoFilterProcessor> },
        { { "saturator" }, "Saturator", make<BuiltinSaturatorProcessor> },
        { { "chorus", "chorus-ensemble" }, "Chorus-Ensemble", make<BuiltinChorusProcessor> },
        { { "phaser-flanger", "phaser", "flanger" }, "Phaser-Flanger", make<BuiltinPhaserFlangerProcessor> },
        { { "auto-pan", "autopan", "tremolo" }, "Auto Pan-Tremolo", make<BuiltinAutoPanProcessor> },
        { { "glue", "glue-compressor" }, "Glue Compressor", nullptr },
        { { "channel-eq", "channeleq" }, "Channel EQ", nullptr },
        { { "overdrive" }, "Overdrive", nullptr },
        { { "redux" }, "Redux", nullptr },
        { { "echo" }, "Echo", nullptr },
        { { "filter-delay", "filterdelay" }, "Filter Delay", nullptr },
        { { "grain-delay", "graindelay" }, "Grain Delay", nullptr },
        { { "drum-buss", "drumbuss", "drum-bus" }, "Drum Buss", nullptr },
        { { "multiband", "multiband-dynamics" }, "Multiband Dynamics", nullptr },
        { { "beat-repeat", "beatrepeat" }, "Beat Repeat", nullptr },
        { { "pedal" }, "Pedal", nullptr },
        { { "amp" }, "Amp", nullptr },
        { { "cabinet", "cab" }, "Cabinet", nullptr },
        { { "dynamic-tube", "dynamictube", "tube" }, "Dynamic Tube", nullptr },
        { { "vinyl", "vinyl-distortion" }, "Vinyl Distortion", nullptr },
        { { "erosion" }, "Erosion", nullptr },
        { { "shifter", "frequency-shifter" }, "Shifter", nullptr },
        { { "resonators" }, "Resonators", nullptr },
        { { "corpus" }, "Corpus", nullptr },
        { { "hybrid-reverb", "hybridreverb" }, "Hybrid Reverb", nullptr },
        { { "spectral-time", "spectraltime" }, "Spectral Time", nullptr },
        { { "spectral-resonator", "spectralresonator" }, "Spectral Resonator", nullptr },
        { { "auto-shift", "autoshift" }, "Auto Shift", nullptr },
        { { "vocoder" }, "Vocoder", nullptr },
        { { "roar" }, "Roar", nullptr },
        { { "looper" }, "Looper", nullptr },
        { { "lfo" }, "LFO", nullptr },
        { { "shaper" }, "Shaper", nullptr },
        { { "envelope-follower", "envelopefollower", "env-follower" }, "Envelope Follower", nullptr },
        { { "spectrum" }, "Spectrum", nullptr },
        { { "tuner" }, "Tuner", nullptr },
        { { "external", "external-audio", "external-audio-effect" }, "External Audio Effect", nullptr },
        { { "external-instrument", "externalinstrument" }, "External Instrument", nullptr },
        { { "arpeggiator", "arp" }, "Arpeggiator", nullptr },
        { { "chord" }, "Chord", nullptr },
        { { "pitch" }, "Pitch", nullptr },
        { { "scale" }, "Scale", nullptr },
        { { "velocity" }, "Velocity", nullptr },
        { { "note-length", "notelength" }, "Note Length", nullptr },
        { { "note-echo", "noteecho" }, "Note Echo", nullptr },
        { { "random" }, "Random", nullptr },
        { { "envelope-midi", "envelopemidi" }, "Envelope MIDI", nullptr },
        { { "mpe-control", "mpe" }, "MPE Control", nullptr },
        { { "analog" }, "Analog", nullptr },
        { { "drift" }, "Drift", nullptr },
        { { "operator" }, "Operator", nullptr },
        { { "wavetable" }, "Wavetable", nullptr },
        { { "electric" }, "Electric", nullptr },
        { { "impulse" }, "Impulse", nullptr },
        { { "simpler" }, "Simpler", nullptr },
        { { "sampler" }, "Sampler", nullptr },
        { { "collision" }, "Collision", nullptr },
        { { "tension" }, "Tension", nullptr },
        { { "meld" }, "Meld", nullptr },
    };
    return table;
}

std::unique_ptr<juce::AudioProcessor> createBuiltinEffect (const juce::String& kind)
{
    const auto key = kind.trim().toLowerCase();

    for (const auto& row : builtinKindTable())
        for (const auto* candidate : row.kinds)
            if (candidate != nullptr && key == candidate)
                return row.create != nullptr ? row.create() : nullptr;

    return nullptr;
}
