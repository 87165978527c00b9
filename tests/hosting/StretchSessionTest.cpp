// Stretched clips in sessions, through the engine's own audio callback driven block by block as a device thread
// would: the real-time rule while they play, loop wraps that do not restart them, and mixer edits that neither
// restart them nor bake again.
#include "CallbackRig.h"
#include "support/PartAccess.h"

#include <cstring>

using namespace orvantix::test;

namespace
{
// The rig with the stretch voices at hand.
struct StretchRig : CallbackRig
{
    const StretchEngine::Voice* voiceOf (const char* clipId)
    {
        for (const auto& v : VoiceBankTestAccess::voices (engine.scheduler().voices()))
            if (v.inUse != 0 && std::strcmp (v.clipId, clipId) == 0)
                return &v;
        return nullptr;
    }

    // Runs `count` more blocks and returns the loudest sample of their left channel.
    float peakOfBlocks (int count)
    {
        captured[0].clear();
        for (int i = 0; i < count; ++i)
            runBlock();
        float peak = 0.0f;
        for (float x : captured[0])
            peak = std::max (peak, std::abs (x));
        return peak;
    }
};

// A 3-second stereo file of two sines.
juce::File sines (const TempFolder& folder, double rate = 48000.0)
{
    auto f = folder.dir.getChildFile ("sines" + juce::String ((int) rate) + ".wav");
    if (! f.existsAsFile())
        EXPECT_TRUE (writeWav (f, rate, 2, (int64_t) (3.0 * rate),
                               [rate] (int c, int64_t k) { return sineAt (c == 0 ? 440.0 : 660.0, rate, k, 0.4); }));
    return f;
}

// A clip laid at 120 BPM by two markers (4 beats over 2 s), in a warp mode.
juce::String clip (const juce::String& id, const juce::File& file, const juce::String& mode, double start, double length,
                   const juce::String& extra = {})
{
    return "{\"id\":\"" + id + "\",\"path\":" + juce::JSON::toString (file.getFullPathName()) + ",\"startBeat\":" + juce::String (start)
         + ",\"lengthBeats\":" + juce::String (length) + ",\"warpMode\":\"" + mode
         + "\",\"warped\":true,\"warpMarkers\":[{\"beatTime\":0,\"secTime\":0},{\"beatTime\":4,\"secTime\":2}]" + extra + "}";
}

// A session at 96 BPM looping over `loopBeats`, with the clips on track "a" and an empty track "b" to edit.
juce::String session (const juce::String& clips, double loopBeats)
{
    return "{\"version\":2,\"transport\":{\"bpm\":96,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":" + juce::String (loopBeats)
         + ",\"arrangementBeats\":8},\"tracks\":[{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clips + "]},"
           "{\"id\":\"b\",\"mixer\":{\"gain\":1,\"pan\":0.5}}]}";
}

juce::String everyMode (const TempFolder& folder)
{
    const auto f = sines (folder), g = sines (folder, 44100.0);
    return clip ("cx", f, "complex", 0.0, 8.0) + "," + clip ("cp", g, "complex-pro", 0.0, 8.0) + ","
         + clip ("bt", g, "beats", 0.0, 8.0, ",\"transientResolution\":\"1/16\"") + "," + clip ("tn", f, "tones", 0.0, 8.0) + ","
         + clip ("tx", g, "texture", 0.0, 8.0) + "," + clip ("bk", f, "complex-bake", 0.0, 8.0, ",\"pitchCoarse\":3");
}
} // namespace

// Clips in every stretching mode play while the transport loops (wrapping inside blocks), the mixer changes and the
// session is applied again: the callback allocates nothing and takes no lock, and the clips are heard.
TEST (StretchSession, TheCallbackNeitherAllocatesNorLocksWhileStretchedClipsPlay)
{
    StretchRig rig;
    const auto& folder = rig.folder;
    const auto doc = session (everyMode (folder), 1.7);
    ASSERT_EQ (rig.apply (doc), "");
    rig.engine.play();

    rig.runCounted (120);
    ASSERT_EQ (rig.engine.setMixer (juce::JSON::parse (R"({"tracks":[{"id":"b","gain":0.3}]})")), "");
    rig.runCounted (60);
    ASSERT_EQ (rig.apply (doc), "");
    rig.runCounted (40);
    rig.expectNoAllocationOrLock();
    for (const char* id : { "cx", "cp", "bt", "tn", "tx" })
        EXPECT_NE (rig.voiceOf (id), nullptr) << id;
    EXPECT_GT (rig.peakOfBlocks (20), 0.1f);
}

