// Control and message threads: the transport and the live input of the running engine.
// Nothing here waits for the message thread; the live paths take only the live ring's producer lock.

#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"
#include "playback/TransportMath.h"

#include <cmath>

namespace
{
// The transport loop as the prefetcher follows it.
ClipScheduler::TransportLoop followedLoop (const TransportState& transport)
{
    const auto loop = transport.usableLoop();
    return { transport.looping(), loop.start, loop.end };
}
} // namespace

bool HostEngine::primarySequenceHasNotes()
{
    return noteSequences.primaryHasNotes();
}

void HostEngine::play()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const bool hasSequence = primarySequenceHasNotes();
    if (! deviceSlots.isLoaded() && ! hasSequence && ! sessionState.applied())
        return;

    engineMeters.telemetry().clearClipped();
    engineAutomation.transportStarted();

    // Delay compensation from the devices' current latencies; the rings start from silence.
    deviceSlots.takeLatencyChangedFlags();
    refreshCachedLatency();

    const double parked = transportState.position();
    const double start = TransportMath::playStartPosition (parked, transportState.looping(), transportState.arrangementBeats());
    if (start != parked)
        clipScheduler.playbackJumped();
    // The start's audio is read at once, before the first block needs it.
    clipScheduler.prefetchJump (start, transportState.tempo(), followedLoop (transportState));
    transportState.start();
}

void HostEngine::stop()
{
    noteSequences.requestRelease();
    liveInput.pushAllNotesOff();
    transportState.setPlaying (false);
    engineAutomation.transportStopped();
}

void HostEngine::seekBeats (double target)
{
    const bool isPlaying = transportState.seek (target);
    noteSequences.requestRelease();
    clipScheduler.playbackJumped();
    // The target's audio is read at once, before the transport plays there.
    clipScheduler.prefetchJump (transportState.position(), transportState.tempo(), followedLoop (transportState));
    if (isPlaying)
        liveInput.pushAllNotesOff();
}

void HostEngine::setTimeSig (int numerator, int denominator)
{
    transportState.setTimeSigNumerator (TransportMath::clampTimeSigNumerator (numerator));
    transportState.setTimeSigDenominator (TransportMath::snapTimeSigDenominator (denominator));
}

void HostEngine::setBpm (double requested)
{
    transportState.setTempo (TransportMath::clampTempo (requested));
}
