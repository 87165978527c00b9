// Publishing sessions with real sample files: the loading phases, what a publication keeps and drops, and what a
// failed publication leaves in place.
#include "support/AudioFileSupport.h"
#include "support/PartAccess.h"

#include "playback/ClipScheduler.h"
#include "playback/SampleLoading.h"
#include "rt/DeferredDeleteQueue.h"

using namespace orvantix::test;

namespace
{
// Sets id and path alone, so a test turns on warping, hiQ or ramMode itself. Clips that share a
// session need an id of their own where the test tells them apart by it.
SessionAudioClipIR clipOf (const juce::File& f, const juce::String& id = "c")
{
    SessionAudioClipIR c;
    c.id = id;
    c.path = f.getFullPathName();
    return c;
}

// Puts all clips on the single track "t" in the order given. The tests index the graph's clips by
// that order.
SessionIR sessionWith (std::vector<SessionAudioClipIR> clips, const juce::String& kind = "audio")
{
    SessionIR s;
    SessionTrackIR t;
    t.id = "t";
    t.kind = kind;
    for (auto& c : clips)
        t.clips.add (c);
    s.tracks.add (t);
    return s;
}

struct SchedulerTest : ::testing::Test
{
    // Writes a ramp that climbs from 0 to 0.999 and restarts after 1000 frames, alike on all
    // channels. The check is an EXPECT because the ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    juce::File wav (const juce::String& name, double rate, int channels, int64_t frames)
    {
        auto f = folder.dir.getChildFile (name);
        EXPECT_TRUE (writeWav (f, rate, channels, frames, [] (int, int64_t k) { return (float) (k % 1000) / 1000.0f; }, 16));
        return f;
    }

    // The queue is one instance shared by the whole process, so it is emptied after each test.
    // TearDown runs before the fixture's members are destroyed, while the scheduler and the folder
    // still exist.
    void TearDown() override { DeferredDeleteQueue::instance().flushAll(); }

    // Declared before the scheduler so that it is destroyed after it, and the sample files outlive
    // their user.
    TempFolder folder;
    ClipScheduler scheduler;
};
} // namespace

TEST_F (SchedulerTest, AMissingFileLeavesItsClipOutAndTheRestPlays)
{
    const auto good = wav ("good.wav", 48000.0, 1, 4800);
    // The missing file is listed first. An empty string means success, so a clip that cannot be
    // loaded does not fail the publication, and the remaining clip moves up to index 0.
    ASSERT_EQ (scheduler.publishSession (sessionWith ({ clipOf (folder.dir.getChildFile ("gone.wav"), "gone"), clipOf (good, "good") })),
               juce::String());
    auto graph = scheduler.publishedGraph();
    ASSERT_NE (graph, nullptr);
    ASSERT_EQ (graph->clips.size(), 1u);
    EXPECT_STREQ (graph->clips[0].id, "good");
    EXPECT_NE (graph->clips[0].bakedL, nullptr); // a short file is wholly resident
    EXPECT_EQ (graph->clips[0].bakedLength, 4800);
    EXPECT_EQ (graph->sampleMissCounter, scheduler.store().missCounter());
}

TEST_F (SchedulerTest, AFailedPublicationKeepsThePreviousGraph)
{
    const auto f = wav ("a.wav", 48000.0, 1, 4800);
    ASSERT_EQ (scheduler.publishSession (sessionWith ({ clipOf (f) })), juce::String());
    const auto before = scheduler.publishedGraph();

    auto bad = clipOf (f);
    bad.warped = true;
    // One marker more than the 64 a clip may have, so the session is refused with an error that
    // gives both numbers.
    for (int i = 0; i < 65; ++i)
        bad.warpMarkers.add ({ i * 0.5, (double) i });
    EXPECT_EQ (scheduler.publishSession (sessionWith ({ bad })), "set_session: warp markers exceeds limit (65 > 64)");
    // Compares pointers: the very same graph must still be published, not an equal one built
    // again.
    EXPECT_EQ (scheduler.publishedGraph(), before);

    SessionIR tooBig;
    for (int i = 0; i < 65; ++i)
    {
        // The tracks have ids of their own and no clips, so their number is the one thing that can
        // be refused.
        SessionTrackIR t;
        t.id = "t" + juce::String (i);
        tooBig.tracks.add (t);
    }
    EXPECT_EQ (scheduler.publishSession (tooBig), "set_session: tracks exceeds limit (65 > 64)");
    EXPECT_EQ (scheduler.publishedGraph(), before);
}

