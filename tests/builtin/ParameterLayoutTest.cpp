// The parameter layout of every device: IDs, names, ranges, intervals, skews and defaults, in
// order. Saved device state and session documents address parameters by these IDs.

#include "support/BuiltinTestSupport.h"

namespace
{
// One device per line: its kind name and a colon, then for each parameter a space and
// ID|name|start..end/interval^skew=default, all in plain units. In reverb,
// "predelay|Predelay|0..250/0.1^0.4=2.5" means 0 to 250 in steps of 0.1, skew 0.4, default 2.5. A
// skew below 1 gives the low values more of the travel: halfway along, 0.5 to the power 1/0.4 is
// about 0.177, so the parameter reads about 44. Names may hold spaces ("Lo Cut"), so a line cannot
// be split at its spaces; the test compares it whole. The order of parameters in a line counts,
// the order of the lines does not.
const char* const expectedLayouts = R"(
reverb: mix|Dry/Wet|0..1/0.01^1=1 size|Size|0..1/0.01^1=1 decay|Decay|0..1/0.01^1=0.55 width|Stereo|0..1/0.01^1=1 predelay|Predelay|0..250/0.1^0.4=2.5 diffusion|Diffusion|0..1/0.01^1=0.6 scale|Scale|0.05..1/0.01^1=0.4 reflect|Reflect|-70..6/0.1^1=0 diffuseMix|Diffuse|-70..6/0.1^1=0 shape|Shape|0..1/0.01^1=0.5 loCut|Lo Cut|20..2000/1^0.35=80 hiCut|Hi Cut|1000..20000/1^0.35=12000 shelfLo|Shelf Low|20..500/1^0.35=90 shelfHi|Shelf High|1000..16000/1^0.35=4500 shelfLoGain|Shelf Lo Gain|-24..12/0.1^1=0 shelfHiGain|Shelf Hi Gain|-24..12/0.1^1=0 chorusAmt|Chorus Amount|0..1/0.01^1=0.02 chorusRate|Chorus Rate|0.01..2/0.01^0.4=0.02 spinAmt|Spin Amount|0..10/0.01^1=3 spinRate|Spin Rate|0.01..5/0.01^0.4=0.25 freeze|Freeze|0..1/1^1=0 freezeFlat|Freeze Flat|0..1/1^1=1 chorusOn|Chorus|0..1/1^1=1 spinOn|Spin|0..1/1^1=1
delay: mix|Dry/Wet|0..1/0.01^1=1 time|Time|0.01..2/0.001^0.4=0.375 feedback|Feedback|0..0.95/0.01^1=0.21 tone|Tone|0..1/0.01^1=0.65 sync|Sync|0..1/1^1=1 syncDiv|Sync Div|0..7/1^1=2 offset|Offset|-50..50/0.1^1=0 link|Link|0..1/1^1=1 timeR|Time R|0.01..2/0.001^0.4=0.375 syncDivR|Sync Div R|0..7/1^1=2 offsetR|Offset R|-50..50/0.1^1=0 pingPong|Ping Pong|0..1/1^1=0 freeze|Freeze|0..1/1^1=0 filterOn|Filter|0..1/1^1=1 filterFreq|Filter Freq|50..18000/1^0.35=1000 filterWidth|Filter Width|0.25..16/0.01^0.4=8 lfoDelay|LFO Delay|0..1/0.01^1=0 lfoFilter|LFO Filter|0..1/0.01^1=0 lfoRate|LFO Rate|0.01..20/0.01^0.4=0.5 smoothMode|Smoothing|0..2/1^1=0
utility: gain|Gain|-35..35/0.1^1=0 pan|Pan|-1..1/0.01^1=0 width|Width|0..2/0.01^1=1 mono|Mono|0..1/1^1=0 invertL|Invert L|0..1/1^1=0 invertR|Invert R|0..1/1^1=0 bassMono|Bass Mono|0..1/1^1=0 bassMonoFreq|Bass Freq|20..500/1^0.4=120
tilt-eq: tilt|Tilt|-12..12/0.1^1=0 pivot|Pivot|200..2000/1^0.4=650 output|Output|-12..12/0.1^1=0
density: drive|Drive|0..1/0.01^1=0.35 dryWet|Dry/Wet|0..1/0.01^1=0.55 output|Output|-12..12/0.1^1=0
tape: drive|Drive|0..1/0.01^1=0.3 warmth|Warmth|0..1/0.01^1=0.35 dryWet|Dry/Wet|0..1/0.01^1=0.45 output|Output|-12..12/0.1^1=0
fp-inject: mode|Mode|0..7/1^1=0 fillAll|Fill All|0..1/1^1=1
eq-three: gainLo|Low|-15..15/0.1^1=0 gainMid|Mid|-15..15/0.1^1=0 gainHi|High|-15..15/0.1^1=0 freqLo|Freq Lo|50..500/1^0.4=120 freqHi|Freq Hi|1000..10000/1^0.4=2500 killLo|Kill Low|0..1/1^1=0 killMid|Kill Mid|0..1/1^1=0 killHi|Kill High|0..1/1^1=0
eq-eight: b1On|B1 On|0..1/1^1=1 b1Freq|B1 Freq|20..20000/0.1^0.35=40 b1Gain|B1 Gain|-15..15/0.1^1=0 b1Q|B1 Q|0.1..18/0.01^0.4=1 b1Type|B1 Type|0..2/1^1=1 b2On|B2 On|0..1/1^1=0 b2Freq|B2 Freq|20..20000/0.1^0.35=80 b2Gain|B2 Gain|-15..15/0.1^1=0 b2Q|B2 Q|0.1..18/0.01^0.4=1 b3On|B3 On|0..1/1^1=0 b3Freq|B3 Freq|20..20000/0.1^0.35=160 b3Gain|B3 Gain|-15..15/0.1^1=0 b3Q|B3 Q|0.1..18/0.01^0.4=1 b4On|B4 On|0..1/1^1=1 b4Freq|B4 Freq|20..20000/0.1^0.35=320 b4Gain|B4 Gain|-15..15/0.1^1=0 b4Q|B4 Q|0.1..18/0.01^0.4=1 b5On|B5 On|0..1/1^1=0 b5Freq|B5 Freq|20..20000/0.1^0.35=640 b5Gain|B5 Gain|-15..15/0.1^1=0 b5Q|B5 Q|0.1..18/0.01^0.4=1 b6On|B6 On|0..1/1^1=0 b6Freq|B6 Freq|20..20000/0.1^0.35=1280 b6Gain|B6 Gain|-15..15/0.1^1=0 b6Q|B6 Q|0.1..18/0.01^0.4=1 b7On|B7 On|0..1/1^1=0 b7Freq|B7 Freq|20..20000/0.1^0.35=2560 b7Gain|B7 Gain|-15..15/0.1^1=0 b7Q|B7 Q|0.1..18/0.01^0.4=1 b8On|B8 On|0..1/1^1=1 b8Freq|B8 Freq|20..20000/0.1^0.35=5120 b8Gain|B8 Gain|-15..15/0.1^1=0 b8Q|B8 Q|0.1..18/0.01^0.4=1 b8Type|B8 Type|0..2/1^1=1
compressor: threshold|Threshold|-60..0/0.1^1=-18 ratio|Ratio|1..20/0.1^0.5=4 attack|Attack|0.1..100/0.1^0.4=5 release|Release|10..1000/1^0.4=100 knee|Knee|0..24/0.1^1=6 mode|Mode|0..2/1^1=0 lookahead|Lookahead|0..2/1^1=0 autoRelease|Auto Release|0..1/1^1=0 autoMakeup|Auto Makeup|0..1/1^1=0 makeup|Makeup|0..24/0.1^1=0 mix|Dry/Wet|0..1/0.01^1=1 sidechainOn|Sidechain|0..1/1^1=0 sideListen|Side Listen|0..1/1^1=0 scHpf|SC HPF|20..2000/1^0.4=150 scEqOn|SC EQ|0..1/1^1=0 scEqFreq|SC EQ Freq|50..8000/1^0.4=200 scEqGain|SC EQ Gain|-24..24/0.1^1=0
gate: threshold|Threshold|-70..0/0.1^1=-40 attack|Attack|0.1..100/0.1^0.4=1 hold|Hold|0..500/0.1^0.4=0 release|Release|10..1000/1^0.4=150 floor|Floor|-70..0/0.1^1=-70 return|Return|0..24/0.1^1=3 lookahead|Lookahead|0..2/1^1=0 flip|Flip|0..1/1^1=0 sidechainOn|Sidechain|0..1/1^1=0 sideListen|Side Listen|0..1/1^1=0 scHpf|SC HPF|20..2000/1^0.4=150 scEqOn|SC EQ|0..1/1^1=0 scEqFreq|SC EQ Freq|50..8000/1^0.4=200 scEqGain|SC EQ Gain|-24..24/0.1^1=0
limiter: ceiling|Ceiling|-12..0/0.1^1=-0.3 release|Release|10..1000/1^0.4=100 makeup|Gain|0..24/0.1^1=0 link|Link|0..1/0.01^1=1 lookahead|Lookahead|0..2/1^1=1 autoRelease|Auto Release|0..1/1^1=0 softClip|Soft Clip|0..1/1^1=0 truePeak|True Peak|0..1/1^1=1
clipper: threshold|Threshold|-24..0/0.1^1=-1 softness|Softness|0..1/0.01^1=0.35 ceiling|Ceiling|-6..0/0.1^1=0 input|Input|-12..12/0.1^1=0 dryWet|Dry/Wet|0..1/0.01^1=1
auto-filter: cutoff|Frequency|20..18000/0.1^0.35=1000 resonance|Resonance|0..1/0.01^1=0.25 type|Type|0..7/1^1=0 circuit|Circuit|0..3/1^1=0 slope|Slope|0..1/1^1=1 drive|Drive|0..1/0.01^1=0 morph|Morph|0..1/0.01^1=0.5 lfoRate|LFO Rate|0.01..20/0.01^0.4=0.5 lfoAmount|LFO Amount|0..1/0.01^1=0 lfoPhase|LFO Phase|0..360/1^1=0 lfoSpin|LFO Spin|0..1/0.01^1=0 lfoWave|LFO Wave|0..4/1^1=0 envAmount|Env Amount|-1..1/0.01^1=0 envAttack|Env Attack|0.1..500/0.1^0.4=5 envRelease|Env Release|1..2000/1^0.4=100 output|Output|-24..24/0.1^1=0 clip|Clip|0..1/1^1=0 mix|Dry/Wet|0..1/0.01^1=1 sidechainOn|Sidechain|0..1/1^1=0 sideListen|Side Listen|0..1/1^1=0 scHpf|SC HPF|20..2000/1^0.4=150 scEqOn|SC EQ|0..1/1^1=0 scEqFreq|SC EQ Freq|50..8000/1^0.4=200 scEqGain|SC EQ Gain|-24..24/0.1^1=0
saturator: drive|Drive|0..1/0.01^1=0.25 type|Type|0..7/1^1=1 output|Output|-24..24/0.1^1=0 mix|Dry/Wet|0..1/0.01^1=1 colorOn|Color|0..1/1^1=0 color|Color Amt|-1..1/0.01^1=0 colorFreq|Color Freq|100..10000/1^0.4=2000 colorWidth|Color Width|0.2..4/0.01^1=1 postClip|Post Clip|0..2/1^1=0
chorus: rate|Rate|0.01..10/0.01^0.4=0.6 amount|Amount|0..1/0.01^1=0.4 feedback|Feedback|0..0.9/0.01^1=0.1 width|Width|0..1/0.01^1=1 warmth|Warmth|0..1/0.01^1=0.25 mix|Dry/Wet|0..1/0.01^1=0.5 mode|Mode|0..1/1^1=0
phaser-flanger: mode|Mode|0..1/1^1=0 rate|Rate|0.01..10/0.01^0.4=0.4 amount|Amount|0..1/0.01^1=0.5 feedback|Feedback|0..0.95/0.01^1=0.3 poles|Poles|0..3/1^1=2 mix|Dry/Wet|0..1/0.01^1=0.5
auto-pan: amount|Amount|0..1/0.01^1=0.7 rate|Rate|0.01..20/0.01^0.4=1 shape|Shape|0..6/1^1=0 mode|Mode|0..1/1^1=0 phase|Phase|0..1/0.01^1=0.5 waveShape|Wave Shape|-1..1/0.01^1=0 attack|Attack|0..200/0.1^0.4=0 invert|Invert|0..1/1^1=0 harmonic|Harmonic|0..1/1^1=0 vintage|Vintage|0..1/1^1=0
channel-eq: hpOn|HP On|0..1/1^1=1 low|Low|-15..15/0.1^1=0 mid|Mid|-15..15/0.1^1=0 midFreq|Mid Freq|200..5000/1^0.4=1000 high|High|-15..15/0.1^1=0 output|Output|-24..24/0.1^1=0
overdrive: drive|Drive|0..1/0.01^1=0.4 tone|Tone|0..1/0.01^1=0.6 dynamics|Dynamics|0..1/0.01^1=0.5 mix|Dry/Wet|0..1/0.01^1=1 filterFreq|Filter Freq|80..8000/1^0.4=800 filterWidth|Filter Width|0.25..16/0.01^0.4=4
redux: bits|Bits|1..16/0.1^1=8 downsample|Downsample|1..64/0.1^0.5=4 shape|Shape|0..1/0.01^1=0.5 jitter|Jitter|0..1/1^1=0 dcShift|DC Shift|0..1/1^1=0 postFilter|Post Filter|0..1/1^1=1 mix|Dry/Wet|0..1/0.01^1=1
pedal: type|Type|0..2/1^1=0 gain|Gain|0..1/0.01^1=0.45 tone|Tone|0..1/0.01^1=0.55 bass|Bass|0..1/0.01^1=0.5 mid|Mid|0..1/0.01^1=0.5 midFreq|Mid Freq|0..2/1^1=1 treble|Treble|0..1/0.01^1=0.5 sub|Sub|0..1/1^1=0 output|Output|-24..24/0.1^1=0 mix|Dry/Wet|0..1/0.01^1=1
amp: amp|Amp|0..6/1^1=2 gain|Gain|0..1/0.01^1=0.4 volume|Volume|0..1/0.01^1=0.7 bass|Bass|0..1/0.01^1=0.5 mid|Mid|0..1/0.01^1=0.5 treble|Treble|0..1/0.01^1=0.5 presence|Presence|0..1/0.01^1=0.4 outputMode|Output|0..1/1^1=0 mix|Dry/Wet|0..1/0.01^1=1
cabinet: speaker|Speaker|0..4/1^1=1 micPosition|Mic Position|0..2/1^1=0 micType|Mic Type|0..1/1^1=0 outputMode|Output|0..1/1^1=0 mix|Dry/Wet|0..1/0.01^1=1
dynamic-tube: tube|Tube|0..2/1^1=0 drive|Drive|0..1/0.01^1=0.35 tone|Tone|0..1/0.01^1=0.5 bias|Bias|0..1/0.01^1=0.5 envelope|Envelope|0..1/0.01^1=0.3 attack|Attack|0..1/0.01^1=0.2 release|Release|0..1/0.01^1=0.5 output|Output|-24..24/0.1^1=0 mix|Dry/Wet|0..1/0.01^1=1
vinyl: tracing|Tracing|0..1/0.01^1=0.3 pinch|Pinch|0..1/0.01^1=0.2 crackleDensity|Crackle Density|0..1/0.01^1=0.15 crackleVol|Crackle Vol|0..1/0.01^1=0.25 mode|Mode|0..1/1^1=0 stereo|Stereo|0..1/0.01^1=0.5 mix|Dry/Wet|0..1/0.01^1=0.5
erosion: frequency|Frequency|20..12000/1^0.35=2000 amount|Amount|0..1/0.01^1=0.25 noiseBlend|Noise Blend|0..1/0.01^1=0.5 filterWidth|Filter Width|0..1/0.01^1=0.4 stereoWidth|Stereo Width|0..1/0.01^1=0.5 mix|Dry/Wet|0..1/0.01^1=1
shifter: mode|Mode|0..2/1^1=0 coarse|Coarse|-24..24/1^1=0 fine|Fine|-100..100/1^1=0 wide|Wide|0..1/0.01^1=0 window|Window|0..1/0.01^1=0.5 delayOn|Delay On|0..1/1^1=0 delayTime|Delay Time|1..500/0.1^0.4=80 delayFeedback|Delay Feedback|0..0.95/0.01^1=0.3 lfoRate|LFO Rate|0.01..20/0.01^0.35=1 lfoAmount|LFO Amount|0..1/0.01^1=0 drive|Drive|0..1/0.01^1=0 mix|Dry/Wet|0..1/0.01^1=1
resonators: mode|Mode|0..1/1^1=0 note|Note|20..5000/0.1^0.4=110 decay|Decay|0..1/0.01^1=0.6 color|Color|0..1/0.01^1=0.5 constDecay|Const Decay|0..1/1^1=0 filterType|Filter Type|0..2/1^1=2 filterFreq|Filter Freq|20..12000/1^0.35=2000 width|Width|0..1/0.01^1=0.5 g2|Gain 2|0..1/0.01^1=0.7 p2|Pitch 2|-24..24/0.1^1=12 g3|Gain 3|0..1/0.01^1=0.5 p3|Pitch 3|-24..24/0.1^1=19 g4|Gain 4|0..1/0.01^1=0.4 p4|Pitch 4|-24..24/0.1^1=24 g5|Gain 5|0..1/0.01^1=0.35 p5|Pitch 5|-24..24/0.1^1=24 mix|Dry/Wet|0..1/0.01^1=0.4
corpus: type|Resonance Type|0..6/1^1=0 tuning|Tuning|20..2000/0.1^0.4=200 fine|Fine|-100..100/1^1=0 decay|Decay|0..1/0.01^1=0.55 material|Material|0..1/0.01^1=0.5 bright|Bright|0..1/0.01^1=0.5 inharm|Inharm|0..1/0.01^1=0.2 hit|Hit|0..1/0.01^1=0.5 width|Width|0..1/0.01^1=0.5 spread|Spread|0..1/0.01^1=0.3 bleed|Bleed|0..1/0.01^1=0.1 gain|Gain|-24..24/0.1^1=0 lfoAmount|LFO Amount|0..1/0.01^1=0 lfoRate|LFO Rate|0.01..20/0.01^0.35=0.5 mix|Dry/Wet|0..1/0.01^1=0.45
arpeggiator: style|Style|0..5/1^1=0 rate|Rate|0..5/1^1=3 gate|Gate|0.05..1/0.01^1=0.6 steps|Steps|1..16/1^1=8 distance|Distance|-24..24/1^1=12 hold|Hold|0..1/1^1=0
note-echo: time|Time|0.01..2/0.001^0.4=0.25 feedback|Feedback|0..0.95/0.01^1=0.4 pitch|Pitch|-12..12/1^1=0 sync|Sync|0..4/1^1=2
analog: osc1|Osc1 Shape|0..1/0.01^1=0.2 osc2|Osc2 Shape|0..1/0.01^1=0.7 detune|Detune|0..1/0.01^1=0.15 cutoff|Cutoff|40..16000/0.1^0.35=1800 reso|Resonance|0..1/0.01^1=0.2 attack|Attack|0.001..2/0.001^0.4=0.01 release|Release|0.01..4/0.001^0.4=0.25 volume|Volume|-24..6/0.1^1=-6
sampler: attack|Attack|0.001..2/0.001^0.4=0.02 release|Release|0.01..4/0.001^0.4=0.4 detune|Detune|0..1/0.01^1=0.1 volume|Volume|-24..6/0.1^1=-6
meld: engineA|Engine A|0..1/0.01^1=0.3 engineB|Engine B|0..1/0.01^1=0.7 blend|Blend|0..1/0.01^1=0.5 cutoff|Cutoff|40..16000/0.1^0.35=3000 volume|Volume|-24..6/0.1^1=-6
drift: shape|Shape|0..1/0.01^1=0.35 drift|Drift|0..1/0.01^1=0.4 cutoff|Cutoff|40..16000/0.1^0.35=2200 strength|Strength|0..1/0.01^1=0.5 volume|Volume|-24..6/0.1^1=-6
operator: ratio|Ratio|0.25..8/0.01^0.5=2 index|Index|0..1/0.01^1=0.4 feedback|Feedback|0..1/0.01^1=0.1 attack|Attack|0.001..2/0.001^0.4=0.005 release|Release|0.01..4/0.001^0.4=0.35 volume|Volume|-24..6/0.1^1=-6
electric: mallet|Mallet|0..1/0.01^1=0.5 tine|Tine|0..1/0.01^1=0.6 tone|Tone|0..1/0.01^1=0.55 decay|Decay|0.1..4/0.01^0.4=1.2 volume|Volume|-24..6/0.1^1=-6
wavetable: position|Position|0..1/0.01^1=0.25 warp|Warp|0..1/0.01^1=0.25 cutoff|Cutoff|40..16000/0.1^0.35=4000 volume|Volume|-24..6/0.1^1=-6
chord: type|Type|0..6/1^1=1 shift|Shift|-24..24/1^1=0 velocity|Velocity|0..1/0.01^1=0.8
pitch: pitch|Pitch|-48..48/1^1=0 range|Range|0..24/1^1=12
scale: scale|Scale|0..4/1^1=1 root|Root|0..11/1^1=0 fold|Fold|0..1/1^1=1
velocity: drive|Drive|0..1/0.01^1=0.5 compand|Compand|-1..1/0.01^1=0 random|Random|0..1/0.01^1=0 min|Out Hi|1..127/1^1=1 max|Out Low|1..127/1^1=127
random: chance|Chance|0..1/0.01^1=0.5 choices|Choices|1..12/1^1=3 scale|Scale|1..24/1^1=7 mode|Mode|0..2/1^1=0
note-length: length|Length|0.01..2/0.001^0.4=0.2 mode|Mode|0..1/1^1=0
envelope-midi: dest|Destination|0..2/1^1=0 attack|Attack|0.001..2/0.001^0.4=0.05 release|Release|0.001..4/0.001^0.4=0.3 amount|Amount|0..1/0.01^1=1
mpe-control: mpe|MPE|0..1/1^1=1 pbRange|PB Range|1..96/1^1=48 slide|Slide|0..1/0.01^1=0.5 pressure|Pressure|0..1/0.01^1=0.5
glue: threshold|Threshold|-40..0/0.1^1=-12 range|Range|0..70/0.1^1=20 attack|Attack|0..6/1^1=3 release|Release|0.1..1.2/0.01^1=0.4 makeup|Makeup|0..20/0.1^1=0 mix|Dry/Wet|0..1/0.01^1=1 softClip|Soft Clip|0..1/1^1=0 autoRelease|Auto Release|0..1/1^1=1 sidechainOn|Sidechain|0..1/1^1=0 sideListen|Side Listen|0..1/1^1=0 scHpf|SC HPF|20..2000/1^0.4=150 scEqOn|SC EQ|0..1/1^1=0 scEqFreq|SC EQ Freq|50..8000/1^0.4=200 scEqGain|SC EQ Gain|-24..24/0.1^1=0
drum-buss: trim|Trim|-24..24/0.1^1=0 drive|Drive|0..1/0.01^1=0.2 distType|Dist Type|0..2/1^1=0 crunch|Crunch|0..1/0.01^1=0.15 damp|Damp|0..1/0.01^1=0.2 transient|Transient|-1..1/0.01^1=0.2 boom|Boom|0..1/0.01^1=0 boomFreq|Boom Freq|30..150/1^1=60 decay|Decay|0.1..2/0.01^1=0.5 comp|Comp|0..1/1^1=1 mix|Dry/Wet|0..1/0.01^1=1 output|Output|-24..24/0.1^1=0
multiband: LoOn|Lo On|0..1/1^1=1 LoThrAbove|Lo Thr Above|-60..0/0.1^1=-12 LoRatioAbove|Lo Ratio Above|0.25..10/0.01^0.5=2 LoThrBelow|Lo Thr Below|-60..0/0.1^1=-48 LoRatioBelow|Lo Ratio Below|0.25..10/0.01^0.5=2 LoInput|Lo Input|-24..24/0.1^1=0 LoOut|Lo Output|-24..24/0.1^1=0 MidOn|Mid On|0..1/1^1=1 MidThrAbove|Mid Thr Above|-60..0/0.1^1=-12 MidRatioAbove|Mid Ratio Above|0.25..10/0.01^0.5=2 MidThrBelow|Mid Thr Below|-60..0/0.1^1=-48 MidRatioBelow|Mid Ratio Below|0.25..10/0.01^0.5=2 MidInput|Mid Input|-24..24/0.1^1=0 MidOut|Mid Output|-24..24/0.1^1=0 HiOn|Hi On|0..1/1^1=1 HiThrAbove|Hi Thr Above|-60..0/0.1^1=-12 HiRatioAbove|Hi Ratio Above|0.25..10/0.01^0.5=2 HiThrBelow|Hi Thr Below|-60..0/0.1^1=-48 HiRatioBelow|Hi Ratio Below|0.25..10/0.01^0.5=2 HiInput|Hi Input|-24..24/0.1^1=0 HiOut|Hi Output|-24..24/0.1^1=0 splitLo|Split Low|50..1000/1^0.4=200 splitHi|Split High|1000..10000/1^0.4=2500 attack|Attack|0.1..50/0.1^0.4=5 release|Release|10..500/1^0.4=80 amount|Amount|0..1/0.01^1=1 timeScale|Time Scale|0.25..4/0.01^0.5=1 softKnee|Soft Knee|0..1/1^1=1 rmsPeak|RMS / Peak|0..1/1^1=0 sidechainOn|Sidechain|0..1/1^1=0 sideListen|Side Listen|0..1/1^1=0 scHpf|SC HPF|20..2000/1^0.4=150 scEqOn|SC EQ|0..1/1^1=0 scEqFreq|SC EQ Freq|50..8000/1^0.4=200 scEqGain|SC EQ Gain|-24..24/0.1^1=0
echo: time|Time|0.01..2/0.001^0.4=0.375 timeR|Time R|0.01..2/0.001^0.4=0.375 feedback|Feedback|0..0.95/0.01^1=0.45 mix|Dry/Wet|0..1/0.01^1=0.35 inputGain|Input Gain|-24..24/0.1^1=0 offset|Offset|-50..50/0.1^1=0 reverb|Reverb|0..1/0.01^1=0 stereo|Stereo|0..1/0.01^1=0.5 modDelay|Mod Delay|0..1/0.01^1=0 modFilter|Mod Filter|0..1/0.01^1=0 modRate|Mod Rate|0.01..20/0.01^0.4=0.5 sync|Sync|0..1/1^1=1 link|Link|0..1/1^1=1 pingPong|Ping Pong|0..1/1^1=0 invertFb|Invert FB|0..1/1^1=0 filterOn|Filter|0..1/1^1=1 repitch|Repitch|0..1/1^1=1 syncDiv|Sync Div|0..7/1^1=3 channelMode|Channel|0..2/1^1=0 hp|HP|20..2000/1^0.4=80 lp|LP|500..20000/1^0.35=8000 hpRes|HP Res|0..1/0.01^1=0.1 lpRes|LP Res|0..1/0.01^1=0.1
filter-delay: LOn|L On|0..1/1^1=1 LSync|L Sync|0..1/1^1=0 LSyncDiv|L Sync Div|0..7/1^1=3 LTime|L Time|0.01..2/0.001^0.4=0.25 LFb|L Fb|0..0.95/0.01^1=0.3 LPan|L Pan|-1..1/0.01^1=-1 LFilterFreq|L Filter Freq|50..18000/1^0.35=1000 LFilterWidth|L Filter Width|0.25..16/0.01^0.4=8 LVol|L Vol|0..1/0.01^1=0.7 LFilterOn|L Filter On|0..1/1^1=1 COn|C On|0..1/1^1=1 CSync|C Sync|0..1/1^1=0 CSyncDiv|C Sync Div|0..7/1^1=3 CTime|C Time|0.01..2/0.001^0.4=0.375 CFb|C Fb|0..0.95/0.01^1=0.3 CPan|C Pan|-1..1/0.01^1=0 CFilterFreq|C Filter Freq|50..18000/1^0.35=1000 CFilterWidth|C Filter Width|0.25..16/0.01^0.4=8 CVol|C Vol|0..1/0.01^1=0.7 CFilterOn|C Filter On|0..1/1^1=1 ROn|R On|0..1/1^1=1 RSync|R Sync|0..1/1^1=0 RSyncDiv|R Sync Div|0..7/1^1=3 RTime|R Time|0.01..2/0.001^0.4=0.5 RFb|R Fb|0..0.95/0.01^1=0.3 RPan|R Pan|-1..1/0.01^1=1 RFilterFreq|R Filter Freq|50..18000/1^0.35=1000 RFilterWidth|R Filter Width|0.25..16/0.01^0.4=8 RVol|R Vol|0..1/0.01^1=0.7 RFilterOn|R Filter On|0..1/1^1=1 dry|Dry|0..1/0.01^1=0.6
grain-delay: delay|Delay|0.01..1/0.001^0.4=0.15 spray|Spray|0..1/0.01^1=0.2 pitch|Pitch|-12..12/0.1^1=0 randomPitch|Random Pitch|0..12/0.1^1=0 feedback|Feedback|0..0.95/0.01^1=0.2 mix|Dry/Wet|0..1/0.01^1=0.4 frequency|Frequency|1..80/0.1^0.4=20 sync|Sync|0..1/1^1=0 syncDiv|Sync Div|0..7/1^1=3
beat-repeat: interval|Interval|0..6/1^1=4 offset|Offset|-50..50/0.1^1=0 chance|Chance|0..1/0.01^1=1 grid|Grid|0..7/1^1=1 gate|Gate|0.01..1/0.01^1=1 pitch|Pitch|-12..12/0.1^1=0 pitchDecay|Pitch Decay|0..1/0.01^1=0 variation|Variation|0..1/0.01^1=0 mixMode|Mix Mode|0..2/1^1=0 volume|Volume|0..1/0.01^1=1 decay|Decay|0..1/0.01^1=0 repeat|Repeat|0..1/1^1=1 filterOn|Filter|0..1/1^1=0 filterFreq|Filter Freq|50..18000/1^0.35=2000 filterWidth|Filter Width|0.25..16/0.01^0.4=8 noTriplets|No Triplets|0..1/1^1=0
spectrum: tilt|Tilt|-1..1/0.01^1=0 range|Range|0..1/0.01^1=0.5 freeze|Freeze|0..1/1^1=0 peakLo|Peak Low|0..1/0.001^1=0 peakMid|Peak Mid|0..1/0.001^1=0 peakHi|Peak High|0..1/0.001^1=0
tuner: reference|Reference|410..480/0.1^1=440 frequency|Frequency|0..2000/0.01^1=0 cents|Cents|-50..50/0.1^1=0 note|Note|0..11/1^1=0 spelling|Spelling|0..2/1^1=0
roar: routing|Routing|0..3/1^1=0 stage|Shaper|0..6/1^1=0 drive|Drive|0..1/0.01^1=0.4 amount|Amount|0..1/0.01^1=0.7 bias|Bias|-1..1/0.01^1=0 tone|Tone Amt|-1..1/0.01^1=0 toneFreq|Tone Freq|80..8000/1^0.4=600 morph|Morph|0..1/0.01^1=0.3 feedback|Feedback|0..0.95/0.01^1=0.1 fbInvert|FB Invert|0..1/1^1=0 compress|Compress|0..1/0.01^1=0.2 stereo|Stereo|0..1/0.01^1=0 modRate|Mod Rate|0.05..20/0.01^0.4=1.5 modAmount|Mod Amount|0..1/0.01^1=0 modDest|Mod Dest|0..3/1^1=0 mod2Rate|Mod 2 Rate|0.05..20/0.01^0.4=0.35 mod2Amount|Mod 2 Amount|0..1/0.01^1=0 mod2Dest|Mod 2 Dest|0..3/1^1=2 modShape|Mod Shape|0..3/1^1=0 envMod|Env Mod|0..1/0.01^1=0 envDest|Env Dest|0..3/1^1=0 output|Output|-24..24/0.1^1=0 mix|Dry/Wet|0..1/0.01^1=1
looper: transport|Transport|0..4/1^1=0 feedback|Feedback|0..1/0.01^1=1 speed|Speed|0.25..2/0.01^1=1 reverse|Reverse|0..1/1^1=0 recordBars|Rec Length|0..4/1^1=0 monitor|Monitor|0..2/1^1=0 undo|Undo|0..1/1^1=0 mix|Dry/Wet|0..1/0.01^1=1
lfo: rate|Rate|0.01..30/0.01^0.4=1 amount|Amount|0..1/0.01^1=0.5 shape|Shape|0..3/1^1=0 target|Target|0..2/1^1=0 offset|Offset|-1..1/0.01^1=0 smooth|Smooth|0..1/0.01^1=0.2
shaper: shape|Type|0..4/1^1=0 drive|Drive|0..1/0.01^1=0.35 bias|Bias|-1..1/0.01^1=0 output|Output|-24..24/0.1^1=0 mix|Dry/Wet|0..1/0.01^1=1
envelope-follower: attack|Attack|0.1..200/0.1^0.4=5 release|Release|1..1000/1^0.4=100 gain|Gain|0..1/0.01^1=0.5 filter|Filter|0..1/0.01^1=0 mix|Dry/Wet|0..1/0.01^1=1
hybrid-reverb: mix|Dry/Wet|0..1/0.01^1=0.35 decay|Decay|0..1/0.01^1=0.55 size|Size|0.05..1/0.01^1=0.6 predelay|Predelay|0..250/0.1^0.4=10 damping|Damping|0..1/0.01^1=0.4 algo|Blend|0..1/0.01^1=0.5 vintage|Vintage|0..1/0.01^1=0 routing|Routing|0..3/1^1=0 algorithm|Algorithm|0..4/1^1=0 freeze|Freeze|0..1/1^1=0 stereo|Stereo|0..2/0.01^1=1 send|Send|0..1/0.01^1=1 irAttack|IR Attack|0..1/0.01^1=0 irDecay|IR Decay|0..1/0.01^1=0.35 irSize|IR Size|0.25..4/0.01^1=1 irPostOn|IR Post EQ|0..1/1^1=0 diffusion|Diffusion|0..1/0.01^1=0.55 modulation|Modulation|0..1/0.01^1=0.1 bassMono|Bass Mono|0..1/1^1=0 eqOn|EQ|0..1/1^1=0 eqLoFreq|EQ Lo Freq|20..500/1^0.4=80 eqLoGain|EQ Lo Gain|-24..12/0.1^1=0 eqHiFreq|EQ Hi Freq|1000..16000/1^0.4=8000 eqHiGain|EQ Hi Gain|-24..12/0.1^1=0 eqPeakFreq|EQ Peak Freq|200..8000/1^0.4=1000 eqPeakGain|EQ Peak Gain|-24..12/0.1^1=0 eqPeakQ|EQ Peak Q|0.2..8/0.01^0.4=1
external: gainTo|Gain To|-24..24/0.1^1=0 gainFrom|Gain From|-24..24/0.1^1=0 latency|Latency|0..100/0.01^0.4=0 latencySamples|Latency Samples|0..1/1^1=0 invert|Invert|0..1/1^1=0 mix|Dry/Wet|0..1/0.01^1=1 hwInStart|HW In Start|0..31/1^1=0 hwOutStart|HW Out Start|0..31/1^1=0 hwChannels|HW Channels|1..2/1^1=2 active|Active|0..1/1^1=1
external-instrument: gainFrom|Gain From|-24..24/0.1^1=0 latency|Latency|0..100/0.01^0.4=0 latencySamples|Latency Samples|0..1/1^1=0 invert|Invert|0..1/1^1=0 mix|Dry/Wet|0..1/0.01^1=1 hwInStart|HW In Start|0..31/1^1=0 hwChannels|HW Channels|1..2/1^1=2 active|Active|0..1/1^1=1
)";

