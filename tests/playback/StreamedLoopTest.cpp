// A long file streamed in chunks, played block by block round the transport loop and after jumps of the play position,
// with the prefetch worker driven in step on the test's thread (each block's requests are served before the next
// block), so that what the prefetcher and the trimming keep resident decides alone whether a block plays whole.
#include "support/AudioFileSupport.h"
#include "support/PartAccess.h"

#include "playback/ClipRendering.h"
#include "playback/ClipScheduler.h"

#include <algorithm>

using namespace orvantix::test;

namespace
{
constexpr int64_t chunk = SampleStore::chunkFrames;
constexpr double rate = 48000.0;
constexpr double bpm = 120.0;
constexpr float level = 0.25f;   // exact in 16 bits: a sample that plays reads exactly this

struct StreamedLoop : ::testing::Test
{
    void SetUp() override
    {
        // 24 s of mono: more than is decoded whole, so the clip streams. Its first 4 s are made resident as a
        // publication preloads them.
        const auto file = folder.dir.getChildFile ("long.wav");
        ASSERT_TRUE (writeWav (file, rate, 1, 24 * (int64_t) rate, [] (int, int64_t) { return level; }, 16));
        auto& store = scheduler.store();
        ASSERT_EQ (store.open (file, scheduler.formats(), asset), juce::String());
        ASSERT_FALSE (asset->wholeResident);
        ASSERT_EQ (store.ensureRange (*asset, 0, 192000, scheduler.formats()), juce::String());

        auto g = std::make_shared<RtGraph>();
        g->tracks.resize (1);
        g->tracks[0].firstClip = 0;
        g->tracks[0].clipCount = 1;
        g->clips.resize (1);
        auto& c = g->clips[0];
        c.trackIndex = 0;
        c.asset = asset.get();
        c.bakedLength = (int32_t) asset->lengthFrames;
        c.fileRate = rate;
        c.lengthBeats = 48.0;
        g->sampleMissCounter = store.missCounter();
        g->assets.push_back (asset);
        graph = g;
        scheduler.publishGraph (g);
    }

    // Plays `n` frames from `beat` and serves what the look-ahead then asks for; true when every sample played.
    bool playBlock (double beat, int n, ClipScheduler::TransportLoop loop)
    {
        juce::AudioBuffer<float> out (2, n);
        out.clear();
        ClipRendering::renderTrackClips (*graph, graph->tracks[0], { beat, 0, n }, bpm, rate, out, {});
        scheduler.preBufferBang (*graph, beat + n * bpm / 60.0 / rate, bpm, loop);
        while (ClipSchedulerTestAccess::prefetch (scheduler).serveNext())
        {
        }
        const auto* left = out.getReadPointer (0);
        return std::all_of (left, left + n, [] (float x) { return x == level; });
    }

    TempFolder folder;
    ClipScheduler scheduler;
    std::shared_ptr<SampleStore::Asset> asset;
    std::shared_ptr<const RtGraph> graph;
};
} // namespace

// Three passes of a loop over beats 0..40 (20 s, 960,000 frames), 960 blocks of 1000 frames each: every block plays
// whole, the first after each wrap too, although the loop start's chunks lie far behind the play position for most of
// each pass. It holds with the budget squeezed below what the play position's neighbourhood and the loop start need
// together, where eviction must leave the loop start's chunks alone. Trimming keeps the asset small throughout.
TEST_F (StreamedLoop, EveryPassRoundTheTransportLoopPlaysWhole)
{
    for (const int64_t budgetChunks : { (int64_t) 0, (int64_t) 6 })
    {
        SCOPED_TRACE (budgetChunks);
        if (budgetChunks > 0)
            SampleStoreTestAccess::setBudgetBytes (scheduler.store(), budgetChunks * (chunk + 1) * 4);
        const ClipScheduler::TransportLoop loop { true, 0.0, 40.0 };
        constexpr int n = 1000;
        size_t mostChunks = 0;
        for (int pass = 0; pass < 3; ++pass)
            for (int block = 0; block < 960; ++block)
            {
                ASSERT_TRUE (playBlock (block * n * bpm / 60.0 / rate, n, loop)) << "pass " << pass << ", block " << block;
                mostChunks = std::max (mostChunks, asset->chunks.size());
            }
        EXPECT_EQ (scheduler.store().misses(), 0u);
        EXPECT_LE (mostChunks, 9u);
    }
}

// A jump makes the target's chunks resident at once, before any block plays there: to beat 40 (frame 960,000, chunk
// 14, the window reaching into chunk 15); to beat 35.5 while looping over 20..36, also the loop start's (frame 480,000,
// chunk 7) that the window goes on to. The first block at the target then plays whole.
TEST_F (StreamedLoop, AJumpMakesTheTargetResidentBeforeItPlays)
{
    struct Case { double beat; ClipScheduler::TransportLoop loop; std::vector<int64_t> resident; };
    for (const auto& t : { Case { 40.0, {}, { 14, 15 } }, Case { 35.5, { true, 20.0, 36.0 }, { 7, 13 } } })
    {
        SCOPED_TRACE (t.beat);
        for (auto c : t.resident)
            ASSERT_FALSE (SampleStore::Store::hasChunk (*asset, c * chunk)) << c;

        scheduler.prefetchJump (t.beat, bpm, t.loop);
        PrefetchTestAccess::serveJump (ClipSchedulerTestAccess::prefetch (scheduler))();
        for (auto c : t.resident)
            EXPECT_TRUE (SampleStore::Store::hasChunk (*asset, c * chunk)) << c;
        EXPECT_TRUE (playBlock (t.beat, 512, t.loop));
        EXPECT_EQ (scheduler.store().misses(), 0u);
    }
}