TEST_F (SchedulerTest, RepublishingKeepsTheAssetsAndTheVoicesAndResetsThePrefetch)
{
    const auto f = wav ("a.wav", 48000.0, 2, 4800);
    const auto session = sessionWith ({ clipOf (f, "one"), clipOf (f, "two") });
    ASSERT_EQ (scheduler.publishSession (session), juce::String());
    const auto first = scheduler.publishedGraph();
    ASSERT_EQ (first->clips.size(), 2u);
    EXPECT_EQ (first->clips[0].asset, first->clips[1].asset); // one asset per file
    EXPECT_EQ (scheduler.store().snapshotAssets().size(), 1u);

    // Taken after the first publication, so the check below counts the second one alone.
    const auto generation = PrefetchTestAccess::generation (ClipSchedulerTestAccess::prefetch (scheduler));
    // Clears the reset flags by hand, the bank's and each voice's. A flag found set afterwards can
    // then come only from the second publication.
    VoiceBankTestAccess::resetAll (scheduler.voices()).store (false);
    for (auto& v : VoiceBankTestAccess::voices (scheduler.voices()))
        v.needsReset.store (false);
    ASSERT_EQ (scheduler.publishSession (session), juce::String());
    const auto second = scheduler.publishedGraph();
    // The same session still gives a new graph object. What carries over is the asset it points
    // to.
    EXPECT_NE (second, first);
    EXPECT_EQ (second->clips[0].asset, first->clips[0].asset);
    EXPECT_EQ (PrefetchTestAccess::generation (ClipSchedulerTestAccess::prefetch (scheduler)), generation + 1);
    // The voices play on: each restarts by itself when its clip changes.
    EXPECT_FALSE (VoiceBankTestAccess::resetAll (scheduler.voices()).load());
    EXPECT_FALSE (VoiceBankTestAccess::voices (scheduler.voices())[63].needsReset.load());
    EXPECT_EQ (ClipSchedulerTestAccess::lookAheadSeconds (scheduler).load(), 1.0);

    // A session without the file drops it from the store, while the old graph keeps its own share.
    ASSERT_EQ (scheduler.publishSession (SessionIR {}), juce::String());
    EXPECT_TRUE (scheduler.store().snapshotAssets().empty());
    EXPECT_EQ (scheduler.store().residentBytes(), 0u);
    // The list has two entries although both clips use one asset. These shares keep the audio
    // alive for the old graph after the store has let it go.
    EXPECT_EQ (second->assets.size(), 2u);
    EXPECT_NE (second->buffers.front(), nullptr);
}

