#pragma once
// Any thread, the audio thread included (no blocking lock, no allocation): where in a clip's audio a beat of the
// arrangement falls, the frame read there and the clip's fades. Clip rendering, the stretch voices, the
// prefetcher and the complex bake share this mapping.

#include "playback/RtGraph.h"
#include "playback/SampleStore.h"

#include <atomic>

namespace WarpMap
{

// The rate of the clip's frames: its file rate, or 48,000 when that is not positive.
double rateOf (const RtClipView& clip) noexcept;

// Seconds into the file for a beat of the clip's audio (clip-local beat plus offset), by the clip's markers:
// linear between the two markers that enclose the beat, the first and last segment extended beyond the ends.
// At least two markers.
double markerSeconds (const RtWarpMarker* markers, int count, double beat) noexcept;

// A clip-local beat folded into the clip's loop (unchanged before the loop start or without a loop). The loop is
// at least 1/32 beat long.
double foldIntoLoop (const RtClipView& clip, double localBeat) noexcept;

// Length of the clip's loop in beats (at least 1/32), or 0 when the clip does not loop.
double loopLength (const RtClipView& clip) noexcept;

// The file frame of an already folded clip-local beat: baked real time from the clip start, the markers with the
// offset, or the offset at the current tempo. bps = beats per second (at least 1/60). No range test.
double frameOfLocalBeat (const RtClipView& clip, double localBeat, double bps) noexcept;

// The file frame of a clip-local beat, folded into the loop first. No range test.
double clipFrame (const RtClipView& clip, double localBeat, double bps) noexcept;

// The stretch of the clip's mapping from a clip-local beat on over which the file frame grows linearly with the beat:
// the frame at `localBeat` (as clipFrame gives it), the frames it moves per beat, and how many beats on the next bend
// (the clip's loop end, the next warp marker) lies; infinite when none comes.
struct LinearPiece
{
    double frame = 0.0, framesPerBeat = 0.0, beats = 0.0;
};
LinearPiece linearPieceAt (const RtClipView& clip, double localBeat, double bps) noexcept;

// The frames of audio the clip plays between two clip-local beats (a <= b), summed over the pieces between loop
// wraps, so that a wrap inside the span adds the audio played on both sides of it rather than the distance
// between them.
double framesBetween (const RtClipView& clip, double localA, double localB, double bps) noexcept;

// The file frame of an arrangement beat, or -1 when the beat lies outside the clip or an input is not finite.
double arrangementBeatToFilePos (const RtClipView& clip, double beat, double tempo) noexcept;

// Stereo frames of the clip's audio at file frames, interpolated linearly: from its baked buffer, or through the
// sample store's lock-free reader. A read is false when the frame lies outside the audio or is not resident (a
// miss is counted in `misses`). One reader serves one run of reads within a block (see SampleStore::FrameReader).
class ClipReader
{
public:
    ClipReader (const RtClipView& clip, std::atomic<unsigned long long>* misses) noexcept;
    bool read (double frame, float& left, float& right) noexcept;
    // The run of frames in memory that holds `frame`, to read many frames from straight (see SampleStore::FrameReader;
    // valid while the reader lives). Anything but `Found::frame` counts nothing: read() then tells the frame's fate.
    SampleStore::Found locate (double frame, SampleStore::ResidentRun& run) noexcept;
    // The frame read last through a run.
    void noteFrame (int64_t frame) noexcept { store.noteFrame (frame); }

private:
    const RtClipView& clip;
    SampleStore::FrameReader store;
};

// The clip's fades at an arrangement beat: linear in beats on the unlooped clip time, 1 outside them. The
// clip's gain is not included.
double fadeGain (const RtClipView& clip, double beat) noexcept;

} // namespace WarpMap
