// Playing installed lanes block by block: what each target kind writes, the MIDI reset group, device
// parameters, and the publication of new lane sets while the audio thread plays (no allocation, no lock,
// never a torn set).
#include "AutomationTestSupport.h"
#include "rt/RtFixedId.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

using namespace orvantix::test;
using K = AutomationTargetKind;
using O = AutomationOwnerType;

namespace
{
// Shared setup for the player tests. The graph fixes the indices the checks read: t1 is
// `tracks[0]`, t2 is `tracks[1]` and g1 is `groups[0]`.
struct PlayerFixture
{
    std::unique_ptr<AutomationPlayer> player = std::make_unique<AutomationPlayer>();
    std::unique_ptr<AutomationBlockOutputs> out = std::make_unique<AutomationBlockOutputs>();
    RtGraph graph = graphOf ({ "t1", "t2" }, { "g1" });

    // Installs the session and evaluates one block at `beat`. The result is a reference to the
    // fixture's own outputs, so the next `processBlock` into `out` overwrites it and it must not
    // outlive the fixture.
    const AutomationBlockOutputs& play (const SessionIR& s, double beat = 0.0)
    {
        player->install (s);
        player->processBlock (beat, &graph, *out);
        return *out;
    }
};

// Stores every entry of `trackEnvelopes` on t1, whatever owner the envelope names. Tests use this
// to show that a strip is found by the owner in the target and not by the track that holds the
// envelope.
SessionIR sessionWith (std::initializer_list<AutomationEnvelope> trackEnvelopes,
                       std::initializer_list<AutomationEnvelope> masterEnvelopes = {})
{
    SessionIR s;
    auto t1 = sessionTrack ("t1");
    for (const auto& e : trackEnvelopes)
        t1.automationEnvelopes.add (e);
    s.tracks.add (t1);
    s.tracks.add (sessionTrack ("t2"));
    s.groups.add (sessionGroup ("g1"));
    for (const auto& e : masterEnvelopes)
        s.masterAutomationEnvelopes.add (e);
    return s;
}

// A single point at beat 0 gives a constant lane. `ownerClipId` ties the lane to its clip; the
// same kind of envelope without that id yields no clip record.
AutomationEnvelope clipEnvelope (int id, K kind, float value, const char* clipId)
{
    auto e = envelope (id, kind, { point (0, value) });
    copyIdField (e.ownerClipId, clipId);
    return e;
}

// Turns a 0..1 value back into a 7-bit controller value by rounding, so 100/127 stored as a float
// still compares equal to 100.
int ccByte (float v) { return (int) std::lround (v * 127.0f); }
} // namespace

TEST (AutomationPlayback, TransportAndClipTargetsTakeTheirScaledValues)
{
    struct Case { const char* what; AutomationEnvelope env; std::function<void (const AutomationBlockOutputs&)> check; };
    // The bpm rows fit 40 + v * 260 with v held to 1: 0.5 gives 170, and 1.2 gives 300 instead of
    // 352. The numerator row computes 0.5 * 15 = 7.5, rounded to 8, plus 1 = 9. The gain row feeds
    // 2.0 and expects the upper limit 1.5.
    const Case cases[] = {
        { "bpm 0.5", envelope (1, K::transportBpm, { point (0, 0.5f) }, O::transport, ""),
          [] (auto& o) { EXPECT_TRUE (o.hasTempo); EXPECT_DOUBLE_EQ (o.tempo, 170.0); } },
        { "bpm 1.2 held at 300", envelope (1, K::transportBpm, { point (0, 1.2f) }, O::transport, ""),
          [] (auto& o) { EXPECT_NEAR (o.tempo, 300.0, 1e-9); } },
        { "denominator 0.6", envelope (1, K::transportTimeSigDen, { point (0, 0.6f) }, O::transport, ""),
          [] (auto& o) { EXPECT_EQ (o.timeSigDenominator, 4); } },
        { "denominator 0.9", envelope (1, K::transportTimeSigDen, { point (0, 0.9f) }, O::transport, ""),
          [] (auto& o) { EXPECT_EQ (o.timeSigDenominator, 16); } },
        { "numerator 0.5 -> round(7.5) + 1", envelope (1, K::transportTimeSigNum, { point (0, 0.5f) }, O::transport, ""),
          [] (auto& o) { EXPECT_EQ (o.timeSigNumerator, 9); } },
        { "clip transpose 1.0", clipEnvelope (1, K::clipTranspose, 1.0f, "c1"),
          [] (auto& o) { ASSERT_EQ (o.clipCount, 1); EXPECT_FLOAT_EQ (o.clips[0].pitchShift, 48.0f);
                         // Comparing the whole flags field, not testing one bit, also proves that
                         // a transpose lane leaves gain and offset unmarked.
                         EXPECT_EQ (o.clips[0].flags, ClipOverride::pitchFlag); EXPECT_STREQ (o.clips[0].clipId, "c1"); } },
        { "clip offset 0.75", clipEnvelope (1, K::clipSampleOffset, 0.75f, "c1"),
          [] (auto& o) { ASSERT_EQ (o.clipCount, 1); EXPECT_DOUBLE_EQ (o.clips[0].offsetShiftBeats, 1.0); } },
        { "clip gain held at 1.5", clipEnvelope (1, K::clipGain, 2.0f, "c1"),
          [] (auto& o) { ASSERT_EQ (o.clipCount, 1); EXPECT_FLOAT_EQ (o.clips[0].gainScale, 1.5f); } },
        { "clip kind without a clip id", envelope (1, K::clipGain, { point (0, 0.3f) }),
          [] (auto& o) { EXPECT_EQ (o.clipCount, 0); } },
    };
    for (const auto& c : cases)
    {
        // A new player for each row keeps a lane from one case out of the next. A failing ASSERT
        // inside `check` leaves just that lambda, so the remaining rows still run.
        PlayerFixture f;
        SCOPED_TRACE (c.what);
        c.check (f.play (sessionWith ({ c.env })));
    }
}