TEST_F (SchedulerTest, LoadingSettlesTheRateAndPreloadsTheStart)
{
    // Set before publishing, because loading converts the hiQ file to this rate.
    ClipSchedulerTestAccess::sampleRate (scheduler).store (48000.0);
    // 20 chunks of 65,536 frames are 1,310,720 frames, about 27 s at 48 kHz. That is too long to
    // be held whole by default, unlike the 4800-frame files above.
    const auto at48 = wav ("at48.wav", 48000.0, 1, 20 * 65536);
    const auto at22 = wav ("at22.wav", 22050.0, 1, 20 * 65536);
    const auto converted = wav ("hiq.wav", 44100.0, 1, 44100);
    const auto ram = wav ("ram.wav", 48000.0, 1, 20 * 65536);
    auto hiQ = clipOf (converted, "hiq");
    hiQ.hiQ = true;
    auto inRam = clipOf (ram, "ram");
    // Same length and rate as at48.wav, so ramMode alone explains why this one ends up wholly in
    // memory.
    inRam.ramMode = true;
    ASSERT_EQ (scheduler.publishSession (sessionWith ({ clipOf (at48, "a48"), clipOf (at22, "a22"), hiQ, inRam })), juce::String());

    auto graph = scheduler.publishedGraph();
    ASSERT_EQ (graph->clips.size(), 4u);
    const auto& a48 = *graph->clips[0].asset;
    const auto& a22 = *graph->clips[1].asset;
    // 4 seconds at 48 kHz end at frame 192,000 (three chunks); at 22,050 Hz the 131,072-frame floor holds (two).
    EXPECT_TRUE (SampleStore::Store::hasChunk (a48, 131072));
    // Chunks start at multiples of 65,536, so the three are those at 0, 65,536 and 131,072. Frame
    // 196,608 would open a fourth.
    EXPECT_FALSE (SampleStore::Store::hasChunk (a48, 196608));
    EXPECT_TRUE (SampleStore::Store::hasChunk (a22, 65536));
    EXPECT_FALSE (SampleStore::Store::hasChunk (a22, 131072));
    EXPECT_EQ (graph->clips[0].bakedL, nullptr);
    // Without hiQ the clip keeps the file's own rate.
    EXPECT_EQ (graph->clips[1].fileRate, 22050.0);

    EXPECT_EQ (graph->clips[2].fileRate, 48000.0);
    // One second of audio: 44,100 frames at 44.1 kHz become 48,000 at the engine's rate, and
    // length and rate must change together.
    EXPECT_EQ (graph->clips[2].bakedLength, 48000);
    EXPECT_NE (graph->clips[2].bakedL, nullptr);

    EXPECT_NE (graph->clips[3].bakedL, nullptr);
    EXPECT_EQ (graph->clips[3].bakedLength, 20 * 65536);

    // Adds up what each asset says it holds. The store's own total must agree after partial,
    // converted and whole loads alike.
    int64_t held = 0;
    for (auto& a : scheduler.store().snapshotAssets())
        held += a->residentBytes;
    EXPECT_EQ ((int64_t) scheduler.store().residentBytes(), held);
}

// A compile gives a pending graph, with its generation, that neither a reader nor the audio thread sees until it is
// published, and what the caller adds to it goes out with it: a full compile and a mixer compile alike.
TEST_F (SchedulerTest, CompiledGraphIsNotPublishedUntilPublish)
{
    const auto f = wav ("a.wav", 48000.0, 1, 4800);
    ASSERT_EQ (scheduler.publishSession (sessionWith ({ clipOf (f, "a") })), juce::String());

    // The rounds build on each other: the mixer round starts from the graph that the session round
    // published, whose clip is already "b".
    for (const bool mixer : { false, true })
    {
        SCOPED_TRACE (mixer ? "mixer" : "session");
        const auto before = scheduler.publishedGraph();
        const auto generation = scheduler.publishedGeneration();
        auto next = sessionWith ({ clipOf (f, "b") });   // the mixer edit keeps the clip the session compile brought
        // The gain differs between the rounds, so the published masterGain shows that this round's
        // settings went out.
        next.masterMixer.gain = mixer ? 0.25f : 0.5f;

        ClipScheduler::PendingGraph pending;
        ASSERT_EQ (mixer ? scheduler.compileMixer (next, pending)
                         : scheduler.compileSession (next, ClipScheduler::Publication::full, {}, pending),
                   juce::String());
        ASSERT_TRUE (pending.holdsGraph());
        EXPECT_EQ (pending.generation(), generation + 1);
        // The pending graph can still be changed here. The value is simply one to find again after
        // publishing.
        pending.graph().needsRegistry = 77;

        std::shared_ptr<const RtGraph> seen;
        // peekGraph reports whether it could read, so its result is checked before the graph it
        // gave is compared.
        ASSERT_TRUE (scheduler.peekGraph (seen));
        EXPECT_EQ (seen, before);
        EXPECT_EQ (scheduler.publishedGraph(), before);
        EXPECT_EQ (scheduler.publishedGeneration(), generation);

        ASSERT_EQ (scheduler.publish (std::move (pending)), juce::String());
        // Looks at the moved-from object on purpose: once publish has taken the graph, the pending
        // one must say it is empty.
        EXPECT_FALSE (pending.holdsGraph());
        const auto after = scheduler.publishedGraph();
        ASSERT_NE (after, before);
        EXPECT_EQ (scheduler.publishedGeneration(), generation + 1);
        EXPECT_EQ (after->generation, generation + 1);
        EXPECT_EQ (after->needsRegistry, 77u);
        EXPECT_EQ (after->masterGain, next.masterMixer.gain);
        ASSERT_EQ (after->clips.size(), 1u);
        EXPECT_STREQ (after->clips[0].id, "b");
        if (mixer)
            EXPECT_TRUE (after->clips.shares (before->clips)) << "a mixer compile shares the published graph's clips";
    }
}

