// Automation modes and recording: which points are taken in read, touch, latch and write mode, how they
// merge into the session's envelopes, and that what is written plays from the next block.
#include "playback/AutomationRecorder.h"
#include "AutomationTestSupport.h"

#include <gtest/gtest.h>
#include <memory>

using namespace orvantix::test;

namespace
{
juce::var target (const char* kind, const char* ownerType = "track", const juce::String& ownerId = "t1")
{
    auto* owner = new juce::DynamicObject();
    owner->setProperty ("type", ownerType);
    owner->setProperty ("id", ownerId);
    auto* t = new juce::DynamicObject();
    t->setProperty ("kind", kind);
    if (ownerType != nullptr && juce::String (ownerType).isNotEmpty())
        t->setProperty ("owner", juce::var (owner));
    else
        delete owner;
    return juce::var (t);
}

juce::var gainTarget() { return target ("mixerGain"); }

struct Recording
{
    SessionIR session;
    orvantix::platform::RecursivePriorityMutex mutex;
    std::unique_ptr<AutomationPlayer> player = std::make_unique<AutomationPlayer>();
    AutomationRecorder recorder;

    Recording()
    {
        session.tracks.add (sessionTrack ("t1"));
        session.groups.add (sessionGroup ("g1"));
        recorder.transportStarted();
    }

    bool record (int lane, double beat, float value, const juce::var& t = gainTarget())
    {
        const auto r = recorder.record (lane, t, beat, value, session, mutex, *player);
        EXPECT_TRUE (r.ok) << r.error;
        return r.wrote;
    }

    const juce::Array<AutomationEvent>& events (int lane)
    {
        for (const auto& e : session.tracks.getReference (0).automationEnvelopes)
            if (e.targetId == lane)
                return e.events;
        static const juce::Array<AutomationEvent> none;
        return none;
    }
};
} // namespace

TEST (AutomationModes, TextsGiveModesAndReadEndsEveryRecording)
{
    const std::pair<const char*, AutomationMode> texts[] = { { "touch", AutomationMode::touch }, { "LATCH", AutomationMode::latch },
                                                             { "Write", AutomationMode::write }, { "read", AutomationMode::read },
                                                             { "off", AutomationMode::read }, { "", AutomationMode::read } };
    for (const auto& [text, mode] : texts)
        EXPECT_EQ (AutomationRecorder::modeFromText (text), mode) << text;

    Recording r;
    r.recorder.setMode (AutomationMode::latch);
    r.recorder.beginTouch (5, gainTarget());
    ASSERT_NE (r.recorder.findState (5), nullptr);
    EXPECT_TRUE (r.recorder.findState (5)->touchActive);
    r.recorder.setMode (AutomationRecorder::modeFromText ("off"));
    EXPECT_FALSE (r.recorder.findState (5)->touchActive);
    EXPECT_STREQ (automationModeName (r.recorder.currentMode()), "read");
}

TEST (AutomationModes, EachModeTakesThePointsItShould)
{
    {
        Recording r;   // read: no slot, nothing written
        r.recorder.beginTouch (1, gainTarget());
        EXPECT_EQ (r.recorder.findState (1), nullptr);
        EXPECT_FALSE (r.record (1, 1.0, 0.5f));
    }
    {
        Recording r;   // touch: a first point opens the lane; after the touch ends points wait for the next touch
        r.recorder.setMode (AutomationMode::touch);
        EXPECT_TRUE (r.record (1, 1.0, 0.5f));
        r.recorder.endTouch (1);
        EXPECT_FALSE (r.record (1, 2.0, 0.6f));
        r.recorder.beginTouch (1, gainTarget());
        EXPECT_TRUE (r.record (1, 3.0, 0.7f));
        EXPECT_EQ (r.events (1).size(), 2);
    }
    {
        Recording r;   // latch: ending the touch changes nothing until the transport stops
        r.recorder.setMode (AutomationMode::latch);
        r.recorder.beginTouch (1, gainTarget());
        r.recorder.endTouch (1);
        EXPECT_TRUE (r.record (1, 1.0, 0.5f));
        EXPECT_TRUE (r.record (1, 2.0, 0.5f));
        r.recorder.endAllTouches();
        EXPECT_FALSE (r.record (1, 3.0, 0.5f));
    }
    {
        Recording r;   // write: every point while playing, none while stopped
        r.recorder.setMode (AutomationMode::write);
        r.recorder.beginTouch (1, gainTarget());
        r.recorder.endTouch (1);
        EXPECT_TRUE (r.record (1, 1.0, 0.5f));
        r.recorder.endAllTouches();
        EXPECT_TRUE (r.record (1, 2.0, 0.5f));
        r.recorder.transportStopped();
        EXPECT_FALSE (r.record (1, 3.0, 0.5f));
    }
}

