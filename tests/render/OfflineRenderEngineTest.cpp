// The engine's renderer (OfflineRenderer::bounce) in the test process, against the headless device: the pause
// handshake with the audio callback, one render at a time, cancelling and the flag a render job watches.
#include "engine/HostEngine.h"
#include "render/OfflineRenderer.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/AudioFileSupport.h"
#include "support/PartAccess.h"
#include "support/RenderSupport.h"

#include <gtest/gtest.h>
#include <thread>

using namespace orvantix::test;

namespace
{
struct OfflineRenderEngine : ::testing::Test
{
    void SetUp() override
    {
        const auto source = folder.dir.getChildFile ("a.wav");
        ASSERT_TRUE (writeWav (source, 48000.0, 1, 96000, [] (int, int64_t k) { return sineAt (440.0, 48000.0, k, 0.5); }));
        const auto doc = "{\"version\":2,\"transport\":{\"bpm\":120,\"arrangementBeats\":4},\"tracks\":[{\"id\":\"a\",\"clips\":[{\"id\":\"c\","
                         "\"path\":" + juce::JSON::toString (source.getFullPathName()) + ",\"startBeat\":0,\"lengthBeats\":4,"
                         "\"loop\":{\"on\":true,\"startBeat\":0,\"endBeat\":4}}],"
                         "\"devices\":[{\"instanceId\":\"verb\",\"path\":\"builtin:reverb\"}]}]}";
        ASSERT_EQ (engine.setSession (juce::JSON::parse (doc)), juce::String());
        const auto error = engine.device().manager().initialise (0, 2, nullptr, true);
        ASSERT_TRUE (error.isEmpty()) << error;
        auto* device = engine.device().manager().getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        ASSERT_TRUE (device->isPlaying());
    }

    void TearDown() override
    {
        engine.device().manager().removeAudioCallback (&engine);
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }

    RenderRequest request (const char* name, double beats)
    {
        RenderRequest r;
        r.outputFile = folder.dir.getChildFile (name);
        r.lengthBeats = beats;
        return r;
    }

    TempFolder folder;
    HostEngine engine;
};

// Three tracks t0..t2, each playing one clip of its own 24 s sine file "long<t>.wav" in `dir` (more than is decoded
// whole), applied to `engine`. Plain: mono 16-bit files, every clip from beat 0 for 48 beats. Staggered: 24-bit files,
// the middle one stereo, clip t from beat t for 46 beats. Keyed: t1 has a compressor keyed from t0.
::testing::AssertionResult applyLongFiles (HostEngine& engine, const juce::File& dir, bool staggered, bool lastReadsTheFirstsFile = false,
                                           bool keyed = false)
{
    juce::StringArray tracks;
    for (int t = 0; t < 3; ++t)
    {
        const auto source = dir.getChildFile ("long" + juce::String (t == 2 && lastReadsTheFirstsFile ? 0 : t) + ".wav");
        const bool written = writeWav (source, 48000.0, staggered && t == 1 ? 2 : 1, 24 * 48000,
                                       [t] (int ch, int64_t k) { return sineAt (220.0 * (t + 1) + 50.0 * ch, 48000.0, k, 0.25); },
                                       staggered ? 24 : 16);
        if (! written)
            return ::testing::AssertionFailure() << "could not write " << source.getFullPathName();
        tracks.add ("{\"id\":\"t" + juce::String (t) + "\",\"clips\":[{\"id\":\"c" + juce::String (t) + "\",\"path\":"
                    + juce::JSON::toString (source.getFullPathName()) + ",\"startBeat\":" + juce::String (staggered ? t : 0)
                    + ",\"lengthBeats\":" + juce::String (staggered ? 46 : 48) + "}]"
                    + (keyed && t == 1 ? ",\"devices\":[{\"instanceId\":\"duck\",\"path\":\"builtin:compressor\",\"sidechainTrackId\":\"t0\","
                                         "\"params\":{\"sidechainOn\":1}}]" : "")
                    + "}");
    }
    const auto error = engine.setSession (juce::JSON::parse ("{\"version\":2,\"transport\":{\"bpm\":120,\"arrangementBeats\":48},\"tracks\":["
                                                             + tracks.joinIntoString (",") + "]}"));
    if (error.isNotEmpty())
        return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
}
} // namespace

