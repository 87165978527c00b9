// The look-ahead of the prefetcher: the window and scan steps, and the chunks a block asks for where the file position
// jumps (a loop wrap), where warp markers lie, and at the loop start before a wrap. The worker thread records what it
// is asked for instead of decoding.
#include "support/HostProcess.h"
#include "support/PartAccess.h"

#include "playback/ClipScheduler.h"

#include <gtest/gtest.h>
#include <mutex>
#include <limits>
#include <set>

using namespace orvantix::test;

namespace
{
constexpr int64_t chunk = 65536;

struct LookAhead : ::testing::Test
{
    void SetUp() override
    {
        asset->lengthFrames = 60 * 48000;
        asset->fileRate = asset->playRate = 48000.0;
        PrefetchTestAccess::serve (ClipSchedulerTestAccess::prefetch (scheduler)) = [this] (const PrefetchWorker::Request& r) {
            const std::lock_guard<std::mutex> hold (lock);
            asked.insert (r.startFrame);
            EXPECT_EQ (r.endFrame - r.startFrame, chunk);
        };
        ClipSchedulerTestAccess::prefetch (scheduler).startThread();
    }

    RtClipView& clip (double lengthBeats)
    {
        graph.tracks.resize (1);
        graph.clips.resize (1);
        auto& c = graph.clips[0];
        c.trackIndex = 0;
        c.asset = asset.get();
        c.bakedLength = (int32_t) asset->lengthFrames;
        c.fileRate = 48000.0;
        c.lengthBeats = lengthBeats;
        return c;
    }

    // The chunk starts one block at this beat asks for, once the worker has taken every request.
    std::set<int64_t> askedAt (double beat, double bpm = 120.0)
    {
        scheduler.preBufferBang (graph, beat, bpm);
        EXPECT_TRUE (waitUntil ([&] { return ClipSchedulerTestAccess::prefetch (scheduler).pending() == 0; }));
        const std::lock_guard<std::mutex> hold (lock);
        return asked;
    }

    static std::set<int64_t> chunks (std::initializer_list<int64_t> indices)
    {
        std::set<int64_t> s;
        for (auto i : indices)
            s.insert (i * chunk);
        return s;
    }

    std::shared_ptr<SampleStore::Asset> asset = std::make_shared<SampleStore::Asset>();
    RtGraph graph;
    ClipScheduler scheduler;
    std::mutex lock;
    std::set<int64_t> asked;
};
} // namespace

TEST (LookAheadWindow, TheWindowAndStepsFollowTempoAndLookAhead)
{
    struct Case { double bpm, seconds, beats, fine, coarse; };
    for (const auto& c : { Case { 120.0, 1.0, 2.0, 1.0 / 12.0, 1.0 / 6.0 },
                           Case { 20.0, 0.75, 0.5, 0.5 / 24.0, 0.5 / 12.0 },   // the half-beat floor
                           Case { 240.0, 3.0, 12.0, 0.5, 1.0 },
                           Case { 0.0, 1.0, 0.5, 1.0 / 48.0, 1.0 / 24.0 },     // tempo taken as at least 1 bpm
                           Case { 60.0, 0.75, 0.75, 1.0 / 32.0, 1.0 / 16.0 } })
    {
        SCOPED_TRACE (c.bpm);
        const auto w = ClipScheduler::prefetchWindow (c.seconds, c.bpm);
        EXPECT_NEAR (w.beats, c.beats, 1e-12);
        EXPECT_NEAR (w.fineStep, c.fine, 1e-12);
        EXPECT_NEAR (w.coarseStep, c.coarse, 1e-12);
    }
}

