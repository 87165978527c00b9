// The recording session with its writer thread, through the in-memory backend and test backends.
#include "render/RecordingDisk.h"
#include "render/RecordingFakeBackend.h"
#include "support/HostProcess.h"
#include "support/PartAccess.h"

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <tuple>
#include <vector>

using namespace RecordingDisk;

namespace
{
// Polls done() about every millisecond on the calling thread, so what it reads must be fit to be
// read while the writer runs. The condition is tested before the deadline, so one that already
// holds succeeds whatever the limit.
template <typename Predicate>
bool waitFor (Predicate done, std::chrono::milliseconds limit = std::chrono::seconds (20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (! done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

// The path is only a name here: LatchedBackend stores it and opens nothing, so the folder need not
// exist.
const juce::File takeFile ("/nonexistent-folder/take.wav");

// A sink whose first write blocks until the test opens the latch, whatever the stop request says,
// and which records what the session asked of it afterwards.
struct LatchedBackend final : Backend
{
    // Shared between the test and the backend, so the test can still look at it after the session
    // and the backend are gone. The lock guards the three flags; the counters are atomic and are
    // read without it.
    struct Probe
    {
        std::mutex lock;
        std::condition_variable changed;
        bool inWrite = false, released = false, destroyed = false;
        std::atomic<int> flushes { 0 }, finalizes { 0 }, cleanups { 0 };
    };

    explicit LatchedBackend (std::shared_ptr<Probe> p) : probe (std::move (p)) {}
    // Reports the end of the backend to a waiting test. The guard unlocks before the probe member
    // lets go of its share, so the mutex outlives its last use here.
    ~LatchedBackend() override
    {
        const std::lock_guard<std::mutex> hold (probe->lock);
        probe->destroyed = true;
        probe->changed.notify_all();
    }

    // The temporary file is the take's path with the extension raw, which is what the timeout test
    // expects in tempPath.
    bool createTemp (const juce::File& f, juce::String&) override { finalFile = f; tempFile = f.withFileExtension ("raw"); return true; }
    bool writeFrames (const float*, int32_t count, juce::String&) override
    {
        std::unique_lock<std::mutex> hold (probe->lock);
        probe->inWrite = true;
        probe->changed.notify_all();
        // Waiting gives up the lock, so the test can see inWrite and set released. The flag stays
        // set, so later writes pass straight through.
        probe->changed.wait (hold, [this] { return probe->released; });
        frames += (uint64_t) count;
        return true;
    }
    bool flush (juce::String&) override { ++probe->flushes; return true; }
    bool finalizeRename (juce::String&) override { ++probe->finalizes; return true; }
    void cleanupTemp() override { ++probe->cleanups; }
    bool tempExists() const override { return true; }
    bool finalExists() const override { return false; }

    std::shared_ptr<Probe> probe;
};
} // namespace

TEST (RecordingSession, StopWithoutAStartIsNotRecording)
{
    Session session (2048);
    const auto r = session.stop (100);
    EXPECT_FALSE (r.ok);
    EXPECT_TRUE (r.invalid);
    EXPECT_EQ (r.errorText, "Not recording");
    EXPECT_EQ (r.errorCode, "not_recording");
    EXPECT_EQ (session.state(), State::idle);
}

TEST (RecordingSession, WriterMovesEveryFrameAProducerPushes)
{
    // Ten seconds at 48 kHz through a ring of two seconds' room: the producer waits for room as an audio
    // thread never would, so nothing overruns and every frame must arrive in order.
    Session session (RecordingFifo::capacityForRate (24000.0));
    // The session takes ownership of the backend. The raw pointer is read again after stop(),
    // which relies on the session still holding the backend then.
    auto* sink = new FakeBackend();
    session.setBackend (std::unique_ptr<Backend> (sink));
    ASSERT_EQ (session.start (takeFile, 48000.0), juce::String());
    EXPECT_EQ (session.state(), State::recording);
    EXPECT_EQ (session.sampleRate(), 48000.0);

    static constexpr int total = 480000, block = 512;
    std::thread producer ([&session] {
        std::vector<float> l (block), r (block);
        for (int start = 0; start < total; start += block)
        {
            // 480000 is not a multiple of 512: after 937 full blocks the last one has 256 frames.
            const int n = std::min (block, total - start);
            for (int i = 0; i < n; ++i)
            {
                // A float holds whole numbers exactly up to 16777216, so each frame carries its
                // own index and can be compared for equality.
                l[(size_t) i] = (float) (start + i);
                r[(size_t) i] = -(float) (start + i);
            }
            for (int queued = 0; queued < n;)
            {
                // Asks for no more than the free room, because a longer push would count the rest
                // as lost. The writer can only add room in the meantime, so the figure may be too
                // low but not too high.
                queued += session.fifo().tryPush (l.data() + queued, r.data() + queued, std::min (n - queued, session.fifo().usable() - session.fifo().available()));
                session.wakeWriter();
                if (queued < n)
                    std::this_thread::yield();
            }
        }
    });
    // Joined before the stop, so that all frames are already queued when the session is told to
    // finish.
    producer.join();

    const auto result = session.stop (5000);
    ASSERT_TRUE (result.ok) << result.errorText;
    EXPECT_FALSE (result.incomplete);
    EXPECT_EQ (result.framesWritten, (uint64_t) total);
    EXPECT_EQ (result.overrunFrames, 0u);
    EXPECT_EQ (session.state(), State::idle);
    EXPECT_TRUE (sink->finalExists());

    const auto frames = sink->copyFrames();
    ASSERT_EQ (frames.size(), (size_t) total * 2);
    for (int i = 0; i < total; ++i)
    {
        ASSERT_EQ (frames[(size_t) (2 * i)], (float) i) << i;
        ASSERT_EQ (frames[(size_t) (2 * i + 1)], -(float) i) << i;
    }
}

// An overrun keeps the take: the frames that fit, silence as long as the frames lost, then what came after, so that
// everything played lands where it was played. The stop still says the take is not whole.
TEST (RecordingSession, AnOverrunKeepsTheTakeWithSilenceWhereFramesWereLost)
{
    Session session (2048);
    auto* sink = new FakeBackend();
    session.setBackend (std::unique_ptr<Backend> (sink));
    ASSERT_EQ (session.start (takeFile, 48000.0), juce::String());
    std::vector<float> loud (5000, 0.5f), after (300, 0.25f);
    // The ring has 2048 slots and keeps one free, so 2047 frames fit and 5000 - 2047 = 2953 are
    // lost.
    EXPECT_EQ (session.fifo().tryPush (loud.data(), loud.data(), 5000), 2047);
    // The writer must empty the ring first, or the next 300 frames might not all fit and the
    // overrun counts would change.
    ASSERT_TRUE (orvantix::test::waitUntil ([&] { return session.fifo().available() == 0; }));
    EXPECT_EQ (session.fifo().tryPush (after.data(), after.data(), 300), 300);

    const auto r = session.stop (2000);
    EXPECT_FALSE (r.ok);
    EXPECT_TRUE (r.incomplete);
    EXPECT_TRUE (r.invalid);
    EXPECT_EQ (r.errorText, "Recording incomplete (FIFO overrun)");
    EXPECT_EQ (r.errorCode, "overrun");
    EXPECT_EQ (r.overrunFrames, 2953u);
    EXPECT_EQ (r.overrunEvents, 1u);
    // A result that is not ok can still have a finished take, so ok alone does not tell whether
    // the file exists.
    EXPECT_TRUE (r.takeKept);
    EXPECT_FALSE (r.tempTakeKept);
    EXPECT_TRUE (sink->finalExists());
    // 2047 frames that fitted, 2953 of silence and 300 pushed afterwards.
    EXPECT_EQ (r.framesWritten, 5300u);
    const auto frames = sink->copyFrames();
    ASSERT_EQ (frames.size(), 2u * 5300u);
    for (const auto& [from, to, value] : { std::tuple { 0, 2047, 0.5f }, std::tuple { 2047, 5000, 0.0f }, std::tuple { 5000, 5300, 0.25f } })
        for (int i = from; i < to; ++i)
            ASSERT_EQ (frames[(size_t) (2 * i)], value) << "frame " << i;
    EXPECT_EQ (session.state(), State::idle);
}

// Faults strike at one of three points. Kinds 1, 2, 4 and 8 make start() fail, kinds 3 and 5 end
// the take while the writer is writing, and kinds 6 and 7 show only when stop() finishes the file.
TEST (RecordingSession, EachFaultKindEndsWithItsMessageAndCode)
{
    // endsEarly: the write failed with frames already in the take, so the writer finalised them there and then.
    struct Case { int kind; bool startFails; bool endsEarly; const char* message; const char* code; uint64_t frames; };
    // 100 frames are pushed at once, so the writer hands them over in one slice.
    const Case cases[] = {
        { 1, true, false, "Disk full", "disk_full", 0 },
        { 2, true, false, "Permission denied", "permission_denied", 0 },
        { 3, false, false, "Recording file deleted", "file_deleted", 0 },
        { 4, true, false, "Recording directory removed", "directory_removed", 0 },
        { 5, false, true, "Short write", "short_write", 50 },
        { 6, false, false, "Flush failed", "flush_failure", 100 },
        { 7, false, false, "Rename failed", "rename_failure", 100 },
        { 8, true, false, "Storage device disconnected", "device_disconnect", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.kind);
        Session session (2048);
        auto* sink = new FakeBackend();
        // Set before the session takes the backend, and so before a writer thread can be using it.
        RecordingBackendTestAccess::forceFault (*sink, (uint8_t) c.kind);
        session.setBackend (std::unique_ptr<Backend> (sink));
        const auto startError = session.start (takeFile, 48000.0);
        if (c.startFails)
        {
            EXPECT_EQ (startError, c.message);
            EXPECT_EQ (session.state(), State::failed);
            // After a failed start the code is read from the shared state, since start() itself
            // returns only the message.
            EXPECT_EQ (session.shared().errorCode, c.code);
            EXPECT_FALSE (sink->tempExists());
            continue;
        }
        ASSERT_EQ (startError, juce::String());
        std::vector<float> block (100, 0.5f);
        ASSERT_EQ (session.fifo().tryPush (block.data(), nullptr, 100), 100);
        session.wakeWriter();
        // Kinds 6 and 7 have to wait for all 100 frames instead: their writes succeed, and the
        // take goes on until it is stopped.
        if (c.kind == 3 || c.kind == 5)
        {
            // The take ends by itself: no stop is needed to learn of it.
            ASSERT_TRUE (waitFor ([&] { return session.endedItself(); }));
            EXPECT_EQ (session.state(), State::failed);
            EXPECT_EQ (sink->finalExists(), c.endsEarly) << "finalised at once";
        }
        else
            ASSERT_TRUE (waitFor ([&] { return sink->framesWritten() == 100; }));

        const auto r = session.stop (2000);
        // A short write counts as ok because the 50 frames that arrived were finalised. Its cause
        // is then reported in endReason and endCode, not in errorText and errorCode.
        EXPECT_EQ (r.ok, c.endsEarly);
        EXPECT_EQ (r.invalid, ! c.endsEarly);
        EXPECT_EQ (r.endedEarly, c.endsEarly);
        EXPECT_EQ (c.endsEarly ? r.endReason : r.errorText, c.message);
        EXPECT_EQ (c.endsEarly ? r.endCode : r.errorCode, c.code);
        EXPECT_EQ (r.framesWritten, c.frames);
        EXPECT_FALSE (r.timedOutJoiningWriter);
        EXPECT_EQ (session.state(), c.endsEarly ? State::idle : State::failed);
    }
    // Kind 9 has a message of its own but shares a general code, and kind 0, no fault, has an
    // empty one.
    EXPECT_EQ (codeForKind (9), "disk_error");
    EXPECT_EQ (messageForKind (9), "File size limit reached");
    EXPECT_EQ (codeForKind (0), "");
}

TEST (RecordingSession, AStartWhileRecordingIsRefused)
{
    Session session (2048);
    ASSERT_EQ (session.start (takeFile, 44100.0), juce::String());
    // The refusal must not disturb the running take, so the state is still recording afterwards.
    // Nothing stops that take here, which leaves it to the session's destructor.
    EXPECT_EQ (session.start (takeFile, 44100.0), "Already recording");
    EXPECT_EQ (session.state(), State::recording);
}

TEST (RecordingSession, ATakeWithoutFramesIsEmpty)
{
    Session session (2048);
    auto* sink = new FakeBackend();
    session.setBackend (std::unique_ptr<Backend> (sink));
    ASSERT_EQ (session.start (takeFile, 48000.0), juce::String());
    const auto r = session.stop (2000);
    EXPECT_FALSE (r.ok);
    EXPECT_EQ (r.errorText, "No audio captured");
    EXPECT_EQ (r.errorCode, "empty");
    // With no frames there is nothing worth keeping, so neither the temporary nor the final file
    // may remain.
    EXPECT_FALSE (sink->tempExists());
    EXPECT_FALSE (sink->finalExists());
    EXPECT_EQ (session.state(), State::idle);
    // A second stop finds nothing left to finish.
    EXPECT_EQ (session.stop (100).errorCode, "not_recording");
}

// Holds the writer inside its first write, lets stop() give up on it, destroys the session and
// only then releases the writer. The backend has to stay alive for as long as the writer uses it,
// even after the session is gone.
TEST (RecordingSession, AWriterThatDoesNotFinishIsAbandonedAndTheTakeNotFinalised)
{
    auto probe = std::make_shared<LatchedBackend::Probe>();
    {
        Session session (2048);
        session.setBackend (std::make_unique<LatchedBackend> (probe));
        ASSERT_EQ (session.start (takeFile, 48000.0), juce::String());
        std::vector<float> block (600, 0.5f);
        ASSERT_EQ (session.fifo().tryPush (block.data(), block.data(), 600), 600);
        session.wakeWriter();
        {
            std::unique_lock<std::mutex> hold (probe->lock);
            // Makes sure that the writer is blocked before the stop; otherwise the stop could come
            // before the write had begun. The lock is released at the end of this block, before
            // stop() runs.
            ASSERT_TRUE (probe->changed.wait_for (hold, std::chrono::seconds (20), [&] { return probe->inWrite; }));
        }

        // The writer cannot finish before the latch opens, so a short limit is enough to force the
        // timeout.
        const auto r = session.stop (50);
        EXPECT_TRUE (r.timedOutJoiningWriter);
        EXPECT_FALSE (r.ok);
        EXPECT_TRUE (r.invalid);
        EXPECT_EQ (r.errorCode, "writer_timeout");
        // The unfinished take stays on record under its temporary path, so the caller can tell the
        // user where it is.
        EXPECT_TRUE (r.tempTakeKept);
        EXPECT_EQ (r.tempPath, takeFile.withFileExtension ("raw").getFullPathName());
        // Nothing was flushed, finalised or deleted under the writer.
        EXPECT_EQ (probe->flushes.load(), 0);
        EXPECT_EQ (probe->finalizes.load(), 0);
        EXPECT_EQ (probe->cleanups.load(), 0);
        EXPECT_EQ (session.state(), State::failed);
        // The abandoned writer still holds the old backend, so a new take is refused, with a
        // different message from the one for a running take.
        EXPECT_EQ (session.start (takeFile, 48000.0), "Recording writer still busy");
    }   // the session goes while its writer is still blocked

    {
        const std::lock_guard<std::mutex> hold (probe->lock);
        // The session is already destroyed here, yet the backend must not be, since the writer is
        // still inside writeFrames().
        EXPECT_FALSE (probe->destroyed);
        // Changed under the lock, so the writer cannot miss it between testing the flag and going
        // to sleep.
        probe->released = true;
        probe->changed.notify_all();
    }
    // The writer drains the last frames into a backend that is still alive, ends and frees it, untouched by
    // anyone else: the destructor's stop found nothing to do.
    std::unique_lock<std::mutex> hold (probe->lock);
    // The predicate also covers a backend that was freed before this wait began.
    EXPECT_TRUE (probe->changed.wait_for (hold, std::chrono::seconds (20), [&] { return probe->destroyed; }));
    EXPECT_EQ (probe->finalizes.load(), 0);
    EXPECT_EQ (probe->cleanups.load(), 0);
}
