// Offline renders with the render workers against renders on the render thread alone, through OfflineRenderer::bounce:
// sessions with groups, sends before and after the chains, routes from track to track (one of them a loop that
// arrives a block late), sidechains, a device with latency, automation, MIDI clips into instruments, returns run
// beside each other and groups in groups give the same file to the byte either way. The tempo is automated too, and
// each render starts from the tempo it began with.
#include "engine/HostEngine.h"
#include "render/OfflineRenderer.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/AudioFileSupport.h"
#include "support/PartAccess.h"
#include "support/RenderSupport.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
constexpr double rate = 48000.0;
constexpr double seconds = 3.0;

struct ParallelRender : ::testing::Test
{
    juce::File source (const juce::String& name, double frequency, double amplitude, bool stereo = false)
    {
        auto f = folder.dir.getChildFile (name);
        // A sine with a burst of noise every half second, so that dynamics and filters have work in every block.
        juce::Random noise (name.hashCode());
        EXPECT_TRUE (writeWav (f, rate, stereo ? 2 : 1, (int64_t) (seconds * rate), [&] (int ch, int64_t k) {
            const float burst = (k % 24000) < 2400 ? 0.3f * (noise.nextFloat() * 2.0f - 1.0f) : 0.0f;
            return sineAt (frequency * (ch + 1), rate, k, amplitude) + burst;
        }));
        return f;
    }

    static juce::String clip (const juce::String& id, const juce::File& file, double startBeat = 0.0)
    {
        return "{\"id\":\"" + id + "\",\"path\":" + juce::JSON::toString (file.getFullPathName()) + ",\"startBeat\":"
             + juce::String (startBeat) + ",\"lengthBeats\":6}";
    }

    static juce::String device (const juce::String& id, const juce::String& kind, const juce::String& extra = {})
    {
        return "{\"instanceId\":\"" + id + "\",\"path\":\"builtin:" + kind + "\"" + extra + "}";
    }

    static juce::String envelope (int id, const juce::String& owner, const juce::String& kind, const juce::String& events,
                                  const juce::String& more = {})
    {
        return "{\"targetId\":" + juce::String (id) + ",\"target\":{\"kind\":\"" + kind + "\",\"owner\":{\"type\":\"track\",\"id\":\""
             + owner + "\"}" + more + "},\"interpKind\":\"linear\",\"events\":" + events + "}";
    }

    static juce::String notes (int pitch)
    {
        juce::StringArray items;
        for (int i = 0; i < 12; ++i)
            items.add ("{\"pitch\":" + juce::String (pitch + (i % 3) * 4) + ",\"startBeat\":" + juce::String (i * 0.5)
                       + ",\"lengthBeats\":0.4,\"velocity\":" + juce::String (0.5 + 0.04 * i) + "}");
        return "[" + items.joinIntoString (",") + "]";
    }

    static juce::String document (const juce::String& tracks, const juce::String& groups = {})
    {
        return "{\"version\":2,\"transport\":{\"bpm\":120,\"arrangementBeats\":6},\"sendsPre\":[true,false],"
               "\"groups\":[" + groups + "],\"tracks\":[" + tracks + "],"
               "\"master\":{\"devices\":[" + device ("lim", "limiter") + "],\"automationEnvelopes\":["
               "{\"targetId\":90,\"target\":{\"kind\":\"transportBpm\"},\"interpKind\":\"linear\","
               "\"events\":[{\"time\":0,\"value\":0.3077},{\"time\":6,\"value\":0.5}]}]}}";
    }

    // The rendered file's bytes, with the render workers given (0: the render thread alone).
    juce::MemoryBlock render (HostEngine& engine, int workers, const juce::String& name)
    {
        engine.chains().setRenderWorkers (workers);
        return renderedBytes (engine, folder.dir.getChildFile (name), 0.0, 6.0);
    }

    // The largest sample of a 32-bit float WAV file's data.
    static float peakOf (const juce::MemoryBlock& wav)
    {
        float peak = 0.0f;
        const auto* data = static_cast<const char*> (wav.getData());
        for (size_t at = 12; at + 8 <= wav.getSize();)
        {
            uint32_t size = 0;
            std::memcpy (&size, data + at + 4, 4);
            if (std::memcmp (data + at, "data", 4) == 0)
            {
                for (size_t k = at + 8; k + 4 <= at + 8 + size && k + 4 <= wav.getSize(); k += 4)
                {
                    float v;
                    std::memcpy (&v, data + k, 4);
                    peak = std::max (peak, std::abs (v));
                }
                break;
            }
            at += 8 + size + (size & 1u);
        }
        return peak;
    }

