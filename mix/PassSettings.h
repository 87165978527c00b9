#pragma once
// What the pass a block belongs to asks of the block steps: the one track it isolates or none for the whole mix, what
// it plays besides that track, whether the returns and the master chain take part and whether it applies the master
// fader. Live blocks see the defaults.
//
// Threads: a plain value; the thread that renders fills it for a pass and the block steps it runs read it on that
// thread. The audio callback is held while a pass runs, so live blocks read it only while it holds the defaults.

#include "mix/PassTracks.h"

#include <JuceHeader.h>

struct PassSettings
{
    juce::String isolatedTrackId;      // as the graph holds it; "" for the whole mix
    bool withReturnsAndMaster = true;
    // What an isolated pass plays besides its track (TrackChains::passOf); nothing for the whole mix.
    PassTracks tracks;
    // Whether the pass applies the master fader and pan (a frozen or bounced-in-place track does not: it plays
    // through the master again). A render sets it for all its passes, a render worker's too.
    bool masterFader = true;
};
