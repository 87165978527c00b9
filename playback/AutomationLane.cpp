/*
 * Turns a session's automation envelopes into flat lanes and reads a lane's value at a beat.
 * forEachAutomationLane walks the session and hands its visitor one source per envelope, with a
 * seed taken from the owner's current state where there is one; buildAutomationLane copies such a
 * source into a fixed-size record. evaluateAutomationLane then works from that record alone: it
 * maps the arrangement beat to lane time, folds loops, and picks an event or interpolates between
 * two. The lookups rely on a lane holding at least one event and on its events being sorted by
 * time.
 */
#include "playback/AutomationLane.h"

#include "session/SessionRules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
using Kind = AutomationTargetKind;

enum class LaneOwner { track, audioClip, midiClip, group, master };

float mixerSeed (Kind kind, const SessionTrackMixerIR& mixer, float fallback) noexcept
{
    switch (kind)
    {
        case Kind::mixerGain:    return mixer.gain;
        case Kind::mixerPan:     return mixer.pan;
        case Kind::mixerSpeaker: return mixer.speakerOn ? 1.0f : 0.0f;
        default:                 return fallback;
    }
}

float denominatorSeed (std::int32_t timeSigDen) noexcept
{
    // Mirrors the player's decoding in five equal steps: 8 gives 0.75, and 0.75 * 4 selects table
    // entry 3, which is 8 again.
    switch (snapTimeSigDenominator (timeSigDen))
    {
        case 1:  return 0.0f;
        case 2:  return 0.25f;
        case 8:  return 0.75f;
        case 16: return 1.0f;
        default: return 0.5f;
    }
}

// The seed serves where events give no usable number: evaluateAutomationLane returns it for a
// non-finite result, and a device parameter that is only modulated starts from it. The track owner
// needs a non-null track and the group owner a non-null group, since those cases dereference them;
// the other owners accept null.
float seedFor (LaneOwner owner, const AutomationEnvelope& env, const SessionIR& session, const SessionTrackIR* track,
               const SessionGroupIR* group) noexcept
{
    const auto kind = env.target.kind;
    switch (owner)
    {
        case LaneOwner::track:
            if (kind == Kind::send)
            {
                const int i = env.target.sendIndex;
                // The index has to lie within both the sends in use and the fixed slots; otherwise
                // the seed is 0.
                return i >= 0 && i < track->sendCount && i < kSessionSendSlots ? track->sends[i] : 0.0f;
            }
            return mixerSeed (kind, track->mixer, 0.5f);
        case LaneOwner::audioClip:
            return kind == Kind::clipGain ? 1.0f : 0.5f;
        case LaneOwner::midiClip:
            return 0.5f;
        case LaneOwner::group:
            return mixerSeed (kind, group->mixer, 0.5f);
        case LaneOwner::master:
            if (kind == Kind::transportBpm)
                return (float) std::clamp ((session.bpm - SessionRules::minTempo) / SessionRules::tempoSpan, 0.0, 1.0);
            // Maps 1 to 16 onto 0 to 1: a numerator of 4 gives 3 / 15 = 0.2, which the player
            // turns back into 4.
            if (kind == Kind::transportTimeSigNum)
                return (float) (std::clamp (session.timeSigNum, 1, 16) - 1) / 15.0f;
            if (kind == Kind::transportTimeSigDen)
                return denominatorSeed (session.timeSigDen);
            return mixerSeed (kind, session.masterMixer, 0.5f);
    }
    return 0.5f;
}

// An id below 1 means "every lane" to AutomationPlayer::reenable, so no lane may carry one;
// evaluation indexes the first and last event, so an empty envelope cannot become a lane.
bool yieldsLane (const AutomationEnvelope& env) noexcept { return env.targetId >= 1 && ! env.events.isEmpty(); }

// One length shared by all lanes of a clip: its own length, the loop end of each unlinked looping envelope
// and the time of each envelope's last event, whichever is largest.
double clipLaneLength (double lengthBeats, const juce::Array<AutomationEnvelope>& envelopes) noexcept
{
    double length = lengthBeats;
    for (const auto& env : envelopes)
    {
        if (env.hasLoop && ! env.linked)
            length = std::max (length, env.loop.endBeat);
        if (! env.events.isEmpty())
            length = std::max (length, env.events.getLast().time);
    }
    return length;
}