// A running device whose callback never reaches the engine cannot acknowledge the pause: the render fails rather
// than run the devices beside a callback that may still be inside a block, and leaves the engine free to render.
TEST_F (OfflineRenderEngine, AnUnacknowledgedPauseFailsTheRender)
{
    const auto result = engine.renderer().bounce (request ("x.wav", 4.0));
    EXPECT_EQ (result.error, "bounce: the audio callback did not pause");
    EXPECT_FALSE (result.cancelled);
    EXPECT_FALSE (folder.dir.getChildFile ("x.wav").exists());
    EXPECT_FALSE (engine.renders().running());

    // Once the callback runs the engine, it acknowledges and the same render succeeds; live blocks go on after it.
    engine.device().manager().addAudioCallback (&engine);
    const auto ok = engine.renderer().bounce (request ("x.wav", 4.0));
    EXPECT_TRUE (ok.error.isEmpty()) << ok.error;
    EXPECT_EQ (ok.frames, 96000);
    EXPECT_TRUE (folder.dir.getChildFile ("x.wav").existsAsFile());
    const auto blocks = engine.meters().blocksProcessed();
    EXPECT_TRUE (waitUntil ([&] { return engine.meters().blocksProcessed() > blocks + 2; }));
}

// While one render runs (with the device calling back all along), a second is refused at once; a cancel stops the
// first, which reports it, and the flag a job watches is up only while its own render runs.
TEST_F (OfflineRenderEngine, OneRenderAtATimeAndCancelStopsIt)
{
    engine.device().manager().addAudioCallback (&engine);
    std::atomic<bool> started { false };
    RenderResult first;
    std::thread job ([&] { first = engine.renderer().bounce (request ("long.wav", 3600.0), &started); });
    ASSERT_TRUE (waitUntil ([&] { return started.load() && engine.renders().callbackPaused(); }));
    const auto pausedAt = engine.meters().blocksProcessed();

    std::atomic<bool> otherStarted { false };
    const auto second = engine.renderer().bounce (request ("other.wav", 4.0), &otherStarted);
    EXPECT_EQ (second.error, "bounce in progress");
    EXPECT_FALSE (otherStarted.load());
    EXPECT_TRUE (engine.setSession (juce::JSON::parse (R"({"version":2})")).isNotEmpty());

    // The device keeps calling back while the render runs (each call acknowledges the pause again), and none of its
    // blocks runs the session.
    for (int i = 0; i < 3; ++i)
    {
        RenderJobsTestAccess::clearPause (engine.renders());
        ASSERT_TRUE (waitUntil ([&] { return engine.renders().callbackPaused(); }));
    }
    EXPECT_EQ (engine.meters().blocksProcessed(), pausedAt);
    EXPECT_TRUE (started.load());

    engine.renderer().requestCancel();
    job.join();
    EXPECT_EQ (first.error, "Cancelled");
    EXPECT_TRUE (first.cancelled);
    EXPECT_FALSE (started.load());
    EXPECT_FALSE (folder.dir.getChildFile ("long.wav").exists());
    EXPECT_FALSE (folder.dir.getChildFile ("long.wav.part").exists());

    // The cancel belonged to that render: the next one completes.
    const auto next = engine.renderer().bounce (request ("next.wav", 4.0));
    EXPECT_TRUE (next.error.isEmpty()) << next.error;
    EXPECT_FALSE (next.cancelled);
}

// Audio the delay-compensation rings still hold from live play never reaches a render: a track silent over the
// rendered range stays silent, although its ring was full when the render began. (No device here: the rings are
// filled as the last live block would have left them.)
TEST (OfflineRenderRings, DelayRingsFromBeforeTheRenderAreNotHeard)
{
    TempFolder folder;
    const auto source = folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (source, 48000.0, 1, 96000, [] (int, int64_t k) { return sineAt (440.0, 48000.0, k, 0.5); }));
    HostEngine engine;
    engine.prepareTransport (48000.0, 512);
    const auto doc = "{\"version\":2,\"transport\":{\"bpm\":120,\"arrangementBeats\":8},\"tracks\":[{\"id\":\"a\",\"clips\":[{\"id\":\"c\","
                     "\"path\":" + juce::JSON::toString (source.getFullPathName()) + ",\"startBeat\":4,\"lengthBeats\":4}]}]}";
    ASSERT_EQ (engine.setSession (juce::JSON::parse (doc)), juce::String());
    ASSERT_GT (engine.chains().delays().ringLength, 512);
    // One live block takes up what the session apply asked of the chains, as a device's first block would.
    std::vector<float> left (512), right (512);
    float* outputs[] = { left.data(), right.data() };
    engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 512, {});
    engine.chains().setEngineLatency (256);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (engine.chains().delays().rings[0].getWritePointer (ch), 0.5f, engine.chains().delays().ringLength);
    engine.chains().delays().pendingTail[0] = 256;

    RenderRequest r;
    r.outputFile = folder.dir.getChildFile ("silent.wav");
    r.lengthBeats = 1.0;
    r.bitDepth = 32;
    const auto result = engine.renderer().bounce (r);
    ASSERT_TRUE (result.error.isEmpty()) << result.error;
    EXPECT_EQ (result.frames, 24000);
    EXPECT_EQ (result.peak, 0.0f);
    float loudest = 0.0f;
    for (float x : soxSamples (r.outputFile))
        loudest = std::max (loudest, std::abs (x));
    EXPECT_EQ (loudest, 0.0f);
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
}