TEST (AutomationPlayback, MixerTargetsFindTheirStripByOwner)
{
    // The modulation role makes this lane land in `modMask` and `panShift`, leaving the group's
    // set value to automation lanes.
    auto modPan = envelope (3, K::mixerPan, { point (0, 0.8f) }, O::group, "g1");
    modPan.role = AutomationRole::modulation;
    auto send = envelope (5, K::send, { point (0, 0.4f) }, O::track, "t2");
    // Index 9 lies past the last send; the checks below expect it to be held at 7, not dropped.
    send.target.sendIndex = 9;
    PlayerFixture f;
    const auto& o = f.play (sessionWith ({ envelope (1, K::mixerGain, { point (0, 0.2f) }, O::track, "t2"),
                                           envelope (2, K::mixerGain, { point (0, 0.9f) }, O::track, "t2"),   // later lane wins
                                           modPan, send,
                                           envelope (6, K::mixerSpeaker, { point (0, 0.2f) }, O::master, ""),
                                           envelope (7, K::mixerGain, { point (0, 0.5f) }, O::track, "nobody") }));
    // All these lanes are stored on t1, yet none names it as owner, so its mask stays empty. The
    // lane owned by "nobody" matches no strip and leaves no trace.
    EXPECT_EQ (o.tracks[0].setMask, 0u);
    EXPECT_EQ (o.tracks[1].setMask, MixerOverride::gainBit | MixerOverride::sendBit (7));
    EXPECT_FLOAT_EQ (o.tracks[1].gain, 0.9f);
    EXPECT_FLOAT_EQ (o.tracks[1].sends[7], 0.4f);
    EXPECT_EQ (o.groups[0].modMask, MixerOverride::panBit);
    EXPECT_FLOAT_EQ (o.groups[0].panShift, 0.8f);
    EXPECT_EQ (o.master.setMask, MixerOverride::speakerBit);
    // A speaker value of 0.2 reads as off, while `speakerBit` above shows that the lane did write.
    EXPECT_FALSE (o.master.speakerOn);

    // The next block starts from neutral records again.
    f.player->install (SessionIR {});
    // With no lanes left, values from the earlier block would still show here if the records were
    // not reset first: `panShift` has to return from 0.8 to its neutral 0.5, and `gainScale` to 1.
    f.player->processBlock (1.0, &f.graph, *f.out);
    EXPECT_EQ (f.out->tracks[1].setMask, 0u);
    EXPECT_FLOAT_EQ (f.out->tracks[1].gainScale, 1.0f);
    EXPECT_FLOAT_EQ (f.out->groups[0].panShift, 0.5f);
}