    // A render that sounds, and the others of the same session the same to the byte.
    static void expectSameBytes (const juce::MemoryBlock& alone, std::initializer_list<std::pair<const juce::MemoryBlock*, const char*>> others)
    {
        EXPECT_GT (peakOf (alone), 0.05f);
        for (const auto& [other, what] : others)
        {
            EXPECT_EQ (alone.getSize(), other->getSize()) << what;
            EXPECT_TRUE (alone == *other) << what << " differs";
        }
    }

    struct Case
    {
        const char* name;
        juce::String document;
        int block = 512;
        uint64_t groupRuns = 0;   // runs of groups whose chains go to the workers in every block
    };

    // Sessions with groups, sends, routes, sidechains, a device with latency, automation and MIDI into instruments;
    // with more returns and groups in groups too when asked for.
    std::vector<Case> sessions (bool returnsAndGroups = false)
    {
        const auto a = source ("a.wav", 220.0, 0.4), b = source ("b.wav", 330.0, 0.4, true), c = source ("c.wav", 110.0, 0.5);
        const auto d = source ("d.wav", 440.0, 0.3), e = source ("e.wav", 550.0, 0.3, true), f = source ("f.wav", 165.0, 0.4);
        const auto eq = ",\"params\":{\"b1Gain\":0.6,\"b4Gain\":0.7,\"b8Gain\":0.4}";
        const auto returns = "{\"id\":\"r0\",\"kind\":\"return\",\"devices\":[" + device ("verb", "reverb") + "]},"
                             "{\"id\":\"r1\",\"kind\":\"return\",\"devices\":[" + device ("echo", "delay") + "]}";
        const auto track = [] (const juce::String& id, const juce::String& body) { return "{\"id\":\"" + id + "\"," + body + "}"; };

        std::vector<Case> cases {
            // Independent tracks with sends before and after their chains, a device with latency (the hybrid reverb's
            // convolution) that delay compensation lines the others up with, automation of a fader, a pan, a send and
            // a device parameter, MIDI clips into instruments, two tracks sharing a file and one playing to a group.
            { "independent tracks", document (
                  track ("t0", "\"mixer\":{\"gain\":0.7,\"pan\":0.2},\"sends\":[0.3,0.2],\"clips\":[" + clip ("c0", a) + "],\"devices\":["
                                   + device ("t0eq", "eq-eight", eq) + "," + device ("t0cmp", "compressor") + "],"
                                   "\"automationEnvelopes\":[" + envelope (1, "t0", "mixerGain", R"([{"time":0,"value":0.2},{"time":6,"value":1}])")
                                   + "," + envelope (2, "t0", "deviceParam", R"([{"time":0,"value":0.1},{"time":5,"value":0.9}])",
                                                     R"(,"deviceInstanceId":"t0eq","paramId":"b1Gain")") + "]") + ","
                + track ("t1", "\"mixer\":{\"gain\":0.6,\"pan\":0.8},\"sends\":[0.1,0.4],\"clips\":[" + clip ("c1", b) + "],\"devices\":["
                                   + device ("t1hyb", "hybrid-reverb") + "],"
                                   "\"automationEnvelopes\":[" + envelope (3, "t1", "mixerPan", R"([{"time":0,"value":0},{"time":6,"value":1}])") + "]") + ","
                + track ("t2", "\"groupId\":\"g\",\"sends\":[0.5,0],\"clips\":[" + clip ("c2", c, 0.5) + "],\"devices\":["
                                   + device ("t2sat", "saturator") + "," + device ("t2cmp", "compressor") + "]") + ","
                + track ("t3", "\"groupId\":\"g\",\"clips\":[" + clip ("c3", c, 1.0) + "],\"devices\":[" + device ("t3eq", "eq-eight", eq) + "]") + ","
                + track ("t4", "\"sends\":[0,0.6],\"clips\":[" + clip ("c4", d) + "],\"devices\":[" + device ("t4flt", "auto-filter") + "]") + ","
                + track ("t5", "\"routing\":{\"outputType\":\"group:g\"},\"clips\":[" + clip ("c5", e) + "],\"devices\":["
                                   + device ("t5eq", "eq-eight", eq) + "]") + ","
                + track ("m0", "\"kind\":\"midi\",\"sends\":[0.2,0.2],\"devices\":[" + device ("m0syn", "analog") + "],"
                                   "\"midiClips\":[{\"id\":\"mc0\",\"startBeat\":0,\"lengthBeats\":6,\"notes\":" + notes (60) + "}]") + ","
                + track ("m1", "\"kind\":\"midi\",\"devices\":[" + device ("m1syn", "analog") + "," + device ("m1cmp", "compressor") + "],"
                                   "\"midiClips\":[{\"id\":\"mc1\",\"startBeat\":0.25,\"lengthBeats\":6,\"notes\":" + notes (48) + "}]") + ","
                + returns,
                "{\"id\":\"g\",\"mixer\":{\"gain\":0.9,\"pan\":0.4},\"sends\":[0.2],\"devices\":[" + device ("gcmp", "compressor") + "]}") },
            // Tracks that hear other tracks mixed in the same block with ones that do not: a compressor keyed from
            // another track, a track routed before its chain into a bus, a track routed after its chain into another,
            // a loop of two tracks into each other (one block late), a track routed into itself, and a track muted
            // until automation turns its speaker on halfway. Blocks of 200 frames.
            { "routes and sidechains", document (
                  track ("k", "\"sends\":[0.2,0],\"clips\":[" + clip ("ck", a) + "],\"devices\":[" + device ("keq", "eq-eight", eq) + "]") + ","
                + track ("duck", "\"clips\":[" + clip ("cd", b) + "],\"devices\":["
                                   + device ("dcmp", "compressor", ",\"sidechainTrackId\":\"k\",\"params\":{\"sidechainOn\":1,\"threshold\":0.2}") + "]") + ","
                + track ("pre", "\"routing\":{\"outputType\":\"track:bus\",\"outputChannel\":\"preFx\"},\"sends\":[0.3,0.3],\"clips\":["
                                   + clip ("cp", c) + "],\"devices\":[" + device ("psat", "saturator") + "]") + ","
                + track ("post", "\"routing\":{\"outputType\":\"track:bus\",\"outputChannel\":\"postFx\"},\"clips\":[" + clip ("cq", d)
                                   + "],\"devices\":[" + device ("qhyb", "hybrid-reverb") + "]") + ","
                + track ("bus", "\"sends\":[0,0.3],\"clips\":[" + clip ("cb", f) + "],\"devices\":[" + device ("bcmp", "compressor") + "]") + ","
                + track ("x", "\"mixer\":{\"gain\":0.3,\"pan\":0.5},\"routing\":{\"outputType\":\"track:y\"},\"clips\":[" + clip ("cx", e)
                                   + "],\"devices\":[" + device ("xeq", "eq-eight", eq) + "]") + ","
                + track ("y", "\"mixer\":{\"gain\":0.3,\"pan\":0.5},\"routing\":{\"outputType\":\"track:x\"},\"clips\":[" + clip ("cy", f, 1.0) + "]") + ","
                + track ("self", "\"mixer\":{\"gain\":0.2,\"pan\":0.5},\"routing\":{\"outputType\":\"track:self\"},\"clips\":[" + clip ("cs", a, 2.0) + "]") + ","
                + track ("late", "\"mixer\":{\"gain\":0.8,\"pan\":0.5,\"speakerOn\":false},\"sends\":[0.4,0.4],\"clips\":[" + clip ("cl", d) + "],\"devices\":[" + device ("lsat", "saturator") + "],"
                                   "\"automationEnvelopes\":[" + envelope (4, "late", "mixerSpeaker", R"([{"time":0,"value":0},{"time":2.9,"value":0},{"time":3,"value":1}])") + "]") + ","
                + track ("free1", "\"sends\":[0.3,0.1],\"clips\":[" + clip ("cf1", b, 0.5) + "],\"devices\":[" + device ("f1eq", "eq-eight", eq) + "]") + ","
                + track ("free2", "\"clips\":[" + clip ("cf2", e, 0.25) + "],\"devices\":[" + device ("f2cmp", "compressor") + "]") + ","
                + track ("mid", "\"kind\":\"midi\",\"devices\":[" + device ("msyn", "analog") + "],"
                                   "\"midiClips\":[{\"id\":\"mc\",\"startBeat\":0,\"lengthBeats\":6,\"notes\":" + notes (55) + "}]") + ","
                + returns),
              200 },
        };
        if (! returnsAndGroups)
            return cases;

        // Five returns: a reverb and a delay, one with latency whose fader is automated, one muted, and one with a
        // hardware insert, which stays on the render thread while the others run beside each other.
        cases.push_back ({ "returns", document (
              track ("s0", "\"sends\":[0.3,0.2,0.4,0.3,0.5],\"clips\":[" + clip ("cs0", a) + "],\"devices\":[" + device ("s0eq", "eq-eight", eq) + "]") + ","
            + track ("s1", "\"sends\":[0.2,0.4,0.1,0.5,0.3],\"clips\":[" + clip ("cs1", b, 0.5) + "],\"devices\":[" + device ("s1cmp", "compressor") + "]") + ","
            + track ("s2", "\"sends\":[0,0.3,0.5,0.2,0.2],\"clips\":[" + clip ("cs2", d, 1.0) + "]") + ","
            + returns + ","
            + track ("r2", "\"kind\":\"return\",\"devices\":[" + device ("rhyb", "hybrid-reverb") + "," + device ("rsat", "saturator") + "],"
                           "\"automationEnvelopes\":[" + envelope (5, "r2", "mixerGain", R"([{"time":0,"value":1},{"time":6,"value":0.2}])") + "]") + ","
            + track ("r3", "\"kind\":\"return\",\"mixer\":{\"muted\":true},\"devices\":[" + device ("rflt", "auto-filter") + "]") + ","
            + track ("r4", "\"kind\":\"return\",\"devices\":[" + device ("rext", "external-audio-effect") + "," + device ("rcmp", "compressor") + "]")) });
        // Groups in groups: two at the top, two inside the first and one inside the second, each with its own
        // chain, sends from the groups to the returns, and a track played straight into a parent. The chains of a
        // depth run beside each other.
        cases.push_back ({ "nested groups", document (
              track ("n0", "\"groupId\":\"ga\",\"clips\":[" + clip ("cn0", a) + "]") + ","
            + track ("n1", "\"groupId\":\"gb\",\"clips\":[" + clip ("cn1", b, 0.5) + "],\"devices\":[" + device ("n1eq", "eq-eight", eq) + "]") + ","
            + track ("n2", "\"groupId\":\"gc\",\"sends\":[0.2,0.1],\"clips\":[" + clip ("cn2", d) + "]") + ","
            + track ("n3", "\"groupId\":\"top1\",\"clips\":[" + clip ("cn3", e, 1.0) + "]") + ","
            + track ("n4", "\"groupId\":\"top2\",\"clips\":[" + clip ("cn4", f) + "]") + ","
            + returns,
              "{\"id\":\"top1\",\"sends\":[0.3,0.1],\"devices\":[" + device ("top1cmp", "compressor") + "]},"
              "{\"id\":\"top2\",\"mixer\":{\"gain\":0.8,\"pan\":0.3},\"devices\":[" + device ("top2sat", "saturator") + "]},"
              "{\"id\":\"ga\",\"parentGroupId\":\"top1\",\"sends\":[0,0.4],\"devices\":[" + device ("gaflt", "auto-filter") + "]},"
              "{\"id\":\"gb\",\"parentGroupId\":\"top1\",\"devices\":[" + device ("gbhyb", "hybrid-reverb") + "]},"
              "{\"id\":\"gc\",\"parentGroupId\":\"top2\",\"sends\":[0.2,0.2],\"devices\":[" + device ("gccmp", "compressor") + "]}"),
          512, 2 });
        return cases;
    }

