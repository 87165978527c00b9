// Compiling automation envelopes into lanes and evaluating lanes: interpolation against closed forms,
// clip lanes and their loops, compile order and seed values.
#include "playback/AutomationLane.h"
#include "AutomationTestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <memory>

using namespace orvantix::test;

namespace
{
// Builds a lane by hand, without the session compiler. The points are stored in the order given,
// with no sorting or check of the count, so a test must list them by time.
std::unique_ptr<RtAutomationEnvelope> lane (AutomationValueKind valueKind, AutomationInterpKind interp,
                                            std::initializer_list<AutomationEvent> events)
{
    auto l = std::make_unique<RtAutomationEnvelope>();
    l->laneId = 1;
    l->valueKind = valueKind;
    l->interpKind = interp;
    for (const auto& e : events)
        l->events[l->eventCount++] = e;
    return l;
}

// Independent reference for the cubic segment: X(t) is monotonic for handles inside the unit square, so
// bisection in double precision finds t for x; then Y(t).
double bezierReference (double x, double x1, double y1, double x2, double y2)
{
    // The end points are fixed at 0 and 1, so the term for the first one vanishes and the last one
    // leaves plain t cubed. The return line uses the same polynomial with the y handles.
    auto bx = [&] (double t) { return 3 * (1 - t) * (1 - t) * t * x1 + 3 * (1 - t) * t * t * x2 + t * t * t; };
    double lo = 0.0, hi = 1.0;
    // A double has 53 significant bits, so 200 halvings narrow the interval as far as the type
    // allows and the reference adds no error that matters at the test's tolerance.
    for (int i = 0; i < 200; ++i)
    {
        const double mid = 0.5 * (lo + hi);
        (bx (mid) < x ? lo : hi) = mid;
    }
    const double t = 0.5 * (lo + hi);
    return 3 * (1 - t) * (1 - t) * t * y1 + 3 * (1 - t) * t * t * y2 + t * t * t;
}

float valueAt (const RtAutomationEnvelope& l, double beat)
{
    // The start value lies far outside what the lanes here produce, so a lane that reports success
    // without writing a value still fails the comparison.
    float v = -99.0f;
    EXPECT_TRUE (evaluateAutomationLane (l, beat, v)) << "silent at " << beat;
    return v;
}
} // namespace

TEST (AutomationLaneEvaluation, FloatBoolAndEnumLanesFollowTheirPoints)
{
    using VK = AutomationValueKind;
    using IK = AutomationInterpKind;
    struct Case { const char* what; VK kind; IK interp; std::initializer_list<AutomationEvent> events; double beat; float expected; };
    // Worked values: at beat 1 of 4 the line gives 0.2 + 0.25 * 0.4 = 0.3; at beat 2.5 the segment
    // from 1 to 3 is three quarters done, giving 0.25. Bool lanes hold their point even when
    // marked linear: interpolating at 1.9 would give 0.05, which is below half, yet 1 is expected.
    const Case cases[] = {
        { "linear midpoint", VK::floatValue, IK::linear, { point (0, 0.2f), point (4, 0.6f) }, 2.0, 0.4f },
        { "linear quarter", VK::floatValue, IK::linear, { point (0, 0.2f), point (4, 0.6f) }, 1.0, 0.3f },
        { "linear before first", VK::floatValue, IK::linear, { point (0, 0.2f), point (4, 0.6f) }, -1.0, 0.2f },
        { "linear after last", VK::floatValue, IK::linear, { point (0, 0.2f), point (4, 0.6f) }, 5.0, 0.6f },
        { "stepped holds", VK::floatValue, IK::stepped, { point (0, 0.2f), point (4, 0.6f) }, 3.99, 0.2f },
        { "stepped at next point", VK::floatValue, IK::stepped, { point (0, 0.2f), point (4, 0.6f) }, 4.0, 0.6f },
        { "curve without handles is linear", VK::floatValue, IK::curve, { point (0, 0.2f), point (4, 0.6f) }, 1.0, 0.3f },
        { "three points, second segment", VK::floatValue, IK::linear,
          { point (0, 0.0f), point (1, 1.0f), point (3, 0.0f) }, 2.5, 0.25f },
        { "two points at one time take the later", VK::floatValue, IK::linear,
          { point (0, 0.0f), point (2, 0.3f), point (2, 0.8f), point (4, 0.8f) }, 2.0, 0.8f },
        { "bool below half", VK::boolValue, IK::linear, { point (0, 0.49f) }, 1.0, 0.0f },
        { "bool at half", VK::boolValue, IK::linear, { point (0, 0.5f) }, 1.0, 1.0f },
        { "bool takes the last point at or before", VK::boolValue, IK::linear, { point (0, 1.0f), point (2, 0.0f) }, 1.9, 1.0f },
        { "enum rounds half away", VK::enumValue, IK::linear, { point (0, 2.5f) }, 0.0, 3.0f },
        { "enum rounds down", VK::enumValue, IK::linear, { point (0, 2.4f) }, 0.0, 2.0f },
        { "enum before first point", VK::enumValue, IK::linear, { point (1, 1.6f), point (2, 4.0f) }, 0.0, 2.0f },
    };
    for (const auto& c : cases)
    {
        auto l = lane (c.kind, c.interp, c.events);
        EXPECT_NEAR (valueAt (*l, c.beat), c.expected, 1e-6) << c.what;
    }
}

