/*
 * Sizes, clears and frees the delay rings that the audio thread works on between prepare and
 * release.
 */
#include "engine/MixerGraph.h"

void MixerGraph::prepare (int length)
{
    ringLength = length;
    for (int i = 0; i < trackRings; ++i)
    {
        if (rings[i].getNumChannels() != 2 || rings[i].getNumSamples() != length)
            rings[i].setSize (2, length);
        rings[i].clear();
        writePositions[i] = 0;
        trackLatency[i] = 0;
    }
}

void MixerGraph::release()
{
    for (int i = 0; i < trackRings; ++i)
    {
        // trackLatency keeps its values here; the next prepare zeroes them.
        rings[i].setSize (0, 0);
        writePositions[i] = 0;
    }
    ringLength = 0;
}
