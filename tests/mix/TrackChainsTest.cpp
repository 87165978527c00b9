// The track chains on graphs built by hand: clip spans and read positions, fades, the loop wrap, feeds, sends,
// solo and mute, sidechain sources and the delay stage, read from the block's output.
#include "hosting/RtPluginRegistry.h"
#include "mix/TelemetrySink.h"
#include "mix/TrackChains.h"
#include "playback/SampleStore.h"
#include "rt/DeferredDeleteQueue.h"
#include "playback/TransportState.h"
#include "tests/support/PartAccess.h"
#include "tests/support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace
{
constexpr int block = 512;
constexpr double rate = 48000.0;
constexpr double samplesPerBeat = 24000.0; // 120 BPM at 48 kHz
// A fader at centre pan passes gain x 0.85 x cos(pi/4) per side: this gain makes it exactly 1.
const float unity = (float) (1.0 / (0.85 * std::cos (juce::MathConstants<double>::pi / 4.0)));

struct ChainRig
{
    ChainRig()
    {
        chains.prepare (2048, block + 32776);
        graph.masterGain = unity;
        blockSettings.sampleRate = rate;
        blockSettings.bpm = 120.0;
        blockSettings.running = true;
        blockSettings.live = true;
        blockSettings.automation = &automation;
    }
    ~ChainRig() { DeferredDeleteQueue::instance().flushAll(); }

    int addTrack (const std::function<void (RtTrackView&)>& edit = {})
    {
        RtTrackView t;
        std::snprintf (t.id, sizeof (t.id), "t%d", (int) graph.tracks.size());
        t.gain = unity;
        t.firstClip = (int) graph.clips.size();
        if (edit)
            edit (t);
        graph.tracks.push_back (t);
        return (int) graph.tracks.size() - 1;
    }

    // A mono clip on the last track whose frame k holds value(k).
    void addClip (int frames, const std::function<float (int)>& value, const std::function<void (RtClipView&)>& edit = {})
    {
        auto audio = std::make_shared<juce::AudioBuffer<float>> (1, frames);
        for (int k = 0; k < frames; ++k)
            audio->setSample (0, k, value (k));
        auto asset = std::make_shared<SampleStore::Asset>();
        RtClipView c;
        c.trackIndex = (int) graph.tracks.size() - 1;
        std::snprintf (c.id, sizeof (c.id), "c%d", (int) graph.clips.size());
        c.asset = asset.get();
        c.bakedL = c.bakedR = audio->getReadPointer (0);
        c.bakedLength = frames;
        c.fileRate = rate;
        c.lengthBeats = 8.0;
        c.clipIndex = (int) graph.clips.size();
        if (edit)
            edit (c);
        graph.clips.push_back (c);
        graph.assets.push_back (asset);
        graph.buffers.push_back (audio);
        graph.tracks.back().clipCount++;
    }

    // One block from this beat; the master output's left channel.
    const float* run (double beat, int n = block)
    {
        out.clear();
        process (beat, n);
        return out.getReadPointer (0);
    }
    void process (double beat, int n)
    {
        auto b = blockSettings;
        b.beat = beat;
        b.numSamples = n;
        chains.process (graph, registry, b, out);
    }

    TrackChains chains { 8192 };
    TrackChains::Block blockSettings;
    AutomationBlockOutputs automation;
    RtGraph graph;
    RtPluginRegistry registry;
    juce::AudioBuffer<float> out { 2, block };
};

float ramp (int k) { return (float) k / 100000.0f; }
} // namespace

// Where a clip starts and ends inside a block: from floor(start), up to ceil(end), in samples (the clip starts a beat
// into its file, so that the sample a fraction before its start still has a frame to read).
TEST (TrackChains, AClipPlaysOnlyOverItsSpanOfTheBlock)
{
    struct Case { double startSamples, lengthSamples; int first, last; };
    const Case cases[] = { { 10.5, 1000.0, 10, block - 1 }, { 10.0 - 1.0e-10, 1000.0, 10, block - 1 }, { 0.0, 100.2, 0, 100 },
                           { 200.0, 50.0, 200, 249 } };
    for (const auto& c : cases)
    {
        ChainRig rig;
        rig.addTrack();
        rig.addClip (48000, [] (int) { return 1.0f; }, [&] (RtClipView& v) {
            v.startBeat = c.startSamples / samplesPerBeat;
            v.lengthBeats = c.lengthSamples / samplesPerBeat;
            v.offsetBeats = 1.0;
        });
        const float* left = rig.run (0.0);
        int first = -1, last = -1;
        for (int k = 0; k < block; ++k)
            if (left[k] != 0.0f)
            {
                if (first < 0)
                    first = k;
                last = k;
            }
        EXPECT_EQ (first, c.first) << c.startSamples;
        EXPECT_EQ (last, c.last) << c.startSamples;
    }
}

