#pragma once
// Audio thread (or an offline render thread): a track's audio clips rendered into its working buffer.
// No lock, no allocation, no I/O.

#include "playback/MixerOverride.h"
#include "playback/RtGraph.h"
#include "playback/StretchEngine.h"

#include <JuceHeader.h>

namespace ClipRendering
{

// Where a clip-relative beat lies in the clip's audio, in frames of that audio: real time from the clip start for a
// baked clip, through the warp markers for a warped one, else the offset plus the beat at the current tempo.
double clipBeatToFrame (const RtClipView& clip, double clipBeat, double bpm) noexcept;

// The fractional file frame the direct path reads at a clip-relative beat: the clip loop folded in, the mapping
// above, and transposition anchored at the clip start.
double directReadPosition (const RtClipView& clip, double clipBeat, double bpm) noexcept;

// One stretch of samples of the block that lies on the arrangement without a jump: samples
// firstSample .. firstSample + numSamples - 1 of the buffer play from arrangement beat `beat` on.
struct Span
{
    double beat = 0.0;
    int firstSample = 0;
    int numSamples = 0;
    // The beat at which the span's first sample would have played had the transport loop not wrapped just before
    // it; below -1e8 when it did not wrap. Stretch voices carry on across such a wrap instead of restarting.
    double continuesFrom = -1.0e9;
};

// The per-block automation overrides of clips (first match by id wins).
struct Overrides
{
    const ClipOverride* items = nullptr;
    int count = 0;
};

// Whether the clips add into what the buffer holds, or replace the span's samples of its first two channels (the
// values a cleared buffer would have after the adds: what no clip covers is cleared), which spares the caller a
// clearing pass.
enum class Into
{
    add,
    replace
};

// Adds the track's clips that overlap the span into `out` (channel 0 left, the last of the first two right) and
// reports whether any of them overlaps it. Plain and baked clips are read directly; clips that need a stretch
// voice play on one of `voices` (silent without a bank).
bool renderTrackClips (const RtGraph& graph, const RtTrackView& track, const Span& span, double bpm, double engineRate,
                       juce::AudioBuffer<float>& out, const Overrides& overrides,
                       StretchEngine::VoiceBank* voices = nullptr, Into into = Into::add) noexcept;

} // namespace ClipRendering