// Notes the last live block received from a MIDI input belong to live play: a render of a monitoring MIDI track
// with an instrument hears none of them, although the engine still holds them when the render starts.
TEST (OfflineRenderMidiInput, NotesOfTheLastLiveBlockAreNotHeardInARender)
{
    TempFolder folder;
    HostEngine engine;
    engine.prepareTransport (48000.0, 512);
    const auto doc = R"({"version":2,"transport":{"bpm":120,"arrangementBeats":4},"tracks":[{"id":"m","kind":"midi",)"
                     R"("mixer":{"gain":1,"pan":0.5},"routing":{"inputType":"midi:","inputChannel":"all","monitor":"in"},)"
                     R"("devices":[{"instanceId":"synth","path":"builtin:analog"}]}]})";
    ASSERT_EQ (engine.setSession (juce::JSON::parse (juce::String (doc))), juce::String());
    // The blocks are run by hand here: no device callback runs beside them.
    engine.device().manager().closeAudioDevice();
    std::vector<float> left (512), right (512);
    float* outputs[] = { left.data(), right.data() };
    engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 512, {});

    // What a live block drained from the MIDI inputs: a note-on, still in the engine's track events.
    auto* events = engine.live().trackEvents();
    events[0] = { { 0x90, 60, 100 }, 3, 0 };
    engine.live().setTrackEventCount (1);

    RenderRequest r;
    r.outputFile = folder.dir.getChildFile ("quiet.wav");
    r.lengthBeats = 2.0;
    r.bitDepth = 32;
    const auto result = engine.renderer().bounce (r);
    ASSERT_TRUE (result.error.isEmpty()) << result.error;
    EXPECT_EQ (result.peak, 0.0f);
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
}

// A track that monitors "auto" and records the master ("resampling") hears, while it is armed, the master of the
// block before, which it sends on to a return here. A clip on another track sounds from beat 4 on.
struct OfflineRenderResampling : ::testing::Test
{
    void SetUp() override
    {
        const auto source = folder.dir.getChildFile ("a.wav");
        ASSERT_TRUE (writeWav (source, 48000.0, 1, 96000, [] (int, int64_t k) { return sineAt (440.0, 48000.0, k, 0.5); }));
        engine.prepareTransport (48000.0, 512);
        const auto doc = "{\"version\":2,\"transport\":{\"bpm\":120,\"arrangementBeats\":8},\"tracks\":["
                         "{\"id\":\"a\",\"clips\":[{\"id\":\"c\",\"path\":" + juce::JSON::toString (source.getFullPathName())
                         + ",\"startBeat\":4,\"lengthBeats\":4}]},"
                         "{\"id\":\"rs\",\"routing\":{\"inputType\":\"resampling\",\"monitor\":\"auto\"},\"sends\":[1]},"
                         "{\"id\":\"r\",\"kind\":\"return\"}]}";
        ASSERT_EQ (engine.setSession (juce::JSON::parse (doc)), juce::String());
    }
    void TearDown() override
    {
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }

    // Renders one beat from `start` and returns the file's bytes; `peak` gets the render's peak.
    juce::MemoryBlock render (const juce::String& name, double start, float* peak = nullptr)
    {
        return renderedBytes (engine, folder.dir.getChildFile (name), start, 1.0, peak);
    }

    TempFolder folder;
    HostEngine engine;
};

// A render starts from silence: the armed track does not hear the last block of the render before it.
TEST_F (OfflineRenderResampling, ARenderDoesNotHearTheMasterOfTheRenderBefore)
{
    engine.recorder().arm (true, "rs");
    float loud = 0.0f, quiet = 1.0f;
    render ("loud.wav", 4.0, &loud);   // ends inside the clip
    ASSERT_GT (loud, 0.1f);
    render ("quiet.wav", 0.0, &quiet); // before the clip
    EXPECT_EQ (quiet, 0.0f);
}