// The file frame each sample reads: the offset at the session tempo, the warp markers, and transposition anchored at
// the clip start (ratio times faster, the start unmoved).
TEST (TrackChains, ClipsReadTheFramesTheWarpMappingAndTranspositionGive)
{
    struct Case { const char* name; float pitch; double offsetBeats; bool markers; std::function<double (int)> frame; bool baked = false; };
    const Case cases[] = {
        { "plain", 0.0f, 0.0, false, [] (int k) { return (double) k; } },
        { "offset one beat", 0.0f, 1.0, false, [] (int k) { return 24000.0 + k; } },
        { "up an octave", 12.0f, 0.0, false, [] (int k) { return 2.0 * k; } },
        { "up an octave from an offset", 12.0f, 1.0, false, [] (int k) { return 24000.0 + 2.0 * k; } },
        // markers (0 beats, 0 s) and (4 beats, 4 s): one second a beat, twice the natural speed at 120 BPM
        { "markers", 0.0f, 0.0, true, [] (int k) { return 2.0 * k; } },
        { "markers beyond the last", 0.0f, 6.0, true, [] (int k) { return 6.0 * 48000.0 + 2.0 * k; } },
        // baked audio already carries the transposition: it plays at the normal step
        { "baked, up an octave", 12.0f, 0.0, false, [] (int k) { return (double) k; }, true },
    };
    for (const auto& c : cases)
    {
        ChainRig rig;
        rig.addTrack();
        rig.addClip (400000, ramp, [&] (RtClipView& v) {
            v.pitchCoarse = c.pitch;
            v.offsetBeats = c.offsetBeats;
            v.baked = c.baked;
            if (c.markers)
            {
                v.warped = true;
                v.markerCount = 2;
                v.markers[0] = { 0.0, 0.0 };
                v.markers[1] = { 4.0, 4.0 };
            }
        });
        const float* left = rig.run (0.0);
        for (int k : { 0, 1, 77, 300, block - 1 })
            EXPECT_NEAR (left[k], c.frame (k) / 100000.0, 2.0e-6) << c.name << " sample " << k;
        // The next block goes on from there: nothing restarts at a block boundary.
        const float* next = rig.run (block / samplesPerBeat);
        EXPECT_NEAR (next[0], c.frame (block) / 100000.0, 2.0e-6) << c.name;
    }
}

// Fades are linear in beats on the unlooped clip time: a fade-in of one beat is at one half after half a beat, and a
// looped clip fades in only on its first pass.
TEST (TrackChains, FadesFollowTheUnloopedClipTime)
{
    ChainRig rig;
    rig.addTrack();
    rig.addClip (200000, [] (int) { return 1.0f; }, [] (RtClipView& v) {
        v.fadeInBeats = 1.0;
        v.fadeOutBeats = 2.0;
        v.lengthBeats = 4.0;
        v.loopOn = true;
        v.loopStartBeat = 0.0;
        v.loopEndBeat = 1.0;
    });
    EXPECT_NEAR (rig.run (0.5)[0], 0.5, 1.0e-5);
    EXPECT_NEAR (rig.run (1.25)[0], 1.0, 1.0e-5);  // second loop pass: no fade-in again
    EXPECT_NEAR (rig.run (3.0)[0], 0.5, 1.0e-5);   // halfway through the two-beat fade-out
}

// The transport loop wraps inside the block for clips too: the samples after the loop end play from the loop start.
TEST (TrackChains, TheLoopWrapIsSampleAccurateForClips)
{
    ChainRig rig;
    rig.blockSettings.looping = true;
    rig.blockSettings.loopStartBeat = 0.0;
    rig.blockSettings.loopEndBeat = 1.0;
    rig.addTrack();
    rig.addClip (100000, ramp);
    const float* left = rig.run (1.0 - 100.0 / samplesPerBeat);
    EXPECT_NEAR (left[99], (24000.0 - 1.0) / 100000.0, 2.0e-6);
    EXPECT_NEAR (left[100], 0.0, 2.0e-6);
    EXPECT_NEAR (left[101], 1.0 / 100000.0, 2.0e-6);
    EXPECT_NEAR (left[block - 1], (block - 101) / 100000.0, 2.0e-6);
}

