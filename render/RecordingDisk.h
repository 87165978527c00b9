#pragma once
// Message thread builds and stops a recording; the audio thread feeds its ring; its writer thread drains it.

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

// Where a recording's frames go; the WAV backend writes a temporary raw file beside the final file.
class Backend
{
public:
    virtual ~Backend() = default;
};

// One recording to disk: its ring, the lock and condition that wake its writer, and its state.
struct Session
{
    explicit Session (int ringFrames = 1 << 18, double rate = 48000.0) : fifo (ringFrames), sampleRate (rate) {}
    ~Session();

    RecordingFifo fifo;
    std::mutex wakeMutex;
    std::condition_variable wake;
    std::atomic<uint8_t> state { (uint8_t) State::idle };
    double sampleRate = 48000.0;
    juce::String errorText, errorCode;
    std::atomic<bool> stopRequested { false }, failed { false }, writerDone { false };
    std::unique_ptr<Backend> backend;
    std::thread writer;

    // Audio thread: acquire load, no lock.
    bool isAcceptingFrames() const noexcept { return state.load (std::memory_order_acquire) == (uint8_t) State::recording; }

    // Wakes the writer if its lock is free; skipped otherwise (the frames wait in the ring).
    // Audio thread: try-lock only, never blocks.
    void wakeWriter() noexcept;

    // Stops the session and joins its writer thread.
    void stop (int waitMs);
};

} // namespace RecordingDisk
