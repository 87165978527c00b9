// The sample store: opening and sharing files, chunks and their guard frame, the non-blocking read, the budget
// with its eviction, trimming, whole-file promotion and the rate conversion.
#include "support/AudioFileSupport.h"
#include "support/PartAccess.h"

#include "playback/SampleStore.h"
#include "playback/SoxrConvert.h"

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

using namespace orvantix::test;
using SampleStore::Asset;
using SampleStore::Store;

namespace
{
constexpr int64_t chunk = SampleStore::chunkFrames;

// A ramp whose value names its frame, so a read tells which frames it interpolated.
float ramp (int, int64_t frame) { return (float) (frame % 100000) / 100000.0f; }

struct StoreTest : ::testing::Test
{
    void SetUp() override { formats.registerBasicFormats(); }

    juce::File wav (const juce::String& name, double rate, int channels, int64_t frames,
                    const std::function<float (int, int64_t)>& value = ramp, int bits = 32)
    {
        auto f = folder.dir.getChildFile (name);
        EXPECT_TRUE (writeWav (f, rate, channels, frames, value, bits));
        return f;
    }

    std::shared_ptr<Asset> open (const juce::File& f)
    {
        std::shared_ptr<Asset> asset;
        EXPECT_EQ (store.open (f, formats, asset), juce::String());
        return asset;
    }

    TempFolder folder;
    juce::AudioFormatManager formats;
    Store store;
};

// 16 channels make a file of 65,537 frames larger than the whole-file threshold.
constexpr int wideChannels = 16;
} // namespace

TEST_F (StoreTest, OpenDecodesSmallFilesWholeAndSharesAssetsByExactPath)
{
    const auto f = wav ("Kick.wav", 48000.0, 2, 1000);
    auto a = open (f);
    ASSERT_NE (a, nullptr);
    EXPECT_TRUE (a->wholeResident);
    EXPECT_EQ (a->lengthFrames, 1000);
    EXPECT_EQ (a->channels, 2);
    EXPECT_EQ (a->fileRate, 48000.0);
    EXPECT_EQ (store.residentBytes(), 1000u * 2u * 4u);
    EXPECT_EQ (open (f), a);

    // Paths that differ only in letter case name different files here.
    const auto other = wav ("kick.wav", 44100.0, 1, 500);
    auto b = open (other);
    ASSERT_NE (b, nullptr);
    EXPECT_NE (b, a);
    EXPECT_EQ (b->lengthFrames, 500);
    EXPECT_EQ (store.snapshotAssets().size(), 2u);
}

TEST_F (StoreTest, OpenErrorsNameThePath)
{
    std::shared_ptr<Asset> asset;
    const auto missing = folder.dir.getChildFile ("missing.wav");
    EXPECT_EQ (store.open (missing, formats, asset), "Sample not found: " + missing.getFullPathName());
    EXPECT_EQ (store.open (folder.dir, formats, asset), "Sample not found: " + folder.dir.getFullPathName());

    const auto text = folder.dir.getChildFile ("notes.wav");
    text.replaceWithText ("not audio at all");
    EXPECT_EQ (store.open (text, formats, asset), "Could not decode sample: " + text.getFullPathName());

    const auto empty = wav ("empty.wav", 48000.0, 1, 0);
    EXPECT_EQ (store.open (empty, formats, asset), "Empty sample: " + empty.getFullPathName());
    EXPECT_EQ (asset, nullptr);
    EXPECT_TRUE (store.snapshotAssets().empty());
}

TEST_F (StoreTest, ReadsInterpolateAndStopBeforeTheLastFrame)
{
    auto mono = open (wav ("mono.wav", 48000.0, 1, 1000, [] (int, int64_t k) { return (float) k; }));
    std::atomic<unsigned long long> misses { 0 };
    float l = 0, r = 0;
    ASSERT_TRUE (Store::tryRead (*mono, 10.25, l, r, &misses));
    EXPECT_FLOAT_EQ (l, 10.25f);
    EXPECT_FLOAT_EQ (r, 10.25f); // mono reads the same on both sides

    for (double outside : { 999.0, 1000.0, 5000.0, -1.0, std::nan (""), (double) INFINITY })
        EXPECT_FALSE (Store::tryRead (*mono, outside, l, r, &misses)) << outside;
    EXPECT_TRUE (Store::tryRead (*mono, -0.0, l, r, &misses));
    EXPECT_EQ (misses.load(), 0u);

    auto stereo = open (wav ("stereo.wav", 48000.0, 2, 100, [] (int c, int64_t k) { return c == 0 ? (float) k : -(float) k; }));
    ASSERT_TRUE (Store::tryRead (*stereo, 3.5, l, r, &misses));
    EXPECT_FLOAT_EQ (l, 3.5f);
    EXPECT_FLOAT_EQ (r, -3.5f);
}

TEST_F (StoreTest, ChunksCarryAGuardFrameAndAOneFrameTailIsNeverDecoded)
{
    auto a = open (wav ("wide.wav", 48000.0, wideChannels, chunk + 1, [] (int, int64_t k) { return (float) k; }));
    ASSERT_NE (a, nullptr);
    EXPECT_FALSE (a->wholeResident);
    EXPECT_EQ (store.residentBytes(), 0u);

    ASSERT_EQ (store.ensureRange (*a, 0, chunk + 1, formats), juce::String());
    ASSERT_EQ (a->chunks.size(), 1u);
    EXPECT_EQ (a->chunks[0].frames, chunk + 1);
    EXPECT_TRUE (Store::hasChunk (*a, 0));
    EXPECT_FALSE (Store::hasChunk (*a, chunk));
    EXPECT_EQ ((int64_t) store.residentBytes(), (chunk + 1) * wideChannels * 4);

    // The last readable position interpolates towards the guard frame inside the same chunk.
    std::atomic<unsigned long long> misses { 0 };
    float l = 0, r = 0;
    ASSERT_TRUE (Store::tryRead (*a, (double) chunk - 0.5, l, r, &misses));
    EXPECT_FLOAT_EQ (l, (float) chunk - 0.5f);
    EXPECT_FALSE (Store::tryRead (*a, (double) chunk, l, r, &misses));
    EXPECT_EQ (misses.load(), 0u);
}

