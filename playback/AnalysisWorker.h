#pragma once
// Its own thread ("orvantix-analysis"): measures audio files for analyze_sample jobs. The control thread enqueues,
// reads and cancels jobs; the worker writes their records. Neither holds both of the worker's mutexes at once.

#include "platform/RecursivePriorityMutex.h"
#include "playback/SampleStore.h"

#include <JuceHeader.h>
#include <atomic>
#include <deque>
#include <memory>
#include <unordered_map>

class AnalysisWorker : public juce::Thread
{
public:
    using Mutex = orvantix::platform::RecursivePriorityMutex;

    enum class State : int32_t { queued = 0, running = 1, done = 2, cancelled = 3, error = 4 };

    struct Job
    {
        uint64_t id = 0;
        juce::String path;
        std::atomic<bool> cancel { false };
    };

    struct Metrics
    {
        float samplePeak = 0.0f;
        float rms = 0.0f;
        float truePeak = 0.0f;        // 4x oversampled estimate, never below samplePeak
        float samplePeakDb = -100.0f;
        float truePeakDb = -100.0f;
        double durationSec = 0.0;
        double sampleRate = 48000.0;
        int32_t channels = 0;
        bool usedPinnedWhole = false; // measured from the store's whole buffer instead of the file
        juce::String error;
    };

    struct JobRecord
    {
        State state = State::queued;
        float progress01 = 0.0f;
        Metrics metrics;
        std::shared_ptr<Job> job;
    };

    static constexpr int blockFrames = 8192;
    static constexpr int idleWaitMs = 20;
    static constexpr int stopTimeoutMs = 4000;
    // Finished records kept for status requests; older finished ones are forgotten (their status reads as an
    // unknown job), so that a long-running engine does not keep one record per job it ever ran.
    static constexpr size_t keptFinishedRecords = 4096;

    AnalysisWorker (SampleStore::Store& store, juce::AudioFormatManager& formats);
    ~AnalysisWorker() override;

    // Queues a job for the file; its id, or 0 when the file is no longer there. Control thread.
    uint64_t enqueue (const juce::File& file);
    // The status object of a job: "jobId", "state", "progress01", the metrics, and "error" when there is one.
    juce::var status (uint64_t id) const;
    // Cancels a job; false for an unknown id. A running job stops at its next block.
    bool cancel (uint64_t id);
    // Cancels every queued and running job and empties the queue.
    void cancelAll();

    // Updates a record; a cancelled record stays cancelled.
    void publish (uint64_t id, State state, float progress, const Metrics& metrics);

    void run() override;

    // "queued", "running", "done", "cancelled", "error".
    static const char* stateName (State state) noexcept;
    // Measures one file (the worker's body for a job), publishing progress as it goes. Worker thread.
    void analyse (const Job& job);

private:
    void noteFinished (uint64_t id); // records mutex held

    SampleStore::Store& store;
    juce::AudioFormatManager& formats;
    mutable Mutex queueMutex;
    std::deque<std::shared_ptr<Job>> queue;
    mutable Mutex recordsMutex;
    std::unordered_map<uint64_t, JobRecord> records;
    std::deque<uint64_t> finishedOrder;
    std::atomic<uint64_t> nextJobId { 1 };
};