template <typename Clip>
bool visitClipEnvelopes (const Clip& clip, LaneOwner owner, const SessionIR& session, const SessionTrackIR& track,
                         const std::function<bool (const AutomationLaneSource&)>& visit)
{
    // Measured over all envelopes of the clip, even those that yield no lane, so an unlinked
    // looping envelope without events can still lengthen its siblings.
    const double length = clipLaneLength (clip.lengthBeats, clip.envelopes);
    for (const auto& env : clip.envelopes)
        if (yieldsLane (env)
            && ! visit ({ &env, true, clip.startBeat, length, seedFor (owner, env, session, &track, nullptr) }))
            return false;
    return true;
}
} // namespace

// AutomationPlayer::installLane finds a lane by its position in this walk and by the envelope's
// address, so the order must stay the same for every caller and the sources must point into the
// session itself, not at copies.
void forEachAutomationLane (const SessionIR& session, const std::function<bool (const AutomationLaneSource&)>& visit)
{
    for (const auto& track : session.tracks)
    {
        for (const auto& env : track.automationEnvelopes)
            if (yieldsLane (env)
                && ! visit ({ &env, false, 0.0, 0.0, seedFor (LaneOwner::track, env, session, &track, nullptr) }))
                return;
        for (const auto& clip : track.clips)
            if (! visitClipEnvelopes (clip, LaneOwner::audioClip, session, track, visit))
                return;
        for (const auto& clip : track.midiClips)
            if (! visitClipEnvelopes (clip, LaneOwner::midiClip, session, track, visit))
                return;
    }
    for (const auto& group : session.groups)
        for (const auto& env : group.automationEnvelopes)
            if (yieldsLane (env)
                && ! visit ({ &env, false, 0.0, 0.0, seedFor (LaneOwner::group, env, session, nullptr, &group) }))
                return;
    for (const auto& env : session.masterAutomationEnvelopes)
        if (yieldsLane (env)
            && ! visit ({ &env, false, 0.0, 0.0, seedFor (LaneOwner::master, env, session, nullptr, nullptr) }))
            return;
}

// Assigns every field, because the player refills records that held another lane. Event slots past
// eventCount may keep old data; evaluation does not read them.
void buildAutomationLane (RtAutomationEnvelope& lane, const AutomationLaneSource& source) noexcept
{
    const auto& env = *source.envelope;
    lane.laneId = env.targetId;
    lane.target = env.target;
    lane.role = env.role;
    lane.valueKind = env.valueKind;
    lane.interpKind = env.interpKind;
    lane.disabled = env.disabled;
    lane.isClipLane = source.isClipLane;
    lane.linked = env.linked;
    lane.hasLoop = env.hasLoop;
    lane.loopOn = env.loop.on;
    lane.loopStartBeat = env.loop.startBeat;
    lane.loopEndBeat = env.loop.endBeat;
    lane.clipStartBeat = source.isClipLane ? source.clipStartBeat : 0.0;
    lane.clipLengthBeats = source.isClipLane ? source.clipLengthBeats : 0.0;
    // Copies the full size of the destination, so ownerClipId must be at least that large; the
    // forced zero keeps the id terminated.
    std::memcpy (lane.clipId, env.ownerClipId, sizeof (lane.clipId));
    lane.clipId[sizeof (lane.clipId) - 1] = 0;
    lane.defaultValue = source.defaultValue;
    // Of 3000 events the first 2048 stay, and a float lane then holds the value of the last one
    // kept.
    lane.eventCount = std::min (env.events.size(), RtAutomationEnvelope::maxEvents);
    std::copy (env.events.begin(), env.events.begin() + lane.eventCount, lane.events);
}

std::vector<RtAutomationEnvelope> compileSessionAutomation (const SessionIR& session)
{
    std::vector<RtAutomationEnvelope> lanes;
    forEachAutomationLane (session, [&] (const AutomationLaneSource& source) {
        // The record is large, so it is filled in place at the end of the vector instead of being
        // built on the stack and copied in.
        lanes.emplace_back();
        buildAutomationLane (lanes.back(), source);
        return true;
    });
    return lanes;
}

// Solves x(t) = x for the curve parameter t by at most eight Newton steps starting at t = x, then
// returns y(t). With x1 = 1/3 and x2 = 2/3, x(t) is t itself, so x = 0.5 with y1 = y2 = 0 gives
// 0.5 cubed, 0.125.
float evalCurveY (float x, const AutomationCurve& h) noexcept
{
    float t = std::clamp (x, 0.0f, 1.0f);
    for (int step = 0; step < 8; ++step)
    {
        const float u = 1.0f - t;
        const float slope = 3.0f * u * u * h.x1 + 6.0f * u * t * (h.x2 - h.x1) + 3.0f * t * t * (1.0f - h.x2);
        // Dividing by a nearly flat slope would throw t far off, so the current estimate is kept.
        if (std::abs (slope) < 1e-9f)
            break;
        const float xt = 3.0f * u * u * t * h.x1 + 3.0f * u * t * t * h.x2 + t * t * t;
        t = std::clamp (t - (xt - x) / slope, 0.0f, 1.0f);
    }
    const float u = 1.0f - t;
    return 3.0f * u * u * t * h.y1 + 3.0f * u * t * t * h.y2 + t * t * t;
}

