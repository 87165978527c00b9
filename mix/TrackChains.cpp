// Message thread (or a render thread while no block runs): preparing and releasing the chains' buffers; requests
// from any thread. The block itself is in TrackChainsProcess.cpp.

#include "mix/TrackChains.h"

#include "mix/BufferSizing.h"
#include "mix/TrackChainsBlock.h"
#include "rt/RtFixedId.h"

TrackChains::TrackChains (int midiBufferBytes)
    : midiBytes (midiBufferBytes), renderWorkerCount (RenderWorkers::threadsForThisMachine())
{
    trackMidi.ensureSize ((size_t) midiBufferBytes);
    cappedMidi.ensureSize ((size_t) midiBufferBytes);
}

TrackChains::~TrackChains() = default;

void TrackChains::prepare (int capacity, int ringLength)
{
    // An unchanged ring length leaves the rings as they are, old samples included, so the reset
    // below is requested in either case.
    if (mixerGraph.ringLength != ringLength)
        mixerGraph.prepare (ringLength);
    requestReset();

    sizeBuffer (trackWork, 2, capacity);
    for (auto& b : returnBuses)
        sizeBuffer (b, 2, capacity);
    for (auto& b : groupBuses)
        sizeBuffer (b, 2, capacity);
    for (int i = 0; i < maxTracks; ++i)
    {
        sizeBuffer (trackFeed[i], 2, capacity);
        sizeBuffer (trackFeedNext[i], 2, capacity);
        sizeBuffer (sidechainSources[i], 2, capacity);
    }
    sizeBuffer (hardwareOutBuffer, hardwareChannels, capacity);
    sizeBuffer (hardwareReturn, 2, capacity);
    sizeBuffer (masterBuffer, 2, capacity);
}

void TrackChains::release()
{
    // The workers run tasks of the live plan, so they stop before it is dropped.
    livePool.stop();
    dropLivePlan();
    mixerGraph.release();
}

void TrackChains::requestReset() noexcept
{
    // Only flags are set here, so several requests before the next block merge into one clear.
    chainResetRequest.store (true, std::memory_order_release);
    delayClearRequest.store (true, std::memory_order_release);
}

void TrackChains::clearHeldNotes() noexcept
{
    // A fresh player forgets its held notes without sending note-offs, so devices still sounding
    // them need their own reset.
    for (int t = 0; t < maxTracks; ++t)
        trackSequencePlayers[t] = {};
}

void TrackChains::resetForPass() noexcept
{
    clearHeldNotes();
    mixerGraph.clearDelayState();
    requestReset();
    // The requested reset covers the tracks' MIDI inputs, not this scratch buffer; clearing keeps
    // its allocated storage.
    trackMidi.clear();
}

// The first matching entry wins. The entry keeps ownership, so the pointer is good only while the
// list holds that sequence.
const MidiSequence* TrackChains::sequenceOf (const std::vector<MidiTrackSequence>* sequences, const char* trackId) noexcept
{
    if (sequences != nullptr)
        for (const auto& entry : *sequences)
            if (RtFixedId::equals (entry.trackId, trackId))
                return entry.sequence.get();
    return nullptr;
}
