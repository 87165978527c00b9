/*
 * Turns automation JSON from the session document into plain value records. Input of the wrong
 * shape does not stop the parse: a node that is not an object yields a defaulted record, and
 * non-finite numbers get a fallback. For an envelope, parseAutomationEnvelopeVar hands the target
 * to parseAutomationTargetDesc and each point to parseEvent, then sorts the points by time.
 * Identifiers are stored through copyIdField, and idFieldEquals cuts its text the same way, so
 * both sides of a comparison are shortened alike.
 */
#include "session/AutomationEnvelope.h"
#include "platform/LenientJson.h"
#include "session/SessionKeys.h"

#include <algorithm>
#include <cstring>

using namespace orvantix::LenientJson;
using namespace SessionKeys;

void copyIdField (char (&field)[64], const juce::String& text) noexcept
{
    // Clearing the whole field first provides the terminator, since at most 63 bytes are copied: a
    // 70-byte text fills bytes 0 to 62 and byte 63 stays 0. It also leaves no stale bytes behind a
    // short text, which idFieldEquals relies on.
    std::memset (field, 0, sizeof (field));
    const char* utf8 = text.toRawUTF8();
    const size_t n = std::min<size_t> (std::strlen (utf8), sizeof (field) - 1);
    std::memcpy (field, utf8, n);
}

// Compares all 64 bytes, so the field must have been filled by copyIdField or be zero-initialised;
// leftovers behind the terminator would make equal ids differ. Texts that share their first 63
// bytes count as equal.
bool idFieldEquals (const char (&field)[64], const juce::String& text) noexcept
{
    char other[64];
    copyIdField (other, text);
    return std::memcmp (field, other, sizeof (other)) == 0;
}

const char* automationModeName (AutomationMode mode) noexcept
{
    switch (mode)
    {
        case AutomationMode::touch: return "touch";
        case AutomationMode::latch: return "latch";
        case AutomationMode::write: return "write";
        case AutomationMode::read:  break;
    }
    return "read";
}

namespace
{
// The position in this table is the numeric value of AutomationTargetKind, so both must keep the
// same order: "deviceParam" sits at index 4 and becomes kind 4. The kind none (13) has no text
// here.
const char* const kTargetKindNames[] = { "mixerGain", "mixerPan", "mixerSpeaker", "send", "deviceParam", "midiCc",
                                         "pitchBend", "transportBpm", "transportTimeSigNum", "transportTimeSigDen",
                                         "clipGain", "clipTranspose", "clipSampleOffset" };

// Matches with exact case, and text outside the table gives none.
AutomationTargetKind targetKindFromText (const juce::String& s)
{
    for (int i = 0; i < (int) std::size (kTargetKindNames); ++i)
        if (s == kTargetKindNames[i])
            return static_cast<AutomationTargetKind> (i);
    return AutomationTargetKind::none;
}

// Ignores case and takes two spellings for stepped. Other text, empty included, becomes curve,
// which is also the default of AutomationEnvelope.
AutomationInterpKind interpFromText (const juce::String& s)
{
    if (s.equalsIgnoreCase ("linear")) return AutomationInterpKind::linear;
    if (s.equalsIgnoreCase ("stepped") || s.equalsIgnoreCase ("step")) return AutomationInterpKind::stepped;
    return AutomationInterpKind::curve;
}

float handleOr (const juce::DynamicObject& curve, const char* key, float fallback)
{
    const float v = asFloat (get (curve, key));
    return std::isfinite (v) ? v : fallback;
}

// An element that is not an object still returns a point, at time 0 with value 0, and the caller
// adds it, so the number of points equals the length of the array.
AutomationEvent parseEvent (const juce::var& element)
{
    AutomationEvent ev;
    auto* o = object (element);
    if (o == nullptr)
        return ev;

    const double t = number (get (*o, Event::time));
    ev.time = std::isfinite (t) ? t : 0.0;
    const float v = asFloat (get (*o, Event::value));
    ev.value = std::isfinite (v) ? v : 0.0f;

    if (auto* c = object (get (*o, Event::curve)))
    {
        const AutomationCurve defaults;
        ev.hasCurve = true;
        // The x handles are held to 0..1 so that time cannot run backwards along the cubic
        // segment. The y handles are free to overshoot: 1.4 becomes 1.0 as x1 but stays 1.4 as y1.
        ev.curve.x1 = clampTo (handleOr (*c, Curve::x1, defaults.x1), 0.0f, 1.0f);
        ev.curve.y1 = handleOr (*c, Curve::y1, defaults.y1);
        ev.curve.x2 = clampTo (handleOr (*c, Curve::x2, defaults.x2), 0.0f, 1.0f);
        ev.curve.y2 = handleOr (*c, Curve::y2, defaults.y2);
    }
    return ev;
}
} // namespace