namespace
{
// Index of the last event whose time is at most t, or 0 when t lies before the first event.
int lastEventAtOrBefore (const RtAutomationEnvelope& lane, double t) noexcept
{
    const auto* end = lane.events + lane.eventCount;
    // Finds the first event strictly later than t and steps back one, so among events at the same
    // time the last one wins: times 0, 4, 4 at t = 4 give index 2.
    const auto* it = std::upper_bound (lane.events, end, t,
                                       [] (double beat, const AutomationEvent& e) { return beat < e.time; });
    return it == lane.events ? 0 : (int) (it - lane.events) - 1;
}

float floatValueAt (const RtAutomationEnvelope& lane, double t) noexcept
{
    const auto* e = lane.events;
    const int count = lane.eventCount;
    if (t <= e[0].time)
        return e[0].value;
    if (t >= e[count - 1].time)
        return e[count - 1].value;

    // From here t lies strictly between the first and last event. The search keeps e[lo].time <= t
    // < e[hi].time until the two are neighbours.
    int lo = 0, hi = count - 1;
    while (lo + 1 < hi)
    {
        const int mid = (lo + hi) / 2;
        if (t >= e[mid].time)
            lo = mid;
        else
            hi = mid;
    }
    const double span = e[hi].time - e[lo].time;
    // The negated test also catches a NaN span, so the divisions below get a positive, finite
    // divisor.
    if (! (span > 1e-12) || ! std::isfinite (span))
        return e[hi].value;

    const float v0 = e[lo].value, v1 = e[hi].value;
    switch (lane.interpKind)
    {
        case AutomationInterpKind::stepped:
            return v0;
        case AutomationInterpKind::linear:
            return v0 + (v1 - v0) * (float) std::clamp ((t - e[lo].time) / span, 0.0, 1.0);
        case AutomationInterpKind::curve:
        {
            static const AutomationCurve diagonal;
            const auto& handles = e[lo].hasCurve ? e[lo].curve : diagonal;
            return v0 + (v1 - v0) * evalCurveY ((float) ((t - e[lo].time) / span), handles);
        }
    }
    return v0;
}
} // namespace

bool evaluateAutomationLane (const RtAutomationEnvelope& lane, double beat, float& value) noexcept
{
    if (lane.eventCount <= 0)
        return false;

    double t = beat;
    if (lane.isClipLane)
    {
        double length = lane.clipLengthBeats;
        if (! lane.linked && lane.hasLoop)
            length = std::max (length, lane.loopEndBeat);
        // The last event is always inside the lane, even when it lies beyond the clip's own
        // length.
        length = std::max (length, lane.events[lane.eventCount - 1].time);
        if (beat < lane.clipStartBeat || beat >= lane.clipStartBeat + length)
            return false;
        t = beat - lane.clipStartBeat;
        const double loopLength = lane.loopEndBeat - lane.loopStartBeat;
        // Beats before the loop start play once, later ones fold into the loop. With the clip at
        // 16 and a loop from 4 to 8, beat 27 is t = 11; fmod (7, 4) = 3, so t becomes 7.
        if (lane.hasLoop && lane.loopOn && ! lane.linked && loopLength > 1e-12 && t >= lane.loopStartBeat)
        {
            double r = std::fmod (t - lane.loopStartBeat, loopLength);
            if (r < 0.0)
                r += loopLength;
            t = lane.loopStartBeat + r;
        }
    }

    float v;
    switch (lane.valueKind)
    {
        case AutomationValueKind::enumValue:
            v = std::round (lane.events[lastEventAtOrBefore (lane, t)].value);
            break;
        case AutomationValueKind::boolValue:
            v = lane.events[lastEventAtOrBefore (lane, t)].value >= 0.5f ? 1.0f : 0.0f;
            break;
        case AutomationValueKind::floatValue:
        default:
            v = floatValueAt (lane, t);
            break;
    }
    value = std::isfinite (v) ? v : lane.defaultValue;
    return true;
}
