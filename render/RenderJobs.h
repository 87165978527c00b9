#pragma once
// The offline render jobs' admission and hand-shakes: one render runs at a time; while it runs the audio callback is
// held paused, and the message-thread work that would change what it renders (the session, the mixer, the audio
// device, the input, a take) refuses to start; a cancel reaches only the render that runs.
//
// Threads: a render job's thread begins and ends its render and reads the cancel; any thread may ask to cancel;
// the audio thread acknowledges the pause at the start of every block the render holds back; the message thread
// holds the start gate around the work a render must not start in the middle of.

#include <JuceHeader.h>
#include <atomic>
#include <mutex>

class RenderJobs
{
public:
    // Held around message-thread work that changes the device, the recording or the session (before it checks
    // running()), so that a render never starts in its middle.
    std::unique_lock<std::mutex> holdStarts() { return std::unique_lock<std::mutex> (startGate); }

    // Whether a render runs (set from its admission to its end). Any thread.
    bool running() const noexcept { return active.load (std::memory_order_acquire); }
    const std::atomic<bool>& runningFlag() const noexcept { return active; }

    // Admits one render: "bounce in progress" while another runs, "bounce: recording in progress" while a take
    // records; empty when admitted, which clears an earlier cancel and the pause acknowledgement and raises
    // `started` (when given) for this render alone.
    juce::String begin (bool takeRecording, std::atomic<bool>* started);
    // Ends the admitted render: lowers its `started`, clears the cancel and the acknowledgement, lets the next in.
    void end();

    // Asks the running render to stop at its next check; with no render running it does nothing, so a cancel never
    // reaches a render that starts later. Any thread.
    void requestCancel();
    bool cancelRequested() const noexcept { return cancel.load (std::memory_order_acquire); }
    const std::atomic<bool>& cancelFlag() const noexcept { return cancel; }

    // Audio thread, at a block's start: true (with the pause acknowledged) when a render holds the callback, so
    // the block does nothing. No lock, no allocation.
    bool holdsCallback() noexcept;
    // Render thread: waits up to timeoutMs for the callback to acknowledge the pause; true once it has.
    bool waitForCallbackPause (int timeoutMs) const;
    // Whether the callback has acknowledged the pause of the running render. Any thread.
    bool callbackPaused() const noexcept { return paused.load (std::memory_order_acquire); }

private:
    friend struct RenderJobsTestAccess;

    std::mutex startGate;
    std::mutex cancelLock;                        // orders a cancel against the start and end of a render
    std::atomic<bool> active { false };
    std::atomic<bool> cancel { false };
    std::atomic<bool> paused { false };
    std::atomic<bool>* startedFlag = nullptr;     // guarded by cancelLock
};
