/*
 * Holds the installed lanes and turns them, block by block, into overrides for mixer strips,
 * clips, MIDI controllers, transport and device parameters. Writers, serialised by a mutex, build
 * lanes into free pool records, list them in the back set and publish it. processBlock takes the
 * newest published set, evaluates its enabled lanes at the block's beat, and applyLane files each
 * value in the outputs. applyDeviceParams is a separate step that must run after processBlock, on
 * the same outputs. Lane records are shared between sets, so a record may be rewritten only when
 * neither of the other two sets names it.
 */
#include "playback/AutomationPlayer.h"

#include "hosting/PluginBridge.h"
#include "hosting/RtPluginRegistry.h"
#include "playback/RtGraph.h"
#include "session/SessionRules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

// Modulation is an offset around 0.5: automation 0.8 with modulation 0.25 gives 0.55. Only a
// modulated value is clamped here; a plain automation or default value passes through as it is.
float AutomationBlockOutputs::DeviceParam::value() const noexcept
{
    float v = hasAutomation ? automationValue : defaultValue;
    if (hasModulation)
        v = std::clamp (v + modulationValue - 0.5f, 0.0f, 1.5f);   // a device parameter's headroom, not a mixer gain
    return v;
}

// Only counts, masks, flags and neutral modulation values are restored. Entries past a count and
// values whose mask bit or flag is clear keep data from earlier blocks, so whoever appends an
// entry must initialise it, as clipRecordOf and the deviceParam case do.
void AutomationBlockOutputs::reset() noexcept
{
    auto neutral = [] (MixerOverride& m) {
        m.setMask = 0;
        m.modMask = 0;
        m.gainScale = 1.0f;
        m.panShift = 0.5f;
        std::fill (std::begin (m.sendScale), std::end (m.sendScale), 1.0f);
    };
    for (auto& m : tracks)
        neutral (m);
    for (auto& m : groups)
        neutral (m);
    neutral (master);
    clipCount = 0;
    for (auto& list : midi)
        list.count = 0;
    hasTempo = hasTimeSigNumerator = hasTimeSigDenominator = false;
    deviceParamCount = 0;
}

static_assert (std::is_trivially_destructible_v<RtAutomationEnvelope>, "lane records are released without destructors");

// calloc gives raw zeroed memory in which no constructor has run; the constructed flags record
// which entries hold a live object. Throwing on failure lets the rest of the class use the pool
// without a null test.
AutomationPlayer::AutomationPlayer()
    : pool (static_cast<RtAutomationEnvelope*> (std::calloc ((size_t) poolSize, sizeof (RtAutomationEnvelope))))
{
    if (pool == nullptr)
        throw std::bad_alloc();
}

// Call with writerMutex held, as both install paths do. A record used before comes back with its
// old contents, which buildAutomationLane then overwrites.
RtAutomationEnvelope& AutomationPlayer::record (int r)
{
    if (! constructed[r])
    {
        new (pool.get() + r) RtAutomationEnvelope();
        constructed[r] = true;
    }
    return pool.get()[r];
}

// ---- Publication: a triple buffer of lane sets. The writer fills its back set, then exchanges it with the
// middle one and marks it fresh; at the start of a block the audio thread exchanges its set with a fresh
// middle one. Neither ever waits for the other, and the audio thread always takes the newest complete set.

void AutomationPlayer::publish() noexcept
{
    // newest must be noted before the exchange replaces back. The release half makes the filled
    // set and its records visible to the audio thread; the acquire half makes sure that thread is
    // done with a set it handed back. From back 2 and middle 1, this stores 2 | 4 = 6 and back
    // becomes 1; the next publish gets either the unread set 2 or the set the audio thread gave up
    // for it.
    newest = back;
    back = (int) (middle.exchange ((uint32_t) back | freshBit, std::memory_order_acq_rel) & setMask);
}

// Either of the two sets other than back may be playing, so the records of both count as used. The
// back set is skipped because its list is about to be replaced, which is how records return to the
// pool.
void AutomationPlayer::markInUse (bool (&used)[poolSize]) const noexcept
{
    for (int s = 0; s < setCount; ++s)
        if (s != back)
            for (int i = 0; i < sets[s].count; ++i)
                used[sets[s].record[i]] = true;
}

