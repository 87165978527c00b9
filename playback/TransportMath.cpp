// Called on the control thread and on the audio thread; pure functions only.

#include "playback/TransportMath.h"
#include "session/SessionRules.h"

#include <algorithm>
#include <cmath>

namespace TransportMath
{

// Repairs any pair of ends into a loop with end at least minimumLoopLength past start, which
// wrapIntoLoop and the looping branch of advanceBlock need. A non-finite start becomes 0; an end
// that is non-finite or not past start is rebuilt from start.
LoopRange usableLoop (double loopStartBeat, double loopEndBeat) noexcept
{
    LoopRange loop;
    loop.start = std::isfinite (loopStartBeat) ? loopStartBeat : 0.0;
    loop.end = (std::isfinite (loopEndBeat) && loopEndBeat > loop.start) ? loopEndBeat : loop.start + minimumLoopLength;
    loop.end = std::max (loop.end, loop.start + minimumLoopLength);
    return loop;
}

// Folds a position on either side into the loop, end excluded: with a loop of 4 to 8, 9.5 gives
// 5.5 and 3 gives 7.
double wrapIntoLoop (double position, LoopRange loop) noexcept
{
    const double length = loop.end - loop.start;
    if (! std::isfinite (position) || ! (length > 0.0))
        return loop.start;

    const double q = (position - loop.start) / length;
    // Rounding can leave a whole number of loop lengths just under a boundary; snapping it to the
    // start avoids landing at the very end of the loop.
    if (! std::isfinite (q) || std::abs (q - std::round (q)) <= 1e-9)
        return loop.start;

    double m = (position - loop.start) - std::floor (q) * length;
    if (m < 0.0)
        m += length;
    if (m <= 1e-12 || m >= length - 1e-9)
        return loop.start;
    return loop.start + m;
}

double seekPosition (double target, bool loopingAndPlaying, LoopRange loop, double arrangementBeats) noexcept
{
    if (loopingAndPlaying)
        return wrapIntoLoop (target, loop);

    const double end = std::max (std::isfinite (arrangementBeats) ? arrangementBeats : 1.0, 1.0);
    // std::clamp would hand a NaN back unchanged, so it is caught first; infinities clamp to 0 or
    // the end.
    if (std::isnan (target))
        return 0.0;
    return std::clamp (target, 0.0, end);
}

double playStartPosition (double position, bool looping, double arrangementBeats) noexcept
{
    // Starting at the end, within 1e-9 beat, restarts from 0.
    if (! looping && position >= std::max (arrangementBeats, 1.0) - 1e-9)
        return 0.0;
    return position;
}

double clampTempo (double bpm) noexcept
{
    return SessionRules::tempoOrDefault (bpm);
}

int clampTimeSigNumerator (int numerator) noexcept
{
    return std::clamp (numerator, 1, 16);
}

int snapTimeSigDenominator (int denominator) noexcept
{
    int best = 4;
    // A value 2^30 or more away from every candidate keeps the default of 4.
    std::uint64_t bestDistance = 1u << 30;
    for (int candidate : { 1, 2, 4, 8, 16 })
    {
        // Widened to 64 bits so that the subtraction cannot overflow near the limits of int.
        const auto difference = (std::int64_t) denominator - (std::int64_t) candidate;
        const auto distance = (std::uint64_t) (difference < 0 ? -difference : difference);
        // The strict comparison gives ties to the smaller candidate: 3 becomes 2, 6 becomes 4.
        if (distance < bestDistance)
        {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

int velocityToMidi (float velocity) noexcept
{
    if (! std::isfinite (velocity))
        return 1;
    const float v = std::clamp (velocity, 0.0f, 1.0f);
    // The floor is 1 because a MIDI note-on with velocity 0 means note-off.
    return std::clamp ((int) std::round (v * 127.0f), 1, 127);
}

Advance advanceBlock (double blockStartBeat, double blockBeats, bool looping, double bpm,
                      LoopRange loop, double arrangementBeats, int numSamples, double sampleRate) noexcept
{
    Advance result;

    if (looping)
    {
        const double tempo = clampTempo (bpm);
        if (! (loop.end > loop.start))
        {
            result.position = loop.start;
            return result;
        }
        const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
        // The looping branch ignores blockBeats and works from tempo: 480 samples at 48000 Hz and
        // 120 bpm advance 0.02 beat.
        const double next = blockStartBeat + std::max (tempo, 1.0) / 60.0 * numSamples / rate;
        result.position = wrapIntoLoop (next, loop);
        return result;
    }

    const double end = std::max (arrangementBeats, 1.0);
    const double next = blockStartBeat + blockBeats;
    if (next >= end)
    {
        result.position = end;
        result.reachedEnd = true;
    }
    else
    {
        result.position = next;
    }
    return result;
}

} // namespace TransportMath
