#pragma once
// What the offline pass being rendered asks of the block steps: that a pass runs (no live input, no MIDI to
// hardware, no loop wrap), the one track it isolates or none for the whole mix, what it plays besides that track (the
// tracks that key its chains, the tracks and groups its audio is routed through), whether the returns and the master
// chain take part, and whether the pass applies the
// master fader and the engine's output gain. Live blocks see the defaults.
//
// Threads: the thread that renders sets it for a pass (a Scope, undone on every way out) and the block steps it runs
// read it on that thread; the audio callback is held meanwhile, so the live blocks read it only while no pass runs.
// One OfflinePass serves one rendering thread: a thread that renders passes of its own (a render worker running
// stems side by side) takes settings of its own.

#include "mix/PassTracks.h"

#include <JuceHeader.h>

class OfflinePass
{
public:
    // Sets the pass for its lifetime: the isolated track as the graph holds its id ("" for the whole mix), whether
    // the returns and the master chain take part, and what it plays besides the track (TrackChains::passOf). Back to
    // the defaults when it ends.
    class Scope
    {
    public:
        Scope (OfflinePass& p, const juce::String& isolatedTrackId, bool withReturnsAndMaster, const PassTracks& besides = {}) : pass (p)
        {
            pass.running = true;
            pass.trackId = isolatedTrackId;
            pass.returnsAndMaster = withReturnsAndMaster;
            pass.played = besides;
        }
        ~Scope() { pass.endPass(); }
        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

    private:
        OfflinePass& pass;
    };

    // Whether a pass runs; its isolated track ("" for the whole mix, valid while the pass runs); whether the returns
    // and the master chain take part.
    bool active() const noexcept { return running; }
    const juce::String& isolatedTrackId() const noexcept { return trackId; }
    bool withReturnsAndMaster() const noexcept { return returnsAndMaster; }
    // What an isolated pass plays besides its track: the tracks it processes only for the sidechain keys they give
    // the chains it runs, the tracks its audio is routed through and the groups it reaches. Nothing for the whole mix.
    const PassTracks& passTracks() const noexcept { return played; }

    // Whether the render applies the master fader and pan and the engine's output gain (a frozen or
    // bounced-in-place track does not: it plays through the master again). Set for a whole render, which may run
    // several passes; true by default.
    bool appliesMasterGains() const noexcept { return masterGains; }
    void setAppliesMasterGains (bool on) noexcept { masterGains = on; }

    // The tempo and time signature the transport had when the render began. Automation moves the transport's as a
    // pass plays, so every pass (and live play after the render) starts from these again, never from where the
    // previous pass left them: each pass of a render, and each render of an unchanged session, has the same length.
    struct Transport
    {
        double tempo = 120.0;
        int timeSigNumerator = 4, timeSigDenominator = 4;
    };
    // Held from the start of a render to its end; a pass run outside a render leaves the transport as it is.
    void holdTransport (const Transport& atStart) noexcept { start = atStart; held = true; }
    void releaseTransport() noexcept { held = false; }
    const Transport* transportAtStart() const noexcept { return held ? &start : nullptr; }

    // Back to the defaults of live play (the end of a render).
    void endPass() noexcept
    {
        running = false;
        trackId = {};
        returnsAndMaster = true;
        played = {};
    }

private:
    bool running = false;
    juce::String trackId;
    bool returnsAndMaster = true;
    PassTracks played;
    bool masterGains = true;
    Transport start;
    bool held = false;
};