// A track disarmed by its id stops monitoring: what it renders is what it rendered before it was ever armed.
TEST_F (OfflineRenderResampling, ADisarmedTrackNoLongerMonitors)
{
    const auto plain = render ("plain.wav", 4.0);
    engine.recorder().arm (true, "rs");
    EXPECT_FALSE (render ("armed.wav", 4.0) == plain) << "the armed track's master is not heard";
    EXPECT_EQ (engine.setInputArmed (false, "rs"), juce::String());
    EXPECT_TRUE (render ("disarmed.wav", 4.0) == plain) << "the disarmed track still monitors";
}

// A MIDI effect as the primary plug-in plays the primary sequence on the preview saw, which live blocks keep running
// (a live note held, its phase moving on): a render hears neither, and writes the same file whatever live play did
// before it.
TEST (OfflineRenderPreview, ARenderDoesNotHearThePreviewVoiceOfLivePlay)
{
    TempFolder folder;
    HostEngine engine;
    engine.prepareTransport (48000.0, 512);
    ASSERT_EQ (engine.setSession (juce::JSON::parse (R"({"version":2,"transport":{"bpm":120,"arrangementBeats":4},"tracks":[{"id":"a"}]})")),
               juce::String());
    ASSERT_EQ (engine.slots().loadBuiltin ("chord", {}), juce::String());
    engine.setMidiSequence (juce::JSON::parse (R"({"loopBeats":2,"notes":[{"pitch":48,"startBeat":0.5,"lengthBeats":0.5}]})"));
    std::vector<float> left (512), right (512);
    float* outputs[] = { left.data(), right.data() };
    const auto render = [&] (const char* name) {
        float peak = 0.0f;
        auto bytes = renderedBytes (engine, folder.dir.getChildFile (name), 0.0, 2.0, &peak);
        EXPECT_GT (peak, 0.01f) << name;
        return bytes;
    };

    const auto first = render ("first.wav");
    engine.live().noteOn (72, 0.9f);
    for (int b = 0; b < 3; ++b)
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 512, {});
    EXPECT_TRUE (render ("held.wav") == first) << "the live note or the saw's phase reached the render";
    engine.live().noteOff (72);
    for (int b = 0; b < 5; ++b)
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 512, {});
    EXPECT_TRUE (render ("released.wav") == first) << "the saw's phase reached the render";
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
}

// Three long files streamed under a budget of 12 chunks: the first render leaves the budget full of the files' ends.
// A second render must evict those, never the starts it has just made resident for the other clips: it reads every
// frame (no read misses) and writes the same file as the first.
TEST (OfflineRenderResidency, RenderingAgainUnderBudgetPressureReadsEveryFrame)
{
    ORVANTIX_REQUIRE_SOX();
    TempFolder folder;
    HostEngine engine;
    engine.prepareTransport (48000.0, 512);
    ASSERT_TRUE (applyLongFiles (engine, folder.dir, false));
    auto& store = engine.scheduler().store();
    SampleStoreTestAccess::setBudgetBytes (store, 12 * (SampleStore::chunkFrames + 1) * 4);

    std::vector<float> renders[2];
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE (pass);
        RenderRequest r;
        r.outputFile = folder.dir.getChildFile ("pass" + juce::String (pass) + ".wav");
        r.lengthBeats = 48.0;
        r.bitDepth = 32;
        const auto result = engine.renderer().bounce (r);
        ASSERT_TRUE (result.error.isEmpty()) << result.error;
        EXPECT_EQ (store.misses(), 0u);
        renders[pass] = soxSamples (r.outputFile);
        ASSERT_EQ (renders[pass].size(), (size_t) 2 * 24 * 48000);
    }
    EXPECT_TRUE (renders[0] == renders[1]);
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
}