TEST (AutomationRecording, PointsMergeWithinA256thSnapToTheGridAndRespectLocks)
{
    {
        Recording r;
        r.recorder.setMode (AutomationMode::write);
        r.record (1, 4.0, 0.2f);
        r.record (1, 4.003, 0.8f);
        ASSERT_EQ (r.events (1).size(), 1);
        EXPECT_DOUBLE_EQ (r.events (1)[0].time, 4.0);
        EXPECT_FLOAT_EQ (r.events (1)[0].value, 0.8f);
        r.record (1, 4.005, 0.3f);
        r.record (1, 2.0, 0.1f);
        ASSERT_EQ (r.events (1).size(), 3);
        EXPECT_DOUBLE_EQ (r.events (1)[0].time, 2.0);   // kept in time order
        EXPECT_DOUBLE_EQ (r.events (1)[2].time, 4.005);
    }
    {
        Recording r;
        r.recorder.setMode (AutomationMode::write);
        r.session.snapAutomationToGrid = true;
        r.record (1, 1.13, 0.2f);
        r.record (1, 1.12, 0.4f);
        ASSERT_EQ (r.events (1).size(), 2);
        EXPECT_DOUBLE_EQ (r.events (1)[0].time, 1.0);
        EXPECT_DOUBLE_EQ (r.events (1)[1].time, 1.25);
    }
    {
        Recording r;
        r.recorder.setMode (AutomationMode::write);
        r.session.lockEnvelopes = true;
        EXPECT_FALSE (r.record (1, 1.0, 0.2f));
        r.session.lockEnvelopes = false;
        auto locked = envelope (2, AutomationTargetKind::mixerGain, { point (0, 0.1f) });
        locked.lockEnvelope = true;
        r.session.tracks.getReference (0).automationEnvelopes.add (locked);
        EXPECT_FALSE (r.record (2, 1.0, 0.2f));
        EXPECT_EQ (r.events (2).size(), 1);
        EXPECT_TRUE (r.session.tracks[0].automationEnvelopes.size() == 1);
    }
}

TEST (AutomationRecording, ANewLaneBecomesACurveEnvelopeThatPlaysNextBlock)
{
    Recording r;
    r.recorder.setMode (AutomationMode::write);
    ASSERT_TRUE (r.record (7, 0.0, 0.25f));
    const auto& env = r.session.tracks[0].automationEnvelopes[0];
    EXPECT_EQ (env.targetId, 7);
    EXPECT_EQ (env.interpKind, AutomationInterpKind::curve);
    EXPECT_TRUE (env.linked);
    EXPECT_FALSE (env.hasLoop);

    const RtGraph graph = graphOf ({ "t1" });
    auto out = std::make_unique<AutomationBlockOutputs>();
    r.player->processBlock (0.0, &graph, *out);
    EXPECT_EQ (out->tracks[0].setMask, MixerOverride::gainBit);
    EXPECT_FLOAT_EQ (out->tracks[0].gain, 0.25f);

    // A further point republishes the lane; the next block plays it.
    ASSERT_TRUE (r.record (7, 4.0, 0.75f));
    r.player->processBlock (2.0, &graph, *out);
    EXPECT_NEAR (out->tracks[0].gain, 0.5f, 1e-5);   // curve with the default handles: linear

    // A time signature point without an owner goes to the master's envelopes.
    ASSERT_TRUE (r.record (8, 0.0, 0.5f, target ("transportTimeSigNum", "")));
    ASSERT_EQ (r.session.masterAutomationEnvelopes.size(), 1);
    EXPECT_EQ (r.session.masterAutomationEnvelopes[0].targetId, 8);
    r.player->processBlock (0.0, &graph, *out);
    EXPECT_TRUE (out->hasTimeSigNumerator);
}

