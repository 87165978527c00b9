// Message thread: the session entry points (set_session, patch_session, set_mixer) and the part
// of the session apply that the engine can carry out so far.
#include "engine/HostEngine.h"
#include "engine/OutOfMemory.h"
#include "platform/ThreadContract.h"

#include "session/SessionMixer.h"
#include "session/SessionPatch.h"
#include "session/SessionPrepare.h"

#include <mutex>

namespace
{
// Whether both sessions hold the same tracks at the same indices, which the chains' per-track state follows.
bool sameTrackLayout (const SessionIR& a, const SessionIR& b)
{
    if (a.tracks.size() != b.tracks.size())
        return false;
    for (int t = 0; t < a.tracks.size(); ++t)
        if (a.tracks.getReference (t).id != b.tracks.getReference (t).id)
            return false;
    return true;
}

// The transport takes the session's tempo, time signature, length and loop (a loop without an end past its start
// runs to the arrangement's end).
void applyTransport (TransportState& transport, const SessionIR& session)
{
    transport.setTempo (session.bpm);
    transport.setTimeSigNumerator (juce::jlimit (1, 16, session.timeSigNum));
    transport.setTimeSigDenominator (snapTimeSigDenominator (session.timeSigDen));
    transport.setArrangementBeats (session.arrangementBeats);
    transport.setLooping (session.looping);
    transport.setLoopStartBeat (session.loopStartBeat);
    transport.setLoopEndBeat (session.loopEndBeat > session.loopStartBeat ? session.loopEndBeat : session.arrangementBeats);
}
} // namespace

juce::String HostEngine::applySessionLocked (const SessionIR& checkedSession)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    try
    {
        // The notes before anything is published: a session whose clips flatten to too many notes changes nothing.
        auto sequences = compileSessionSequences (checkedSession);
        if (sequences.error.isNotEmpty())
            return sequences.error;

        // The graph first: a session it cannot compile changes nothing else. Its clips' audio is made resident from
        // where the transport stands, which the new session's loop bounds.
        ClipScheduler::PlayFrom from;
        from.beat = transportState.position();
        from.bpm = checkedSession.bpm;
        from.playing = transportState.playing();
        from.loop = { checkedSession.looping, checkedSession.loopStartBeat,
                      checkedSession.loopEndBeat > checkedSession.loopStartBeat ? checkedSession.loopEndBeat : checkedSession.arrangementBeats };
        ClipScheduler::PendingGraph pending;
        if (auto error = clipScheduler.compileSession (checkedSession, ClipScheduler::Publication::full, from, pending);
            error.isNotEmpty())
            return error;

        // Once the graph has compiled and before it is swapped in, the session becomes the engine's and the devices its
        // chains name are loaded and restored, so that the graph goes out with a registry that holds them; the
        // devices the session no longer names stay, retiring, until the audio thread plays the new graph. A failure
        // here publishes nothing: the pending graph, dropped, abandons its bakes.
        auto& session = sessionState.current();
        bool chainsMoved = false;
        std::vector<juce::String> retiring;
        try
        {
            // The chains keep their feeds, sidechain sources and delay lines by track index: only a session that puts
            // another track at some index (or changes their number) restarts them, so that an edit of clips, devices
            // or the mixer never drops the audio a route or a compensation delay still carries.
            chainsMoved = ! sameTrackLayout (session, checkedSession);
            session = checkedSession;
            applyTransport (transportState, session);
            sessionState.markApplied();

            syncDevicesFromSession (session, &retiring, pending.generation());
            pending.graph().needsRegistry = deviceSlots.publishedRegistryGeneration();
        }
        catch (...)
        {
            return "publish_session: out of memory";
        }
        if (auto error = clipScheduler.publish (std::move (pending)); error.isNotEmpty())
            return error;

        // The dropped devices go once the new graph plays (or could not be waited for): the registry without them is
        // taken only with that graph. Then the delay compensation of the chains' latencies.
        const auto generation = clipScheduler.publishedGeneration();
        awaitGraphInPlay (generation);
        deviceSlots.unloadRetiring (retiring, generation);
        refreshCachedLatency();

        // The MIDI tracks' sequences, and the insert track's notes for the primary plug-in (without notes the primary
        // sequence in place stays); then the automation lanes, published whole for the audio thread to take up.
        publishSequences (std::make_shared<const std::vector<MidiTrackSequence>> (std::move (sequences.tracks)),
                          std::move (sequences.primary));
        engineAutomation.install (session);

        noteSequences.requestRelease();
        // Feeds and delay rings start afresh when the tracks moved, cleared by the audio thread before its next block.
        if (chainsMoved)
            trackChains.requestReset();

        bool monitors = false;
        for (const auto& t : session.tracks)
            if (! t.isReturn() && t.routing.monitor.equalsIgnoreCase ("in"))
                monitors = true;
        takeRecorder.setMonitoring (monitors);
        syncRecordInputChannels();
        if (takeRecorder.wantsInput())
            enableInputChannels();
        else
            disableInputChannels();
        return {};
    }
    catch (...)
    {
        return oomMessage ("set_session");
    }
}