TEST (AutomationLaneEvaluation, CurveSegmentsMatchAnIndependentBezierInversion)
{
    // The first set is a symmetric ease. The last has both handles on the diagonal, so its curve
    // is the straight line y = x. All the x handles lie between 0 and 1, as the bisection needs.
    const AutomationCurve handleSets[] = { { 0.5f, 0.0f, 0.5f, 1.0f }, { 0.1f, 0.8f, 0.3f, 0.95f }, { 0.9f, 0.1f, 0.6f, 0.2f },
                                           { 0.25f, 0.25f, 0.75f, 0.75f } };
    for (const auto& h : handleSets)
        for (int i = 0; i <= 20; ++i)
        {
            const double x = i / 20.0;
            EXPECT_NEAR (evalCurveY ((float) x, h), bezierReference (x, h.x1, h.y1, h.x2, h.y2), 1e-5)
                << "handles " << h.x1 << "," << h.y1 << "," << h.x2 << "," << h.y2 << " x " << x;
        }

    // An eased segment passes its midpoint value at the middle and lags the straight line before it.
    auto first = point (0, 0.0f);
    // The handles sit on the point where the segment starts; the second point carries none, and
    // the segment is still curved.
    first.hasCurve = true;
    first.curve = { 0.5f, 0.0f, 0.5f, 1.0f };
    auto eased = lane (AutomationValueKind::floatValue, AutomationInterpKind::curve, { first, point (4, 1.0f) });
    // At t = 0.5 these handles give x = 0.1875 + 0.1875 + 0.125 = 0.5 and y = 0.375 + 0.125 = 0.5,
    // so beat 2 of 4 reads 0.5.
    EXPECT_NEAR (valueAt (*eased, 2.0), 0.5f, 1e-5);
    EXPECT_NEAR (valueAt (*eased, 1.0), bezierReference (0.25, 0.5, 0.0, 0.5, 1.0), 1e-5);
    EXPECT_LT (valueAt (*eased, 1.0), 0.25f);
}

TEST (AutomationLaneEvaluation, ClipLanesPlayOnlyInsideTheirClipAndFoldTheirLoop)
{
    // Point times count from the start of the clip, not of the session. With the clip at beat 8,
    // beat 9 is one beat in, halfway between the points, and reads 0.5.
    auto clipLane = lane (AutomationValueKind::floatValue, AutomationInterpKind::linear, { point (0, 0.1f), point (2, 0.9f) });
    clipLane->isClipLane = true;
    clipLane->clipStartBeat = 8.0;
    clipLane->clipLengthBeats = 4.0;
    float v = 0.0f;
    // The clip covers beats 8 up to but not including 12. Outside it the evaluation returns false,
    // so the lane gives no value at all instead of holding its nearest point.
    EXPECT_FALSE (evaluateAutomationLane (*clipLane, 7.9, v));
    EXPECT_FALSE (evaluateAutomationLane (*clipLane, 12.0, v));
    EXPECT_NEAR (valueAt (*clipLane, 8.0), 0.1f, 1e-6);
    EXPECT_NEAR (valueAt (*clipLane, 9.0), 0.5f, 1e-6);
    EXPECT_NEAR (valueAt (*clipLane, 11.99), 0.9f, 1e-6);

    // Loop 1..3 of a clip 8 beats long: 6 beats in reads the envelope at 1 + (6 - 1) mod 2 = 2.
    auto looped = lane (AutomationValueKind::floatValue, AutomationInterpKind::linear,
                        { point (1, 0.0f), point (2, 1.0f), point (3, 0.0f) });
    looped->isClipLane = true;
    looped->clipStartBeat = 0.0;
    looped->clipLengthBeats = 8.0;
    looped->hasLoop = looped->loopOn = true;
    looped->linked = false;
    looped->loopStartBeat = 1.0;
    looped->loopEndBeat = 3.0;
    EXPECT_NEAR (valueAt (*looped, 6.0), 1.0f, 1e-6);
    EXPECT_NEAR (valueAt (*looped, 6.5), 0.5f, 1e-6);   // 1 + 5.5 mod 2 = 2.5
    EXPECT_NEAR (valueAt (*looped, 0.5), 0.0f, 1e-6);   // before the loop start: unfolded
    // The same beat read 1.0 with the loop on. Now the envelope is read at 6 unfolded, beyond its
    // point at 3, and holds 0.
    looped->loopOn = false;
    EXPECT_NEAR (valueAt (*looped, 6.0), 0.0f, 1e-6);   // past the last point
}

