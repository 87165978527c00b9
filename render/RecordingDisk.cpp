// Message thread, except wakeWriter (audio thread) and writerLoop (the writer thread).
#include "render/RecordingDisk.h"

#include "render/RecordingFakeBackend.h"
#include <algorithm>
#include <chrono>

namespace RecordingDisk
{

namespace
{
constexpr const char* writerTimeoutText = "Recording writer did not finish in time";
}

Session::Session (int32_t ringFrames) : core (std::make_shared<Shared> (ringFrames)) {}

// Destroying a joinable std::thread ends the process, so stop() has to join the writer or move its
// handle away before the members are destroyed.
Session::~Session() { stop (destructorStopMs); }

void Session::wakeWriter() noexcept
{
    // When the lock is taken the notification is skipped. The writer's wait is bounded by
    // idleWaitMs, so the frames are then picked up about 2 ms later at worst, not lost.
    if (core->wakeMutex.try_lock())
    {
        core->wakeMutex.unlock();
        core->wakeCondition.notify_one();
    }
}

juce::String Session::start (const juce::File& finalFile, double rate)
{
    auto& s = *core;
    if (s.state.load() == (uint8_t) State::recording)
        return "Already recording";
    // Nothing clears this flag, so after one timed-out stop the session refuses further starts:
    // the old writer may still be using the ring and the backend.
    if (writerAbandoned)
        return "Recording writer still busy";
    if (s.backend == nullptr)
        s.backend = std::make_unique<FakeBackend>();

    juce::String error;
    if (! s.backend->createTemp (finalFile, error))
    {
        s.state.store ((uint8_t) State::failed);
        s.errorText = error;
        // Kind 0 has an empty code, which becomes "create_failed" below.
        s.errorCode = codeForKind (s.backend->reportedKind());
        if (s.errorCode.isEmpty())
            s.errorCode = "create_failed";
        s.backend->cleanupTemp();
        return error;
    }

    s.sampleRate = rate;
    // The ring has to be emptied before state says recording, since from then on the audio thread
    // may push.
    s.fifo.resetForStart();
    s.errorText = {};
    s.errorCode = {};
    s.stopRequested.store (false);
    s.writerFailed.store (false);
    s.backend->watchStopRequest (s.stopRequested);
    // Pairs with the acquire load in isAcceptingFrames(): a thread that sees recording also sees
    // the reset ring. Frames pushed before the writer is up wait there.
    s.state.store ((uint8_t) State::recording, std::memory_order_release);
    stopped = false;
    // std::thread throws std::system_error when no thread can be started. state already says
    // recording by then, so it is moved to failed, and the error text stays for a later stop() to
    // report.
    try
    {
        writer = std::thread (writerLoop, core);
    }
    catch (const std::system_error&)
    {
        s.state.store ((uint8_t) State::failed);
        s.errorText = "Could not start the recording writer";
        s.errorCode = "create_failed";
        s.backend->cleanupTemp();
        return s.errorText;
    }
    return {};
}

void Session::writerLoop (std::shared_ptr<Shared> shared)
{
    auto& s = *shared;
    float slice[writerSliceFrames * 2];
    uint64_t silence = 0;   // frames the audio thread lost here, written as silence so the take keeps its timing
    for (;;)
    {
        // Queued work is looked at before stopRequested, so a stop lets the writer empty the ring
        // before it returns.
        if (silence > 0 || s.fifo.hasWork())
        {
            if (silence == 0)
                silence = s.fifo.takeGap();
            int32_t n = 0;
            if (silence > 0)
            {
                // A long gap is spread over several rounds: 1200 lost frames go out as 512, 512
                // and 176. Taking the minimum in 64 bits keeps the cast from truncating.
                n = (int32_t) std::min<uint64_t> (silence, (uint64_t) writerSliceFrames);
                std::fill (slice, slice + 2 * n, 0.0f);
                silence -= (uint64_t) n;
            }
            else
            {
                n = s.fifo.pop (slice, writerSliceFrames);
            }
            // n is 0 when the producer publishes a gap at the reading place between takeGap() and
            // pop(); the next round takes that gap. Without a backend the frames are dropped.
            if (s.backend == nullptr || n == 0)
                continue;
            juce::String error;
            if (s.backend->writeFrames (slice, n, error))
                continue;
            // The take ends here: no more audio is queued, and what reached the disk is finalised into the take's file
            // at once, as a stop at this moment would have.
            const int kind = s.backend->reportedKind();
            // Both strings are written before the release store of endedItself, so a thread that
            // sees that flag through an acquire load can read them.
            s.errorText = error;
            s.errorCode = kind == 0 ? juce::String ("write_failure") : codeForKind (kind);
            s.state.store ((uint8_t) State::failed, std::memory_order_release);
            s.fifo.discardQueued();
            // With no frame written there is nothing to finalise: finalisedEarly stays false and
            // stop() reports a failure.
            if (s.backend->framesWritten() > 0)
            {
                juce::String finishError;
                s.finalisedEarly.store (s.backend->finalizeRename (finishError), std::memory_order_release);
            }
            s.writerFailed.store (true, std::memory_order_release);
            s.endedItself.store (true, std::memory_order_release);
            return;
        }
        if (s.stopRequested.load (std::memory_order_acquire))
            return;
        // The predicate is checked under the lock, and the timeout covers the wakes that
        // wakeWriter() skips.
        std::unique_lock<std::mutex> wait (s.wakeMutex);
        s.wakeCondition.wait_for (wait, std::chrono::milliseconds (idleWaitMs), [&s] {
            return s.fifo.hasWork() || s.stopRequested.load (std::memory_order_acquire);
        });
    }
}

StopResult Session::stop (int timeoutMs)
{
    StopResult result;
    auto& s = *core;
    if (stopped || s.state.load() == (uint8_t) State::idle)
    {
        result.errorText = "Not recording";
        result.errorCode = "not_recording";
        result.invalid = true;
        return result;
    }

    // Leaving recording first makes isAcceptingFrames() false, so the ring gets no steady supply
    // while the writer drains it.
    s.state.store ((uint8_t) State::stopping, std::memory_order_release);
    s.stopRequested.store (true, std::memory_order_release);
    {
        // Taking the lock after setting the flag means the writer either sees the flag in its
        // predicate or is already waiting when the notification comes.
        const std::lock_guard<std::mutex> hold (s.wakeMutex);
        s.wakeCondition.notify_all();
    }

    // Not joinable when start() failed before a writer existed; finish() then reports the stored
    // error.
    if (writer.joinable())
    {
        // The done flag and the writer's handle live with the joining thread, not on this stack, so an
        // abandoned join stays valid.
        auto done = std::make_shared<std::atomic<bool>> (false);
        // std::thread has no join with a timeout, so a helper thread does the join and this one
        // polls its flag.
        std::thread joiner ([w = std::move (writer), done]() mutable {
            w.join();
            done->store (true, std::memory_order_release);
        });
        // A negative timeout counts as 0, which leaves a single look at the flag.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));
        while (! done->load (std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        {
            {
                const std::lock_guard<std::mutex> hold (s.wakeMutex);
                s.wakeCondition.notify_all();
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        // Checked once more after the loop, so a writer that ends right at the deadline still
        // counts as joined.
        if (done->load (std::memory_order_acquire))
        {
            joiner.join();
        }
        else
        {
            joiner.detach();
            writerAbandoned = true;
            result.timedOutJoiningWriter = true;
        }
    }

    stopped = true;
    finish (result);
    return result;
}

void Session::finish (StopResult& result)
{
    auto& s = *core;
    auto* sink = s.backend.get();
    result.overrunFrames = s.fifo.overrunFrames();
    result.overrunEvents = s.fifo.overrunEvents();
    result.incomplete = result.overrunFrames != 0 || result.overrunEvents != 0;
    if (sink != nullptr)
    {
        result.framesWritten = sink->framesWritten();
        result.finalPath = sink->finalPath();
        result.tempPath = sink->tempPath();
    }

    // tempExists() is asked at the moment of the call, so any cleanup or rename has to come before
    // fail() for tempTakeKept to be right.
    auto fail = [&] (const juce::String& text, const juce::String& code, State next) {
        result.invalid = true;
        result.errorText = text;
        result.errorCode = code;
        result.tempTakeKept = sink != nullptr && sink->tempExists();
        s.state.store ((uint8_t) next, std::memory_order_release);
    };

    if (result.timedOutJoiningWriter)
    {
        // The abandoned writer may still be inside the backend: touch nothing but the atomic getters.
        fail (writerTimeoutText, "writer_timeout", State::failed);
        return;
    }
    // errorText and errorCode are plain strings that the writer may write, so they are read only
    // past the timeout return, when the writer is joined or never ran.
    const auto reason = s.errorText.isNotEmpty() ? s.errorText : juce::String ("Disk error");
    const auto reasonCode = s.errorCode.isNotEmpty() ? s.errorCode : juce::String ("disk_error");
    // The sink's failure becomes the end reason of a successful stop, because the take already
    // lies at its final path.
    if (s.finalisedEarly.load (std::memory_order_acquire))
    {
        result.ok = true;
        result.endedEarly = true;
        result.endReason = reason;
        result.endCode = reasonCode;
        result.framesWritten = sink->framesWritten();
        s.state.store ((uint8_t) State::idle, std::memory_order_release);
        return;
    }
    // stop() has overwritten an earlier failed state with stopping, so such a failure is
    // recognised by writerFailed or by the stored text. The state test catches a writer that
    // failed while draining.
    if (s.writerFailed.load() || s.state.load() == (uint8_t) State::failed || s.errorText.isNotEmpty())
    {
        fail (reason, reasonCode, State::failed);
        return;
    }
    juce::String error;
    if (sink == nullptr || ! sink->flush (error))
    {
        fail (error.isNotEmpty() ? error : juce::String ("Flush failed"), "flush_failure", State::failed);
        return;
    }
    if (sink->framesWritten() == 0)
    {
        // Nothing to keep: the empty take leaves no file behind.
        sink->cleanupTemp();
        fail ("No audio captured", "empty", State::idle);
        return;
    }
    if (! sink->finalizeRename (error))
    {
        // The code comes from the first source that has one: the stored code, the backend's kind,
        // then "rename_failure".
        juce::String code = s.errorCode;
        if (code.isEmpty())
            code = codeForKind (sink->reportedKind());
        if (code.isEmpty())
            code = "rename_failure";
        fail (error.isNotEmpty() ? error : juce::String ("Rename failed"), code, State::failed);
        return;
    }
    // Tested only after the rename, so the take is at finalPath even though ok stays false and
    // invalid is set.
    if (result.incomplete)
    {
        // The take is kept where it was asked for, with silence where the audio thread lost frames: whatever was
        // played is never thrown away, and the stop still says that the take is not whole.
        fail ("Recording incomplete (FIFO overrun)", "overrun", State::idle);
        result.takeKept = true;
        return;
    }
    result.ok = true;
    s.state.store ((uint8_t) State::idle, std::memory_order_release);
}

} // namespace RecordingDisk
