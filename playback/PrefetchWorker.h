#pragma once
// Its own thread: reads sample data ahead of the play position. The audio thread only queues requests.

#include <JuceHeader.h>
#include <atomic>

class PrefetchWorker : public juce::Thread
{
public:
    static constexpr int requestSlots = 256;

    PrefetchWorker() : juce::Thread ("orvantix-prefetch") {}
    ~PrefetchWorker() override { stopThread (2000); }

    void run() override;

    // Requests of an older generation are dropped.
    std::atomic<uint32_t> generation { 0 };
    std::atomic<uint32_t> requestWrite { 0 }, requestRead { 0 };
    std::atomic<double> lookAheadSeconds { 1.0 };
    std::atomic<double> lookAheadFactor { 1.0 };
    std::atomic<unsigned long long> missBaseline { 0 };
};