juce::String HostEngine::setSession (const juce::var& document, SessionReport* report)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    try
    {
        const auto renderGate = renderJobs.holdStarts();
        if (renderJobs.running())
            return "Cannot set_session while bounce/freeze is in progress";

        SessionIR next;
        if (auto refusal = SessionPrepare::prepareDocument (document, next, report); refusal.isNotEmpty())
            return refusal;

        const std::lock_guard<Mutex> lock (sessionState.mutex());
        auto result = applySessionLocked (next);
        if (result.isEmpty())
        {
            sessionState.setRevision (SessionPrepare::documentRevision (document));
            if (report != nullptr)
                reportApplied (*report);
        }
        return result;
    }
    catch (...)
    {
        return oomMessage ("set_session");
    }
}

juce::String HostEngine::patchSession (const juce::var& patch, int64_t revision, int64_t baseRevision,
                                       SessionReport* report)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // The render thread reads the session state a patch replaces, so patches wait for it like set_session.
    const auto renderGate = renderJobs.holdStarts();
    if (renderJobs.running())
        return "Cannot patch_session while bounce/freeze is in progress";

    try
    {
        const std::lock_guard<Mutex> lock (sessionState.mutex());
        const auto current = sessionState.revision();
        const auto decision = SessionPrepare::decidePatch (revision < 0 ? -1 : revision, baseRevision < 0 ? -1 : baseRevision, current);
        using Kind = SessionPrepare::PatchDecision::Kind;
        if (decision.kind == Kind::refuse)
            return decision.error;
        if (decision.kind == Kind::unchanged)
            return {};

        SessionIR merged = sessionState.current();
        patchSessionIR (merged, patch, report);
        if (auto refusal = SessionPrepare::checkMerged (merged); refusal.isNotEmpty())
            return refusal;
        auto result = applySessionLocked (merged);
        if (result.isEmpty())
        {
            sessionState.setRevision (decision.newRevision);
            if (report != nullptr)
                reportApplied (*report);
        }
        return result;
    }
    catch (...)
    {
        return "patch_session: out of memory";
    }
}

juce::String HostEngine::setMixer (const juce::var& edit, juce::StringArray* unmatched)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (auto refusal = SessionMixer::checkEdit (edit); refusal.isNotEmpty())
        return refusal;
    // The render thread reads the mixer values of the session it renders.
    const auto renderGate = renderJobs.holdStarts();
    if (renderJobs.running())
        return "Cannot set_mixer while bounce/freeze is in progress";

    try
    {
        // The session is edited in place and only the values the edit changes are published: the playing clips,
        // voices and prefetch windows carry on with the devices in place, and neither the session nor the graph is
        // copied or compiled again, so the edit costs the same however many clips the session holds. A failed
        // publication puts the values back.
        const std::lock_guard<Mutex> lock (sessionState.mutex());
        auto& session = sessionState.current();
        if (unmatched != nullptr)
            *unmatched = SessionMixer::unmatchedEntries (session, edit);
        const auto before = SessionMixer::valuesOf (session);
        SessionMixer::applyEdit (session, edit);
        // The devices stay as they are: the graph goes out needing the registry in place.
        ClipScheduler::PendingGraph pending;
        auto error = clipScheduler.compileMixer (session, pending);
        if (error.isEmpty())
        {
            pending.graph().needsRegistry = deviceSlots.publishedRegistryGeneration();
            error = clipScheduler.publish (std::move (pending));
        }
        if (error.isNotEmpty())
        {
            SessionMixer::restore (session, before);
            return error;
        }
        refreshCachedLatency();
        return {};
    }
    catch (...)
    {
        return "set_mixer: out of memory";
    }
}