// Hands out the lowest free record and marks it, so repeated calls with the same array give
// different ones. It cannot run out for the callers here: the other two sets name at most 512 of
// the 768 records, which leaves 256, the most one install takes.
int AutomationPlayer::takeFreeRecord (bool (&used)[poolSize]) const noexcept
{
    for (int r = 0; r < poolSize; ++r)
        if (! used[r])
        {
            used[r] = true;
            return r;
        }
    return -1;
}

void AutomationPlayer::install (const SessionIR& session)
{
    std::lock_guard<std::mutex> lock (writerMutex);
    bool used[poolSize] {};
    markInUse (used);

    auto& set = sets[back];
    int count = 0;
    forEachAutomationLane (session, [&] (const AutomationLaneSource& source) {
        // Tested before a record is taken, so lane 257 ends the walk without using up a record.
        if (count == maxLanes)
            return false;
        const int r = takeFreeRecord (used);
        auto& lane = record (r);
        buildAutomationLane (lane, source);
        set.record[count] = r;
        // The flag that playback obeys lives in the set, not in the lane record, so reenable can
        // switch it while the audio thread reads the lane.
        set.disabled[count].store (lane.disabled ? 1 : 0, std::memory_order_relaxed);
        ++count;
        return true;
    });
    set.count = count;
    publish();
}

// The envelope must be the object inside the session, since it is recognised by address; a copy is
// not found and gives false.
bool AutomationPlayer::installLane (const SessionIR& session, const AutomationEnvelope& envelope)
{
    std::lock_guard<std::mutex> lock (writerMutex);
    int position = -1;
    AutomationLaneSource found;
    int index = 0;
    forEachAutomationLane (session, [&] (const AutomationLaneSource& source) {
        if (source.envelope == &envelope)
        {
            position = index;
            found = source;
            return false;
        }
        return ++index < maxLanes;
    });
    if (position < 0)
        return false;

    const int base = newest;
    // The id check catches shifted positions. If lanes 1, 2, 3 are installed and an envelope 9 now
    // precedes 2, envelope 2 is found at position 2, where lane 3 is installed, and the call gives
    // up without changing anything.
    if (position >= sets[base].count || pool.get()[sets[base].record[position]].laneId != envelope.targetId)
        return false;

    auto& set = sets[back];
    set.count = sets[base].count;
    for (int i = 0; i < set.count; ++i)
    {
        set.record[i] = sets[base].record[i];
        // Flags come from the set in force, not from the envelopes, so a lane re-enabled since the
        // last install stays enabled after an edit.
        set.disabled[i].store (sets[base].disabled[i].load (std::memory_order_relaxed), std::memory_order_relaxed);
    }
    bool used[poolSize] {};
    markInUse (used);
    // The lane's previous record is still named by the newest set and may be playing, so the
    // edited version goes into a different record.
    const int r = takeFreeRecord (used);
    buildAutomationLane (record (r), found);
    set.record[position] = r;
    publish();
    return true;
}

void AutomationPlayer::reenable (int32_t laneId)
{
    std::lock_guard<std::mutex> lock (writerMutex);
    // All three sets are updated because the audio thread may still be playing an older set than
    // the newest, and installLane copies its flags from the newest. The store is atomic since the
    // playing set is read at the same time.
    for (auto& set : sets)
        for (int i = 0; i < set.count; ++i)
            if (laneId < 1 || pool.get()[set.record[i]].laneId == laneId)
            {
                set.disabled[i].store (0, std::memory_order_relaxed);
                if (laneId >= 1)
                    break;
            }
}

int AutomationPlayer::laneCount() const
{
    std::lock_guard<std::mutex> lock (writerMutex);
    return sets[newest].count;
}

// Gives null for a position out of range. The pointer outlives the lock, and later installs may
// refill the record once no other set names it, so don't keep it across them.
const RtAutomationEnvelope* AutomationPlayer::installedLane (int index) const
{
    std::lock_guard<std::mutex> lock (writerMutex);
    const auto& set = sets[newest];
    return index >= 0 && index < set.count ? &pool.get()[set.record[index]] : nullptr;
}

// Reads the set's flag instead of the record's disabled field, which keeps its value from build
// time and does not follow reenable.
bool AutomationPlayer::laneIsDisabled (int index) const
{
    std::lock_guard<std::mutex> lock (writerMutex);
    const auto& set = sets[newest];
    return index >= 0 && index < set.count && set.disabled[index].load (std::memory_order_relaxed) != 0;
}