// A pending graph dropped unpublished (moved from one holder to another first) publishes nothing and abandons the
// bakes of its compile: the published graph's bakes stay, so publishing its session again bakes nothing.
TEST_F (SchedulerTest, DroppedPendingGraphAbandonsBakes)
{
    const auto f = wav ("a.wav", 48000.0, 1, 48000);
    // Builds the same session apart from the pitch. Pitch is an input of the bake, so a new value
    // forces a new bake and a repeated one can reuse the old.
    const auto baked = [&f] (float pitch) {
        auto c = clipOf (f, "bk");
        c.warped = true;
        c.warpMode = "complex-bake";
        c.warpMarkers.add ({ 0.0, 0.0 });
        c.warpMarkers.add ({ 1.0, 2.0 });
        c.lengthBeats = 2.0;
        c.pitchCoarse = pitch;
        return sessionWith ({ c });
    };
    ASSERT_EQ (scheduler.publishSession (baked (0.0f)), juce::String());
    ASSERT_EQ (ClipSchedulerTestAccess::bakeCache (scheduler).bakesRun(), 1);
    const auto before = scheduler.publishedGraph();
    ASSERT_EQ (before->clips.size(), 1u);
    ASSERT_NE (before->clips[0].bakedL, nullptr);
    const auto generation = scheduler.publishedGeneration();

    {
        // Both holders go out of scope unpublished at the end of this block. The one declared
        // last, which owns the graph by then, is destroyed first, and the emptied one after it
        // must do no harm.
        ClipScheduler::PendingGraph pending;
        ASSERT_EQ (scheduler.compileSession (baked (3.0f), ClipScheduler::Publication::full, {}, pending), juce::String());
        // The bake runs during the compile, before anything is published, so dropping the graph
        // has a finished bake to give up.
        EXPECT_EQ (ClipSchedulerTestAccess::bakeCache (scheduler).bakesRun(), 2);
        ClipScheduler::PendingGraph holder (std::move (pending));
        EXPECT_FALSE (pending.holdsGraph());
        EXPECT_TRUE (holder.holdsGraph());
    }
    EXPECT_EQ (scheduler.publishedGraph(), before);
    EXPECT_EQ (scheduler.publishedGeneration(), generation);
    // Two bakes were run but one is left: the dropped one at pitch 3 is gone and the published one
    // at pitch 0 remains.
    EXPECT_EQ (ClipSchedulerTestAccess::bakeCache (scheduler).size(), 1u);

    // The next compile can start, and the published graph's bake is reused.
    ASSERT_EQ (scheduler.publishSession (baked (0.0f)), juce::String());
    EXPECT_EQ (ClipSchedulerTestAccess::bakeCache (scheduler).bakesRun(), 2) << "the published graph's bake was kept";
    EXPECT_GT (scheduler.publishedGeneration(), generation);
}