// Played from beat 15.5 at 120 bpm (a window of 1.97 beats), a clip looping over beats 0..16 wraps from file frame
// 384,000 back to 0 inside the window: every chunk between is asked for, not only those at the scan points.
TEST_F (LookAhead, AJumpAsksForTheWholeSpanBetween)
{
    auto& c = clip (64.0);
    c.loopOn = true;
    c.loopStartBeat = 0.0;
    c.loopEndBeat = 16.0;
    // Chunk 5 holds frame 384,000 (the loop end), chunk 6 is the one after the last point before the wrap.
    EXPECT_EQ (askedAt (15.5), chunks ({ 0, 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ (asset->prefetchLo.load(), 0);
    EXPECT_GE (asset->prefetchHi.load(), 5 * chunk);
}

// Warp markers at beat 0 (0 s), 4 (2 s) and 40 (50 s), the window at the clip's start (beats 0..1.97, file frames
// 0..47,280 at 0.5 s a beat): a clip that does not loop asks for the chunks of the window alone; a looping one also
// for the chunk of every marker inside the clip and the one after it, since playback comes round to them.
TEST_F (LookAhead, MarkersOfALoopingWarpedClipAreAskedForAhead)
{
    struct Case { bool loops; std::set<int64_t> expected; };
    for (const auto& t : { Case { false, chunks ({ 0, 1 }) },
                           Case { true, chunks ({ 0, 1, 2, 2400000 / chunk, 2400000 / chunk + 1 }) } })
    {
        SCOPED_TRACE (t.loops);
        auto& c = clip (64.0);
        c.warped = true;
        c.markerCount = 3;
        c.markers[0] = { 0.0, 0.0 };
        c.markers[1] = { 4.0, 2.0 };
        c.markers[2] = { 40.0, 50.0 };
        c.loopOn = t.loops;
        c.loopStartBeat = 0.0;
        c.loopEndBeat = 64.0;
        {
            const std::lock_guard<std::mutex> hold (lock);
            asked.clear();
        }
        EXPECT_EQ (askedAt (0.0), t.expected);
    }
}

// From beat 62 the window (to 63.97) ends within one coarse step of the loop end at 64: the chunk at the loop start
// (beat 32, frame 768,000, chunk 11) is asked for before the wrap, besides the chunks of frames 1,488,000..1,535,280.
TEST_F (LookAhead, TheLoopStartIsAskedForBeforeTheWrap)
{
    auto& c = clip (128.0);
    c.loopOn = true;
    c.loopStartBeat = 32.0;
    c.loopEndBeat = 64.0;
    EXPECT_EQ (askedAt (62.0), chunks ({ 11, 22, 23, 24 }));
}

// A stretched clip is read ahead too, at the frames its voice plays around: a tones clip an octave up, from beat 30 at
// 120 bpm, plays around file frames 720,000..767,280 (chunks 10 and 11, and the one after), not where the direct
// path's transposition would read (twice as far in).
TEST_F (LookAhead, StretchedClipsAreAskedForAtTheFramesTheirVoicesRead)
{
    auto& c = clip (64.0);
    c.usesVoice = true;
    c.stretchMode = StretchEngine::Mode::tones;
    c.pitchCoarse = 12.0f;
    EXPECT_EQ (askedAt (30.0), chunks ({ 10, 11, 12 }));
}

// While the transport loops over beats 0..16 (120 bpm, a window of 1.97 beats), a window from beat 15.5 stops at the
// loop end (frames 372,000..384,000: chunk 5 and the one after it) and goes on from the loop start for the 1.47 beats
// left (frames 0..35,280: chunks 0 and 1); not looping, it runs on past beat 16 into chunk 7 instead. A window from
// beat 8 that does not reach the loop end asks for nothing at the loop start, but notes the frames the next pass plays
// first there (0..47,280), which trimming keeps.
TEST_F (LookAhead, TheWindowGoesOnFromTheTransportLoopStart)
{
    struct Case { double beat; bool loops; std::set<int64_t> expected; int64_t wrapHi; };
    for (const auto& t : { Case { 15.5, true, chunks ({ 0, 1, 5, 6 }), 47280 },
                           Case { 15.5, false, chunks ({ 5, 6, 7 }), -1 },
                           Case { 8.0, true, chunks ({ 2, 3, 4 }), 47280 } })
    {
        SCOPED_TRACE (t.beat);
        SCOPED_TRACE (t.loops);
        clip (128.0);
        ClipSchedulerTestAccess::lookAheadSeconds (scheduler) = 1.0;
        asset->wrapLo = std::numeric_limits<int64_t>::max();
        asset->wrapHi = -1;
        {
            const std::lock_guard<std::mutex> hold (lock);
            asked.clear();
        }
        scheduler.preBufferBang (graph, t.beat, 120.0, { t.loops, 0.0, 16.0 });
        EXPECT_TRUE (waitUntil ([&] { return ClipSchedulerTestAccess::prefetch (scheduler).pending() == 0; }));
        {
            const std::lock_guard<std::mutex> hold (lock);
            EXPECT_EQ (asked, t.expected);
        }
        EXPECT_EQ (asset->wrapLo.load(), t.loops ? 0 : std::numeric_limits<int64_t>::max());
        EXPECT_NEAR ((double) asset->wrapHi.load(), (double) t.wrapHi, 1.0);
    }
}