// ---- Playback.

namespace
{
using Kind = AutomationTargetKind;

bool idEquals (const char (&a)[64], const char (&b)[64]) noexcept { return RtFixedId::equals (a, b); }

// The index of the first view with the id among the first `limit` views, or -1.
template <typename View>
int findView (const std::vector<View>& views, int limit, const char (&id)[64]) noexcept
{
    const int n = std::min ((int) views.size(), limit);
    for (int i = 0; i < n; ++i)
        if (idEquals (views[(size_t) i].id, id))
            return i;
    return -1;
}

int findTrack (const RtGraph& graph, const char (&id)[64]) noexcept
{
    // The result indexes tracks, midi and lastMidiAutomationClip, all sized maxTracks. A track
    // beyond that limit counts as not found, and its lanes have no effect.
    return findView (graph.tracks, AutomationBlockOutputs::maxTracks, id);
}

int findGroup (const RtGraph& graph, const char (&id)[64]) noexcept
{
    return findView (graph.groups, AutomationBlockOutputs::maxGroups, id);
}

MixerOverride* mixerRecordOf (const AutomationTargetDesc& target, const RtGraph& graph,
                              AutomationBlockOutputs& out) noexcept
{
    if (target.ownerType == AutomationOwnerType::master)
        return &out.master;
    if (target.ownerType == AutomationOwnerType::group)
    {
        const int g = findGroup (graph, target.ownerId);
        return g < 0 ? nullptr : &out.groups[g];
    }
    // Every owner type other than master and group is looked up as a track.
    const int t = findTrack (graph, target.ownerId);
    return t < 0 ? nullptr : &out.tracks[t];
}

// Finds or opens the one record of the lane's clip, so its gain, transpose and offset lanes meet
// in the same entry. Returns null, and the lane is dropped, when the lane has no clip id or all
// records are taken by other clips.
ClipOverride* clipRecordOf (const RtAutomationEnvelope& lane, AutomationBlockOutputs& out) noexcept
{
    if (lane.clipId[0] == 0)
        return nullptr;
    for (int i = 0; i < out.clipCount; ++i)
        if (idEquals (out.clips[i].clipId, lane.clipId))
            return &out.clips[i];
    if (out.clipCount == AutomationBlockOutputs::maxClipOverrides)
        return nullptr;
    auto& c = out.clips[out.clipCount++];
    std::memcpy (c.clipId, lane.clipId, sizeof (c.clipId));
    c.gainScale = 1.0f;
    c.pitchShift = 0.0f;
    c.offsetShiftBeats = 0.0;
    c.flags = 0;
    return &c;
}

void appendMidi (AutomationMidiList& list, bool pitchBend, int controller, float value) noexcept
{
    // A full list drops further values silently.
    if (list.count < AutomationMidiList::capacity)
        list.values[list.count++] = { pitchBend, controller, value };
}

// Controllers back at the values an instrument starts from: pitch bend centred, volume 100, pan centred,
// expression full, the others 0. (Volume and expression at 0 would mute the instrument, pan 0 hard-pan it.)
void appendResetGroup (AutomationMidiList& list) noexcept
{
    appendMidi (list, true, 0, 0.5f);
    const struct { int cc; float value; } resets[] = { { 1, 0.0f },  { 2, 0.0f },  { 7, 100.0f / 127.0f },
                                                       { 10, 64.0f / 127.0f }, { 11, 1.0f }, { 64, 0.0f },
                                                       { 71, 0.0f }, { 74, 0.0f } };
    for (const auto& r : resets)
        appendMidi (list, false, r.cc, r.value);
}

int timeSigDenFromAuto (float v) noexcept
{
    static constexpr int table[] = { 1, 2, 4, 8, 16 };
    // Rounds to the nearest of five steps: 0.6 * 4 = 2.4 selects entry 2, a denominator of 4. The
    // clamp keeps the index within 0 to 4.
    return table[(int) std::lround (std::clamp (v, 0.0f, 1.0f) * 4.0f)];
}
} // namespace