AutomationTargetDesc parseAutomationTargetDesc (const juce::var& target)
{
    AutomationTargetDesc d;
    auto* o = object (target);
    if (o == nullptr)
        return d;

    // The kind has to be read before the owner, because the branch without an owner object looks
    // at it to recognise transport targets.
    d.kind = targetKindFromText (text (get (*o, Target::kind)));

    if (auto* owner = object (get (*o, Target::owner)))
    {
        const auto type = text (get (*owner, Owner::type));
        d.ownerType = type == "group" ? AutomationOwnerType::group
                    : type == "master" ? AutomationOwnerType::master
                                       : AutomationOwnerType::track;
        copyIdField (d.ownerId, text (get (*owner, Owner::id)));
    }
    else if (d.kind == AutomationTargetKind::transportBpm || d.kind == AutomationTargetKind::transportTimeSigNum
             || d.kind == AutomationTargetKind::transportTimeSigDen)
    {
        d.ownerType = AutomationOwnerType::transport;
    }

    copyIdField (d.deviceInstanceId, text (get (*o, Target::deviceInstanceId)));
    copyIdField (d.paramId, text (get (*o, Target::paramId)));
    d.sendIndex = int32Of (get (*o, Target::sendIndex));
    d.cc = int32Of (get (*o, Target::cc));
    return d;
}

AutomationEnvelope parseAutomationEnvelopeVar (const juce::var& envelope, bool isClipEnvelope)
{
    AutomationEnvelope env;
    // Set before the object check, so that even a defaulted envelope says where it came from.
    env.isClipEnvelope = isClipEnvelope;
    auto* o = object (envelope);
    if (o == nullptr)
        return env;

    env.targetId = int32Of (get (*o, Envelope::targetId));
    if (has (*o, Envelope::target))
        env.target = parseAutomationTargetDesc (get (*o, Envelope::target));

    env.role = text (get (*o, Envelope::role)).equalsIgnoreCase ("modulation") ? AutomationRole::modulation
                                                                       : AutomationRole::automation;
    const auto valueKind = text (get (*o, Envelope::valueKind));
    env.valueKind = valueKind.equalsIgnoreCase ("bool") ? AutomationValueKind::boolValue
                  : valueKind.equalsIgnoreCase ("enum") ? AutomationValueKind::enumValue
                                                        : AutomationValueKind::floatValue;

    // The key interpKind wins whenever it is present, even with unknown text: "foo" there gives
    // curve although interpolation may say "linear".
    if (has (*o, Envelope::interpKind))
        env.interpKind = interpFromText (text (get (*o, Envelope::interpKind)));
    else if (has (*o, Envelope::interpolation))
        env.interpKind = interpFromText (text (get (*o, Envelope::interpolation)));

    env.disabled = flag (get (*o, Envelope::disabled));
    env.lockEnvelope = flag (get (*o, Envelope::lockEnvelope));

    if (auto* events = get (*o, Envelope::events).getArray())
    {
        env.events.ensureStorageAllocated (events->size());
        for (const auto& e : *events)
            env.events.add (parseEvent (e));
        // The sort needs a consistent order, which a NaN time would break; parseEvent has already
        // replaced non-finite times with 0.
        if (env.events.size() > 1)
            std::sort (env.events.begin(), env.events.end(), EventTimeComparator());
    }

    if (isClipEnvelope)
    {
        if (has (*o, Envelope::linked))
            env.linked = flag (get (*o, Envelope::linked));

        if (auto* loop = object (get (*o, Envelope::loop)))
        {
            env.hasLoop = true;
            // A loop of its own unlinks the envelope. This has to come after the linked key is
            // read, since it overrides a stored true.
            env.linked = false;
            if (has (*loop, EnvelopeLoop::on))
                env.loop.on = flag (get (*loop, EnvelopeLoop::on));
            const double start = number (get (*loop, EnvelopeLoop::startBeat));
            env.loop.startBeat = std::isfinite (start) ? start : 0.0;
            const double end = number (get (*loop, EnvelopeLoop::endBeat));
            // The end must lie after the start, otherwise the loop becomes 4 beats long: start 6
            // with end 5 gives an end of 10.
            env.loop.endBeat = (std::isfinite (end) && end > env.loop.startBeat) ? end : env.loop.startBeat + 4.0;
        }
    }
    return env;
}

// Appends to the array without clearing it. Elements that are not objects are skipped, so a lane's
// index can be lower than its position in the document.
void parseAutomationLanesInto (const juce::var& lanes, juce::Array<AutomationLaneView>& into)
{
    auto* arr = lanes.getArray();
    if (arr == nullptr)
        return;

    for (const auto& element : *arr)
    {
        auto* o = object (element);
        if (o == nullptr)
            continue;
        AutomationLaneView view;
        view.selectedDevice = text (get (*o, Lane::selectedDevice));
        if (has (*o, Lane::selectedEnvelope))
            view.selectedEnvelope = int32Of (get (*o, Lane::selectedEnvelope));
        if (has (*o, Lane::laneHeight))
            view.laneHeight = asFloat (get (*o, Lane::laneHeight));
        view.isContentSelected = flag (get (*o, Lane::isContentSelected));
        into.add (view);
    }
}