// A render of one track (a stem, a freeze) reads that track's clips alone, and those of the track that keys its
// compressor: the files of the other tracks, too long to be decoded whole, are not decoded for it, and the tracks it
// plays read every frame.
TEST (OfflineRenderResidency, APassOfOneTrackDecodesOnlyThatTracksFiles)
{
    for (const bool keyed : { false, true })
    {
        SCOPED_TRACE (keyed ? "keyed from t0" : "alone");
        TempFolder folder;
        HostEngine engine;
        engine.prepareTransport (48000.0, 512);
        ASSERT_TRUE (applyLongFiles (engine, folder.dir, false, false, keyed));
        auto& store = engine.scheduler().store();
        const auto residentOf = [&] (int t) -> int64_t {
            const auto name = "long" + juce::String (t) + ".wav";
            for (const auto& asset : store.snapshotAssets())
                if (asset != nullptr && asset->path.endsWith (name))
                {
                    const SampleStore::Store::Hold hold (store);
                    return asset->residentBytes;
                }
            return -1;
        };
        const int64_t before[3] = { residentOf (0), residentOf (1), residentOf (2) };

        RenderRequest r;
        r.outputFile = folder.dir.getChildFile ("t1.wav");
        r.target = 1;
        r.trackId = "t1";
        r.lengthBeats = 48.0;
        const auto result = engine.renderer().bounce (r);
        ASSERT_TRUE (result.error.isEmpty()) << result.error;
        EXPECT_EQ (store.misses(), 0u);
        EXPECT_GT (residentOf (1), before[1]);
        if (keyed)
            EXPECT_GT (residentOf (0), before[0]);
        else
            EXPECT_EQ (residentOf (0), before[0]);
        EXPECT_EQ (residentOf (2), before[2]);
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }
}

// Files too long to be decoded whole, rendered with workers (the next stretch of each is decoded beside the blocks)
// and on the render thread alone (each stretch decoded in the blocks' way): every frame is read either way, and the
// files are the same to the byte, for the mix and for a pass of one track.
TEST (OfflineRenderResidency, DecodingBesideTheBlocksRendersTheSameBytes)
{
    TempFolder folder;
    HostEngine engine;
    engine.prepareTransport (48000.0, 512);
    ASSERT_TRUE (applyLongFiles (engine, folder.dir, true));
    auto& store = engine.scheduler().store();
    for (const char* track : { "", "t1" })
    {
        SCOPED_TRACE (track);
        juce::MemoryBlock renders[2];
        for (const int workers : { 0, 3 })
        {
            engine.chains().setRenderWorkers (workers);
            RenderRequest r;
            r.outputFile = folder.dir.getChildFile ("w" + juce::String (workers) + ".wav");
            r.target = track[0] != 0 ? 1 : 0;
            r.trackId = track;
            r.lengthBeats = 48.0;
            r.bitDepth = 32;
            const auto result = engine.renderer().bounce (r);
            ASSERT_TRUE (result.error.isEmpty()) << result.error;
            EXPECT_EQ (store.misses(), 0u);
            ASSERT_TRUE (r.outputFile.loadFileAsData (renders[workers > 0 ? 1 : 0]));
        }
        EXPECT_GT (renders[0].getSize(), (size_t) 48000 * 24 * 8);
        EXPECT_TRUE (renders[0] == renders[1]) << "the renders differ";
    }
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
}

// Stems of files too long to be decoded whole: with the budget to hold every pass's stretch, and files of their own,
// the passes run side by side on the workers; a budget that cannot hold them all, or a file two passes read, keeps
// those passes on the render thread. Either way every frame is read and the stems are those rendered in turn.
TEST (OfflineRenderResidency, StemsSideBySideReadEveryFrameOrStayInTurn)
{
    struct Case
    {
        const char* name;
        bool sharedFile;
        int64_t budgetChunks;   // 0: the default budget
        uint64_t passesBeside;
    };
    const Case cases[] = { { "files of their own", false, 0, 3 }, { "a tight budget", false, 12, 0 }, { "a shared file", true, 0, 0 } };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        TempFolder folder;
        HostEngine engine;
        engine.prepareTransport (48000.0, 512);
        ASSERT_TRUE (applyLongFiles (engine, folder.dir, true, test.sharedFile));
        auto& store = engine.scheduler().store();
        if (test.budgetChunks > 0)
            SampleStoreTestAccess::setBudgetBytes (store, test.budgetChunks * (SampleStore::chunkFrames + 1) * 4);
        std::vector<juce::MemoryBlock> stems[2];
        for (const int workers : { 0, 3 })
        {
            engine.chains().setRenderWorkers (workers);
            RenderRequest r;
            r.target = 2;
            r.stemDirectory = folder.dir.getChildFile ("w" + juce::String (workers));
            r.lengthBeats = 48.0;
            r.bitDepth = 32;
            const auto result = engine.renderer().bounce (r);
            ASSERT_TRUE (result.error.isEmpty()) << result.error;
            ASSERT_EQ (result.files.size(), 3u);
            EXPECT_EQ (store.misses(), 0u);
            for (const auto& file : result.files)
                ASSERT_TRUE (juce::File (file.path).loadFileAsData (stems[workers > 0 ? 1 : 0].emplace_back()));
        }
        // Two passes share a file: the third reads its own and has no partner to run beside.
        EXPECT_EQ (engine.renderer().stemPassesOnWorkers(), test.passesBeside);
        for (size_t k = 0; k < 3; ++k)
        {
            EXPECT_GT (stems[0][k].getSize(), (size_t) 48000 * 20 * 8);
            EXPECT_TRUE (stems[0][k] == stems[1][k]) << "stem " << k << " differs";
        }
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }
}

