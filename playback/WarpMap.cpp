// Any thread, the audio thread included: no lock, no allocation.
#include "playback/WarpMap.h"

#include "playback/SampleStore.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace WarpMap
{

double rateOf (const RtClipView& clip) noexcept
{
    return clip.fileRate > 0.0 ? clip.fileRate : 48000.0;
}

double markerSeconds (const RtWarpMarker* markers, int count, double beat) noexcept
{
    // The first marker at or above the beat closes the segment.
    int low = 0, high = count;
    // Binary search, so the markers must be sorted by beat. It ends with low at the first marker
    // at or above the beat, or at count when there is none.
    while (low < high)
    {
        const int middle = (low + high) / 2;
        if (markers[middle].beat >= beat)
            high = middle;
        else
            low = middle + 1;
    }
    // Keeps both ends of the segment inside the array. With markers at beats 0, 4 and 8, beat 4
    // gives low 1 and the segment 0 to 4; beat 10 gives low 3, which is pulled back to 2, so the
    // segment 4 to 8 is extended.
    const int closing = low == 0 ? 1 : (low >= count ? count - 1 : low);
    const auto& a = markers[closing - 1];
    const auto& b = markers[closing];
    const double span = b.beat - a.beat;
    // Two markers on practically the same beat would make the division below blow up, so the
    // earlier marker's time stands for both.
    if (std::abs (span) < 1.0e-15)
        return a.seconds;
    return a.seconds + (beat - a.beat) / span * (b.seconds - a.seconds);
}

double loopLength (const RtClipView& clip) noexcept
{
    // The 1/32 floor also covers a loop whose end lies before its start, and fmax drops a NaN
    // difference in favour of the floor, so fmod never gets a zero divisor from here.
    return clip.loopOn ? std::fmax (clip.loopEndBeat - clip.loopStartBeat, 1.0 / 32.0) : 0.0;
}

double foldIntoLoop (const RtClipView& clip, double localBeat) noexcept
{
    if (! clip.loopOn || localBeat < clip.loopStartBeat)
        return localBeat;
    const double length = loopLength (clip);
    // With a loop from 2 to 6, beat 11 lies 9 beats past the start; 9 modulo 4 is 1, so it folds
    // to beat 3. Beat 6 itself folds back to 2.
    double folded = clip.loopStartBeat + std::fmod (localBeat - clip.loopStartBeat, length);
    if (folded < clip.loopStartBeat)
        folded += length;
    return folded;
}

double frameOfLocalBeat (const RtClipView& clip, double localBeat, double bps) noexcept
{
    const double rate = rateOf (clip);
    // Baked audio ignores both the offset and the markers: its first frame is the clip's start.
    if (clip.baked)
        return localBeat / bps * rate;
    if (clip.warped && clip.markerCount >= 2)
        return markerSeconds (clip.markers, clip.markerCount, localBeat + clip.offsetBeats) * rate;
    // Without usable markers the offset is in beats and scales with tempo too: offset 2 plus local
    // beat 4 at 2 beats per second is 3 seconds in, frame 144,000 at 48 kHz.
    return (clip.offsetBeats / bps + localBeat / bps) * rate;
}

double clipFrame (const RtClipView& clip, double localBeat, double bps) noexcept
{
    return frameOfLocalBeat (clip, foldIntoLoop (clip, localBeat), bps);
}

LinearPiece linearPieceAt (const RtClipView& clip, double localBeat, double bps) noexcept
{
    LinearPiece piece;
    const double folded = foldIntoLoop (clip, localBeat);
    piece.frame = frameOfLocalBeat (clip, folded, bps);
    // Before the loop start the beat is not folded, and the mapping runs on unbroken through the loop start.
    piece.beats = clip.loopOn ? clip.loopStartBeat + loopLength (clip) - folded : std::numeric_limits<double>::infinity();
    const double rate = rateOf (clip);
    if (clip.baked || ! (clip.warped && clip.markerCount >= 2))
    {
        piece.framesPerBeat = rate / bps;
        return piece;
    }

    // The marker segment the mapping follows just after the beat: the one that the first marker above it closes,
    // the first and last extended beyond the ends.
    const int count = std::min (clip.markerCount, RtClipView::maxMarkers);
    const double beat = folded + clip.offsetBeats;
    int above = 0;
    // Uses <= where markerSeconds stops at a marker equal to the beat. On a marker both segments
    // give the same frame, but the slope wanted here is that of the segment that starts there:
    // with markers at 0, 4 and 8, beat 4 yields the segment 4 to 8.
    while (above < count && clip.markers[above].beat <= beat)
        ++above;
    const int closing = std::clamp (above, 1, count - 1);
    const auto& a = clip.markers[closing - 1];
    const auto& b = clip.markers[closing];
    const double span = b.beat - a.beat;
    // A segment without width gets slope 0, in keeping with markerSeconds, which returns one
    // constant time for it.
    piece.framesPerBeat = std::abs (span) < 1.0e-15 ? 0.0 : (b.seconds - a.seconds) / span * rate;
    // The last segment runs on past its closing marker, so that marker is no bend and only the
    // loop end can limit the piece.
    if (closing < count - 1)
        piece.beats = std::fmin (piece.beats, b.beat - beat);
    return piece;
}

double framesBetween (const RtClipView& clip, double localA, double localB, double bps) noexcept
{
    // No wrap can occur before the loop start, so the two end frames are enough. The absolute
    // value counts audio as played even where the markers run backwards in the file.
    if (! clip.loopOn || localB <= clip.loopStartBeat)
        return std::abs (frameOfLocalBeat (clip, localB, bps) - frameOfLocalBeat (clip, localA, bps));

    const double length = loopLength (clip);
    double total = 0.0, at = localA;
    // A very short loop under a long span would wrap many times; beyond this many pieces the rest of the span
    // counts as one more piece of the same size, which only happens far outside any real block.
    for (int piece = 0; piece < 4096 && at < localB; ++piece)
    {
        if (at < clip.loopStartBeat)
        {
            const double end = std::fmin (localB, clip.loopStartBeat);
            total += std::abs (frameOfLocalBeat (clip, end, bps) - frameOfLocalBeat (clip, at, bps));
            at = end;
            continue;
        }
        const double folded = foldIntoLoop (clip, at);
        // Each step stops at the loop end or the span's end. For a loop from 0 to 4 and a span
        // from 3 to 6, the steps are 1 beat (3 to 4) and 2 beats (0 to 2), 3 beats of audio, where
        // the folded ends alone lie only 1 apart.
        const double step = std::fmin (localB - at, clip.loopStartBeat + length - folded);
        // The end of the step goes in unfolded: folding a step that ends exactly on the loop end
        // would send it back to the loop start.
        total += std::abs (frameOfLocalBeat (clip, folded + step, bps) - frameOfLocalBeat (clip, folded, bps));
        at += std::fmax (step, 1.0e-12);
    }
    return total;
}

double arrangementBeatToFilePos (const RtClipView& clip, double beat, double tempo) noexcept
{
    // NaN fails every comparison, so without this test it would slip through the range check
    // below.
    if (! std::isfinite (beat) || ! std::isfinite (tempo) || ! std::isfinite (clip.startBeat)
        || ! std::isfinite (clip.lengthBeats))
        return -1.0;
    const double rel = beat - clip.startBeat;
    // The end is exclusive: a clip at beat 4 with length 8 covers beat 4 but not beat 12.
    if (rel < 0.0 || rel >= clip.lengthBeats)
        return -1.0;
    return clipFrame (clip, rel, std::fmax (tempo, 1.0) / 60.0);
}

// The clip is held by reference and must outlive the reader. With a baked buffer the store gets no
// asset, as reads and lookups then use that buffer directly.
ClipReader::ClipReader (const RtClipView& clip, std::atomic<unsigned long long>* misses) noexcept
    : clip (clip), store (clip.bakedL == nullptr ? clip.asset : nullptr, misses)
{
}

bool ClipReader::read (double frame, float& left, float& right) noexcept
{
    if (clip.bakedL != nullptr)
    {
        // Written as a negated range so that a NaN frame is refused as well. A buffer of 100
        // frames accepts frames from 0 to just under 99.
        if (! (frame >= 0.0 && frame < (double) clip.bakedLength - 1.0))
            return false;
        // The range test leaves k + 1 inside the buffer.
        const auto k = (int) frame;
        const auto t = (float) (frame - (double) k);
        left = SampleStore::interpolate (clip.bakedL, k, t);
        right = SampleStore::interpolate (clip.bakedR != nullptr ? clip.bakedR : clip.bakedL, k, t);
        return true;
    }
    return store.read (frame, left, right);
}

SampleStore::Found ClipReader::locate (double frame, SampleStore::ResidentRun& run) noexcept
{
    if (clip.bakedL == nullptr)
        return store.locate (frame, run);
    if (! (frame >= 0.0 && frame < (double) clip.bakedLength - 1.0))
        return SampleStore::Found::outside;
    run.left = clip.bakedL;
    run.right = clip.bakedR != nullptr ? clip.bakedR : clip.bakedL;
    run.base = run.first = 0;
    // The last frame that still has a successor to interpolate towards, matching the range in
    // read(): 98 for a buffer of 100 frames.
    run.last = (int64_t) clip.bakedLength - 2;
    return SampleStore::Found::frame;
}

double fadeGain (const RtClipView& clip, double beat) noexcept
{
    const double rel = beat - clip.startBeat;
    double g = 1.0;
    if (clip.fadeInBeats > 0.0 && rel < clip.fadeInBeats)
        g = rel / clip.fadeInBeats;
    // Where the fades overlap, their gains multiply: with length 4 and both fades 3 beats long,
    // beat 2 of the clip gets 2/3 * 2/3 = 4/9. The ratios are not clamped, so the beat has to lie
    // within the clip for a gain of 0 to 1.
    if (clip.fadeOutBeats > 0.0 && rel > clip.lengthBeats - clip.fadeOutBeats)
        g *= (clip.startBeat + clip.lengthBeats - beat) / clip.fadeOutBeats;
    return g;
}

} // namespace WarpMap
