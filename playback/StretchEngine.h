#pragma once
// Prepared on the message thread, run by the audio thread: the time-stretch voices of clip playback.

#include "playback/RtGraph.h"
#include <rubberband/RubberBandStretcher.h>
#include <atomic>
#include <memory>
#include <vector>

namespace StretchEngine
{

struct Voice
{
    static constexpr int queueCapacity = 4096;
    static constexpr int windowSize = 4096;

    std::unique_ptr<RubberBand::RubberBandStretcher> stretcherShort;
    std::unique_ptr<RubberBand::RubberBandStretcher> stretcherFormant;
    double rate = 0.0;
    int32_t maxBlock = 0;
    uint8_t stretchEngaged = 0;
    uint8_t needsPriming = 0;
    uint64_t pendingDelay = 0;
    uint64_t startDelay = 0;
    double lastBeat = -1.0e9;
    std::atomic<bool> needsReset { false };
    std::vector<float> grainWork[3];   // 24 x maxBlock each
    std::vector<float> mixWork[2];     // 2 x maxBlock + 64 each
    std::vector<float> inputWork[3];   // maxBlock + 4096 each
    std::vector<float> queues[3];      // room for queueCapacity entries each
    std::vector<float> window;         // Hann window of windowSize points
    char clipId[64] {};
    uint64_t clipProgress = 0;
    uint32_t useStamp = 0;
    uint8_t inUse = 0;

    // True when the voice already fits this rate (within 0.5 Hz) and block size, with its
    // stretchers when they are wanted.
    bool fits (double sampleRate, int block, bool withStretchers) const noexcept;

    // Rebuilds the work vectors, and the stretchers when wanted, for this rate and block size. Message thread.
    void rebuild (double sampleRate, int block, bool withStretchers);

    // Creates the two stretchers for the voice's rate and block size. Message thread.
    void buildStretchers();

    // Marks the voice free and due for a reset before its next block.
    void release() noexcept;
};

struct VoiceBank
{
    static constexpr int voiceCount = 64;

    int32_t useCounter = 0;
    std::atomic<bool> resetAll { false };
    uint64_t largestStartDelay = 0;
    double rate = 0.0;
    int32_t maxBlock = 0;
    Voice voices[voiceCount];

    // Prepares every voice for this rate and block size, rebuilding only those that do not fit;
    // returns the rate the bank had before. Message thread, while no block runs or when nothing changes.
    double prepare (double sampleRate, int blockSize);

    // Frees every voice and marks it for reset.
    void releaseAll() noexcept;

    // Creates the stretchers of every voice that lacks them, and keeps creating them at every later
    // prepare. Building 128 stretchers takes seconds, so the bank does it only once a session needs
    // stretch voices, never at a plain device start. Message thread, before the graph that uses them is published.
    void ensureStretchers();

    bool stretchersWanted = false;
};

} // namespace StretchEngine