// Tempo and time signature automated over the range: the automation moves the transport as a pass plays, yet every
// pass and every render of the session starts from the tempo the render began with. Two renders of the mix, and the
// stems of two tracks, each last 4 beats at 120 BPM and the renders are the same to the byte; live play after the
// render finds the tempo and time signature it had before.
TEST (OfflineRenderTransport, EveryPassStartsFromTheTempoTheRenderBeganWith)
{
    TempFolder folder;
    HostEngine engine;
    engine.prepareTransport (48000.0, 512);
    const auto source = folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (source, 48000.0, 1, 96000, [] (int, int64_t k) { return sineAt (330.0, 48000.0, k, 0.4); }));
    const auto clip = [&] (const char* id) {
        return "{\"id\":\"" + juce::String (id) + "\",\"clips\":[{\"id\":\"c" + id + "\",\"path\":" + juce::JSON::toString (source.getFullPathName())
             + ",\"startBeat\":0,\"lengthBeats\":4}],\"devices\":[{\"instanceId\":\"d" + id + "\",\"path\":\"builtin:delay\"}]}";
    };
    // 120 BPM (0.3077 of 40..300) rising to 300, and the numerator from 4 to 7.
    const auto doc = "{\"version\":2,\"transport\":{\"bpm\":120,\"arrangementBeats\":4,\"timeSigNum\":4},\"tracks\":[" + clip ("a") + ","
                     + clip ("b") + "],\"master\":{\"automationEnvelopes\":["
                     "{\"targetId\":1,\"target\":{\"kind\":\"transportBpm\"},\"interpKind\":\"linear\","
                     "\"events\":[{\"time\":0,\"value\":0.3077},{\"time\":4,\"value\":1}]},"
                     "{\"targetId\":2,\"target\":{\"kind\":\"transportTimeSigNum\"},\"interpKind\":\"stepped\","
                     "\"events\":[{\"time\":0,\"value\":0.2},{\"time\":2,\"value\":0.4}]}]}}";
    ASSERT_EQ (engine.setSession (juce::JSON::parse (doc)), juce::String());
    const double tempoBefore = engine.transport().tempo();
    const int numeratorBefore = engine.transport().timeSigNumerator();

    const auto framesOf = [] (const juce::File& f) -> int64_t {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (f), true));
        return reader != nullptr ? reader->lengthInSamples : -1;
    };
    juce::MemoryBlock renders[2];
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE (pass);
        RenderRequest r;
        r.outputFile = folder.dir.getChildFile ("mix" + juce::String (pass) + ".wav");
        r.lengthBeats = 4.0;
        r.bitDepth = 32;
        const auto result = engine.renderer().bounce (r);
        ASSERT_TRUE (result.error.isEmpty()) << result.error;
        EXPECT_EQ (framesOf (r.outputFile), 96000);
        ASSERT_TRUE (r.outputFile.loadFileAsData (renders[pass]));
    }
    EXPECT_TRUE (renders[0] == renders[1]) << "the second render differs from the first";

    RenderRequest stems;
    stems.target = 2;
    stems.stemDirectory = folder.dir.getChildFile ("stems");
    stems.lengthBeats = 4.0;
    const auto result = engine.renderer().bounce (stems);
    ASSERT_TRUE (result.error.isEmpty()) << result.error;
    ASSERT_EQ (result.files.size(), (size_t) 2);
    for (const auto& file : result.files)
        EXPECT_EQ (framesOf (juce::File (file.path)), 96000) << file.path;

    EXPECT_DOUBLE_EQ (engine.transport().tempo(), tempoBefore);
    EXPECT_EQ (engine.transport().timeSigNumerator(), numeratorBefore);
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
}