TEST_F (StoreTest, AMissingChunkCountsOneMissAndAWriterNeverKeepsAReaderOut)
{
    auto a = open (wav ("wide.wav", 48000.0, wideChannels, 3 * chunk, [] (int, int64_t k) { return (float) k; }));
    ASSERT_EQ (store.ensureRange (*a, 0, 10, formats), juce::String());
    std::atomic<unsigned long long> misses { 0 };
    float l = 0, r = 0;

    EXPECT_TRUE (Store::tryRead (*a, 100.0, l, r, &misses));
    EXPECT_FALSE (Store::tryRead (*a, (double) (2 * chunk + 5), l, r, &misses));
    EXPECT_EQ (misses.load(), 1u);

    {
        const juce::SpinLock::ScopedLockType held (a->lock); // the prefetch worker adding a chunk
        EXPECT_TRUE (Store::tryRead (*a, 100.0, l, r, &misses));
        EXPECT_TRUE (Store::hasChunk (*a, 0));
    }
    EXPECT_EQ (misses.load(), 1u);

    // A chunk in the middle interpolates from its own start frame.
    ASSERT_EQ (store.ensureRange (*a, 2 * chunk + 5, 2 * chunk + 6, formats), juce::String());
    ASSERT_TRUE (Store::tryRead (*a, (double) (2 * chunk + 5) + 0.5, l, r, &misses));
    EXPECT_FLOAT_EQ (l, (float) (2 * chunk + 5) + 0.5f);
}

// A reader keeps the resident audio it took for as long as it lives: a chunk trimmed meanwhile is still read, and the
// audio it replaced is freed by the first change after the reader has gone.
TEST_F (StoreTest, OneReaderReadsARunAcrossChunksAndKeepsWhatItTookWhileItLives)
{
    auto a = open (wav ("wide.wav", 48000.0, wideChannels, 3 * chunk, [] (int, int64_t k) { return (float) k; }));
    ASSERT_EQ (store.ensureRange (*a, 0, chunk + 10, formats), juce::String());
    ASSERT_EQ (a->chunks.size(), 2u);
    std::atomic<unsigned long long> misses { 0 };
    float l = 0, r = 0;
    {
        SampleStore::FrameReader reader (a.get(), &misses);
        a->lock.enter();   // a writer holds the asset
        EXPECT_TRUE (reader.read (100.0, l, r));
        a->lock.exit();

        // Across the boundary of two chunks, back and forth, into a frame that is not resident and back.
        for (double at : { (double) chunk - 3.5, (double) chunk - 0.5, (double) chunk, (double) chunk + 2.25, 7.5 })
        {
            ASSERT_TRUE (reader.read (at, l, r)) << at;
            EXPECT_FLOAT_EQ (l, (float) at) << at;
        }
        EXPECT_FALSE (reader.read ((double) (2 * chunk + 5), l, r));
        EXPECT_EQ (misses.load(), 1u);
        EXPECT_FALSE (reader.read (-1.0, l, r));

        // The first chunk goes while the reader reads it.
        a->playFrame = a->prefetchLo = a->prefetchHi = chunk + 100;
        store.trim (*a, 10);
        ASSERT_EQ (a->chunks.size(), 1u);
        ASSERT_TRUE (reader.read (7.5, l, r));
        EXPECT_FLOAT_EQ (l, 7.5f);
        EXPECT_FALSE (a->retired.empty());
        ASSERT_TRUE (reader.read ((double) chunk + 1.0, l, r));
        EXPECT_FLOAT_EQ (l, (float) chunk + 1.0f);
        EXPECT_EQ (misses.load(), 1u);
    }
    EXPECT_EQ (a->playFrame.load(), chunk + 1);
    EXPECT_EQ (a->readers.load(), 0);
    ASSERT_EQ (store.ensureRange (*a, 2 * chunk, 2 * chunk + 1, formats), juce::String());
    EXPECT_TRUE (a->retired.empty());
    EXPECT_FALSE (Store::tryRead (*a, 7.5, l, r, &misses));   // a new reader sees the trim

    SampleStore::FrameReader none (nullptr, &misses);
    EXPECT_FALSE (none.read (1.0, l, r));
    EXPECT_EQ (misses.load(), 2u);
}