// Writes a device's declared parameters as one line in the grammar of expectedLayouts, so that a
// plain string comparison checks them all at once. Any change to the separators, the order of the
// fields or the way numbers are printed here must be made in every line of that table too. The
// row's create must not be null; the test skips such rows before calling.
juce::String layoutOf (const BuiltinKindRow& row)
{
    // A new device is made for each call and is neither prepared nor played, as only its
    // declarations are read. It has to stay alive until the line is finished, because the
    // parameters, and the ranges read from them, belong to it.
    auto device = row.create();
    // Only the first name in kinds goes into the line, so a table line must start with that one.
    // The test builds the same name and colon again to find its line, and the two have to stay in
    // step. No space follows the colon, since each parameter brings its own leading space.
    juce::String line = juce::String (row.kinds[0]) + ":";
    // The parameters come in the order in which the device added them, and nothing sorts them
    // here. Swapping two declarations therefore changes the text and fails the comparison, even
    // when both keep their IDs, ranges and defaults.
    for (auto* p : device->getParameters())
    {
        // The list holds pointers to JUCE's base parameter class, which knows only values from 0
        // to 1. The plain range and the conversion out of 0 to 1 belong to RangedAudioParameter,
        // hence the cast, which gives null for a parameter of another kind.
        auto* r = dynamic_cast<juce::RangedAudioParameter*> (p);
        // Such a parameter cannot be written in the table's grammar, and going on would
        // dereference null. The early return keeps what was written so far and adds a remark that
        // no line of the table holds, so the comparison fails and its message shows after which
        // parameter it happened, as in "tilt-eq: tilt|Tilt|-12..12/0.1^1=0 (parameter without a
        // range)".
        if (r == nullptr)
            return line + " (parameter without a range)";
        // A reference into the parameter, not a copy, valid as long as the device above lives. For
        // a switch the range is 0 to 1 with interval 1, and for a list of choices it is 0 to the
        // last index, so "0..7/1^1" stands for eight steps.
        const auto& range = r->getNormalisableRange();
        // getDefaultValue answers on the 0 to 1 scale, skew included, so it is converted back to
        // plain units before it is written. For reverb's predelay the default is (2.5 / 250) to
        // the power 0.4, about 0.158, and the line says 2.5. JUCE's conversion also snaps to the
        // interval, which takes off the small rounding error of the way there and back. The 64 is
        // the longest name asked for; the names in the table are far shorter, so none is cut.
        line << " " << r->getParameterID() << "|" << r->getName (64) << "|" << range.start << ".." << range.end << "/"
             << range.interval << "^" << range.skew << "=" << r->convertFrom0to1 (r->getDefaultValue());
        // A version hint of 1 is taken as the norm and left out, which keeps the table short. Any
        // other hint, 0 included, is written straight after the default with no space: a mix
        // parameter with hint 2 would read "mix|Dry/Wet|0..1/0.01^1=1(version 2)", and its entry
        // in the table would have to say the same.
        if (r->getVersionHint() != 1)
            line << "(version " << r->getVersionHint() << ")";
    }
    // The line ends at the last entry, with no space or line break after it, just as a line of the
    // table does once split off. A device without parameters gives its name and colon alone, and
    // would still need that much as its line in the table.
    return line;
}
} // namespace

