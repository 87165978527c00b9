#pragma once
// Whether live blocks keep handing their tracks' chains to the live workers, judged from what the handed-over blocks
// measure: the time the tracks took with the workers beside the audio thread, against the time they would have taken
// on the audio thread alone (what each task took wherever it ran, and the mix's pass over them).
//
// The workers stay while they pay. A window of handed-over blocks whose times add up to 90 % or more of their
// one-thread times, or that holds two blocks the workers made later than one thread by a quarter of the period or
// more (a worker woken late, or descheduled in the middle of a task), sends the blocks back to the audio thread for a
// hold. The hold starts at 2048 blocks (about 5 s at 128 frames) and doubles with every trial window that fails
// again, up to 64 times that; a window that pays starts it over. Pure: the caller measures. The audio thread.

#include <cstdint>

class LivePace
{
public:
    static constexpr int windowBlocks = 64;
    static constexpr int64_t firstHoldBlocks = 2048;
    static constexpr int longestHoldFactor = 64;
    static constexpr double payingShare = 0.9;      // the most of one thread's time a paying window may take
    static constexpr double stallShare = 0.25;      // the part of the period that makes a slower block a stall
    static constexpr int stallsPerWindow = 2;

    // A live block whose tracks ran on the workers: what they took, what one thread would have taken, the period.
    void handedOver (double micros, double oneThreadMicros, double periodMicros) noexcept;
    // A live block whose tracks ran on the audio thread alone.
    void ranAlone() noexcept;
    // Whether the next block may hand its tracks over.
    bool allows() const noexcept { return holdLeft == 0; }
    // How many holds the pace has begun.
    uint64_t holds() const noexcept { return holdCount; }
    // The length of the hold a failing window begins now.
    int64_t nextHoldBlocks() const noexcept { return firstHoldBlocks * holdFactor; }

private:
    void endWindow() noexcept;

    int blocksIn = 0, stalls = 0;
    double sum = 0.0, oneThreadSum = 0.0;
    int64_t holdLeft = 0;
    int holdFactor = 1;
    uint64_t holdCount = 0;
};