// The transport loop wraps (inside a block and on a block boundary) without restarting the voices: a tones voice's
// grain clock keeps counting every sample it rendered since the session started.
TEST (StretchSession, LoopWrapsDoNotRestartTheVoices)
{
    TempFolder folder;
    struct Case { double loopBeats; const char* where; };
    // 96 BPM at 48 kHz: 30,000 samples a beat. 1.7 beats wrap inside a block; 512 x 125 = 64,000 samples is a loop
    // of 2.1333... beats, which the session document gives rounded to 2.13333: it ends a tenth of a sample before the
    // end of every 125th block, so that the next block starts that much after the loop start.
    for (const auto c : { Case { 1.7, "inside a block" }, Case { 64000.0 / 30000.0, "at the end of a block" } })
    {
        SCOPED_TRACE (c.where);
        StretchRig rig;
        ASSERT_EQ (rig.apply (session (clip ("tn", sines (folder), "tones", 0.0, 8.0), c.loopBeats)), "");
        rig.engine.play();
        // The first block the voice renders starts its clock (a block may still play without the new graph when its
        // hand-over is busy at that instant).
        int first = 0;
        for (; first < 8 && (rig.voiceOf ("tn") == nullptr || rig.voiceOf ("tn")->grainClock == 0); ++first)
            rig.runBlock();
        const auto* voice = rig.voiceOf ("tn");
        ASSERT_NE (voice, nullptr);
        const int64_t started = voice->grainClock;
        ASSERT_GT (started, 0);
        const int blocks = (int) std::ceil (3.5 * c.loopBeats * 30000.0 / block); // three wraps and more
        for (int i = 0; i < blocks; ++i)
            rig.runBlock();
        EXPECT_EQ (voice->grainClock, started + (int64_t) blocks * block);
    }
}

// A mixer edit, and a full apply of the same session, republish without restarting a stretched clip or baking again:
// the output is the same, sample for sample, as that of an engine that never had the edit. An apply that renames the
// clips restarts their voices, which the same comparison shows.
TEST (StretchSession, EditsThatKeepTheClipsNeitherRestartStretchedClipsNorBakeAgain)
{
    TempFolder folder;
    const auto doc = session (everyMode (folder), 8.0);
    auto renamedDoc = doc;
    for (const char* id : { "cx", "cp", "bt", "tn", "tx", "bk" })
        renamedDoc = renamedDoc.replace ("\"id\":\"" + juce::String (id) + "\"", "\"id\":\"" + juce::String (id) + "2\"");
    StretchRig plain, edited, reapplied, renamed;
    for (auto* rig : { &plain, &edited, &reapplied, &renamed })
    {
        ASSERT_EQ (rig->apply (doc), "");
        // Every engine starts its clips on the same block, so that their outputs can be compared bit for bit.
        ASSERT_TRUE (rig->awaitPublishedGraph());
        rig->engine.play();
        for (int i = 0; i < 40; ++i)
            rig->runBlock();
    }
    const int bakes = ClipSchedulerTestAccess::bakeCache (edited.engine.scheduler()).bakesRun();
    EXPECT_EQ (bakes, 1);
    for (double gain : { 0.2, 0.5, 0.9 })
        ASSERT_EQ (edited.engine.setMixer (juce::JSON::parse ("{\"tracks\":[{\"id\":\"b\",\"gain\":" + juce::String (gain) + "}]}")), "");
    EXPECT_EQ (ClipSchedulerTestAccess::bakeCache (edited.engine.scheduler()).bakesRun(), bakes);
    ASSERT_EQ (reapplied.apply (doc), "");
    EXPECT_EQ (ClipSchedulerTestAccess::bakeCache (reapplied.engine.scheduler()).bakesRun(), bakes) << "the same bake inputs reuse the bake";
    ASSERT_EQ (renamed.apply (renamedDoc), "");

    for (auto* rig : { &plain, &edited, &reapplied, &renamed })
        for (int i = 0; i < 40; ++i)
            rig->runBlock();
    ASSERT_EQ (plain.captured[0].size(), edited.captured[0].size());
    size_t differing = 0, differingAfterApply = 0, differingAfterRename = 0;
    for (size_t i = 0; i < plain.captured[0].size(); ++i)
    {
        differing += plain.captured[0][i] != edited.captured[0][i] ? 1 : 0;
        differingAfterApply += plain.captured[0][i] != reapplied.captured[0][i] ? 1 : 0;
        differingAfterRename += plain.captured[0][i] != renamed.captured[0][i] ? 1 : 0;
    }
    EXPECT_EQ (differing, 0u);
    EXPECT_EQ (differingAfterApply, 0u);
    EXPECT_GT (differingAfterRename, 0u);
}