// A track fed by another track through "track:" plays the feed and its own clips together while the transport runs;
// an earlier target hears it one block late.
TEST (TrackChains, FeedsJoinTheTargetsOwnClips)
{
    for (const bool deferred : { false, true })
    {
        ChainRig rig;
        rig.addTrack ([&] (RtTrackView& t) { t.outputMode = RtOutputMode::track; t.outputTrackIndex = 1; t.outputDeferred = deferred; });
        rig.addClip (48000, [] (int) { return 0.25f; });
        rig.addTrack();
        rig.addClip (48000, [] (int) { return 0.5f; });
        rig.graph.processingOrder = deferred ? std::vector<int32_t> { 1, 0 } : std::vector<int32_t> { 0, 1 };
        EXPECT_NEAR (rig.run (0.0)[10], deferred ? 0.5 : 0.75, 1.0e-5) << deferred;
        EXPECT_NEAR (rig.run (block / samplesPerBeat)[10], 0.75, 1.0e-5) << deferred;
    }
}

// Sends leave before the fader (pre sends before the chain, post sends after it): a track at gain 0 still feeds
// its return at the send level.
TEST (TrackChains, SendsAreTakenBeforeTheFader)
{
    for (const bool pre : { false, true })
    {
        ChainRig rig;
        rig.addTrack ([] (RtTrackView& t) { t.gain = 0.0f; t.sendCount = 1; t.sends[0] = 0.5f; });
        rig.addClip (48000, [] (int) { return 0.8f; });
        const int r = rig.addTrack ([] (RtTrackView& t) { t.isReturn = true; });
        rig.graph.returnCount = 1;
        rig.graph.returnTrackIndex[0] = r;
        rig.graph.sendsPre[0] = pre;
        EXPECT_NEAR (rig.run (0.0)[10], 0.4, 1.0e-5) << pre;
    }
}

// Solo, mute and the speaker: a soloed track's group stays audible while its unsoloed sibling is not processed; a
// speaker that automation turns on brings a muted track back.
TEST (TrackChains, SoloMuteAndTheSpeakerDecideWhatIsProcessed)
{
    ChainRig rig;
    rig.graph.groups.resize (1);
    rig.graph.groups[0].gain = unity;
    rig.graph.groups[0].soloInside = true;
    rig.graph.anySolo = true;
    rig.addTrack ([] (RtTrackView& t) { t.groupIndex = 0; t.soloed = true; });
    rig.addClip (48000, [] (int) { return 0.25f; });
    rig.addTrack ([] (RtTrackView& t) { t.groupIndex = 0; });
    rig.addClip (48000, [] (int) { return 0.5f; });
    EXPECT_NEAR (rig.run (0.0)[10], 0.25, 1.0e-5);

    ChainRig muted;
    muted.addTrack ([] (RtTrackView& t) { t.muted = true; t.speakerOn = false; });
    muted.addClip (48000, [] (int) { return 0.5f; });
    EXPECT_EQ (muted.run (0.0)[10], 0.0f);
    muted.automation.tracks[0].setMask = MixerOverride::speakerBit;
    muted.automation.tracks[0].speakerOn = true;
    EXPECT_NEAR (muted.run (0.0)[10], 0.5, 1.0e-5);
}

// A sidechain source that is not processed in a block is silence, not the source's last processed block again.
TEST (TrackChains, AnUnprocessedSidechainSourceIsSilent)
{
    ChainRig rig;
    rig.addTrack ([] (RtTrackView& v) { v.keysSidechain = true; }); // as the compiler marks a track a device is keyed to
    rig.addClip (48000, [] (int) { return 0.5f; });
    rig.run (0.0);
    EXPECT_GT (TrackChainsTestAccess::sidechainSource (rig.chains, 0).getMagnitude (0, 0, block), 0.4f);
    rig.graph.tracks[0].muted = true;
    rig.run (block / samplesPerBeat);
    EXPECT_EQ (TrackChainsTestAccess::sidechainSource (rig.chains, 0).getMagnitude (0, 0, block), 0.0f);
}

