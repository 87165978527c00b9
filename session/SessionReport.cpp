/*
 * Builds the paths under which problems in a session document are filed. Each `at` of a
 * SessionDropLog returns a log with a longer path, and `names` ties a record's id to the path
 * reached. reportSessionReferences uses those ties afterwards to look through the finished session
 * while warning only about tracks and devices the document named.
 */
#include "session/SessionReport.h"
#include "platform/LenientJson.h"
#include "session/AutomationEnvelope.h"
#include "session/SessionIR.h"
#include "session/SessionKeys.h"

using namespace orvantix::LenientJson;
using namespace SessionKeys;

SessionDropLog SessionDropLog::at (const char* key, int index) const
{
    if (report == nullptr)
        return {};
    // A log at "tracks[0]" asked for ("clips", 1) gives "tracks[0].clips[1]"; at the root the path
    // is empty and no dot is put in front.
    return { report, (path.isEmpty() ? juce::String() : path + ".") + key + "[" + juce::String (index) + "]" };
}

SessionDropLog SessionDropLog::at (const char* key) const
{
    if (report == nullptr)
        return {};
    return { report, (path.isEmpty() ? juce::String() : path + ".") + key };
}

void SessionDropLog::dropped (const char* reason) const
{
    if (report != nullptr)
        report->dropped.add (path + ": " + reason);
}

void SessionDropLog::warned (const juce::String& reason) const
{
    if (report != nullptr)
        report->warn (path, reason);
}

void SessionDropLog::names (std::map<juce::String, juce::String> SessionReport::*named, const juce::String& id) const
{
    // Assignment overwrites, so for an id named twice the path of the later record stays.
    if (report != nullptr)
        (report->*named)[id] = path;
}

void reportEnvelopeTarget (const AutomationEnvelope& envelope, const juce::var& envelopeJson, const SessionDropLog& at)
{
    if (at.report == nullptr || envelope.target.kind != AutomationTargetKind::none)
        return;
    // The parsed envelope only says `none`, so the raw JSON is read again to quote the word that
    // was not understood. A missing or non-object target counts as an empty word.
    const auto* target = object (envelopeJson) != nullptr ? object (get (*object (envelopeJson), Envelope::target)) : nullptr;
    const auto kind = target != nullptr ? text (get (*target, Target::kind)) : juce::String();
    if (kind.isEmpty())
        at.at (Envelope::target).at (Target::kind).warned ("no target kind: the envelope drives nothing");
    else
        at.at (Envelope::target).at (Target::kind).warned ("unknown target kind \"" + kind + "\": the envelope drives nothing");
}

namespace
{
// The output words the mixer knows; "track:", "group:" and "midi:" targets are named exactly so.
bool knownOutput (const juce::String& out)
{
    // The prefixes match by exact case while the plain words do not: "MAIN" is known, "Track:3" is
    // not.
    return out.startsWith ("track:") || out.startsWith ("group:") || out.startsWith ("midi:") || out.equalsIgnoreCase ("main")
        || out.equalsIgnoreCase ("sendsOnly") || out.equalsIgnoreCase ("noOutput") || out.equalsIgnoreCase ("extOut");
}

void reportSidechains (const juce::Array<SessionDeviceIR>& chain, const SessionIR& s, SessionReport& report)
{
    for (const auto& d : chain)
    {
        const auto path = SessionReport::pathOf (report.devices, d.instanceId);
        if (path.isEmpty() || d.sidechainTrackId.isEmpty())
            continue;
        // Looked up in the whole session, so a source track the document did not mention still
        // counts as found.
        const int source = s.findTrack (d.sidechainTrackId);
        const auto at = path + "." + Device::sidechainTrackId;
        if (source < 0)
            report.warn (at, "no track has the id \"" + d.sidechainTrackId + "\": the sidechain hears silence");
        else if (s.tracks.getReference (source).isReturn())
            report.warn (at, "\"" + d.sidechainTrackId + "\" is a return track, which keys no sidechain: the sidechain hears silence");
    }
}
} // namespace

void reportSessionReferences (const SessionIR& s, SessionReport& report)
{
    for (const auto& t : s.tracks)
    {
        const auto path = SessionReport::pathOf (report.tracks, t.id);
        if (path.isEmpty())
            continue;
        const auto routing = path + "." + Track::routing + ".";
        if (! knownOutput (t.routing.outputType))
            report.warn (routing + Routing::outputType, "unknown output \"" + t.routing.outputType + "\": the track plays to \"main\"");
        // Cutting six characters removes "track:", so "track:t4" looks for the id "t4".
        if (t.routing.inputType.startsWith ("track:") && s.findTrack (t.routing.inputType.substring (6)) < 0)
            report.warn (routing + Routing::inputType, "no track has the id \"" + t.routing.inputType.substring (6) + "\"");
    }
    // Every track's chain is walked, even when the document did not name the track, because a
    // device is matched by its own instance id.
    for (const auto& t : s.tracks)
        reportSidechains (t.devices, s, report);
    for (const auto& g : s.groups)
        reportSidechains (g.devices, s, report);
    reportSidechains (s.masterDevices, s, report);
}
