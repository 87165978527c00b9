#pragma once
// One recording to disk. The message thread starts, stops and destroys it; the audio thread only pushes
// into its ring and wakes its writer; the writer thread drains the ring into the backend.

#include "render/RecordingBackend.h"
#include "render/RecordingFifo.h"
#include <JuceHeader.h>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace RecordingDisk
{

enum class State : uint8_t { idle = 0, recording = 1, failed = 2, stopping = 3 };

// What stop() found and did. A take whose sink failed while recording was finalised at that moment with what it held
// (ok, endedEarly, with the failure as endReason and endCode). On a failure the unfinished take stays on disk whenever
// it still exists (tempTakeKept, at tempPath); after an overrun the take is finalised all the same, with silence where
// frames were lost (takeKept, at finalPath).
struct StopResult
{
    bool ok = false;                 // finalised into finalPath
    bool incomplete = false;         // the ring overran at least once
    bool invalid = false;            // the stop failed
    juce::String errorText, errorCode;
    juce::String finalPath, tempPath;
    uint64_t framesWritten = 0;      // frames the backend accepted
    uint64_t overrunFrames = 0, overrunEvents = 0;
    bool timedOutJoiningWriter = false;
    bool tempTakeKept = false;
    bool takeKept = false;           // an incomplete take finalised into finalPath
    bool endedEarly = false;         // the sink failed and the take was finalised then
    juce::String endReason, endCode;
};

class Session
{
public:
    static constexpr int32_t writerSliceFrames = 512;
    static constexpr int idleWaitMs = 2;
    static constexpr int destructorStopMs = 200;

    // Everything the writer thread uses. The session and its writer each hold it, so a writer abandoned
    // after a stop timeout never outlives its ring, backend or flags.
    struct Shared
    {
        explicit Shared (int32_t ringFrames) : fifo (ringFrames) {}

        RecordingFifo fifo;
        std::unique_ptr<Backend> backend;
        std::mutex wakeMutex;                // guards nothing but the writer's wait
        std::condition_variable wakeCondition;
        std::atomic<uint8_t> state { (uint8_t) State::idle };
        std::atomic<bool> stopRequested { false };
        std::atomic<bool> writerFailed { false };
        // The writer finalised the take after its sink failed, and is done: the take ended by itself.
        std::atomic<bool> finalisedEarly { false }, endedItself { false };
        double sampleRate = 48000.0;
        // Written by start (message thread) or by the writer before it ends; read only after both.
        juce::String errorText, errorCode;
    };

    // A ring of at least ringFrames (a power of two); 48000 Hz sizing by default.
    explicit Session (int32_t ringFrames = RecordingFifo::capacityForRate (48000.0));
    // Stops first (200 ms for the writer), finalising a take that is still running.
    ~Session();

    // The sink; set before start. Without one, start uses an in-memory FakeBackend.
    void setBackend (std::unique_ptr<Backend> sink) { core->backend = std::move (sink); }
    Backend* backend() const noexcept { return core->backend.get(); }

    // Opens the backend's temporary data and starts the writer. Empty on success, else the error.
    // Message thread, with no other thread touching the session.
    juce::String start (const juce::File& finalFile, double rate);

    // Stops the writer (waiting up to timeoutMs for it to drain the ring) and finalises the take.
    // A writer that does not finish in time is abandoned and the take reported as failed ("writer_timeout"):
    // it is never finalised while frames may still be on their way. Message thread.
    StopResult stop (int timeoutMs);

    // Audio thread: an acquire load, no lock.
    bool isAcceptingFrames() const noexcept { return core->state.load (std::memory_order_acquire) == (uint8_t) State::recording; }
    // The sink failed while recording and the writer has finalised what it held (or found nothing to keep) and ended:
    // the take is over, and stop() reports it. Any thread.
    bool endedItself() const noexcept { return core->endedItself.load (std::memory_order_acquire); }
    // Why the sink failed ("Disk full") and its code; only once endedItself() is true.
    juce::String failureText() const { return endedItself() ? core->errorText : juce::String(); }
    juce::String failureCode() const { return endedItself() ? core->errorCode : juce::String(); }
    // Wakes the writer when its lock is free; skipped otherwise (the frames wait in the ring).
    // Audio thread: try-lock only, never blocks.
    void wakeWriter() noexcept;

    RecordingFifo& fifo() noexcept { return core->fifo; }
    State state() const noexcept { return (State) core->state.load (std::memory_order_acquire); }
    double sampleRate() const noexcept { return core->sampleRate; }
    // The parts shared with the writer thread, for the audio feed and for tests.
    Shared& shared() noexcept { return *core; }

private:
    static void writerLoop (std::shared_ptr<Shared> shared);
    void finish (StopResult& result);

    std::shared_ptr<Shared> core;
    std::thread writer;
    bool stopped = false;           // a stop produced its result; later stops find nothing to do
    bool writerAbandoned = false;   // a stop timed out; the writer still runs on its own
};

} // namespace RecordingDisk