TEST_F (StoreTest, TheBudgetEvictsTheLeastRecentlyUsedIdleAssetFirst)
{
    const int64_t chunkBytes = (chunk + 1) * wideChannels * 4;
    SampleStoreTestAccess::setBudgetBytes (store, 3 * chunkBytes);
    auto a = open (wav ("a.wav", 48000.0, wideChannels, 2 * chunk + 10));
    auto b = open (wav ("b.wav", 48000.0, wideChannels, 2 * chunk + 10));
    auto c = open (wav ("c.wav", 48000.0, wideChannels, 2 * chunk + 10));
    ASSERT_EQ (store.ensureRange (*a, 0, 2 * chunk, formats), juce::String());
    ASSERT_EQ (store.ensureRange (*b, 0, 1, formats), juce::String());
    a->inUse = b->inUse = false;
    a->lastUseMs = 10;
    b->lastUseMs = 5; // b was used longer ago

    ASSERT_EQ (store.ensureRange (*c, 0, 1, formats), juce::String());
    EXPECT_TRUE (b->chunks.empty());
    EXPECT_EQ (b->residentBytes, 0);
    EXPECT_EQ (a->chunks.size(), 2u);
    EXPECT_EQ ((int64_t) store.residentBytes(), 3 * chunkBytes);

    // Everything is now in use and close to where it plays: the next chunk is decoded beyond the budget.
    a->inUse = true;
    ASSERT_EQ (store.ensureRange (*c, chunk, chunk + 1, formats), juce::String());
    EXPECT_EQ ((int64_t) store.residentBytes(), 4 * chunkBytes);
    EXPECT_GT ((int64_t) store.residentBytes(), store.budgetBytes());
}

// Every mark of use is cleared after a publication, and the prefetcher marks only the asset it decodes for: an asset
// the published graph plays must still never be evicted whole, or a clip playing in the middle of a long file goes
// silent until the prefetcher has decoded it again.
TEST_F (StoreTest, TheBudgetNeverEvictsWholeAnAssetThePublishedGraphPlays)
{
    const int64_t chunkBytes = (chunk + 1) * wideChannels * 4;
    auto playing = open (wav ("playing.wav", 48000.0, wideChannels, 3 * chunk));
    ASSERT_EQ (store.ensureRange (*playing, chunk, chunk + 1, formats), juce::String());
    playing->playFrame = chunk + 100;
    store.dropUnused();   // the publication that keeps it
    ASSERT_FALSE (playing->inUse);

    SampleStoreTestAccess::setBudgetBytes (store, chunkBytes);
    auto next = open (wav ("next.wav", 48000.0, wideChannels, 3 * chunk));
    ASSERT_EQ (store.ensureRange (*next, 0, 1, formats), juce::String());
    ASSERT_EQ (playing->chunks.size(), 1u);
    float l = 0, r = 0;
    EXPECT_TRUE (Store::tryRead (*playing, (double) chunk + 200.0, l, r, nullptr));
    EXPECT_EQ ((int64_t) store.residentBytes(), 2 * chunkBytes);   // decoded beyond the budget instead

    // Once a publication no longer names it, it goes with that publication.
    next->inUse = true;
    store.dropUnused();
    EXPECT_EQ (store.snapshotAssets().size(), 1u);
    EXPECT_EQ ((int64_t) store.residentBytes(), chunkBytes);
}

// Under budget pressure with the file in use, a chunk far from both where it plays (chunk 30) and the transport loop
// start the next pass reads (chunk 0) goes first: chunk 20 (10 chunks from the play position), then 10 (9 from the loop
// start), then 2; the loop start's chunk itself never, nor the play position's neighbourhood, so the last chunk is
// decoded beyond the budget.
TEST_F (StoreTest, EvictionTakesTheChunkFarthestFromBothThePlayPositionAndTheLoopStart)
{
    const int64_t chunkBytes = (chunk + 1) * 4;
    auto a = open (wav ("long.wav", 48000.0, 1, 40 * chunk, ramp, 16));
    ASSERT_FALSE (a->wholeResident);
    for (int64_t c : { 0, 2, 10, 20, 30 })
        ASSERT_EQ (store.ensureRange (*a, c * chunk, c * chunk + 1, formats), juce::String());
    SampleStoreTestAccess::setBudgetBytes (store, 5 * chunkBytes);
    a->playFrame = 30 * chunk + 100;
    a->noteWrap (0);

    const auto held = [&] {
        std::vector<int64_t> starts;
        for (const auto& k : a->chunks)
            starts.push_back (k.startFrame / chunk);
        return starts;
    };
    ASSERT_EQ (store.ensureRange (*a, 31 * chunk, 31 * chunk + 1, formats), juce::String());
    EXPECT_EQ (held(), (std::vector<int64_t> { 0, 2, 10, 30, 31 }));
    ASSERT_EQ (store.ensureRange (*a, 32 * chunk, 32 * chunk + 1, formats), juce::String());
    EXPECT_EQ (held(), (std::vector<int64_t> { 0, 2, 30, 31, 32 }));
    ASSERT_EQ (store.ensureRange (*a, 33 * chunk, 33 * chunk + 1, formats), juce::String());
    EXPECT_EQ (held(), (std::vector<int64_t> { 0, 30, 31, 32, 33 }));
    ASSERT_EQ (store.ensureRange (*a, 34 * chunk, 34 * chunk + 1, formats), juce::String());
    EXPECT_EQ (held(), (std::vector<int64_t> { 0, 30, 31, 32, 33, 34 }));
    EXPECT_EQ ((int64_t) store.residentBytes(), 6 * chunkBytes);

    // Trimming keeps the loop start's chunk (and the one after it) too, however far behind the play position.
    a->playFrame = a->prefetchLo = a->prefetchHi = 34 * chunk;
    store.trim (*a, 131072);
    EXPECT_EQ (held(), (std::vector<int64_t> { 0, 31, 32, 33, 34 }));
}

