// The engine's sample operations: the single-sample load, what survives the audio device stopping, and the status
// counters of the sample store.
#include "engine/HostEngine.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/AudioFileSupport.h"
#include "support/PartAccess.h"

#include <gtest/gtest.h>

using orvantix::test::TempFolder;

namespace
{
juce::File writeRampWav (const juce::File& f, double rate, int channels, int frames)
{
    EXPECT_TRUE (orvantix::test::writeWav (f, rate, channels, frames, [] (int, int64_t k) { return (float) (k % 100) / 200.0f; }, 16));
    return f;
}

struct HostEngineSamplesTest : ::testing::Test
{
    void TearDown() override { DeferredDeleteQueue::instance().flushAll(); }
    int64_t status (const char* key) { return (juce::int64) engine.getStatus()[key]; }

    TempFolder folder;
    HostEngine engine;
};
} // namespace

TEST_F (HostEngineSamplesTest, LoadSampleMakesTheFileTheInsertTracksClip)
{
    const auto first = writeRampWav (folder.dir.getChildFile ("first.wav"), 48000.0, 2, 4800);
    const auto second = writeRampWav (folder.dir.getChildFile ("second.wav"), 48000.0, 1, 9600);

    ASSERT_EQ (engine.loadSample (first), juce::String());
    EXPECT_EQ (engine.session().current().insertTrackId, "insert");
    ASSERT_EQ (engine.session().current().tracks.size(), 1);
    EXPECT_EQ (status ("sampleResidentBytes"), 4800 * 2 * 4);

    ASSERT_EQ (engine.loadSample (second), juce::String());
    ASSERT_EQ (engine.session().current().tracks.size(), 1);
    const auto& track = engine.session().current().tracks.getReference (0);
    EXPECT_EQ (track.id, "insert");
    EXPECT_FLOAT_EQ (track.mixer.gain, 0.78f);
    ASSERT_EQ (track.clips.size(), 1);
    EXPECT_EQ (track.clips[0].id, "clip_insert");
    EXPECT_EQ (track.clips[0].path, second.getFullPathName());
    EXPECT_DOUBLE_EQ (track.clips[0].lengthBeats, engine.transport().arrangementBeats());

    auto graph = engine.scheduler().publishedGraph();
    ASSERT_NE (graph, nullptr);
    ASSERT_EQ (graph->clips.size(), 1u);
    EXPECT_EQ (graph->insertTrackIndex, 0);
    EXPECT_NE (graph->clips[0].bakedL, nullptr);
    EXPECT_EQ (graph->clips[0].bakedLength, 9600);
    // The first file is no longer used by the session and left the store.
    EXPECT_EQ (status ("sampleResidentBytes"), 9600 * 4);

    EXPECT_EQ (engine.loadSample (folder.dir), "Sample not found: " + folder.dir.getFullPathName());
    EXPECT_EQ (engine.session().current().tracks[0].clips[0].path, second.getFullPathName());

    // A patch of the session keeps the loaded clip.
    EXPECT_EQ (engine.patchSession (juce::JSON::parse (R"({"bpm": 100})"), -1, -1), "");
    EXPECT_EQ (engine.session().current().tracks[0].clips[0].path, second.getFullPathName());
}

// Stopping the audio device (every input switch, device or channel change restarts it) keeps the published graph and
// the decoded samples: the restarted device plays the same session, and a new device rate only settles play rates.
TEST_F (HostEngineSamplesTest, TheGraphAndItsSamplesOutliveADeviceRestart)
{
    const auto f = writeRampWav (folder.dir.getChildFile ("a.wav"), 44100.0, 2, 4410);
    engine.prepareTransport (48000.0, 512);
    ASSERT_EQ (engine.loadSample (f), juce::String());
    const auto graph = engine.scheduler().publishedGraph();
    const auto bytes = status ("sampleResidentBytes");
    ASSERT_GT (bytes, 0);

    VoiceBankTestAccess::voices (engine.scheduler().voices())[0].inUse = 1;
    engine.audioDeviceStopped();
    EXPECT_EQ (engine.scheduler().publishedGraph(), graph);
    EXPECT_EQ (engine.scheduler().store().snapshotAssets().size(), 1u);
    EXPECT_EQ (status ("sampleResidentBytes"), bytes);
    EXPECT_EQ (VoiceBankTestAccess::voices (engine.scheduler().voices())[0].inUse, 0);
    EXPECT_FALSE (ClipSchedulerTestAccess::prefetch (engine.scheduler()).isThreadRunning());

    engine.prepareTransport (44100.0, 256);
    EXPECT_TRUE (ClipSchedulerTestAccess::prefetch (engine.scheduler()).isThreadRunning());
    EXPECT_EQ (ClipSchedulerTestAccess::sampleRate (engine.scheduler()).load(), 44100.0);
    EXPECT_EQ (engine.scheduler().publishedGraph(), graph);
    EXPECT_EQ (engine.scheduler().store().snapshotAssets()[0]->playRate, 44100.0);
    EXPECT_EQ (status ("sampleResidentBytes"), bytes);

    engine.unload();
    EXPECT_EQ (engine.scheduler().publishedGraph(), nullptr);
    EXPECT_EQ (status ("sampleResidentBytes"), 0);
}

TEST_F (HostEngineSamplesTest, StatusReportsResidentBytesAndReadMisses)
{
    // Longer than the whole-file threshold: the publication preloads its first four seconds only.
    const auto f = writeRampWav (folder.dir.getChildFile ("long.wav"), 48000.0, 1, 48000 * 30);
    SessionIR s;
    SessionTrackIR t;
    t.id = "t";
    SessionAudioClipIR c;
    c.id = "c";
    c.path = f.getFullPathName();
    t.clips.add (c);
    s.tracks.add (t);
    ASSERT_EQ (engine.scheduler().publishSession (s), juce::String());
    EXPECT_EQ (status ("sampleResidentBytes"), 3 * (65536 + 1) * 4); // chunks up to frame 192,000
    EXPECT_EQ (status ("streamUnderruns"), 0);

    auto graph = engine.scheduler().publishedGraph();
    const auto& view = graph->clips[0];
    float l = 0, r = 0;
    EXPECT_TRUE (SampleStore::Store::tryRead (*view.asset, 1000.5, l, r, graph->sampleMissCounter));
    EXPECT_FALSE (SampleStore::Store::tryRead (*view.asset, 48000.0 * 20, l, r, graph->sampleMissCounter));
    EXPECT_FALSE (SampleStore::Store::tryRead (*view.asset, 48000.0 * 21, l, r, graph->sampleMissCounter));
    EXPECT_EQ (status ("streamUnderruns"), 2);
}
