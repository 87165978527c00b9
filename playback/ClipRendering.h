#pragma once
// Audio thread (or an offline render thread): a track's audio clips rendered into its working buffer.
// No lock beyond the sample store's try-lock, no allocation, no I/O.

#include "engine/MixerOverride.h"
#include "playback/RtGraph.h"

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
};

// The per-block automation overrides of clips (first match by id wins).
struct Overrides
{
    const ClipOverride* items = nullptr;
    int count = 0;
};

// Adds the track's clips that overlap the span into `out` (channel 0 left, the last of the first two right) and
// reports whether any of them overlaps it. Clips that need a stretch voice are not rendered here: the session
// apply refuses them until the voices are built.
bool renderTrackClips (const RtGraph& graph, const RtTrackView& track, const Span& span, double bpm, double engineRate,
                       juce::AudioBuffer<float>& out, const Overrides& overrides) noexcept;

} // namespace ClipRendering
