#pragma once
// Pure transport arithmetic shared by the control thread (seek, tempo, time signature)
// and the audio thread (block advance). Nothing here locks, allocates or touches state.

#include <cstdint>

namespace TransportMath
{

constexpr double minimumLoopLength = 1.0 / 32.0;

struct LoopRange
{
    double start = 0.0;
    double end = minimumLoopLength;
};

// The loop made usable: non-finite bounds replaced, at least 1/32 beat long.
// Safe on the audio thread: no lock, no allocation.
LoopRange usableLoop (double loopStartBeat, double loopEndBeat) noexcept;

// Wraps a position into [start, end); a non-finite position, or one within 1e-9 loop
// lengths of a boundary, goes to the start. Safe on the audio thread: no lock, no allocation.
double wrapIntoLoop (double position, LoopRange loop) noexcept;

// The position a seek lands on: wrapped into the loop while looping and playing,
// else clamped to 0..max(arrangement length, 1).
double seekPosition (double target, bool loopingAndPlaying, LoopRange loop, double arrangementBeats) noexcept;

// Where play() starts: from 0 when not looping and parked at or past the arrangement end.
double playStartPosition (double position, bool looping, double arrangementBeats) noexcept;

// Tempo as stored by set_bpm: 40..300, 120 when not finite. Safe on the audio thread.
double clampTempo (double bpm) noexcept;

int clampTimeSigNumerator (int numerator) noexcept;
// The nearest of 1, 2, 4, 8, 16; ties go to the smaller; anything 2^30 or more away gives 4.
int snapTimeSigDenominator (int denominator) noexcept;

// A note-on velocity 0..1 as a MIDI velocity 1..127 (a non-number gives 1).
int velocityToMidi (float velocity) noexcept;

// One block of transport movement while playing.
struct Advance
{
    double position = 0.0;
    bool reachedEnd = false; // not looping and the arrangement end was reached: the transport stops
};

// The position after one block. `bpm` is the tempo re-read for the block (clamped here);
// `blockBeats` is the block length in beats used when not looping.
// Safe on the audio thread: no lock, no allocation.
Advance advanceBlock (double blockStartBeat, double blockBeats, bool looping, double bpm,
                      LoopRange loop, double arrangementBeats, int numSamples, double sampleRate) noexcept;

} // namespace TransportMath