// A chunk that trimming drops lends its buffer to the next chunk decoded (no fresh memory, whose pages fault on first
// touch), which then holds its own frames, not the old ones.
TEST_F (StoreTest, ADroppedChunkLendsItsBufferToTheNextDecode)
{
    auto a = open (wav ("long.wav", 48000.0, 1, 20 * chunk, ramp));
    ASSERT_FALSE (a->wholeResident);
    ASSERT_EQ (store.ensureRange (*a, 0, 1, formats), juce::String());
    ASSERT_EQ (a->chunks.size(), 1u);
    const float* lent = a->chunks[0].buffer->getReadPointer (0);

    a->playFrame = a->prefetchLo = a->prefetchHi = 15 * chunk;
    store.trim (*a, 131072);
    ASSERT_TRUE (a->chunks.empty());
    ASSERT_EQ (store.ensureRange (*a, 15 * chunk, 15 * chunk + 1, formats), juce::String());
    ASSERT_EQ (a->chunks.size(), 1u);
    EXPECT_EQ (a->chunks[0].buffer->getReadPointer (0), lent);
    float l = 0, r = 0;
    for (int64_t at : { 15 * chunk, 15 * chunk + 12345, 16 * chunk - 1 })
    {
        ASSERT_TRUE (Store::tryRead (*a, (double) at, l, r, nullptr)) << at;
        EXPECT_FLOAT_EQ (l, ramp (0, at)) << at;
    }
    EXPECT_EQ ((int64_t) store.residentBytes(), (chunk + 1) * 4);
}

// A trim that drops more chunks than a few megabytes keeps every buffer while the budget has room for them: the
// decodes after it, as a render moving on makes them, touch no fresh memory.
TEST_F (StoreTest, EveryBufferATrimDropsIsLentWhileTheBudgetHasRoom)
{
    constexpr int count = 40;   // 10 MB of mono chunks
    auto a = open (wav ("many.wav", 48000.0, 1, 2 * count * chunk + 10, ramp, 16));
    ASSERT_EQ (store.ensureRange (*a, 0, count * chunk - 1, formats), juce::String());
    ASSERT_EQ (a->chunks.size(), (size_t) count);
    std::set<const float*> dropped;
    for (const auto& k : a->chunks)
        dropped.insert (k.buffer->getReadPointer (0));

    a->playFrame = a->prefetchLo = a->prefetchHi = 2 * count * chunk;
    store.trim (*a, 0);
    ASSERT_TRUE (a->chunks.empty());
    ASSERT_EQ (store.ensureRange (*a, count * chunk, 2 * count * chunk - 1, formats), juce::String());
    ASSERT_EQ (a->chunks.size(), (size_t) count);
    int lent = 0;
    for (const auto& k : a->chunks)
        lent += dropped.count (k.buffer->getReadPointer (0)) > 0 ? 1 : 0;
    EXPECT_EQ (lent, count);
    float l = 0, r = 0;
    ASSERT_TRUE (Store::tryRead (*a, (double) (count * chunk + 777), l, r, nullptr));
    EXPECT_NEAR (l, ramp (0, count * chunk + 777), 1.0e-4);
}

// A reader on one thread and a writer on another that decodes, trims and evicts the same file's chunks all along: every
// frame the reader finds holds what the file holds there, and what it does not find is a miss, never a half-made
// change nor freed memory.
TEST_F (StoreTest, AReaderBesideAWriterReadsOnlyWholeChanges)
{
    auto a = open (wav ("long.wav", 48000.0, 1, 24 * chunk, [] (int, int64_t k) { return (float) k; }));
    ASSERT_FALSE (a->wholeResident);
    SampleStoreTestAccess::setBudgetBytes (store, 6 * (chunk + 1) * 4);
    std::atomic<bool> done { false };
    std::atomic<unsigned long long> misses { 0 };
    std::atomic<int64_t> found { 0 }, wrong { 0 };
    std::thread reader ([&] {
        for (int64_t n = 0; ! done.load(); ++n)
        {
            SampleStore::FrameReader frames (a.get(), &misses);
            for (int i = 0; i < 64; ++i)
            {
                const double at = (double) ((n * 7919 + i * 104729) % (24 * chunk - 1));
                float l = 0, r = 0;
                if (frames.read (at, l, r))
                {
                    ++found;
                    wrong += l != (float) at ? 1 : 0;
                }
            }
        }
    });
    // At least 400 rounds, and on until the reader has both found frames and missed some (on a loaded machine its
    // thread may not have run yet), for at most 20 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    for (int round = 0; round < 400 || ((found.load() == 0 || misses.load() == 0) && std::chrono::steady_clock::now() < until); ++round)
    {
        const int64_t c = (round * 5) % 24;
        ASSERT_EQ (store.ensureRange (*a, c * chunk, c * chunk + 1, formats), juce::String());
        a->playFrame = a->prefetchLo = a->prefetchHi = c * chunk;
        if (round % 3 == 0)
            store.trim (*a, chunk);
    }
    done = true;
    reader.join();
    EXPECT_GT (found.load(), 0);
    EXPECT_EQ (wrong.load(), 0);
    EXPECT_GT (misses.load(), 0u);
}

// The audio thread is kept out of an asset while its chunk list changes, so the list must never allocate then: adding,
// trimming and evicting chunks keep the room it had when the file was opened.
TEST_F (StoreTest, ChunkListsNeverGrowWhileTheirAssetIsLocked)
{
    auto a = open (wav ("long.wav", 48000.0, 1, 20 * chunk, ramp, 16));
    ASSERT_FALSE (a->wholeResident);
    const auto* list = a->chunks.data();
    for (int64_t c : { 5, 0, 12, 19, 3, 7 })
        ASSERT_EQ (store.ensureRange (*a, c * chunk, c * chunk + 1, formats), juce::String());
    EXPECT_EQ (a->chunks.size(), 6u);
    a->playFrame = a->prefetchLo = a->prefetchHi = 12 * chunk;
    store.trim (*a, 131072);
    a->inUse = false;
    SampleStoreTestAccess::setBudgetBytes (store, 0);
    auto other = open (wav ("other.wav", 48000.0, 1, 20 * chunk, ramp, 16));
    ASSERT_EQ (store.ensureRange (*other, 0, 1, formats), juce::String()); // evicts all of `a`
    EXPECT_TRUE (a->chunks.empty());
    ASSERT_EQ (store.ensureRange (*a, 2 * chunk, 2 * chunk + 1, formats), juce::String());
    EXPECT_EQ (a->chunks.data(), list);
}