// Files one lane value under its target. Lanes are applied in set order, so when two write the
// same field the later one wins. For gain, pan, sends and device parameters, automation and
// modulation go to separate fields and can both act in one block; the other kinds do not look at
// the role.
void AutomationPlayer::applyLane (const RtAutomationEnvelope& lane, float v, const RtGraph& graph,
                                  AutomationBlockOutputs& out) noexcept
{
    const auto& target = lane.target;
    const bool modulation = lane.role == AutomationRole::modulation;
    switch (target.kind)
    {
        case Kind::transportBpm:
            out.hasTempo = true;
            out.tempo = SessionRules::clampTempo ((double) v * SessionRules::tempoSpan + SessionRules::minTempo);
            break;
        case Kind::transportTimeSigNum:
            out.hasTimeSigNumerator = true;
            // Sixteen steps: 0 gives 1, 0.2 gives 3 + 1 = 4, and 1 gives 16.
            out.timeSigNumerator = std::clamp ((int) std::lround (std::clamp (v, 0.0f, 1.0f) * 15.0f), 0, 15) + 1;
            break;
        case Kind::transportTimeSigDen:
            out.hasTimeSigDenominator = true;
            out.timeSigDenominator = timeSigDenFromAuto (v);
            break;
        case Kind::clipGain:
            if (auto* c = clipRecordOf (lane, out))
            {
                c->gainScale = std::clamp (v, 0.0f, SessionRules::maxGain);
                c->flags |= ClipOverride::gainFlag;
            }
            break;
        case Kind::clipTranspose:
            if (auto* c = clipRecordOf (lane, out))
            {
                // 0.5 means no shift and the ends reach 48 either way; 0.625 gives 0.125 * 96 =
                // 12.
                c->pitchShift = std::clamp ((std::clamp (v, 0.0f, 1.0f) - 0.5f) * 96.0f, -48.0f, 48.0f);
                c->flags |= ClipOverride::pitchFlag;
            }
            break;
        case Kind::clipSampleOffset:
            if (auto* c = clipRecordOf (lane, out))
            {
                // 0.5 means no shift; 0.75 gives 0.25 * 16 = 4 quarter beats, so 1 beat. The range
                // is 2 beats either way.
                c->offsetShiftBeats = std::clamp ((std::clamp (v, 0.0f, 1.0f) - 0.5f) * 16.0f, -8.0f, 8.0f) * 0.25;
                c->flags |= ClipOverride::offsetFlag;
            }
            break;
        case Kind::mixerGain:
        case Kind::mixerPan:
        case Kind::mixerSpeaker:
        case Kind::send:
        {
            auto* m = mixerRecordOf (target, graph, out);
            if (m == nullptr)
                break;
            if (target.kind == Kind::mixerGain)
            {
                const float g = std::clamp (v, 0.0f, SessionRules::maxGain);
                if (modulation) { m->gainScale = g; m->modMask |= MixerOverride::gainBit; }
                else            { m->gain = g;      m->setMask |= MixerOverride::gainBit; }
            }
            else if (target.kind == Kind::mixerPan)
            {
                const float p = std::clamp (v, 0.0f, 1.0f);
                if (modulation) { m->panShift = p; m->modMask |= MixerOverride::panBit; }
                else            { m->pan = p;      m->setMask |= MixerOverride::panBit; }
            }
            else if (target.kind == Kind::mixerSpeaker)
            {
                m->speakerOn = v >= 0.5f;
                m->setMask |= MixerOverride::speakerBit;
            }
            else
            {
                // Clamping keeps the index usable for the send arrays and sendBit; a negative one
                // lands on send 0.
                const int s = std::clamp (target.sendIndex, 0, SessionRules::maxSends - 1);
                const float level = std::clamp (v, 0.0f, SessionRules::maxGain);
                if (modulation) { m->sendScale[s] = level; m->modMask |= MixerOverride::sendBit (s); }
                else            { m->sends[s] = level;     m->setMask |= MixerOverride::sendBit (s); }
            }
            break;
        }
        case Kind::midiCc:
        case Kind::pitchBend:
        {
            if (target.ownerType != AutomationOwnerType::track)
                break;
            const int t = findTrack (graph, target.ownerId);
            if (t < 0)
                break;
            auto& list = out.midi[t];
            // A clip's first MIDI lane on a track puts nine reset values into the list ahead of
            // its own. The clip id is stored at once, so the clip's other lanes, in this block and
            // later ones, skip the reset until another clip takes over or the beat jumps back.
            if (midiEnvelopeAutoReset.load (std::memory_order_relaxed) && lane.clipId[0] != 0
                && ! idEquals (lastMidiAutomationClip[t], lane.clipId))
            {
                std::memcpy (lastMidiAutomationClip[t], lane.clipId, 64);
                appendResetGroup (list);
            }
            appendMidi (list, target.kind == Kind::pitchBend, std::clamp (target.cc, 0, 127), std::clamp (v, 0.0f, 1.0f));
            break;
        }
        case Kind::deviceParam:
        {
            // Pairs are matched on device and parameter id together, so an automation lane and a
            // modulation lane for one parameter share an entry, whichever comes first.
            AutomationBlockOutputs::DeviceParam* pair = nullptr;
            for (int i = 0; i < out.deviceParamCount && pair == nullptr; ++i)
                if (idEquals (out.deviceParams[i].deviceInstanceId, target.deviceInstanceId)
                    && idEquals (out.deviceParams[i].paramId, target.paramId))
                    pair = &out.deviceParams[i];
            if (pair == nullptr)
            {
                if (out.deviceParamCount == AutomationBlockOutputs::maxDeviceParams)
                    break;
                pair = &out.deviceParams[out.deviceParamCount++];
                std::memcpy (pair->deviceInstanceId, target.deviceInstanceId, 64);
                std::memcpy (pair->paramId, target.paramId, 64);
                // reset only zeroes the count, so a reused entry still holds an earlier block's
                // values. The default comes from the lane that opens the pair.
                pair->hasAutomation = pair->hasModulation = false;
                pair->automationValue = 0.0f;
                pair->modulationValue = 0.5f;
                pair->defaultValue = lane.defaultValue;
            }
            if (modulation) { pair->modulationValue = v; pair->hasModulation = true; }
            else            { pair->automationValue = v; pair->hasAutomation = true; }
            break;
        }
        case Kind::none:
            break;
    }
}

