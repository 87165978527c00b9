/*
 * Turns incoming automation touches and points into events in the session's envelopes, then has
 * the player take up the changed lanes. A point passes id, lock, mode and transport checks, then
 * the lane's touch slot decides whether it is taken. Accepted points go through a small ring that
 * record empties itself before returning, under the session mutex. The mode, running flag and
 * touchActive are atomics because other threads set them; the remaining slot fields and the ring
 * indices are plain. Beginning a touch in touch or latch mode reopens a lane whose earlier touch
 * has ended.
 */
#include "playback/AutomationRecorder.h"

#include "playback/AutomationPlayer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace
{
using Kind = AutomationTargetKind;

bool isTransportKind (Kind k) noexcept
{
    return k == Kind::transportBpm || k == Kind::transportTimeSigNum || k == Kind::transportTimeSigDen;
}

// Finds the envelope list that owns a target, or null when its group or track is not in the
// session. The pointer leads into the session's own arrays, so it holds only while the session
// mutex is held and those arrays are not resized.
juce::Array<AutomationEnvelope>* envelopeListFor (SessionIR& session, const AutomationTargetDesc& target)
{
    // A transport kind selects the master list whatever owner type the target gives.
    if (target.ownerType == AutomationOwnerType::master || target.ownerType == AutomationOwnerType::transport
        || isTransportKind (target.kind))
        return &session.masterAutomationEnvelopes;
    const auto id = juce::String::fromUTF8 (target.ownerId);
    if (target.ownerType == AutomationOwnerType::group)
    {
        const int g = session.findGroup (id);
        return g < 0 ? nullptr : &session.groups.getReference (g).automationEnvelopes;
    }
    // Owner types not handled above are looked up as tracks.
    const int t = session.findTrack (id);
    return t < 0 ? nullptr : &session.tracks.getReference (t).automationEnvelopes;
}

AutomationEnvelope* envelopeOfLane (juce::Array<AutomationEnvelope>& list, int32_t laneId) noexcept
{
    for (auto& env : list)
        if (env.targetId == laneId)
            return &env;
    return nullptr;
}

// The identifiers of a target live in 64-byte fields; a longer one could never match its owner or device.
juce::String idLengthError (const juce::var& target, const char* commandName)
{
    // An id that is absent or not a string passes this check. The limit counts UTF-8 bytes, not
    // characters: 63 bytes leave one for the terminator, so 32 two-byte characters (64 bytes) are
    // refused.
    const struct { juce::var value; const char* name; } ids[] = { { target["owner"]["id"], "owner id" },
                                                                  { target["deviceInstanceId"], "deviceInstanceId" },
                                                                  { target["paramId"], "paramId" } };
    for (const auto& id : ids)
        if (id.value.isString() && id.value.toString().getNumBytesAsUTF8() > 63)
            return juce::String (commandName) + ": target " + id.name + " longer than 63 bytes";
    return {};
}
} // namespace

AutomationMode AutomationRecorder::modeFromText (const juce::String& text) noexcept
{
    if (text.equalsIgnoreCase ("touch")) return AutomationMode::touch;
    if (text.equalsIgnoreCase ("latch")) return AutomationMode::latch;
    if (text.equalsIgnoreCase ("write")) return AutomationMode::write;
    return AutomationMode::read;
}

void AutomationRecorder::setMode (AutomationMode m) noexcept
{
    mode.store ((uint8_t) m, std::memory_order_release);
    if (m == AutomationMode::read)
        for (auto& t : touch)
            t.touchActive.store (false, std::memory_order_release);
}

AutomationMode AutomationRecorder::currentMode() const noexcept
{
    const auto m = mode.load (std::memory_order_acquire);
    // A stored value outside 1 to 3 counts as read, so nothing is recorded under it.
    return m >= 1 && m <= 3 ? (AutomationMode) m : AutomationMode::read;
}

AutomationRecorder::TouchState* AutomationRecorder::findState (int32_t laneId) noexcept
{
    // Lane id 0 marks a free slot, so a search for lane 0 finds nothing instead of returning a
    // free one.
    for (auto& t : touch)
        if (t.laneId != 0 && t.laneId == laneId)
            return &t;
    return nullptr;
}