    TempFolder folder;
};
} // namespace

TEST_F (ParallelRender, TheWorkersRenderTheSameBytesAsTheRenderThreadAlone)
{
    uint64_t mixedAhead = 0;
    for (const auto& test : sessions (true))
    {
        SCOPED_TRACE (test.name);
        HostEngine engine;
        engine.prepareTransport (rate, test.block);
        ASSERT_EQ (engine.setSession (juce::JSON::parse (test.document)), juce::String());
        const auto alone = render (engine, 0, "alone.wav");
        const auto before = TrackChainsTestAccess::blocksOnWorkers (engine.chains());
        const auto returnsBefore = TrackChainsTestAccess::returnBlocksOnWorkers (engine.chains());
        const auto groupsBefore = TrackChainsTestAccess::groupRunsOnWorkers (engine.chains());
        // Every block uses the workers, however busy the machine is.
        engine.chains().setRenderWorkersPaced (false);
        const auto shared = render (engine, 3, "shared.wav");
        engine.chains().setRenderWorkersPaced (true);
        // Paced, the render moves between blocks on the workers and blocks on its own thread (it measures both).
        const auto paced = render (engine, 3, "paced.wav");
        // Every block of the render ran its independent tracks, and its independent returns, on the workers.
        const auto blocks = (uint64_t) (seconds * rate / test.block) - 1;
        EXPECT_GE (TrackChainsTestAccess::blocksOnWorkers (engine.chains()) - before, blocks);
        EXPECT_GE (TrackChainsTestAccess::returnBlocksOnWorkers (engine.chains()) - returnsBefore, blocks);
        if (test.groupRuns > 0)
            EXPECT_GE (TrackChainsTestAccess::groupRunsOnWorkers (engine.chains()) - groupsBefore, test.groupRuns * blocks);
        mixedAhead += TrackChainsTestAccess::tracksMixedAhead (engine.chains());
        expectSameBytes (alone, { { &shared, "the render on the workers" }, { &paced, "the paced render" } });
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }
    // The render thread mixed tracks whose tasks had finished while other tasks still ran, to the same bytes.
    EXPECT_GT (mixedAhead, 0u);
}