// A bake that fails refuses the apply with its reason and applies nothing: the session before it keeps playing.
TEST (StretchSession, AFailedBakeRefusesTheApplyAndKeepsTheSessionPlaying)
{
    StretchRig rig;
    const auto& folder = rig.folder;
    const auto f = sines (folder);
    ASSERT_EQ (rig.apply (session (clip ("cx", f, "complex", 0.0, 8.0), 8.0)), "");
    rig.engine.play();
    for (int i = 0; i < 10; ++i)
        rig.runBlock();
    const auto graph = rig.engine.scheduler().publishedGraph();

    // Unwarped, 100 beats at 96 BPM (3,000,000 frames) over a 3-second file (144,000 frames): a stretch of 20.8,
    // beyond the 20 the offline stretcher takes.
    const auto tooLong = "{\"id\":\"bk\",\"path\":" + juce::JSON::toString (f.getFullPathName())
                       + ",\"startBeat\":0,\"lengthBeats\":100,\"warpMode\":\"complex-bake\"}";
    EXPECT_EQ (rig.apply (session (tooLong, 8.0)), "stretch: time ratio out of range");
    EXPECT_EQ (rig.engine.scheduler().publishedGraph(), graph);
    EXPECT_EQ (rig.engine.session().current().tracks[0].clips[0].id, "cx");
    EXPECT_GT (rig.peakOfBlocks (10), 0.05f);
}

// The callback runs on a thread of its own, as a device's would, while the message thread applies sessions with
// stretched and baked clips (the first of them builds the stretchers) and edits the mixer: the threaded part that
// ThreadSanitizer checks.
TEST (StretchSessionThreads, AppliesAndMixerEditsRunBesideTheCallback)
{
    StretchRig rig;
    const auto& folder = rig.folder;
    const auto plain = session ("{\"id\":\"p\",\"path\":" + juce::JSON::toString (sines (folder).getFullPathName())
                                + ",\"startBeat\":0,\"lengthBeats\":8}", 1.7);
    const auto stretched = session (everyMode (folder), 1.7);
    ASSERT_EQ (rig.apply (plain), "");
    rig.engine.play();

    {
        DeviceThread device (rig);
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ (rig.apply (stretched), "");
            EXPECT_EQ (rig.engine.setMixer (juce::JSON::parse ("{\"tracks\":[{\"id\":\"b\",\"gain\":" + juce::String (0.2 + 0.1 * i) + "}]}")), "");
            EXPECT_TRUE (device.advances());
            EXPECT_EQ (rig.apply (plain), "");
        }
    }
    EXPECT_GT (rig.engine.meters().telemetry().masterLevels().peakL, 0.0f);
}

// Voice choice across the 64 voices in a playing session, two blocks (512 samples each, 0.01707 beat at 96 BPM):
// clips keep the voice they own; a clip beyond the 64 takes the least recently used voice, which restarts for it. A
// tones voice shows a restart through its grain clock, which counts the samples rendered since.
TEST (StretchSession, SixtyFourVoicesAreKeptReusedAndStolen)
{
    TempFolder folder;
    const auto f = sines (folder);
    struct Case
    {
        const char* name;
        int clips;
        double firstLength, lastStart; // c0's length, and the start of the last clip
        int runOn;                     // voices that rendered both blocks without a restart
        int64_t lastClipClock;         // the grain clock of the last clip's voice
    };
    const Case cases[] = {
        // Every clip keeps its own voice.
        { "64 clips at once", 64, 8.0, 0.0, 64, 1024 },
        // c0 ends in the first block; c64 starts at beat 0.02 (sample 88 of the second block) on c0's voice.
        { "a 65th after one has ended", 65, 2.0 / 256.0, 0.02, 63, 512 - 88 },
        // 65 clips at once: each takes the least recently used voice from the one after it, every block.
        { "65 clips at once", 65, 8.0, 0.0, 0, 512 },
    };
    StretchRig rig; // every apply starts the voices afresh
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String clips;
        for (int i = 0; i < c.clips; ++i)
            clips << (i > 0 ? "," : "")
                  << clip ("c" + juce::String (i), f, "tones", i == c.clips - 1 ? c.lastStart : 0.0, i == 0 ? c.firstLength : 8.0);
        rig.engine.stop();
        rig.engine.seekBeats (0.0);
        ASSERT_EQ (rig.apply (session (clips, 8.0)), "");
        // A stopped block takes the new graph up unless its hand-over is busy at that instant (another thread reading
        // the published graph); the two counted blocks must both play it.
        const auto published = rig.engine.scheduler().publishedGeneration();
        for (int i = 0; i < 50 && rig.engine.block().playingGeneration() < published; ++i)
            rig.runBlock();
        ASSERT_GE (rig.engine.block().playingGeneration(), published);
        rig.engine.play();
        rig.runBlock();
        rig.runBlock();

        int runOn = 0;
        for (const auto& v : VoiceBankTestAccess::voices (rig.engine.scheduler().voices()))
            runOn += v.inUse != 0 && v.grainClock == 2 * block ? 1 : 0;
        EXPECT_EQ (runOn, c.runOn);
        const auto* last = rig.voiceOf (("c" + juce::String (c.clips - 1)).toRawUTF8());
        ASSERT_NE (last, nullptr);
        EXPECT_EQ (last->grainClock, c.lastClipClock);
    }
}