// What a pass of one track plays besides it. The tracks its output is routed into, one after another until the
// route ends or comes back; the groups its output or theirs passes through. The tracks played for their sidechain
// keys: those that key a device of its chain, of those routed tracks' chains, of the groups and, with the returns and
// the master, of a return or the master; then the keys of those tracks' chains and the tracks routed into them. A
// group the track does not reach, a bypassed device and a route into the rendered track itself add none.
TEST (TrackChains, APassOfOneTrackPlaysTheTracksThatKeyItsChains)
{
    RtGraph graph;
    graph.tracks.resize (12);
    for (int t = 0; t < 12; ++t)
        std::snprintf (graph.tracks[(size_t) t].id, sizeof (graph.tracks[(size_t) t].id), "t%d", t);
    graph.groups.resize (3);
    graph.groups[1].parentIndex = 0;
    const auto keyed = [] (RtDeviceView* devices, int32_t& count, int source, bool bypassed = false) {
        devices[count].sidechainTrackIndex = source;
        devices[count].flags = bypassed ? RtDeviceView::flagBypassed : 0;
        ++count;
    };
    auto& rendered = graph.tracks[0];
    rendered.groupIndex = 1;
    keyed (rendered.devices, rendered.deviceCount, 1);
    keyed (rendered.devices, rendered.deviceCount, 8, true);
    keyed (graph.groups[0].devices, graph.groups[0].deviceCount, 2);
    keyed (graph.groups[2].devices, graph.groups[2].deviceCount, 3);
    graph.tracks[9].isReturn = true;
    graph.returnCount = 1;
    graph.returnTrackIndex[0] = 9;
    keyed (graph.tracks[9].devices, graph.tracks[9].deviceCount, 4);
    keyed (graph.masterDevices, graph.masterDeviceCount, 5);
    keyed (graph.tracks[1].devices, graph.tracks[1].deviceCount, 6);
    graph.tracks[7].outputMode = RtOutputMode::track;
    graph.tracks[7].outputTrackIndex = 1;
    graph.tracks[3].outputMode = RtOutputMode::track;
    graph.tracks[3].outputTrackIndex = 0;
    graph.tracks[10].outputMode = RtOutputMode::track;
    graph.tracks[10].outputTrackIndex = 11;
    graph.tracks[11].outputMode = RtOutputMode::track;
    graph.tracks[11].outputTrackIndex = 10;

    const auto bits = [] (std::initializer_list<int> tracks) {
        uint64_t mask = 0;
        for (const int t : tracks)
            mask |= (uint64_t) 1 << t;
        return mask;
    };
    struct Case { const char* id; bool withReturnsAndMaster; uint64_t keys, through; uint32_t groups; };
    const Case cases[] = {
        { "t0", true, bits ({ 1, 2, 4, 5, 6, 7 }), 0, 0x3u },
        { "t0", false, bits ({ 1, 2, 6, 7 }), 0, 0x3u },
        { "t1", true, bits ({ 4, 5, 6 }), 0, 0 },
        { "t6", false, 0, 0, 0 },
        // Routed into t0: its chain, its groups and their keys are the pass's.
        { "t3", false, bits ({ 1, 2, 6, 7 }), bits ({ 0 }), 0x3u },
        // Routed into t1, which keys from t6; t7 itself is no key.
        { "t7", true, bits ({ 4, 5, 6 }), bits ({ 1 }), 0 },
        // Routed round in a circle: the route ends where it started.
        { "t10", true, bits ({ 4, 5 }), bits ({ 11 }), 0 },
        { "", true, 0, 0, 0 },
        { "nothing", true, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + (c.withReturnsAndMaster ? " with returns and master" : ""));
        const auto pass = TrackChains::passOf (graph, c.id, c.withReturnsAndMaster);
        EXPECT_EQ (pass.keys, c.keys);
        EXPECT_EQ (pass.through, c.through);
        EXPECT_EQ (pass.groups, c.groups);
    }
}