// Streamed assets keep the reader their chunks are decoded with open, never more of them than the store allows: one
// more closes the reader of the asset used longest ago, which opens its file again when it next decodes.
TEST_F (StoreTest, OnlySoManyChunkReadersStayOpen)
{
    SampleStoreTestAccess::setMaxOpenChunkReaders (store, 2);
    std::shared_ptr<Asset> assets[3];
    for (int i = 0; i < 3; ++i)
    {
        assets[i] = open (wav ("long" + juce::String (i) + ".wav", 48000.0, 1, 17 * chunk, ramp, 16));
        ASSERT_FALSE (assets[i]->wholeResident);
    }
    ASSERT_EQ (store.ensureRange (*assets[0], 0, 1, formats), juce::String());
    ASSERT_EQ (store.ensureRange (*assets[1], 0, 1, formats), juce::String());
    assets[0]->lastUseMs = 5;
    assets[1]->lastUseMs = 10;
    ASSERT_EQ (store.ensureRange (*assets[2], 0, 1, formats), juce::String());
    EXPECT_EQ (assets[0]->chunkReader, nullptr);
    EXPECT_NE (assets[1]->chunkReader, nullptr);
    EXPECT_NE (assets[2]->chunkReader, nullptr);

    assets[1]->lastUseMs = 5;
    ASSERT_EQ (store.ensureRange (*assets[0], 3 * chunk, 3 * chunk + 1, formats), juce::String());
    EXPECT_NE (assets[0]->chunkReader, nullptr);
    EXPECT_EQ (assets[1]->chunkReader, nullptr);
    float l = 0, r = 0;
    ASSERT_TRUE (Store::tryRead (*assets[0], (double) (3 * chunk + 7), l, r, nullptr));
    EXPECT_NEAR (l, ramp (0, 3 * chunk + 7), 1.0e-4f);
}

// A long file played through from start to end, with a look-ahead of a few chunks decoded ahead of the play
// position as the prefetcher does and the audio thread reading at the play position. The store's total must stay
// within the budget although the file is in use all the time, and trimming keeps only the window around the play
// position.
TEST_F (StoreTest, ALongFilePlayedThroughStaysWithinTheBudget)
{
    constexpr int64_t chunks = 48;
    const int64_t chunkBytes = (chunk + 1) * 4;
    const auto f = wav ("long.wav", 48000.0, 1, chunks * chunk, ramp, 16);

    for (const bool trimming : { false, true })
    {
        Store s;
        SampleStoreTestAccess::setBudgetBytes (s, 10 * chunkBytes);
        std::shared_ptr<Asset> a;
        ASSERT_EQ (s.open (f, formats, a), juce::String());
        ASSERT_FALSE (a->wholeResident);

        std::atomic<unsigned long long> misses { 0 };
        unsigned long long largest = 0;
        for (int64_t play = 0; play < chunks * chunk - 4096; play += 4096)
        {
            ASSERT_EQ (s.ensureRange (*a, play, play + 3 * chunk, formats), juce::String());
            a->notePrefetch (play + 3 * chunk);
            float l = 0, r = 0;
            ASSERT_TRUE (Store::tryRead (*a, (double) play + 0.5, l, r, &misses)) << play;
            EXPECT_NEAR (l, ramp (0, play) + 0.5f / 100000.0f, 1.0e-4f);
            if (trimming)
                s.trim (*a, 131072);
            largest = std::max (largest, s.residentBytes());
        }
        EXPECT_EQ (misses.load(), 0u);
        EXPECT_LE ((int64_t) largest, s.budgetBytes()) << (trimming ? "with" : "without") << " trimming";
        if (trimming)
        {
            // Behind the play head only the margin is kept, ahead only the look-ahead.
            EXPECT_LE (a->chunks.size(), 8u);
            EXPECT_GT (a->chunks.front().startFrame, 30 * chunk);
        }
        EXPECT_EQ ((int64_t) s.residentBytes(), a->residentBytes);
    }
}

TEST_F (StoreTest, PromotionToWholeKeepsTheStoreTotalRight)
{
    auto a = open (wav ("wide.wav", 48000.0, wideChannels, 3 * chunk + 100, [] (int, int64_t k) { return (float) k; }));
    ASSERT_EQ (store.ensureRange (*a, 0, chunk, formats), juce::String());
    ASSERT_EQ (a->chunks.size(), 1u);

    ASSERT_EQ (store.promoteToWhole (*a, formats), juce::String());
    EXPECT_TRUE (a->wholeResident);
    EXPECT_TRUE (a->chunks.empty());
    const int64_t whole = (3 * chunk + 100) * wideChannels * 4;
    EXPECT_EQ (a->residentBytes, whole);
    EXPECT_EQ ((int64_t) store.residentBytes(), whole);

    const auto* buffer = a->whole.get();
    ASSERT_EQ (store.promoteToWhole (*a, formats), juce::String()); // already whole: only marked
    EXPECT_EQ (a->whole.get(), buffer);

    float l = 0, r = 0;
    ASSERT_TRUE (Store::tryRead (*a, (double) (2 * chunk) + 0.5, l, r, nullptr));
    EXPECT_FLOAT_EQ (l, (float) (2 * chunk) + 0.5f);

    Asset empty;
    empty.lengthFrames = 0;
    EXPECT_EQ (store.promoteToWhole (empty, formats), "ramMode: empty asset");
}