// A point that is not written (its owner does not exist) says so; ids that cannot fit the fixed fields are
// refused with an error instead of never matching.
TEST (AutomationRecording, DroppedPointsReportNotWrittenAndLongIdsAreRefused)
{
    Recording r;
    r.recorder.setMode (AutomationMode::write);
    EXPECT_FALSE (r.record (1, 1.0, 0.5f, target ("mixerGain", "track", "missing")));
    EXPECT_FALSE (r.record (1, 1.0, 0.5f, target ("mixerGain", "group", "missing")));
    EXPECT_TRUE (r.record (1, 1.0, 0.5f, target ("mixerGain", "group", "g1")));

    const juce::String longId = juce::String::repeatedString ("x", 64);
    r.session.tracks.add (sessionTrack (longId));
    const auto refused = r.recorder.record (1, target ("mixerGain", "track", longId), 1.0, 0.5f, r.session, r.mutex, *r.player);
    EXPECT_FALSE (refused.ok);
    EXPECT_FALSE (refused.wrote);
    EXPECT_EQ (refused.error, "record_automation: target owner id longer than 63 bytes");
    const auto touch = r.recorder.beginTouch (2, target ("mixerGain", "track", longId));
    EXPECT_FALSE (touch.ok);
    EXPECT_TRUE (touch.error.startsWith ("begin_automation_touch: "));
    EXPECT_TRUE (r.session.tracks[1].automationEnvelopes.isEmpty());

    // 63 bytes fit and match.
    const juce::String fits = juce::String::repeatedString ("y", 63);
    r.session.tracks.add (sessionTrack (fits));
    EXPECT_TRUE (r.record (3, 1.0, 0.5f, target ("mixerGain", "track", fits)));
}

// Slots serve lanes being recorded: a lane whose touch ended, or that left the session, gives its slot up.
TEST (AutomationRecording, TouchSlotsAreFreedWhenTouchesEndOrLanesGoAway)
{
    Recording r;
    r.recorder.setMode (AutomationMode::touch);
    for (int lane = 1; lane <= 64; ++lane)
        r.recorder.beginTouch (lane, gainTarget());
    EXPECT_FALSE (r.record (65, 1.0, 0.5f));   // 64 lanes being recorded at once: no room

    r.recorder.endTouch (3);
    EXPECT_TRUE (r.record (65, 1.0, 0.5f));    // the ended touch's slot serves the new lane
    EXPECT_EQ (r.recorder.findState (3), nullptr);

    r.recorder.endAllTouches();
    for (int lane = 100; lane < 200; ++lane)   // far more lanes than slots over time
    {
        r.recorder.beginTouch (lane, gainTarget());
        EXPECT_TRUE (r.record (lane, 2.0, 0.5f)) << lane;
        r.recorder.endTouch (lane);
    }

    // A released lane refuses points until its next touch, while it holds its slot.
    EXPECT_FALSE (r.record (199, 3.0, 0.5f));

    // An apply of a session without the lane frees its slot.
    SessionIR other;
    other.tracks.add (sessionTrack ("t1"));
    r.recorder.releaseLanesNotIn (other);
    EXPECT_EQ (r.recorder.findState (199), nullptr);
}

TEST (AutomationRecording, ReenableClearsTrackGroupAndMasterEnvelopesButNotClipEnvelopes)
{
    SessionIR s;
    auto t = sessionTrack ("t1");
    auto disabled = [] (int id) { auto e = envelope (id, AutomationTargetKind::mixerGain, { point (0, 1) }); e.disabled = true; return e; };
    t.automationEnvelopes.add (disabled (1));
    t.automationEnvelopes.add (disabled (2));
    SessionAudioClipIR clip;
    clip.envelopes.add (disabled (3));
    t.clips.add (clip);
    s.tracks.add (t);
    auto g = sessionGroup ("g1");
    g.automationEnvelopes.add (disabled (4));
    s.groups.add (g);
    s.masterAutomationEnvelopes.add (disabled (5));

    AutomationRecorder::reenableEnvelopes (s, 2);
    EXPECT_TRUE (s.tracks[0].automationEnvelopes[0].disabled);
    EXPECT_FALSE (s.tracks[0].automationEnvelopes[1].disabled);

    AutomationRecorder::reenableEnvelopes (s, 0);
    EXPECT_FALSE (s.tracks[0].automationEnvelopes[0].disabled);
    EXPECT_FALSE (s.groups[0].automationEnvelopes[0].disabled);
    EXPECT_FALSE (s.masterAutomationEnvelopes[0].disabled);
    EXPECT_TRUE (s.tracks[0].clips[0].envelopes[0].disabled);
}