TEST (SampleLoading, OneTaskPerFileWithTheClipsFlagsOred)
{
    SessionIR s;
    SessionTrackIR a, b, midi, ret;
    a.id = "a";
    b.id = "b";
    midi.id = "m";
    midi.kind = "midi";
    ret.id = "r";
    ret.kind = "return";
    SessionAudioClipIR one, two, upper, off, empty;
    // This clip and the next name the same file from different tracks, each with one of the two
    // flags. They must become one task with both flags set.
    one.path = "/s/one.wav";
    one.hiQ = true;
    two.path = "/s/one.wav";
    two.ramMode = true;
    // Differs from the first path by letter case alone and counts as a different file.
    upper.path = "/s/ONE.wav";
    off.path = "/s/off.wav";
    off.disabled = true;
    a.clips.addArray ({ one, off, empty });
    b.clips.addArray ({ two, upper });
    midi.clips.add (one);
    ret.clips.add (one);
    s.tracks.addArray ({ a, b, midi, ret });

    const auto tasks = SampleLoading::gatherTasks (s, 1.0);
    // Seven clip entries give two tasks. The disabled clip, the one without a path and those on
    // the midi and return tracks add none.
    ASSERT_EQ (tasks.size(), 2u);
    EXPECT_EQ (tasks[0].path, "/s/one.wav");
    EXPECT_TRUE (tasks[0].hiQ && tasks[0].ramMode);
    EXPECT_EQ (tasks[1].path, "/s/ONE.wav");
    EXPECT_FALSE (tasks[1].hiQ || tasks[1].ramMode);
    EXPECT_EQ (tasks[0].preloadSeconds, 4.0);

    SessionIR onlyMidi;
    // Checked on their own as well, because above their path is already covered by an audio track,
    // so a task taken from them would not show.
    onlyMidi.tracks.addArray ({ midi, ret });
    EXPECT_TRUE (SampleLoading::gatherTasks (onlyMidi, 1.0).empty());
}

TEST (SampleLoading, EachPhaseRunsAtMostOneJobPerPoolThread)
{
    orvantix::platform::WorkerPool pool (2, "loading test");
    std::vector<SampleLoading::ClipLoadTask> five (5), one (1), none;
    std::atomic<int> handled { 0 };
    // The counter is atomic because the tasks run on two pool threads at once.
    auto count = [&handled] (SampleLoading::ClipLoadTask& t) {
        t.loaded = true;
        ++handled;
    };
    // The result is the number of jobs, the smaller of task count and pool threads: 2 for five
    // tasks, 1 for one and 0 for none.
    EXPECT_EQ (SampleLoading::runPhase (five, pool, count), 2);
    EXPECT_EQ (handled.load(), 5);
    EXPECT_TRUE (std::all_of (five.begin(), five.end(), [] (auto& t) { return t.loaded; }));
    EXPECT_EQ (SampleLoading::runPhase (one, pool, count), 1);
    EXPECT_EQ (SampleLoading::runPhase (none, pool, count), 0);

    // A task that throws is left not loaded; the phase still ends.
    std::vector<SampleLoading::ClipLoadTask> failing (3);
    // The flag is set before the throw, so finding it false afterwards shows that the phase clears
    // it when a task fails.
    EXPECT_EQ (SampleLoading::runPhase (failing, pool, [] (SampleLoading::ClipLoadTask& t) {
        t.loaded = true;
        throw std::runtime_error ("decoder");
    }), 2);
    EXPECT_TRUE (std::none_of (failing.begin(), failing.end(), [] (auto& t) { return t.loaded; }));

    EXPECT_EQ (SampleLoading::preloadFrames (4.0, 48000.0), 192000);
    // 4 s at 22,050 Hz are 88,200 frames, which the floor raises to 131,072.
    EXPECT_EQ (SampleLoading::preloadFrames (4.0, 22050.0), 131072);
}