TEST_F (StoreTest, DropUnusedRemovesUnmarkedAssetsAndTheirBytes)
{
    auto a = open (wav ("a.wav", 48000.0, 1, 1000));
    auto b = open (wav ("b.wav", 48000.0, 1, 3000));
    store.dropUnused(); // both were marked by opening: kept, marks cleared
    ASSERT_EQ (store.snapshotAssets().size(), 2u);
    EXPECT_EQ (open (juce::File (b->path)), b); // only b is used again before the next publication
    store.dropUnused();
    ASSERT_EQ (store.snapshotAssets().size(), 1u);
    EXPECT_EQ (store.snapshotAssets()[0], b);
    EXPECT_EQ (store.residentBytes(), 3000u * 4u);
}

// 44.1 kHz to 48 kHz: the converted length is exact, the conversion keeps the frequency (against an analytic 48 kHz
// sine, away from the edges) and agrees in length with sox's own rate effect.
TEST_F (StoreTest, ConversionToTheSessionRateHasTheExactLengthAndKeepsTheFrequency)
{
    constexpr int64_t frames = 44100 * 3;
    const auto f = wav ("sine.wav", 44100.0, 1, frames, [] (int, int64_t k) { return sineAt (1000.0, 44100.0, k, 0.5); });
    auto a = open (f);
    ASSERT_EQ (store.ensurePlaybackRate (*a, 48000.0, formats, true), juce::String());
    EXPECT_EQ (a->playRate, 48000.0);
    EXPECT_EQ (a->convertedRate, 48000.0);
    EXPECT_EQ (a->lengthFrames, frames * 48000 / 44100);
    EXPECT_EQ ((int64_t) store.residentBytes(), a->lengthFrames * 4);

    double worst = 0.0;
    const float* x = a->whole->getReadPointer (0);
    for (int64_t n = 4800; n < a->lengthFrames - 4800; ++n)
        worst = std::max (worst, std::abs ((double) x[n] - (double) sineAt (1000.0, 48000.0, n, 0.5)));
    EXPECT_LT (20.0 * std::log10 (worst / 0.5), -100.0);

    const auto* converted = a->whole.get();
    ASSERT_EQ (store.ensurePlaybackRate (*a, 48000.3, formats, true), juce::String());
    EXPECT_EQ (a->whole.get(), converted);
    ASSERT_EQ (store.ensurePlaybackRate (*a, 96000.0, formats, false), juce::String());
    EXPECT_EQ (a->playRate, 48000.0);
    EXPECT_EQ (a->whole.get(), converted);

    if (soxAvailable())
    {
        const auto reference = folder.dir.getChildFile ("reference.wav");
        runTool ({ "sox", f.getFullPathName(), "-r", "48000", reference.getFullPathName(), "rate", "-v" });
        EXPECT_EQ (soxi (reference, "-s").getLargeIntValue(), a->lengthFrames);
    }
}

TEST_F (StoreTest, WithoutConversionThePlayRateStaysTheFileRate)
{
    auto a = open (wav ("a.wav", 44100.0, 1, 1000));
    ASSERT_EQ (store.ensurePlaybackRate (*a, 48000.0, formats, false), juce::String());
    EXPECT_EQ (a->playRate, 44100.0);
    EXPECT_EQ (a->lengthFrames, 1000);
    ASSERT_EQ (store.ensurePlaybackRate (*a, 44100.2, formats, false), juce::String());
    EXPECT_EQ (a->playRate, 44100.0);
}

TEST (SoxrConvert, CopiesAtEqualRatesAndRefusesAnEmptySource)
{
    juce::AudioBuffer<float> source (2, 100);
    for (int i = 0; i < 100; ++i)
    {
        source.setSample (0, i, (float) i);
        source.setSample (1, i, (float) -i);
    }
    juce::String error;
    auto copy = SoxrConvert::resamplePlanar (source, 48000.0, 48000.4, &error, true);
    ASSERT_NE (copy, nullptr);
    EXPECT_EQ (copy->getNumSamples(), 100);
    EXPECT_EQ (copy->getSample (1, 42), -42.0f);

    auto converted = SoxrConvert::resamplePlanar (source, 44100.0, 48000.0, &error, false);
    ASSERT_NE (converted, nullptr);
    EXPECT_EQ (converted->getNumChannels(), 2);
    EXPECT_LE (converted->getNumSamples(), (int) std::ceil (48000.0 / 44100.0 * 100) + 16);

    juce::AudioBuffer<float> empty (2, 0);
    EXPECT_EQ (SoxrConvert::resamplePlanar (empty, 44100.0, 48000.0, &error, true), nullptr);
    EXPECT_EQ (error, "soxr: empty source");
}

