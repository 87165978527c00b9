// The units of the built-in devices' numeric parameters, by first kind, in the devices' order.
#include "DeviceUnits.h"

namespace DevicesDoc
{
// Hands out the one table that unitTable() in DevicesDocument.cpp parses. That parser cuts each
// string at ";", cuts each piece at its first "=", and trims both halves, so "gain=dB; pan=" gives
// gain the unit "dB" and pan an empty unit. Blanks around the separators do not matter and the
// last entry needs no ";", but a unit cannot itself contain a ";". Ids are compared
// case-sensitively with the parameter ids, so "LTime" and "ltime" would be two different entries.
const std::vector<std::pair<const char*, const char*>>& deviceUnits()
{
    // Built on the first call and kept for the life of the program; the pairs point at string
    // literals, so nothing here owns or frees text. Adjacent literals are joined by the compiler
    // without a separator, so a row broken over several source lines must end each piece but the
    // last with "; ". Without it, "reflect=dB" followed by "shape=" would parse as one entry,
    // reflect with the unit "dBshape=". A row with "" still registers its kind, with no entries.
    // If a kind stood twice its entries would merge, and a repeated id would take the later unit.
    static const std::vector<std::pair<const char*, const char*>> units {
        { "reverb", "mix=; size=; decay=; width=; predelay=ms; diffusion=; scale=; reflect=dB; diffuseMix=dB; "
                    "shape=; loCut=Hz; hiCut=Hz; shelfLo=Hz; shelfHi=Hz; shelfLoGain=dB; shelfHiGain=dB; "
                    "chorusAmt=; chorusRate=Hz; spinAmt=; spinRate=Hz" },
        { "delay", "mix=; time=s; feedback=; tone=; offset=%; timeR=s; offsetR=%; filterFreq=Hz; filterWidth=; "
                   "lfoDelay=; lfoFilter=; lfoRate=Hz" },
        { "utility", "gain=dB; pan=; width=; bassMonoFreq=Hz" },
        { "tilt-eq", "tilt=dB; pivot=Hz; output=dB" },
        { "density", "drive=; dryWet=; output=dB" },
        { "tape", "drive=; warmth=; dryWet=; output=dB" },
        { "fp-inject", "" },
        { "eq-three", "gainLo=dB; gainMid=dB; gainHi=dB; freqLo=Hz; freqHi=Hz" },
        { "eq-eight", "b1Freq=Hz; b1Gain=dB; b1Q=; b2Freq=Hz; b2Gain=dB; b2Q=; b3Freq=Hz; b3Gain=dB; b3Q=; "
                      "b4Freq=Hz; b4Gain=dB; b4Q=; b5Freq=Hz; b5Gain=dB; b5Q=; b6Freq=Hz; b6Gain=dB; b6Q=; "
                      "b7Freq=Hz; b7Gain=dB; b7Q=; b8Freq=Hz; b8Gain=dB; b8Q=" },
        { "compressor", "threshold=dB; ratio=; attack=ms; release=ms; knee=dB; makeup=dB; mix=; scHpf=Hz; "
                        "scEqFreq=Hz; scEqGain=dB" },
        { "gate", "threshold=dB; attack=ms; hold=ms; release=ms; floor=dB; return=dB; scHpf=Hz; scEqFreq=Hz; "
                  "scEqGain=dB" },
        { "limiter", "ceiling=dB; release=ms; makeup=dB; link=" },
        { "clipper", "threshold=dB; softness=; ceiling=dB; input=dB; dryWet=" },
        { "auto-filter", "cutoff=Hz; resonance=; drive=; morph=; lfoRate=Hz; lfoAmount=; lfoPhase=degrees; "
                         "lfoSpin=; envAmount=; envAttack=ms; envRelease=ms; output=dB; mix=; scHpf=Hz; "
                         "scEqFreq=Hz; scEqGain=dB" },
        { "saturator", "drive=; output=dB; mix=; color=; colorFreq=Hz; colorWidth=" },
        { "chorus", "rate=Hz; amount=; feedback=; width=; warmth=; mix=" },
        { "phaser-flanger", "rate=Hz; amount=; feedback=; mix=" },
        { "auto-pan", "amount=; rate=Hz; phase=cycles; waveShape=; attack=ms" },
        { "glue", "threshold=dB; range=dB; release=s; makeup=dB; mix=; scHpf=Hz; scEqFreq=Hz; scEqGain=dB" },
        { "channel-eq", "low=dB; mid=dB; midFreq=Hz; high=dB; output=dB" },
        { "overdrive", "drive=; tone=; dynamics=; mix=; filterFreq=Hz; filterWidth=" },
        { "redux", "bits=bits; downsample=samples; shape=; mix=" },
        { "echo", "time=s; timeR=s; feedback=; mix=; inputGain=dB; offset=%; reverb=; stereo=; modDelay=; "
                  "modFilter=; modRate=Hz; hp=Hz; lp=Hz; hpRes=; lpRes=" },
        { "filter-delay", "LTime=s; LFb=; LPan=; LFilterFreq=Hz; LFilterWidth=; LVol=; CTime=s; CFb=; CPan=; "
                          "CFilterFreq=Hz; CFilterWidth=; CVol=; RTime=s; RFb=; RPan=; RFilterFreq=Hz; "
                          "RFilterWidth=; RVol=; dry=" },
        { "grain-delay", "delay=s; spray=; pitch=semitones; randomPitch=semitones; feedback=; mix=; frequency=Hz" },
        { "drum-buss", "trim=dB; drive=; crunch=; damp=; transient=; boom=; boomFreq=Hz; decay=s; mix=; "
                       "output=dB" },
        { "multiband", "LoThrAbove=dB; LoRatioAbove=; LoThrBelow=dB; LoRatioBelow=; LoInput=dB; LoOut=dB; "
                       "MidThrAbove=dB; MidRatioAbove=; MidThrBelow=dB; MidRatioBelow=; MidInput=dB; MidOut=dB; "
                       "HiThrAbove=dB; HiRatioAbove=; HiThrBelow=dB; HiRatioBelow=; HiInput=dB; HiOut=dB; "
                       "splitLo=Hz; splitHi=Hz; attack=ms; release=ms; amount=; timeScale=; scHpf=Hz; "
                       "scEqFreq=Hz; scEqGain=dB" },
        { "beat-repeat", "offset=%; chance=; gate=; pitch=semitones; pitchDecay=; variation=; volume=; decay=; "
                         "filterFreq=Hz; filterWidth=" },
        { "pedal", "gain=; tone=; bass=; mid=; treble=; output=dB; mix=" },
        { "amp", "gain=; volume=; bass=; mid=; treble=; presence=; mix=" },
        { "cabinet", "mix=" },
        { "dynamic-tube", "drive=; tone=; bias=; envelope=; attack=; release=; output=dB; mix=" },
        { "vinyl", "tracing=; pinch=; crackleDensity=; crackleVol=; stereo=; mix=" },
        { "erosion", "frequency=Hz; amount=; noiseBlend=; filterWidth=; stereoWidth=; mix=" },
        { "shifter", "coarse=semitones; fine=cents; wide=; window=; delayTime=ms; delayFeedback=; lfoRate=Hz; "
                     "lfoAmount=; drive=; mix=" },
        { "resonators", "note=Hz; decay=; color=; filterFreq=Hz; width=; g2=; p2=semitones; g3=; p3=semitones; "
                        "g4=; p4=semitones; g5=; p5=semitones; mix=" },
        { "corpus", "tuning=Hz; fine=cents; decay=; material=; bright=; inharm=; hit=; width=; spread=; bleed=; "
                    "gain=dB; lfoAmount=; lfoRate=Hz; mix=" },
        { "hybrid-reverb", "mix=; decay=; size=; predelay=ms; damping=; algo=; vintage=; stereo=; send=; "
                           "irAttack=; irDecay=; irSize=; diffusion=; modulation=; eqLoFreq=Hz; eqLoGain=dB; "
                           "eqHiFreq=Hz; eqHiGain=dB; eqPeakFreq=Hz; eqPeakGain=dB; eqPeakQ=" },
        { "spectral-time", "freeze=; fadeIn=ms; fadeOut=ms; interval=s; tilt=; spray=; mask=; shift=semitones; "
                           "time=s; feedback=; resolution=; mix=; inputSend=" },
        { "spectral-resonator", "pitch=Hz; decay=; stretch=; shift=semitones; hfDamp=; lfDamp=; uniAmt=; "
                                "modRate=Hz; pchMod=; mix=; inputSend=" },
        { "auto-shift", "shift=semitones; formant=; smooth=; correction=; vibrato=; vibratoRate=Hz; mix=" },
        { "vocoder", "rangeLo=Hz; rangeHi=Hz; bandwidth=; depth=; attack=ms; release=ms; formant=; unvoiced=; "
                     "enhance=; gate=; level=dB; mix=; scHpf=Hz" },
        { "roar", "drive=; amount=; bias=; tone=; toneFreq=Hz; morph=; feedback=; compress=; stereo=; modRate=Hz; "
                  "modAmount=; mod2Rate=Hz; mod2Amount=; envMod=; output=dB; mix=" },
        { "looper", "feedback=; speed=; mix=" },
        { "lfo", "rate=Hz; amount=; offset=; smooth=" },
        { "shaper", "drive=; bias=; output=dB; mix=" },
        { "envelope-follower", "attack=ms; release=ms; gain=; filter=; mix=" },
        { "spectrum", "tilt=; range=; peakLo=; peakMid=; peakHi=" },
        { "tuner", "reference=Hz; frequency=Hz; cents=cents; note=" },
        { "external", "gainTo=dB; gainFrom=dB; latency=ms; mix=; hwInStart=; hwOutStart=; hwChannels=" },
        { "external-instrument", "gainFrom=dB; latency=ms; mix=; hwInStart=; hwChannels=" },
        { "arpeggiator", "gate=; steps=; distance=semitones" },
        { "chord", "shift=semitones; velocity=" },
        { "pitch", "pitch=semitones; range=semitones" },
        { "scale", "" },
        { "velocity", "drive=; compand=; random=; min=; max=" },
        { "note-length", "length=s" },
        { "note-echo", "time=s; feedback=; pitch=semitones" },
        { "random", "chance=; choices=; scale=semitones" },
        { "envelope-midi", "attack=s; release=s; amount=" },
        { "mpe-control", "pbRange=semitones; slide=; pressure=" },
        { "analog", "osc1=; osc2=; detune=; cutoff=Hz; reso=; attack=s; release=s; volume=dB" },
        { "drift", "shape=; drift=; cutoff=Hz; strength=; volume=dB" },
        { "operator", "ratio=; index=; feedback=; attack=s; release=s; volume=dB" },
        { "wavetable", "position=; warp=; cutoff=Hz; volume=dB" },
        { "electric", "mallet=; tine=; tone=; decay=s; volume=dB" },
        { "impulse", "decay=s; stretch=; volume=dB" },
        { "simpler", "attack=s; release=s; filter=Hz; volume=dB" },
        { "sampler", "attack=s; release=s; detune=; volume=dB" },
        { "collision", "brightness=; decay=s; volume=dB" },
        { "tension", "decay=s; damping=; exciter=; volume=dB" },
        { "meld", "engineA=; engineB=; blend=; cutoff=Hz; volume=dB" },
    };
    // The reference stays valid until static objects are destroyed, so callers may loop over it
    // without copying. Row order has no effect on the document: unitTable() puts the rows in a map
    // and looks them up by kind. When a device gains, loses or renames a numeric parameter, its
    // row must follow, because tableProblems() checks both ways: a float or integer parameter
    // without an entry is reported, and so is an entry left without such a parameter. On/off and
    // choice parameters must not be listed here, since an entry for one counts as left over.
    return units;
}
} // namespace DevicesDoc