// A pass of one track plays a track that keys its chains for its sidechain source alone: that track reaches neither
// the output nor a return, whatever is soloed, and a muted one gives no key.
TEST (TrackChains, AKeyTrackGivesItsKeyAlone)
{
    ChainRig rig;
    // A device keyed from t1 (none is loaded under its id: the chain runs without it).
    rig.addTrack ([] (RtTrackView& t) { t.deviceCount = 1; t.devices[0].sidechainTrackIndex = 1; });
    rig.addClip (48000, [] (int) { return 0.25f; });
    rig.addTrack ([] (RtTrackView& t) { t.keysSidechain = true; t.sendCount = 1; t.sends[0] = 1.0f; });
    rig.addClip (48000, [] (int) { return 0.5f; });
    const int r = rig.addTrack ([] (RtTrackView& t) { t.isReturn = true; });
    rig.graph.returnCount = 1;
    rig.graph.returnTrackIndex[0] = r;
    rig.graph.anySolo = true;   // nothing is soloed: the mix would play nothing
    rig.blockSettings.offline = true;
    rig.blockSettings.live = false;
    rig.blockSettings.isolatedTrackId = "t0";
    rig.blockSettings.passTracks = TrackChains::passOf (rig.graph, "t0", true);
    ASSERT_EQ (rig.blockSettings.passTracks.keys, 0x2u);
    const auto key = [&] { return TrackChainsTestAccess::sidechainSource (rig.chains, 1).getMagnitude (0, 0, block); };

    EXPECT_NEAR (rig.run (0.0)[10], 0.25, 1.0e-5);
    EXPECT_GT (key(), 0.4f);
    rig.graph.tracks[1].muted = true;
    EXPECT_NEAR (rig.run (block / samplesPerBeat)[10], 0.25, 1.0e-5);
    EXPECT_EQ (key(), 0.0f);
}

