/*
 * Lays a partial document over a session in three passes: the transport fields go straight into
 * the session, the rest is parsed into a separate SessionIR and moved over key by key, and the
 * merged result is then put in order. That last pass needs the finished track list, since send
 * counts, reference warnings and the insert track depend on which tracks exist after the merge. A
 * patch that is not an object changes nothing.
 */
#include "session/SessionPatch.h"
#include "platform/LenientJson.h"
#include "session/SessionKeys.h"

using namespace orvantix::LenientJson;
using namespace SessionKeys;

namespace
{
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
        // The search also covers records appended earlier in the outer loop, so when a patch lists
        // one id twice the later record wins. A replaced record keeps its position in the array.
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

void patchSessionIR (SessionIR& session, const juce::var& patch, SessionReport* report)
{
    auto* o = object (patch);
    if (o == nullptr)
        return;

    if (auto* t = object (get (*o, Document::transport)))
    {
        readTransportInto (*t, session, TransportRead::patch);
        fitLoopIntoArrangement (session);
    }

    SessionIR parsed = parsePatchIR (patch, session, report);

    // The presence tests leave the session's value as it was for a key the patch lacks, whatever
    // the parsed copy holds there.
    if (has (*o, Document::insertTrackId)) session.insertTrackId = parsed.insertTrackId;
    if (has (*o, Document::assets)) session.assets = std::move (parsed.assets);
    if (has (*o, Document::sendsPre))
        std::copy (std::begin (parsed.sendsPre), std::end (parsed.sendsPre), std::begin (session.sendsPre));
    if (has (*o, Document::automationMode)) session.automationMode = parsed.automationMode;
    if (has (*o, Document::snapAutomationToGrid)) session.snapAutomationToGrid = parsed.snapAutomationToGrid;
    if (has (*o, Document::lockEnvelopes)) session.lockEnvelopes = parsed.lockEnvelopes;
    if (has (*o, Document::nextPointeeId)) session.nextPointeeId = parsed.nextPointeeId;
    // The master is not merged field by field: naming it at all swaps in its mixer, devices,
    // envelopes, lanes and output together.
    if (has (*o, Document::master))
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
    if (has (*o, Document::groups)) mergeById (session.groups, parsed.groups);
    if (has (*o, Document::tracks)) mergeById (session.tracks, parsed.tracks);

    // The patched tracks' and groups' sends count the return tracks of the merged session.
    normalizeSessionSends (session, report);
    if (report != nullptr)
        reportSessionReferences (session, *report);

    // Changing the tracks can orphan an insert track the patch never mentioned. With tracks r1 (a
    // return) and t1, a stored "t9" becomes "t1"; with only returns left it ends up empty.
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
