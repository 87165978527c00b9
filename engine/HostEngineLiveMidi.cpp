// Audio device thread: live MIDI and the transport advance of every block.
#include "engine/HostEngine.h"

#include "engine/MidiFloodPolicy.h"

void HostEngine::runLiveMidiAndTransport (AudioBlockContext& ctx) noexcept
{
    ctx.releaseRequested = releaseSequenceNotesRequest.exchange (false, std::memory_order_acq_rel);

    // The flood cap writes into trackMidi, which is free at this point of the block, and swaps it in.
    if (! liveMidi.isEmpty())
    {
        const auto capped = MidiFloodPolicy::applyCap (liveMidi, trackMidi, ctx.numSamples);
        liveMidi.swapWith (trackMidi);
        trackMidi.clear();
        if (capped.capped)
            midiFloodDrops.fetch_add ((uint64_t) capped.dropped, std::memory_order_relaxed);
    }
}