TEST (AutomationPlayback, DeviceParametersCombineAutomationSeedAndModulation)
{
    // Both ids are the same for every lane built here, so an automation and a modulation lane meet
    // in one parameter record instead of making two.
    auto param = [] (int id, AutomationRole role, float v) {
        auto e = envelope (id, K::deviceParam, { point (0, v) });
        e.role = role;
        copyIdField (e.target.deviceInstanceId, "eq");
        copyIdField (e.target.paramId, "freq");
        return e;
    };
    {
        PlayerFixture f;
        const auto& o = f.play (sessionWith ({ param (1, AutomationRole::modulation, 0.7f) }));
        // With no automation lane to supply a base, the modulation is applied to the seed.
        ASSERT_EQ (o.deviceParamCount, 1);
        EXPECT_NEAR (o.deviceParams[0].value(), 0.7f, 1e-6);   // seed 0.5 + 0.7 - 0.5
    }
    {
        PlayerFixture f;
        const auto& o = f.play (sessionWith ({ param (1, AutomationRole::modulation, 0.7f),
                                               param (2, AutomationRole::automation, 0.3f) }));
        ASSERT_EQ (o.deviceParamCount, 1);
        EXPECT_NEAR (o.deviceParams[0].value(), 0.5f, 1e-6);   // 0.3 + 0.7 - 0.5
        EXPECT_STREQ (o.deviceParams[0].paramId, "freq");
    }
}

// The reset group that precedes a new clip's MIDI automation leaves an instrument audible and centred.
TEST (AutomationPlayback, MidiResetGroupUsesConventionalValuesAndRepeatsAfterASeekBack)
{
    // Two adjoining clips, beats 0 to 4 and 4 to 8, each with one constant lane on controller 21.
    // Moving the play position across beat 4 therefore changes the clip but not the controller.
    SessionIR s = sessionWith ({});
    auto& t1 = s.tracks.getReference (0);
    for (auto [id, start] : { std::pair<const char*, double> { "m1", 0.0 }, { "m2", 4.0 } })
    {
        SessionMidiClipIR clip;
        clip.id = id;
        clip.startBeat = start;
        clip.lengthBeats = 4.0;
        // The second character of the clip id picks the lane id, so m1 gets lane 1 and m2 gets
        // lane 2.
        auto cc = clipEnvelope (id[1] == '1' ? 1 : 2, K::midiCc, 0.25f, id);
        cc.target.cc = 21;
        clip.envelopes.add (cc);
        t1.midiClips.add (clip);
    }

    PlayerFixture f;
    f.player->install (s);
    // The return type is deduced by value, so each call hands back a copy of the track's MIDI
    // record and `first` stays intact when later blocks refill the outputs.
    auto block = [&] (double beat) { f.player->processBlock (beat, &f.graph, *f.out); return f.out->midi[0]; };

    const auto first = block (0.0);
    // Ten values: one pitch bend, eight controller resets and the clip's own controller 21.
    ASSERT_EQ (first.count, 10);
    EXPECT_TRUE (first.values[0].pitchBend);
    // Pitch bend has 14 bits, with its centre at 8192. A value of 0.5 gives 8191.5, which `lround`
    // takes away from zero to 8192.
    EXPECT_EQ ((int) std::lround (first.values[0].value * 16383.0f), 8192);
    // Pairs of controller number and expected 7-bit value, in the order they must be emitted.
    // Volume (7) at 100 and expression (11) at 127 keep the instrument audible, and pan (10) at 64
    // centres it; zeroing them like the rest would silence it or push it to one side.
    const std::pair<int, int> resets[] = { { 1, 0 }, { 2, 0 }, { 7, 100 }, { 10, 64 }, { 11, 127 }, { 64, 0 }, { 71, 0 }, { 74, 0 } };
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FALSE (first.values[i + 1].pitchBend);
        EXPECT_EQ (first.values[i + 1].controller, resets[i].first);
        EXPECT_EQ (ccByte (first.values[i + 1].value), resets[i].second) << "controller " << resets[i].first;
    }
    // The clip's own value comes after the reset group, so a lane on one of the reset controllers
    // would have the last word.
    EXPECT_EQ (first.values[9].controller, 21);
    EXPECT_FLOAT_EQ (first.values[9].value, 0.25f);

    EXPECT_EQ (block (1.0).count, 1);    // same clip: no reset
    EXPECT_EQ (block (4.5).count, 10);   // the second clip
    EXPECT_EQ (block (5.0).count, 1);
    EXPECT_EQ (block (4.8).count, 10);   // backwards: reset again
    // The block at 0.5 is both a jump back from 4.8 and a change from m2 to m1. Either would bring
    // ten values with the reset on; now just the clip's controller is left.
    f.player->setMidiEnvelopeAutoReset (false);
    EXPECT_EQ (block (0.5).count, 1);
}

