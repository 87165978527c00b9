#include "session/SessionPatch.h"
#include "platform/LenientJson.h"

using namespace orvantix::LenientJson;

namespace
{
void patchTransport (const juce::DynamicObject& t, SessionIR& s)
{
    if (has (t, "bpm"))
        if (const double d = number (get (t, "bpm")); std::isfinite (d))
            s.bpm = clampTo (d, 40.0, 300.0);
    if (has (t, "looping"))
        s.looping = flag (get (t, "looping"));
    if (has (t, "arrangementBeats"))
        if (const double d = number (get (t, "arrangementBeats")); std::isfinite (d))
            s.arrangementBeats = clampTo (d, 1.0, 8192.0);
    if (has (t, "loopStartBeat"))
        if (const double d = number (get (t, "loopStartBeat")); std::isfinite (d))
            s.loopStartBeat = juce::jmax (d, 0.0);
    if (has (t, "loopEndBeat"))
        if (const double d = number (get (t, "loopEndBeat")); std::isfinite (d))
            s.loopEndBeat = juce::jmax (d, 0.03125);
    if (has (t, "timeSigNum"))
        s.timeSigNum = clampTo (int32Of (get (t, "timeSigNum")), 1, 16);
    if (has (t, "timeSigDen"))
        s.timeSigDen = snapTimeSigDenominator (int32Of (get (t, "timeSigDen")));

    fitLoopIntoArrangement (s);
}

// Each parsed record replaces the one with the byte-equal id, or is appended; an empty list clears all.
template <typename Record>
void mergeById (juce::Array<Record>& into, juce::Array<Record>& parsed)
{
    if (parsed.isEmpty())
    {
        into.clear();
        return;
    }
    for (auto& record : parsed)
    {
        bool replaced = false;
        for (auto& existing : into)
            if (existing.id == record.id)
            {
                existing = std::move (record);
                replaced = true;
                break;
            }
        if (! replaced)
            into.add (std::move (record));
    }
}
} // namespace

void patchSessionIR (SessionIR& session, const juce::var& patch)
{
    auto* o = object (patch);
    if (o == nullptr)
        return;

    if (auto* t = object (get (*o, "transport")))
        patchTransport (*t, session);

    SessionIR parsed = parseSessionIR (patch);

    if (has (*o, "insertTrackId")) session.insertTrackId = parsed.insertTrackId;
    if (has (*o, "assets")) session.assets = std::move (parsed.assets);
    if (has (*o, "sendsPre"))
    {
        std::copy (std::begin (parsed.sendsPre), std::end (parsed.sendsPre), std::begin (session.sendsPre));
        session.sendSlotCount = parsed.sendSlotCount;
    }
    if (has (*o, "automationMode")) session.automationMode = parsed.automationMode;
    if (has (*o, "snapAutomationToGrid")) session.snapAutomationToGrid = parsed.snapAutomationToGrid;
    if (has (*o, "lockEnvelopes")) session.lockEnvelopes = parsed.lockEnvelopes;
    if (has (*o, "nextPointeeId")) session.nextPointeeId = parsed.nextPointeeId;
    if (has (*o, "master"))
    {
        session.masterMixer = parsed.masterMixer;
        session.masterHasMixerTimeables = parsed.masterHasMixerTimeables;
        session.masterMixerTimeables = std::move (parsed.masterMixerTimeables);
        session.masterDevices = std::move (parsed.masterDevices);
        session.masterAutomationEnvelopes = std::move (parsed.masterAutomationEnvelopes);
        session.masterAutomationLanes = std::move (parsed.masterAutomationLanes);
        session.masterAreAdditionalAutomationLanesFolded = parsed.masterAreAdditionalAutomationLanesFolded;
        session.masterOutputType = parsed.masterOutputType;
        session.masterOutputChannel = parsed.masterOutputChannel;
    }
    if (has (*o, "groups")) mergeById (session.groups, parsed.groups);
    if (has (*o, "tracks")) mergeById (session.tracks, parsed.tracks);

    if (session.insertTrackId.isNotEmpty())
    {
        bool named = false;
        for (auto& t : session.tracks)
            if (t.id == session.insertTrackId && ! t.isReturn())
                named = true;
        if (! named)
        {
            session.insertTrackId = {};
            for (auto& t : session.tracks)
                if (! t.isReturn())
                {
                    session.insertTrackId = t.id;
                    break;
                }
        }
    }
}