// A WAV header may claim far more audio than its file holds. One of 265 bytes claiming 757 MB of 8-bit frames at
// 22.05 kHz made the conversion to the session rate decode (and zero-fill) three gigabytes before resampling them
// (found by fuzzing the readers). Its length is the data the file has.
TEST_F (StoreTest, AHeaderThatClaimsMoreAudioThanItsFileHoldsIsReadForWhatItHas)
{
    juce::MemoryOutputStream bytes;
    const uint32_t claimed = 0x2d2b2b35;
    bytes.write ("RIFF", 4);
    bytes.writeInt ((int) (claimed + 36));
    bytes.write ("WAVEfmt ", 8);
    bytes.writeInt (16);
    bytes.writeShort (1);       // PCM
    bytes.writeShort (1);       // mono
    bytes.writeInt (22050);
    bytes.writeInt (22050);
    bytes.writeShort (1);
    bytes.writeShort (8);
    bytes.write ("data", 4);
    bytes.writeInt ((int) claimed);
    for (int i = 0; i < 221; ++i)
        bytes.writeByte ((char) (128 + (i % 64)));
    const auto f = folder.dir.getChildFile ("claims.wav");
    ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getDataSize()));

    const auto asset = open (f);
    ASSERT_NE (asset, nullptr);
    EXPECT_LE (asset->lengthFrames, f.getSize());
    EXPECT_GE (asset->lengthFrames, 221);
    EXPECT_EQ (store.ensurePlaybackRate (*asset, 48000.0, formats, true), juce::String());
    EXPECT_LE (asset->lengthFrames, f.getSize() * 48000 / 22050 + 1);
    EXPECT_LT ((int64_t) store.residentBytes(), 1 << 20);
}

// A floating-point file may hold NaN and infinity; decoded, they would run through every device of the track and
// into the mix (found by fuzzing the readers). They are read as silence, whole, in chunks and converted.
TEST_F (StoreTest, SamplesThatAreNotFiniteAreReadAsSilence)
{
    const auto bad = [] (int c, int64_t frame) {
        if (frame % 7 == 3)
            return std::numeric_limits<float>::quiet_NaN();
        if (frame % 7 == 5)
            return c == 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        return 0.25f;
    };
    struct Case
    {
        const char* name;
        int channels;
        int64_t frames;
        bool convert;
    };
    for (const auto& c : { Case { "whole.wav", 2, 1000, false }, Case { "chunks.wav", wideChannels, chunk + 100, false },
                           Case { "converted.wav", 2, 1000, true } })
    {
        SCOPED_TRACE (c.name);
        const auto asset = open (wav (c.name, c.convert ? 44100.0 : 48000.0, c.channels, c.frames, bad, 32));
        ASSERT_NE (asset, nullptr);
        ASSERT_EQ (store.ensureRange (*asset, 0, asset->lengthFrames, formats), juce::String());
        if (c.convert)
            ASSERT_EQ (store.ensurePlaybackRate (*asset, 48000.0, formats, true), juce::String());
        for (int64_t f = 0; f + 1 < asset->lengthFrames; f += 3)
        {
            float left = 1.0f, right = 1.0f;
            if (Store::tryRead (*asset, (double) f + 0.5, left, right, nullptr))
            {
                ASSERT_TRUE (std::isfinite (left) && std::isfinite (right)) << f;
                ASSERT_LE (std::abs (left), 0.5f) << f;
            }
        }
    }
}

// Interpolating between two finite samples near the largest float overflowed to infinity (found by fuzzing).
TEST_F (StoreTest, AReadBetweenTheLargestSamplesIsFinite)
{
    auto a = open (wav ("huge.wav", 48000.0, 1, 64, [] (int, int64_t k) { return k % 2 == 0 ? -3.0e38f : 3.0e38f; }));
    ASSERT_NE (a, nullptr);
    float l = 0, r = 0;
    for (double at : { 0.5, 0.25, 1.75, 10.999 })
    {
        ASSERT_TRUE (Store::tryRead (*a, at, l, r, nullptr));
        EXPECT_TRUE (std::isfinite (l) && std::isfinite (r)) << at << ": " << l;
    }
    ASSERT_TRUE (Store::tryRead (*a, 0.5, l, r, nullptr));
    EXPECT_NEAR (l, 0.0f, 1.0e32f);
}

namespace
{
// Stands in for a slow disk: a file format whose reader gives frame k the value k, and holds each read while `hold`
// is raised (a decode held open for as long as a test wants). Only the first read that finds `holdFirstOnly` set
// waits; the others go on. A file of n bytes holds 256 n frames.
struct ReadGate
{
    std::atomic<bool> hold { false }, holdFirstOnly { false };
    std::atomic<int> entered { 0 };
    void waitForEntry (int count = 1) const { orvantix::test::waitUntil ([&] { return entered.load() >= count; }); }
};

class HeldReader final : public juce::AudioFormatReader
{
public:
    HeldReader (juce::InputStream* in, ReadGate& gateIn) : juce::AudioFormatReader (in, "Held file"), gate (gateIn)
    {
        sampleRate = 48000.0;
        bitsPerSample = 32;
        lengthInSamples = in->getTotalLength() * 256;
        numChannels = 1;
        usesFloatingPointData = true;
    }

    bool readSamples (int* const* dest, int destChannels, int offset, juce::int64 start, int count) override
    {
        const int order = ++gate.entered;
        while (gate.hold.load() && (order == 1 || ! gate.holdFirstOnly.load()))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        for (int c = 0; c < destChannels; ++c)
            if (dest[c] != nullptr)
                for (int i = 0; i < count; ++i)
                    reinterpret_cast<float*> (dest[c])[offset + i] = (float) (start + i);
        return true;
    }

private:
    ReadGate& gate;
};

class HeldFormat final : public juce::AudioFormat
{
public:
    explicit HeldFormat (ReadGate& gateIn) : juce::AudioFormat ("Held file", ".held"), gate (gateIn) {}
    juce::Array<int> getPossibleSampleRates() override { return { 48000 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 32 }; }
    bool canDoStereo() override { return false; }
    bool canDoMono() override { return true; }
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool) override { return new HeldReader (in, gate); }
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

private:
    ReadGate& gate;
};

