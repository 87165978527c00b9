#pragma once
// Prepared on the message thread, searched on the audio thread (no allocation, no lock): the place where a grain
// of audio best continues what an overlap-add output already holds.

#include <vector>

// A grain laid over the tail of earlier grains adds to them; where the two waveforms are out of phase they cancel.
// The search tries the grain at offsets around its nominal place and keeps the one whose waveform matches the
// held audio best over the overlap: the largest normalised cross-correlation of the two mixes (left plus right),
// weighted by the windows the held audio was made of and by the new grain's window, so that the samples where
// both really meet count most. Offsets are tried first on four-sample averages, every fourth offset, then one by
// one around the best of those (and around the nearest that comes close to it). Each offset away from the nominal
// place costs a little, so that among matches that are as good as each other (the periods of a steady tone) the
// nearest wins, and a grain that already fits where it is stays there.
class WaveformMatch
{
public:
    static constexpr int decimation = 4;

    // Scratch for overlaps of up to maxLength samples and offsets within ±maxRange. Message thread.
    void prepare (int maxLength, int maxRange);

    // Whether the scratch holds an overlap of `length` samples searched within ±range. Any thread.
    bool fits (int length, int range) const noexcept;

    // heldLeft/heldRight: the windowed samples the output has summed at overlap samples 0 .. length - 1, heldWeight
    // the sum of their windows; window: the new grain's window at those samples; candidateLeft/Right: the grain's
    // audio read from `range` samples before its nominal place, so that at offset d the grain's sample for overlap
    // sample k is candidate[k + range + d] (length + 2 x range samples, silence where nothing could be read).
    // Returns the best d within -range .. range; 0 when nothing is held or the scratch does not fit.
    // Audio thread: no allocation, no lock.
    int bestOffset (const float* heldLeft, const float* heldRight, const float* heldWeight, const float* window,
                    const float* candidateLeft, const float* candidateRight, int length, int range) noexcept;

private:
    int lengthCapacity = 0, rangeCapacity = 0;
    // Full resolution, then four-sample averages: the held mix times the windows, the product of the windows, the
    // candidate mix and its square.
    std::vector<float> target, weight, mix, mixSquared;
    std::vector<float> coarseTarget, coarseWeight, coarseMix, coarseMixSquared;
    // One entry per offset tried in a pass.
    std::vector<float> cross, energy;
};