AutomationRecorder::TouchState* AutomationRecorder::findOrCreateState (int32_t laneId) noexcept
{
    if (auto* existing = findState (laneId))
    {
        existing->lastUse = ++useClock;
        return existing;
    }
    TouchState* slot = nullptr;
    for (auto& t : touch)
        if (t.laneId == 0)
        {
            slot = &t;
            break;
        }
    // With no free slot, the inactive one with the smallest lastUse gives way: of inactive slots
    // last used at 5 and 9, the one at 5 is taken. A slot still recording is never evicted.
    if (slot == nullptr)
        for (auto& t : touch)
            if (! t.touchActive.load (std::memory_order_acquire) && (slot == nullptr || t.lastUse < slot->lastUse))
                slot = &t;
    if (slot == nullptr)
        return nullptr;

    // Everything the previous lane left is reset. Clearing touched matters most: left true, it
    // would make record drop the new lane's first point in touch or latch mode.
    slot->target = AutomationTargetDesc {};
    slot->touchActive.store (false, std::memory_order_release);
    slot->touched = false;
    slot->lastValue = 0.0f;
    slot->lastBeat = 0.0;
    slot->laneId = laneId;
    slot->lastUse = ++useClock;
    return slot;
}

void AutomationRecorder::endAllTouches() noexcept
{
    gestureActive.store (false, std::memory_order_release);
    for (auto& t : touch)
        t.touchActive.store (false, std::memory_order_release);
}

void AutomationRecorder::transportStarted() noexcept { transportRunning.store (true, std::memory_order_release); }

void AutomationRecorder::transportStopped() noexcept
{
    transportRunning.store (false, std::memory_order_release);
    // The slots keep touched, so after a restart in touch or latch mode a lane stays silent until
    // beginTouch opens it again.
    for (auto& t : touch)
        t.touchActive.store (false, std::memory_order_release);
}

AutomationRecorder::Result AutomationRecorder::beginTouch (int32_t laneId, const juce::var& target,
                                                           const char* commandName)
{
    // The id check comes before the mode check, so an overlong id is reported even in read mode.
    if (auto error = idLengthError (target, commandName); error.isNotEmpty())
        return { false, false, error };
    const auto parsed = parseAutomationTargetDesc (target);
    if (currentMode() == AutomationMode::read)
        return {};
    if (auto* slot = findOrCreateState (laneId))
    {
        slot->target = parsed;
        slot->touched = true;
        slot->touchActive.store (true, std::memory_order_release);
    }
    return {};
}

void AutomationRecorder::endTouch (int32_t laneId) noexcept
{
    // Uses findState, so ending a touch on an unknown lane takes no slot.
    if (auto* slot = findState (laneId); slot != nullptr && currentMode() == AutomationMode::touch)
        slot->touchActive.store (false, std::memory_order_release);
}

