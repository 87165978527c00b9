#pragma once
// What a render sets for all its passes (whether it applies the master fader and the engine's output gain, the
// tempo and time signature it started from), and the Scope that gives one pass its settings (mix/PassSettings.h):
// the one track it isolates or none for the whole mix, what it plays besides that track (the tracks that key its
// chains, the tracks and groups its audio is routed through), whether the returns and the master chain take part.
// Live blocks see the defaults.
//
// Threads: the thread that renders sets it, and a pass's Scope (undone on every way out); the block steps it runs
// read the pass settings on that thread. The audio callback is held meanwhile, so the live blocks read them only while
// no pass runs. One OfflinePass serves one rendering thread: a thread that renders passes of its own (a render worker
// running stems side by side) takes a transport hold and pass settings of its own.

#include "mix/PassSettings.h"
#include "mix/PassTracks.h"

#include <JuceHeader.h>

class OfflinePass
{
public:
    // Sets the pass settings for its lifetime: the isolated track as the graph holds its id ("" for the whole mix),
    // whether the returns and the master chain take part, what it plays besides the track (TrackChains::passOf), and
    // whether it applies the master fader (the render's appliesMasterGains). Back to the defaults when it ends.
    class Scope
    {
    public:
        Scope (PassSettings& s, const juce::String& isolatedTrackId, bool withReturnsAndMaster, const PassTracks& besides,
               bool masterFader) : settings (s)
        {
            settings.isolatedTrackId = isolatedTrackId;
            settings.withReturnsAndMaster = withReturnsAndMaster;
            settings.tracks = besides;
            settings.masterFader = masterFader;
        }
        ~Scope() { settings = {}; }
        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

    private:
        PassSettings& settings;
    };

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

private:
    bool masterGains = true;
    Transport start;
    bool held = false;
};