void AutomationPlayer::processBlock (double beat, const RtGraph* graph, AutomationBlockOutputs& out) noexcept
{
    // Comes before any early return, so a block without lanes or graph does not repeat the
    // previous block's overrides.
    out.reset();

    // The exchange happens only when something fresh waits; otherwise it would swap back to the
    // older set. The relaxed test is enough because only this thread clears the bit, and the
    // exchange itself provides the ordering.
    if ((middle.load (std::memory_order_relaxed) & freshBit) != 0)
        reading = (int) (middle.exchange ((uint32_t) reading, std::memory_order_acq_rel) & setMask);

    // A beat that moves back, such as a loop from 8 to 4, forgets the clips seen so far, so their
    // resets are sent again. The tolerance ignores rounding, and the initial -1 means there is no
    // earlier block to compare with.
    if (lastAutomationBeat >= 0.0 && beat < lastAutomationBeat - 1e-6)
        for (auto& id : lastMidiAutomationClip)
            id[0] = 0;
    lastAutomationBeat = beat;

    const auto& set = sets[reading];
    if (set.count == 0 || graph == nullptr)
        return;

    for (int i = 0; i < set.count; ++i)
    {
        if (set.disabled[i].load (std::memory_order_relaxed) != 0)
            continue;
        const auto& lane = pool.get()[set.record[i]];
        float v;
        // A clip lane outside its clip returns false and writes nothing, which leaves its target
        // at the neutral state from reset.
        if (evaluateAutomationLane (lane, beat, v))
            applyLane (lane, v, *graph, out);
    }
}

// Call after processBlock has filled out; a null registry makes it do nothing.
void AutomationPlayer::applyDeviceParams (const AutomationBlockOutputs& out, const RtPluginRegistry* registry) noexcept
{
    if (registry == nullptr)
        return;
    for (int i = 0; i < out.deviceParamCount; ++i)
    {
        const auto& pair = out.deviceParams[i];
        for (const auto& entry : registry->entries)
            if (RtFixedId::equals (entry.id, pair.deviceInstanceId))
            {
                if (entry.bridge != nullptr && entry.bridge->isLoaded())
                    entry.bridge->setParamRealtime (pair.paramId, pair.value());
                // The search ends at the first entry with the id even when its device is not
                // loaded; a later entry with the same id is not tried.
                break;
            }
    }
}