// Stems side by side on the render workers, each pass on copies of the devices the passes share, against stems one
// after another on the render thread: the same files, to the byte, for every track. The first session has instruments,
// a group and two tracks reading one file; the second keys a compressor from a track that is silent in every stem but
// its own.
TEST_F (ParallelRender, StemsSideBySideAreTheStemsOneAfterAnother)
{
    auto stems = [this] (HostEngine& engine, int workers, const juce::String& dir) {
        engine.chains().setRenderWorkers (workers);
        RenderRequest request;
        request.target = 2;
        request.stemDirectory = folder.dir.getChildFile (dir);
        request.stemBaseName = "mix";
        request.lengthBeats = 6.0;
        request.bitDepth = 32;
        const auto result = engine.renderer().bounce (request);
        EXPECT_TRUE (result.error.isEmpty()) << result.error;
        std::vector<std::pair<juce::String, juce::MemoryBlock>> files;
        for (const auto& file : result.files)
        {
            juce::MemoryBlock bytes;
            EXPECT_TRUE (juce::File (file.path).loadFileAsData (bytes)) << file.path;
            files.emplace_back (file.trackId + " " + juce::File (file.path).getFileName(), std::move (bytes));
        }
        return files;
    };

    for (const auto& test : sessions())
    {
        SCOPED_TRACE (test.name);
        HostEngine engine;
        engine.prepareTransport (rate, test.block);
        ASSERT_EQ (engine.setSession (juce::JSON::parse (test.document)), juce::String());
        // Side by side first, as the first render after the session's apply.
        const auto beside = stems (engine, 3, "beside");
        const auto before = engine.renderer().stemPassesOnWorkers();
        const auto inTurn = stems (engine, 0, "in-turn");
        EXPECT_EQ (engine.renderer().stemPassesOnWorkers(), before);
        // Every track took its pass on a worker (the two that share a file too: the store holds it whole), but the one
        // with a hybrid reverb, whose state names its impulse file.
        EXPECT_EQ (before, inTurn.size() - 1);
        ASSERT_EQ (inTurn.size(), beside.size());
        int sounding = 0;
        for (size_t k = 0; k < inTurn.size(); ++k)
        {
            SCOPED_TRACE (inTurn[k].first.toStdString());
            EXPECT_EQ (inTurn[k].first, beside[k].first);
            sounding += peakOf (inTurn[k].second) > 0.01f ? 1 : 0;
            EXPECT_TRUE (inTurn[k].second == beside[k].second) << "the stems differ";
        }
        // A track routed into another is silent in its own stem, which renders that track alone.
        EXPECT_GE (sounding, (int) inTurn.size() / 2);
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }
}