TEST (AutomationCompilation, LanesComeInSessionOrderWithTheirOwnersSeeds)
{
    using K = AutomationTargetKind;
    using O = AutomationOwnerType;
    SessionIR s;
    // The transport lanes are seeded from these on a normalised scale, not with the raw numbers:
    // 170 becomes 0.5 for lane 11, 7 becomes 0.4 for lane 12 and 8 becomes 0.75 for lane 13.
    s.bpm = 170.0;
    s.timeSigNum = 7;
    s.timeSigDen = 8;
    auto t = sessionTrack ("t1");
    // The gain 0.9 seeds lane 1 and the pan 0.3 seeds lane 15.
    t.mixer = { 0.9f, 0.3f, false };
    // The track has a single send, so lane 2 is seeded with 0.7, while lane 3, which targets send
    // index 3, finds none and gets 0.
    t.sends[0] = 0.7f;
    t.sendCount = 1;
    auto send0 = envelope (2, K::send, { point (0, 1) });
    auto send3 = envelope (3, K::send, { point (0, 1) });
    send3.target.sendIndex = 3;
    t.automationEnvelopes.add (envelope (1, K::mixerGain, { point (0, 1) }));
    t.automationEnvelopes.add (send0);
    t.automationEnvelopes.add (send3);
    t.automationEnvelopes.add (envelope (0, K::mixerPan, { point (0, 1) }));   // no lane: id below 1
    t.automationEnvelopes.add (envelope (9, K::mixerPan, {}));                 // no lane: no events
    t.automationEnvelopes.add (envelope (4, K::mixerSpeaker, { point (0, 1) }));
    // The highest id is added among the track's own envelopes on purpose: its lane must come
    // before those of the clips, which shows that lanes follow the session's order and not their
    // ids.
    t.automationEnvelopes.add (envelope (15, K::mixerPan, { point (0, 1) }));

    SessionAudioClipIR clip;
    clip.id = "c1";
    clip.startBeat = 8.0;
    clip.lengthBeats = 4.0;
    auto gain = envelope (5, K::clipGain, { point (0, 1), point (6, 1) });
    auto looping = envelope (6, K::clipTranspose, { point (0, 1) });
    looping.hasLoop = true;
    looping.linked = false;
    // The loop ends at beat 7, past the clip's 4 beats. Both lanes of the clip then get length 7,
    // including the gain lane, which has no loop and whose last point is at 6.
    looping.loop = { 0.0, 7.0, true };
    for (auto* e : { &gain, &looping })
        copyIdField (e->ownerClipId, "c1");
    clip.envelopes.add (gain);
    clip.envelopes.add (looping);
    t.clips.add (clip);

    // No start or length is set here, and the lane is expected at beat 0 with length 4. Its gain
    // seed is 0.5, whereas the audio clip's gain lane gets 1.
    SessionMidiClipIR midi;
    midi.id = "m1";
    midi.envelopes.add (envelope (7, K::clipGain, { point (0, 1) }));
    t.midiClips.add (midi);
    s.tracks.add (t);

    auto g = sessionGroup ("g1");
    g.mixer.gain = 0.6f;
    // A send lane on a group is seeded with 0.5, unlike the track's lane for an absent send, which
    // gets 0.
    g.automationEnvelopes.add (envelope (8, K::send, { point (0, 1) }, O::group, "g1"));
    g.automationEnvelopes.add (envelope (10, K::mixerGain, { point (0, 1) }, O::group, "g1"));
    s.groups.add (g);
    s.masterAutomationEnvelopes.add (envelope (11, K::transportBpm, { point (0, 1) }, O::transport, ""));
    s.masterAutomationEnvelopes.add (envelope (12, K::transportTimeSigNum, { point (0, 1) }, O::transport, ""));
    s.masterAutomationEnvelopes.add (envelope (13, K::transportTimeSigDen, { point (0, 1) }, O::transport, ""));
    s.masterAutomationEnvelopes.add (envelope (14, K::mixerGain, { point (0, 1) }, O::master, ""));

    const auto lanes = compileSessionAutomation (s);
    struct Expect { int laneId; float seed; bool clip; double start, length; };
    const Expect expected[] = {
        { 1, 0.9f, false, 0, 0 },  { 2, 0.7f, false, 0, 0 }, { 3, 0.0f, false, 0, 0 },   // send 3 beyond the track's sends
        { 4, 0.0f, false, 0, 0 },  { 15, 0.3f, false, 0, 0 }, // the track's pan
        { 5, 1.0f, true, 8, 7 },   { 6, 0.5f, true, 8, 7 },     // one length for the clip: loop end 7
        { 7, 0.5f, true, 0, 4 },   { 8, 0.5f, false, 0, 0 },  { 10, 0.6f, false, 0, 0 },
        { 11, 0.5f, false, 0, 0 }, { 12, 0.4f, false, 0, 0 }, { 13, 0.75f, false, 0, 0 }, { 14, 0.85f, false, 0, 0 },
    };
    // This has to stop the test on a mismatch, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ (lanes.size(), std::size (expected));
    for (size_t i = 0; i < lanes.size(); ++i)
    {
        EXPECT_EQ (lanes[i].laneId, expected[i].laneId) << i;
        EXPECT_NEAR (lanes[i].defaultValue, expected[i].seed, 1e-6) << "lane " << lanes[i].laneId;
        EXPECT_EQ (lanes[i].isClipLane, expected[i].clip) << "lane " << lanes[i].laneId;
        EXPECT_DOUBLE_EQ (lanes[i].clipStartBeat, expected[i].start) << "lane " << lanes[i].laneId;
        EXPECT_DOUBLE_EQ (lanes[i].clipLengthBeats, expected[i].length) << "lane " << lanes[i].laneId;
    }
    // Index 5 is also lane id 5, since lane 15 takes index 4. The owner id copied into the
    // envelope must reach the compiled lane, while a track lane keeps an empty one.
    EXPECT_STREQ (lanes[5].clipId, "c1");
    EXPECT_STREQ (lanes[0].clipId, "");
}