bool AutomationRecorder::pushPending (const PendingPoint& p) noexcept
{
    // The indices run freely and wrap at 2^32; unsigned subtraction still gives the fill level,
    // e.g. write 5 and read 4294967290 give 11. The capacity must stay a power of two so the
    // modulo index continues across that wrap. At most 1023 points wait; a further one is counted
    // and refused.
    if (pendingWrite - pendingRead >= (uint32_t) (pendingCapacity - 1))
    {
        pendingFullCount.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    pending[pendingWrite++ % pendingCapacity] = p;
    return true;
}

// Merges one point into its lane, creating the envelope if needed, and republishes it. False means
// the owner is gone or the lane is locked. The caller holds the session mutex.
bool AutomationRecorder::writePoint (const PendingPoint& p, SessionIR& session, AutomationPlayer& player)
{
    auto* list = envelopeListFor (session, p.target);
    if (list == nullptr)
        return false;
    auto* env = envelopeOfLane (*list, p.laneId);
    if (env != nullptr && env->lockEnvelope)
        return false;

    // Taken before the merge, which would make an empty envelope look as if it had already held
    // events.
    const bool laneExisted = env != nullptr && ! env->events.isEmpty();
    if (env == nullptr)
    {
        AutomationEnvelope created;
        created.targetId = p.laneId;
        created.target = p.target;
        created.interpKind = AutomationInterpKind::curve;
        created.linked = true;
        created.hasLoop = false;
        list->add (std::move (created));
        // Fetched after the add, since the array may have moved its elements and the local was
        // moved from.
        env = &list->getReference (list->size() - 1);
    }
    mergeIntoEvents (env->events, p.beat, p.value);

    // A lane that had no events, or one installLane turns down, needs the full install.
    if (! laneExisted || ! player.installLane (session, *env))
        player.install (session);
    return true;
}

AutomationRecorder::Result AutomationRecorder::record (int32_t laneId, const juce::var& target, double beat,
                                                       float value, SessionIR& session,
                                                       orvantix::platform::RecursivePriorityMutex& sessionMutex,
                                                       AutomationPlayer& player, const char* commandName)
{
    if (auto error = idLengthError (target, commandName); error.isNotEmpty())
        return { false, false, error };
    const auto parsed = parseAutomationTargetDesc (target);

    {
        // This lock is released before the slot work and taken again for the writing, so
        // writePoint checks the lane's own lock once more.
        std::lock_guard<orvantix::platform::RecursivePriorityMutex> lock (sessionMutex);
        if (session.lockEnvelopes)
            return {};
        if (auto* list = envelopeListFor (session, parsed))
            if (auto* env = envelopeOfLane (*list, laneId); env != nullptr && env->lockEnvelope)
                return {};
        // Snaps to quarter beats: 2.4 becomes 9.6, rounds to 10 and gives 2.5.
        if (session.snapAutomationToGrid)
            beat = std::round (beat * 4.0) / 4.0;
    }

    const auto m = currentMode();
    if (m == AutomationMode::read || ! transportRunning.load (std::memory_order_acquire))
        return {};

    auto* slot = findOrCreateState (laneId);
    if (slot == nullptr)
        return {};
    slot->target = parsed;

    // Write mode records without a touch. Otherwise an inactive lane that was never touched is
    // opened by its first point, while one already touched has had its touch ended and its points
    // are dropped until beginTouch.
    if (m == AutomationMode::write)
        slot->touchActive.store (true, std::memory_order_release);
    else if (! slot->touchActive.load (std::memory_order_acquire))
    {
        if (slot->touched)
            return {};
        slot->touched = true;
        slot->touchActive.store (true, std::memory_order_release);
    }

    const bool queued = pushPending ({ laneId, parsed, beat, value });
    slot->lastValue = value;
    slot->lastBeat = beat;

    bool wrote = false;
    std::lock_guard<orvantix::platform::RecursivePriorityMutex> lock (sessionMutex);
    while (pendingRead != pendingWrite)
    {
        const auto& p = pending[pendingRead++ % pendingCapacity];
        const bool written = writePoint (p, session, player);
        // This call's point was pushed last, so it is the one that empties the ring; its outcome
        // alone is reported. If the push was refused, wrote stays false whatever else is written.
        wrote = queued && pendingRead == pendingWrite ? written : wrote;
    }
    return { true, wrote, {} };
}

void AutomationRecorder::releaseLanesNotIn (const SessionIR& session) noexcept
{
    auto hasLane = [&session] (int32_t laneId) {
        auto inList = [laneId] (const juce::Array<AutomationEnvelope>& list) {
            return std::any_of (list.begin(), list.end(), [laneId] (const auto& e) { return e.targetId == laneId; });
        };
        if (inList (session.masterAutomationEnvelopes))
            return true;
        for (const auto& t : session.tracks)
            if (inList (t.automationEnvelopes))
                return true;
        for (const auto& g : session.groups)
            if (inList (g.automationEnvelopes))
                return true;
        return false;
    };
    // A recording slot is kept even without an envelope, because a touch can open before its first
    // point creates one. Zeroing laneId is enough to free a slot, as findOrCreateState resets the
    // rest on reuse.
    for (auto& t : touch)
        if (t.laneId != 0 && ! t.touchActive.load (std::memory_order_acquire) && ! hasLane (t.laneId))
            t.laneId = 0;
}

void AutomationRecorder::mergeIntoEvents (juce::Array<AutomationEvent>& events, double beat, float value)
{
    // A matched event keeps its own time: with one at 2.0, a point at 2.003 only changes its
    // value, while 2.005 adds a new event.
    for (auto& e : events)
        if (std::abs (e.time - beat) <= 0.00390625)
        {
            e.value = value;
            return;
        }
    AutomationEvent added;
    added.time = beat;
    added.value = value;
    events.add (added);
    // The stable sort keeps events that share a time in their existing order.
    std::stable_sort (events.begin(), events.end(), EventTimeComparator());
}

// Changes the session alone; no lane is republished to a player here.
void AutomationRecorder::reenableEnvelopes (SessionIR& session, int32_t laneId) noexcept
{
    auto clear = [laneId] (juce::Array<AutomationEnvelope>& list) {
        for (auto& e : list)
            if (laneId < 1 || e.targetId == laneId)
                e.disabled = false;
    };
    for (auto& t : session.tracks)
        clear (t.automationEnvelopes);
    for (auto& g : session.groups)
        clear (g.automationEnvelopes);
    clear (session.masterAutomationEnvelopes);
}
