#pragma once
// What an offline pass of one track plays besides that track, as masks over the graph's tracks (bit t for track t)
// and groups (bit g for group g), worked out once per pass (TrackChains::passOf) and read by every block of it.
//
// Threads: plain values; made on the thread that renders and read by the block steps it runs.

#include <cstdint>

struct PassTracks
{
    // Tracks played for the sidechain keys they give the chains the pass runs: each as in the mix up to its
    // sidechain source, neither mixed nor sent.
    uint64_t keys = 0;
    // Tracks the rendered track's audio (or MIDI) is routed through on its way to the master: each plays what
    // reaches it through the routes, with its own clips, input and notes left out, through its chain, sends,
    // fader and output as in the mix.
    uint64_t through = 0;
    // Groups that the rendered track's audio, or a track it is routed through, reaches: the only groups whose
    // chains run in the pass (no other group hears anything of it).
    uint32_t groups = 0;
};