// Checks both ways. Each kind that can be created must have a line in the table equal to the
// layout it declares, and the count at the end must leave no line over, so a line kept for a kind
// that was removed or renamed fails as well. A new device, or a deliberate change to a parameter,
// therefore needs its line edited along with it.
TEST (BuiltinLayout, EveryDeviceDeclaresItsParametersInOrder)
{
    // Holds the table one device to an entry, blank entries removed before anything is looked up
    // or counted.
    juce::StringArray expected;
    // Splits at the line breaks only, so the spaces between and inside the entries stay as they
    // are in the table.
    expected.addLines (expectedLayouts);
    // The raw string opens with a line break, which leaves an empty first entry. It would match no
    // device but would still count in size(), and the last check would fail with every layout
    // correct.
    expected.removeEmptyStrings();
    // Counts the devices that found their line, whether or not the layout agreed. It is an int
    // because StringArray::size() returns one.
    int checked = 0;
    // The walk follows the factory's own table rather than the expected lines, so a kind newly
    // added there is looked up without any change to this loop.
    for (const auto& row : builtinKindTable())
    {
        // A row without a create function has no device to ask for its parameters. It is not
        // counted either, so a line in the table for such a kind would be one too many at the end.
        if (row.create == nullptr)
            continue;
        // Built before the lookup, so the device is created and read even when the table turns out
        // to have no line for it.
        const auto actual = layoutOf (row);
        // The colon makes the match exact. "external" alone also begins the line of
        // "external-instrument", and which of the two was found would then depend on their order
        // in the table; "external:" fits only its own.
        const auto prefix = juce::String (row.kinds[0]) + ":";
        // The name is sought only at the start of a line, so the kind "pitch" does not stop at the
        // pitch parameter inside another device's line. The first match wins: a second line for
        // the same kind would not be compared, but it would still raise expected.size() and so
        // fail the final count.
        const auto wanted = std::find_if (expected.begin(), expected.end(), [&] (const juce::String& l) { return l.startsWith (prefix); });
        // This has to be an ASSERT, because the next check dereferences the iterator, which is not
        // allowed at end(). It leaves the test at the first kind without a line: the kinds after
        // it are not compared and the final count is not reached. The message names the kind,
        // colon included.
        ASSERT_NE (wanted, expected.end()) << prefix;
        // An EXPECT, so the loop goes on and one run reports every layout that differs among the
        // kinds it reaches. The whole line is compared, so a changed default, a moved parameter or
        // a stray second space each fail it. The message prints the actual line in the table's own
        // form.
        EXPECT_EQ (actual, *wanted);
        // Reached after a mismatch too, so a layout that differs does not upset the count as well
        // and is reported only once.
        ++checked;
    }
    // Every counted device matched some line, so with distinct first names a smaller count means
    // lines that no device claimed. With 3 lines in the table and 2 kinds that can be created,
    // checked is 2 against a size of 3, and the leftover line shows up here although both
    // comparisons passed.
    EXPECT_EQ (checked, expected.size());
}
