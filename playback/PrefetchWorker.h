#pragma once
// Its own thread: reads sample data ahead of the play position. The audio thread only queues requests.

#include <JuceHeader.h>
#include <atomic>
#include <functional>

namespace SampleStore
{
struct Asset;
}

class PrefetchWorker : public juce::Thread
{
public:
    static constexpr int requestSlots = 256;

    PrefetchWorker() : juce::Thread ("orvantix-prefetch") {}
    ~PrefetchWorker() override { stopThread (2000); }

    void run() override;

    // Frames of one asset the play position will reach soon.
    struct Request
    {
        const SampleStore::Asset* asset = nullptr;   // compared, never followed, by the queue
        int64_t startFrame = 0, endFrame = 0;
        uint32_t generation = 0;
    };
    static constexpr int maxPending = 96;

    // Queues a request of the current generation; false when 96 are pending. Audio thread: no lock, no allocation
    // (one producer).
    bool push (const SampleStore::Asset* asset, int64_t startFrame, int64_t endFrame) noexcept;
    // Requests waiting for the worker. Any thread.
    int pending() const noexcept;
    // Takes the oldest waiting request and serves it unless it is of an older generation; false when none waits.
    // The worker thread (or a test driving the worker in its place).
    bool serveNext();

    // Sets what the worker thread serves, before the thread starts: `request` one request of the current generation,
    // `jump` the latest jump (several asked for before it runs are served once).
    void serveWith (std::function<void (const Request&)> request, std::function<void()> jump);

    // Wakes the worker to serve a jump of the play position before the requests waiting. Any thread.
    void requestJump() noexcept;

    // A new generation: the requests waiting, and any queued before this, are dropped. Any thread.
    void newGeneration() noexcept { generation.fetch_add (1, std::memory_order_acq_rel); }

private:
    friend struct PrefetchTestAccess;

    std::function<void (const Request&)> serve;
    std::function<void()> serveJump;

    // Requests of an older generation are dropped.
    std::atomic<uint32_t> generation { 0 };
    std::atomic<uint32_t> requestWrite { 0 }, requestRead { 0 };
    std::atomic<uint32_t> jumps { 0 };

    Request requests[requestSlots];
};