TEST (AutomationCompilation, InstallKeepsTheFirst256LanesAndTheFirst2048Points)
{
    SessionIR s;
    auto t = sessionTrack ("t1");
    for (int i = 1; i <= 300; ++i)
        t.automationEnvelopes.add (envelope (i, AutomationTargetKind::mixerGain, { point (0, 0.5f) }));
    // A reference is needed because indexing a juce::Array returns a copy, and points added to a
    // copy would be lost.
    auto& big = t.automationEnvelopes.getReference (0);
    // The envelope already has its point at beat 0, so this brings it to 3000 points, with the
    // index of each equal to its beat. The last check relies on that.
    for (int i = 1; i < 3000; ++i)
        big.events.add (point (i, 0.1f));
    // The track is copied into the session here, so the points must be added before this line.
    s.tracks.add (t);

    // Compiling keeps all 300 lanes; the limit of 256 shows up when the player installs them.
    EXPECT_EQ (compileSessionAutomation (s).size(), 300u);
    auto player = std::make_unique<AutomationPlayer>();
    player->install (s);
    EXPECT_EQ (player->laneCount(), 256);
    // Lane ids start at 1, so id 256 in the last slot shows that the first lanes were kept in
    // order and 257 to 300 were dropped.
    EXPECT_EQ (player->installedLane (255)->laneId, 256);
    EXPECT_EQ (player->installedLane (0)->eventCount, 2048);
    // The last point kept is the one at beat 2047, so the excess was cut from the end and the
    // points were not thinned out.
    EXPECT_DOUBLE_EQ (player->installedLane (0)->events[2047].time, 2047.0);
}