// A track's meter reads its audio after the fader, each side with its own gain, and leaves out a value at or above
// 32, whether the track plays straight into the mix or through its delay stage first.
TEST (TrackChains, ATrackMeterReadsItsPeaksAfterTheFader)
{
    struct Case
    {
        const char* name;
        float pan;
        bool delayed;
        float loud; // the value of frame 10; every other frame holds 0.5
    };
    const Case cases[] = {
        { "centre", 0.5f, false, 0.5f },
        { "hard left", 0.0f, false, 0.5f },
        { "a value above 32 left out", 0.3f, false, 100.0f },
        { "through the delay stage", 0.3f, true, 0.5f },
        { "through the delay stage, a value above 32 left out", 0.3f, true, 100.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ChainRig rig;
        TelemetrySink sink;
        rig.blockSettings.telemetry = &sink;
        rig.addTrack ([&] (RtTrackView& v) { v.pan = c.pan; });
        rig.addClip (48000, [&] (int k) { return k == 10 ? c.loud : 0.5f; });
        if (c.delayed)
        {
            rig.chains.delays().engineLatency.store (3);
            rig.chains.delays().pathLatency[0].store (0);
        }
        rig.run (0.0);
        const double angle = c.pan * juce::MathConstants<double>::halfPi;
        EXPECT_EQ (sink.laneLevels (0).left, 0.5f * (float) (unity * 0.85 * std::cos (angle)));
        EXPECT_EQ (sink.laneLevels (0).right, 0.5f * (float) (unity * 0.85 * std::sin (angle)));
    }
}

// A delayed track that falls quiet plays out what its delay line holds, and its next activity starts from silence.
TEST (TrackChains, ADelayedTrackPlaysItsTailOutWhenItFallsQuiet)
{
    ChainRig rig;
    rig.addTrack();
    rig.addClip (48000, [] (int) { return 1.0f; }, [] (RtClipView& v) { v.lengthBeats = 500.0 / samplesPerBeat; });
    rig.addClip (48000, [] (int) { return 0.5f; }, [] (RtClipView& v) { v.startBeat = 4.0 * block / samplesPerBeat; });
    rig.chains.delays().engineLatency.store (100);
    rig.chains.delays().pathLatency[0].store (0);

    const float* left = rig.run (0.0);
    EXPECT_EQ (left[99], 0.0f);
    EXPECT_NEAR (left[100], 1.0, 1.0e-6);
    left = rig.run (block / samplesPerBeat);
    EXPECT_NEAR (left[87], 1.0, 1.0e-6);   // 500 + 100 - 512 samples of the tail
    EXPECT_EQ (left[88], 0.0f);
    rig.run (2.0 * block / samplesPerBeat);
    rig.run (3.0 * block / samplesPerBeat);
    left = rig.run (4.0 * block / samplesPerBeat);
    EXPECT_EQ (left[0], 0.0f);             // nothing of the first clip comes back
    EXPECT_NEAR (left[100], 0.5, 1.0e-6);
}

// A block of no samples changes nothing.
TEST (TrackChains, AnEmptyBlockChangesNothing)
{
    ChainRig rig;
    rig.addTrack();
    rig.addClip (48000, [] (int) { return 0.5f; });
    rig.out.clear();
    rig.out.setSample (0, 0, 0.125f);
    rig.process (0.0, 0);
    EXPECT_EQ (rig.out.getSample (0, 0), 0.125f);
    EXPECT_EQ (rig.chains.master().getMagnitude (0, block), 0.0f);
}

// A render's blocks with their returns and master beside the next block's tracks, on the render workers: the output of
// every block is the one it has when each block runs in its own turn, handed back in block order, while the strips of
// the returns and the master change from block to block (as automation sets them before each block) and delay
// compensation carries the returns' and tracks' lines from block to block. The render thread's blocks allocate
// nothing.
TEST (TrackChainsBeside, BlocksBesideEachOtherGiveEachBlocksOutputInOrderAndAllocateNothing)
{
    constexpr int blocks = 30;
    auto render = [] (bool beside, uint64_t& ranBeside, int& allocations) {
        ChainRig rig;
        TransportState transport;
        for (int t = 0; t < 3; ++t)
        {
            rig.addTrack ([t] (RtTrackView& v) {
                v.sendCount = 2;
                v.sends[0] = 0.3f * (float) (t + 1);
                v.sends[1] = 0.2f;
                v.pan = 0.2f * (float) t;
            });
            rig.addClip (block * (blocks + 2), [t] (int k) { return std::sin (0.01f * (float) (t + 1) * (float) k); });
        }
        for (int r = 0; r < 2; ++r)
            rig.graph.returnTrackIndex[r] = rig.addTrack ([] (RtTrackView& v) { v.isReturn = true; });
        rig.graph.returnCount = 2;
        rig.chains.delays().engineLatency.store (100);
        rig.blockSettings.live = false;
        rig.blockSettings.offline = true;
        rig.blockSettings.transport = &transport;
        rig.chains.setRenderWorkers (2);
        rig.chains.setRenderPipelined (beside);
        rig.chains.beginParallelRender (rig.graph, rig.registry, block, true);
        EXPECT_EQ (rig.chains.renderRunsBeside(), beside);

        std::vector<float> got;
        got.reserve ((size_t) (2 * block * (blocks + 1)));
        auto take = [&got] (const juce::AudioBuffer<float>& from, int n) {
            for (int k = 0; k < n; ++k)
                for (int ch = 0; ch < 2; ++ch)
                    got.push_back (from.getSample (ch, k));
        };
        std::optional<orvantix::test::RealtimeCounter> counter;
        const auto before = TrackChainsTestAccess::blocksBeside (rig.chains);
        for (int b = 0; b < blocks; ++b)
        {
            if (b == 2)
                counter.emplace();   // the first blocks may size what the chains keep
            rig.automation.master.setMask = MixerOverride::gainBit;
            rig.automation.master.gain = 0.5f + 0.03f * (float) b;
            rig.automation.tracks[3].setMask = MixerOverride::gainBit;
            rig.automation.tracks[3].gain = 1.5f - 0.04f * (float) b;
            rig.out.clear();
            rig.process (b * block / samplesPerBeat, block);
            int frames = 0;
            while (const auto* earlier = rig.chains.takeFinishedBeside (frames))
                take (*earlier, frames);
            if (! rig.chains.blockHeldBeside())
                take (rig.out, block);
        }
        allocations = counter->allocations();
        counter.reset();
        int frames = 0;
        while (const auto* last = rig.chains.finishBeside (frames))
            take (*last, frames);
        ranBeside = TrackChainsTestAccess::blocksBeside (rig.chains) - before;
        rig.chains.endParallelRender();
        return got;
    };

    uint64_t inTurnBeside = 0, besideBlocks = 0;
    int inTurnAllocations = -1, besideAllocations = -1;
    const auto inTurn = render (false, inTurnBeside, inTurnAllocations);
    const auto beside = render (true, besideBlocks, besideAllocations);
    EXPECT_EQ (inTurnBeside, 0u);
    EXPECT_EQ (besideBlocks, (uint64_t) blocks);
    EXPECT_EQ (besideAllocations, 0);
    ASSERT_EQ (inTurn.size(), (size_t) (2 * block * blocks));
    ASSERT_EQ (beside.size(), inTurn.size());
    float peak = 0.0f;
    for (size_t k = 0; k < inTurn.size(); ++k)
    {
        peak = std::max (peak, std::abs (inTurn[k]));
        ASSERT_EQ (beside[k], inTurn[k]) << "frame " << k / 2 << " channel " << k % 2;
    }
    EXPECT_GT (peak, 0.1f);
}