// A render's returns and master beside the next block's tracks, against the same render with them in each block's
// own turn and against the render thread alone: the same file, to the byte. The sessions have returns fed by sends
// from several tracks (a delay among them that follows the automated tempo through the play head), a group, a
// limiter on the master and automation of a track's device; one automates a return's device, a return's fader and
// the master's fader too, which each block's returns and master then apply with their own block's values. A session
// whose return keys a device from a track reads what the next block's tracks write, so its blocks keep their turn.
TEST_F (ParallelRender, ReturnsAndMasterBesideTheNextBlockRenderTheSameBytes)
{
    const auto a = source ("a.wav", 220.0, 0.4), b = source ("b.wav", 330.0, 0.4, true), d = source ("d.wav", 440.0, 0.3);
    const auto track = [] (const juce::String& id, const juce::String& body) { return "{\"id\":\"" + id + "\"," + body + "}"; };
    const auto automatedReturns =
        "{\"version\":2,\"transport\":{\"bpm\":120,\"arrangementBeats\":6},\"sendsPre\":[false,false],\"groups\":[],\"tracks\":["
        + track ("p0", "\"sends\":[0.4,0.3],\"clips\":[" + clip ("cp0", a) + "],\"devices\":[" + device ("p0cmp", "compressor") + "]") + ","
        + track ("p1", "\"sends\":[0.2,0.5],\"clips\":[" + clip ("cp1", b, 0.5) + "],\"devices\":[" + device ("p1sat", "saturator") + "]") + ","
        + track ("p2", "\"sends\":[0.3,0.3],\"clips\":[" + clip ("cp2", d, 1.0) + "]") + ","
        + track ("r0", "\"kind\":\"return\",\"devices\":[" + device ("verb", "reverb") + "],\"automationEnvelopes\":["
                       + envelope (11, "r0", "mixerGain", R"([{"time":0,"value":1},{"time":6,"value":0.3}])") + "]") + ","
        + track ("r1", "\"kind\":\"return\",\"devices\":[" + device ("echo", "delay") + "],\"automationEnvelopes\":["
                       + envelope (12, "r1", "deviceParam", R"([{"time":0,"value":0.1},{"time":6,"value":0.9}])",
                                   R"(,"deviceInstanceId":"echo","paramId":"feedback")") + "]") + "],"
        "\"master\":{\"devices\":[" + device ("lim", "limiter") + "],\"automationEnvelopes\":["
        "{\"targetId\":13,\"target\":{\"kind\":\"mixerGain\",\"owner\":{\"type\":\"master\"}},\"interpKind\":\"linear\","
        "\"events\":[{\"time\":0,\"value\":0.4},{\"time\":6,\"value\":1}]}]}}";

    auto cases = sessions();
    struct Beside
    {
        const char* name;
        juce::String document;
        int block;
        bool runsBeside;
        bool mastersBeside = false;   // each block's master beside the next block's returns
    };
    std::vector<Beside> tests {
        { cases[0].name, cases[0].document, cases[0].block, true, true },
        { cases[1].name, cases[1].document, cases[1].block, true, true },
        // The return's automated delay takes its parameter only once the blocks before have finished with it.
        { "automated returns and master", automatedReturns, 256, true },
        // The return's compressor keyed from a track hears that track's block, which the next block's tracks write.
        { "a return keyed from a track",
          cases[0].document.replace (device ("echo", "delay"),
                                     device ("echo", "compressor", ",\"sidechainTrackId\":\"t4\",\"params\":{\"sidechainOn\":1,\"threshold\":0.2}")),
          512, false },
    };
    for (const auto& test : tests)
    {
        SCOPED_TRACE (test.name);
        HostEngine engine;
        engine.prepareTransport (rate, test.block);
        ASSERT_EQ (engine.setSession (juce::JSON::parse (test.document)), juce::String());
        const auto alone = render (engine, 0, "alone.wav");
        engine.chains().setRenderWorkersPaced (false);
        engine.chains().setRenderPipelined (false);
        const auto before = TrackChainsTestAccess::blocksBeside (engine.chains());
        const auto inTurn = render (engine, 3, "in-turn.wav");
        EXPECT_EQ (TrackChainsTestAccess::blocksBeside (engine.chains()), before);
        engine.chains().setRenderPipelined (true);
        const auto mastersBefore = TrackChainsTestAccess::mastersBeside (engine.chains());
        const auto beside = render (engine, 3, "beside.wav");
        const auto ran = TrackChainsTestAccess::blocksBeside (engine.chains()) - before;
        if (test.runsBeside)
            EXPECT_GE (ran, (uint64_t) (seconds * rate / test.block) - 1);
        else
            EXPECT_EQ (ran, 0u);
        // The limiter on the master shares nothing with a return: each block's master runs beside the next block's
        // returns (all but the last block's, which the end of the render finishes).
        const auto masters = TrackChainsTestAccess::mastersBeside (engine.chains()) - mastersBefore;
        if (test.mastersBeside)
            EXPECT_GE (masters, ran - 1);
        else
            EXPECT_EQ (masters, 0u);
        expectSameBytes (alone, { { &inTurn, "the render in turn" }, { &beside, "the render beside" } });
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }
}