// A store whose ".held" files are read through the held format.
struct HeldStoreTest : StoreTest
{
    void SetUp() override
    {
        StoreTest::SetUp();
        formats.registerFormat (new HeldFormat (gate), false);
    }
    juce::File heldFile (const juce::String& name, int64_t frames)
    {
        auto f = folder.dir.getChildFile (name);
        juce::MemoryBlock bytes ((size_t) (frames / 256), true);
        f.replaceWithData (bytes.getData(), bytes.getSize());
        return f;
    }
    ReadGate gate;
};
} // namespace

// A file read slowly holds nothing of the store: while one thread's decode of a chunk, of a small file at open, of a
// whole file or of a conversion is held open, another takes the store's mutex at once and decodes another file's
// chunk; once let go, what the held decode read is installed.
TEST_F (HeldStoreTest, NoMutexIsHeldWhileAFileIsReadOrDecoded)
{
    enum class Op { chunk, smallOpen, whole, convert };
    for (const auto op : { Op::chunk, Op::smallOpen, Op::whole, Op::convert })
    {
        SCOPED_TRACE ((int) op);
        store.clear();
        gate.entered = 0;
        const int64_t frames = op == Op::smallOpen ? 4096 : 20 * chunk;   // 4 MiB of floats is 1,048,576 frames
        const auto file = heldFile ("slow" + juce::String ((int) op) + ".held", frames);
        std::shared_ptr<Asset> held;
        if (op != Op::smallOpen)
        {
            held = open (file);
            ASSERT_NE (held, nullptr);
            ASSERT_FALSE (held->wholeResident);
        }
        auto other = open (wav ("other.wav", 48000.0, 1, 20 * chunk, ramp, 16));
        ASSERT_FALSE (other->wholeResident);

        gate.hold = true;
        std::thread slow ([&] {
            std::shared_ptr<Asset> opened;
            switch (op)
            {
                case Op::chunk: EXPECT_EQ (store.ensureRange (*held, 3 * chunk, 3 * chunk + 1, formats), juce::String()); break;
                case Op::smallOpen: EXPECT_EQ (store.open (file, formats, opened), juce::String()); break;
                case Op::whole: EXPECT_EQ (store.promoteToWhole (*held, formats), juce::String()); break;
                case Op::convert: EXPECT_EQ (store.ensurePlaybackRate (*held, 44100.0, formats, true), juce::String()); break;
            }
        });
        gate.waitForEntry();
        const bool free = SampleStoreTestAccess::mutex (store).try_lock();
        if (free)
            SampleStoreTestAccess::mutex (store).unlock();
        EXPECT_TRUE (free) << "the store's mutex is held while a file is read";
        std::thread beside ([&] { EXPECT_EQ (store.ensureRange (*other, 5 * chunk, 5 * chunk + 1, formats), juce::String()); });
        const bool besideDone = orvantix::test::waitUntil ([&] { return Store::hasChunk (*other, 5 * chunk); }, std::chrono::seconds (10));
        EXPECT_TRUE (besideDone) << "another file's chunk waited for the held decode";
        EXPECT_TRUE (gate.hold.load()); // still held throughout
        gate.hold = false;
        slow.join();
        beside.join();

        switch (op)
        {
            case Op::chunk: EXPECT_TRUE (Store::hasChunk (*held, 3 * chunk)); break;
            case Op::smallOpen:
                ASSERT_EQ (store.snapshotAssets().size(), 2u);
                EXPECT_TRUE (store.snapshotAssets()[1]->wholeResident);
                break;
            case Op::whole: EXPECT_TRUE (held->wholeResident); break;
            case Op::convert: EXPECT_DOUBLE_EQ (held->convertedRate, 44100.0); break;
        }
        int64_t total = 0;
        for (auto& a : store.snapshotAssets())
            total += a->residentBytes;
        EXPECT_EQ ((int64_t) store.residentBytes(), total);
    }
}

// Two threads decode the same chunk at once: the one that installs first keeps it, the other's copy is given up, and
// the totals count the chunk once. An asset dropped from the store while its chunk was decoded takes nothing.
TEST_F (HeldStoreTest, ADecodeThatLostTheRaceOrItsAssetInstallsNothing)
{
    auto a = open (heldFile ("race.held", 20 * chunk));
    gate.hold = true;
    gate.holdFirstOnly = true;
    std::thread first ([&] { EXPECT_EQ (store.ensureRange (*a, 2 * chunk, 2 * chunk + 1, formats), juce::String()); });
    gate.waitForEntry();
    ASSERT_EQ (store.ensureRange (*a, 2 * chunk, 2 * chunk + 1, formats), juce::String());   // not held: installs
    ASSERT_EQ (a->chunks.size(), 1u);
    const auto* installed = a->chunks[0].buffer.get();
    gate.hold = false;
    first.join();
    ASSERT_EQ (a->chunks.size(), 1u);
    EXPECT_EQ (a->chunks[0].buffer.get(), installed);
    const int64_t oneChunk = (chunk + 1) * 4;
    EXPECT_EQ (a->residentBytes, oneChunk);
    EXPECT_EQ ((int64_t) store.residentBytes(), oneChunk);

    gate.entered = 0;
    gate.hold = true;
    gate.holdFirstOnly = false;
    std::thread dropped ([&] { EXPECT_EQ (store.ensureRange (*a, 7 * chunk, 7 * chunk + 1, formats), juce::String()); });
    gate.waitForEntry();
    a->inUse = false;
    a->published = false;
    store.dropUnused();
    ASSERT_TRUE (store.snapshotAssets().empty());
    EXPECT_EQ (store.residentBytes(), 0u);
    gate.hold = false;
    dropped.join();
    EXPECT_FALSE (Store::hasChunk (*a, 7 * chunk));
    EXPECT_EQ (store.residentBytes(), 0u);
}