TEST (AutomationPlayback, ReenablingALaneTheSessionDisabled)
{
    auto disabled = envelope (4, K::mixerGain, { point (0, 0.3f) });
    disabled.disabled = true;
    PlayerFixture f;
    EXPECT_EQ (f.play (sessionWith ({ disabled })).tracks[0].setMask, 0u);
    // This takes the lane's index in the installed set, whereas `reenable` below takes the
    // envelope's target id, 4.
    EXPECT_TRUE (f.player->laneIsDisabled (0));
    f.player->reenable (4);
    // No new installation happens in between: the player itself must honour the re-enabling,
    // although the session's envelope is still marked disabled.
    f.player->processBlock (0.0, &f.graph, *f.out);
    EXPECT_EQ (f.out->tracks[0].setMask, MixerOverride::gainBit);
    EXPECT_FLOAT_EQ (f.out->tracks[0].gain, 0.3f);
}

TEST (AutomationPublication, OneChangedLaneIsRepublishedAloneAndPickedUpWithoutAllocating)
{
    PlayerFixture f;
    // Lane indices follow the order of the envelopes: 0 is t1's gain, 1 its pan, 2 the gain of t2.
    auto s = sessionWith ({ envelope (1, K::mixerGain, { point (0, 0.1f) }), envelope (2, K::mixerPan, { point (0, 0.2f) }),
                            envelope (3, K::mixerGain, { point (0, 0.3f) }, O::track, "t2") });
    f.player->install (s);
    // The addresses are kept to show identity: if a lane were rebuilt with equal contents, the
    // value checks would pass but these pointers would differ.
    const auto* untouched0 = f.player->installedLane (0);
    const auto* untouched2 = f.player->installedLane (2);

    // A reference into `s`, so each edit changes the session too, and `installLane` receives an
    // envelope that belongs to the session passed with it.
    auto& env = s.tracks.getReference (0).automationEnvelopes.getReference (1);
    env.events.getReference (0).value = 0.7f;
    ASSERT_TRUE (f.player->installLane (s, env));
    EXPECT_EQ (f.player->installedLane (0), untouched0);
    EXPECT_EQ (f.player->installedLane (2), untouched2);
    EXPECT_FLOAT_EQ (f.player->installedLane (1)->events[0].value, 0.7f);

    {
        // The counter's scope holds just the block that picks up the republished lane. Graph and
        // outputs already exist, so any allocation counted comes from the player.
        RealtimeCounter counter;
        f.player->processBlock (0.0, &f.graph, *f.out);
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.locks(), 0);
    }
    EXPECT_FLOAT_EQ (f.out->tracks[0].pan, 0.7f);
    EXPECT_FLOAT_EQ (f.out->tracks[1].gain, 0.3f);

    // A republished lane that is replaced again before the audio thread took it: the newest wins.
    env.events.getReference (0).value = 0.9f;
    ASSERT_TRUE (f.player->installLane (s, env));
    env.events.getReference (0).value = 0.95f;
    ASSERT_TRUE (f.player->installLane (s, env));
    f.player->processBlock (0.0, &f.graph, *f.out);
    EXPECT_FLOAT_EQ (f.out->tracks[0].pan, 0.95f);

    // An envelope that is not a lane of the set in force asks for a whole installation.
    AutomationEnvelope stranger = envelope (9, K::mixerGain, { point (0, 1) });
    // False means nothing was replaced on its own, and the caller has to use `install` with the
    // whole session.
    EXPECT_FALSE (f.player->installLane (s, stranger));
}

