// A render job's thread, the audio thread (holdsCallback) and any thread that cancels.
#include "render/RenderJobs.h"

#include <chrono>
#include <thread>

juce::String RenderJobs::begin (bool takeRecording, std::atomic<bool>* started)
{
    // The gate comes first, so begin waits here for message-thread work under holdStarts() before
    // it takes cancelLock. end() and requestCancel() take cancelLock alone and are not held up by
    // that work.
    const std::lock_guard<std::mutex> gate (startGate);
    const std::lock_guard<std::mutex> hold (cancelLock);
    bool expected = false;
    // A refused second render leaves here before touching the running one's cancel, pause or
    // started flag.
    if (! active.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        return "bounce in progress";
    // The take would miss every block the pause holds back.
    if (takeRecording)
    {
        active.store (false, std::memory_order_release);
        return "bounce: recording in progress";
    }
    // A cancel asked for before this render began is not this render's.
    cancel.store (false, std::memory_order_release);
    // A callback that read active just before end() can store its acknowledgement after end()
    // cleared it. Clearing again makes waitForCallbackPause() wait for a block held back by this
    // render.
    paused.store (false, std::memory_order_release);
    startedFlag = started;
    if (started != nullptr)
        started->store (true, std::memory_order_release);
    return {};
}

void RenderJobs::end()
{
    // The caller's started flag must live until here, where the pointer is dropped.
    const std::lock_guard<std::mutex> hold (cancelLock);
    if (startedFlag != nullptr)
        startedFlag->store (false, std::memory_order_release);
    startedFlag = nullptr;
    cancel.store (false, std::memory_order_release);
    paused.store (false, std::memory_order_release);
    active.store (false, std::memory_order_release);
}

void RenderJobs::requestCancel()
{
    // Without the lock, one render could end and another begin between the test and the store, and
    // the newcomer would be cancelled.
    const std::lock_guard<std::mutex> hold (cancelLock);
    if (active.load (std::memory_order_acquire))
        cancel.store (true, std::memory_order_release);
}

bool RenderJobs::holdsCallback() noexcept
{
    if (! active.load (std::memory_order_acquire))
        return false;
    paused.store (true, std::memory_order_release);
    return true;
}

bool RenderJobs::waitForCallbackPause (int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! paused.load (std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    // The last read counts an acknowledgement that arrived as the deadline passed.
    return paused.load (std::memory_order_acquire);
}
