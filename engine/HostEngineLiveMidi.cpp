// Audio thread: the live MIDI and transport advance of one block (after the block set-up,
// before the master section). Takes no blocking lock, does no I/O; only MIDI storage may grow.

#include "engine/HostEngine.h"
#include "mix/MidiFloodPolicy.h"
#include "playback/TransportMath.h"
#include "rt/DeferredDeleteQueue.h"

void HostEngine::echoAndCaptureTrackMidi (const AudioBlockContext& ctx) noexcept
{
    auto* trackEvents = liveInput.trackEvents();
    const int trackEventCount = midiServices.drainTrackEvents (trackEvents, LiveInput::trackMidiEventSlots);
    liveInput.setTrackEventCount (trackEventCount);

    // The track outputs and the capture buffer see the live commands and the track events together,
    // all at the block's start.
    blockScratch.midi().clear();
    for (const auto event : liveInput.blockMidi())
        blockScratch.midi().addEvent (event.data, event.numBytes, 0);
    for (int i = 0; i < trackEventCount; ++i)
        if (trackEvents[i].length > 0)
            blockScratch.midi().addEvent (trackEvents[i].bytes, trackEvents[i].length, 0);
    midiServices.sendTrackMidiToOutputs (blockScratch.midi());
    if (ctx.blockBeats > 0.0)
        midiCapture.feedBlock (blockScratch.midi(), ctx.blockBeats, ctx.blockStartBeat, transportState.playing(),
                               ctx.numSamples);
    blockScratch.midi().clear();
}

void HostEngine::runIdleTrackMidi (AudioBlockContext& ctx) noexcept
{
    const double engineRate = transportState.sampleRate();
    const double tempo = TransportMath::clampTempo (transportState.tempo());
    ctx.blockStartBeat = transportState.position();
    ctx.blockBeats = std::max (tempo, 1.0) / 60.0 * ctx.numSamples / (engineRate > 0.0 ? engineRate : 48000.0);

    liveInput.blockMidi().clear();   // the live commands wait in their ring for the first block that plays them
    echoAndCaptureTrackMidi (ctx);
    liveInput.setTrackEventCount (0);   // no track chain runs in this block
}

void HostEngine::runLiveMidiAndTransport (AudioBlockContext& ctx) noexcept
{
    liveInput.takeNotes();
    echoAndCaptureTrackMidi (ctx);
    auto& liveMidi = liveInput.blockMidi();

    // The release goes ahead of the block's live commands: a note sent after a stop lands after the
    // note-offs of the stop, so it sounds.
    ctx.releaseRequested = noteSequences.takeReleaseRequest();
    if (ctx.releaseRequested)
    {
        blockScratch.midi().clear();
        noteSequences.releasePrimary (blockScratch.midi(), 0);
        blockScratch.midi().addEvents (liveMidi, 0, -1, 0);
        liveMidi.swapWith (blockScratch.midi());
    }

    if (transportState.playing())
    {
        // With a device chain of its own the insert track plays its notes there, not through the primary plug-in.
        if (! ctx.insertTrackHasChain)
            noteSequences.renderPrimary (liveMidi, liveBlock.sequenceTransport(), ctx.blockStartBeat, ctx.numSamples);

        const auto loop = TransportMath::usableLoop (ctx.loopStart, ctx.loopEnd);
        const auto advance = TransportMath::advanceBlock (ctx.blockStartBeat, ctx.blockBeats,
                                                          transportState.looping(),
                                                          transportState.tempo(), loop,
                                                          transportState.arrangementBeats(),
                                                          ctx.numSamples, ctx.sampleRate);
        // A seek that came while the block ran stands: the block neither moves the position past it nor stops.
        if (transportState.advancePosition (ctx.blockStartBeat, advance.position) && advance.reachedEnd)
        {
            // At the block's last sample: a note that began inside this block must not be ended ahead of its start.
            noteSequences.releasePrimary (liveMidi, ctx.numSamples - 1);
            transportState.setPlaying (false);
        }
    }

    liveInput.capBlockMidi (ctx.numSamples, blockScratch.midi());
}