namespace
{
constexpr int publishTracks = 64;

// Builds ids t0, t1 and so on, the same ones `constantGainSession` uses. They must stay alike, or
// the lanes find no strip and the gains remain unset.
RtGraph graphOfTracks (int count)
{
    RtGraph graph;
    for (int i = 0; i < count; ++i)
    {
        RtTrackView v;
        RtFixedId::assign (v.id, ("t" + juce::String (i)).toRawUTF8());
        graph.tracks.push_back (v);
    }
    return graph;
}

// One gain lane per track, its events a quarter beat apart: 64 events reach beat 15.75, 2048 reach
// 511.75. Values start at 0 and mean nothing until `setGeneration` fills them.
SessionIR constantGainSession (int count, int events)
{
    SessionIR s;
    for (int i = 0; i < count; ++i)
    {
        const auto id = "t" + juce::String (i);
        auto t = sessionTrack (id);
        auto e = envelope (i + 1, K::mixerGain, {}, O::track, id.toRawUTF8());
        for (int k = 0; k < events; ++k)
            e.events.add (point (0.25 * k, 0.0f));
        t.automationEnvelopes.add (e);
        s.tracks.add (t);
    }
    return s;
}

// Gives every event of the lane the same value, so the gain played at any beat tells which
// generation was used. Values grow with the generation (300 gives 0.3, 600 gives 0.6), which lets
// an older set be recognised by a smaller gain.
void setGeneration (AutomationEnvelope& e, int generation)
{
    for (auto& p : e.events)
        p.value = generation * 0.001f;
}

// Runs blocks on another thread while publish(g) runs for g = 2..generations on this one; counts blocks
// whose tracks disagree (a torn set) and blocks older than the one before or without the lanes.
void playWhilePublishing (AutomationPlayer& player, int tracks, int generations, const std::function<void (int)>& publish,
                          bool checkTorn)
{
    // Declared before the thread and used by reference inside it, like the atomics below; the join
    // at the end keeps all of them alive long enough.
    const RtGraph graph = graphOfTracks (tracks);
    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 }, backwards { 0 }, blocks { 0 };
    std::thread audio ([&] {
        auto out = std::make_unique<AutomationBlockOutputs>();
        float last = 0.0f;
        for (int b = 0; ! done.load (std::memory_order_acquire); ++b)
        {
            // Positions run from beat 0 to 9.75 and then wrap, so the player also meets a jump
            // back every 40 blocks. Each position lies within the events of both sessions used
            // here.
            player.processBlock ((b % 40) * 0.25, &graph, *out);
            const float g = out->tracks[0].gain;
            // Exact comparison is right, since lanes of one generation hold the identical float.
            // The check is skipped when a single lane is republished, because the tracks then
            // differ by design.
            for (int i = 1; i < tracks && checkTorn; ++i)
                if (out->tracks[i].gain != g)
                    ++torn;
            // An equal gain is fine: several blocks may play one generation. `last` starts at 0,
            // so the empty mask is what catches a first block without lanes.
            if (g < last || out->tracks[0].setMask == 0)
                ++backwards;
            last = g;
            blocks.store (b + 1, std::memory_order_release);
        }
    });
    for (int g = 2; g <= generations; ++g)
        publish (g);
    // Waits for two more finished blocks. The first may have begun before the last publication;
    // the second began after it, so the newest set is evaluated at least once. If the thread has
    // not started yet, `seen` is 0 and this still guarantees two blocks.
    const int seen = blocks.load (std::memory_order_acquire);
    while (blocks.load (std::memory_order_acquire) < seen + 2)
        std::this_thread::yield();
    // Has to come before the join, as the audio loop ends on nothing else.
    done = true;
    audio.join();
    EXPECT_EQ (torn.load(), 0);
    EXPECT_EQ (backwards.load(), 0);
}
} // namespace

// A writer publishes whole lane sets of one generation each while the audio thread evaluates blocks: every
// block sees exactly one generation, never older than the one before.
TEST (AutomationPublication, BlocksNeverSeeATornLaneSet)
{
    auto player = std::make_unique<AutomationPlayer>();
    auto s = constantGainSession (publishTracks, 64);
    for (auto& t : s.tracks)
        setGeneration (t.automationEnvelopes.getReference (0), 1);
    // Generation 1 is in force before the thread starts, so a block without lanes counts as an
    // error from the very first one.
    player->install (s);
    playWhilePublishing (*player, publishTracks, 300, [&] (int g) {
        // The writer changes `s` while the previous set is playing. If installed lanes shared
        // these events instead of holding their own, blocks would see mixed generations.
        for (auto& t : s.tracks)
            setGeneration (t.automationEnvelopes.getReference (0), g);
        player->install (s);
    }, true);
}

// One lane republished again and again (as recording does) while blocks play it.
TEST (AutomationPublication, ASingleLaneRepublishedWhileBlocksPlayIt)
{
    auto player = std::make_unique<AutomationPlayer>();
    // Two lanes of 2048 events make every republication a long copy compared with a block. The
    // second lane stays at generation 1, so at the end the gains are 0.6 and 0.001.
    auto s = constantGainSession (2, 2048);
    for (auto& t : s.tracks)
        setGeneration (t.automationEnvelopes.getReference (0), 1);
    player->install (s);
    playWhilePublishing (*player, 2, 600, [&] (int g) {
        auto& e = s.tracks.getReference (0).automationEnvelopes.getReference (0);
        setGeneration (e, g);
        // Works because the lane is already part of the set installed above. A failure here leaves
        // the lambda, not the test, and the remaining generations are still published.
        ASSERT_TRUE (player->installLane (s, e));
    }, false);
}
