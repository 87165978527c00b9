/*
 * Delays each track in place through its own circular stereo ring, so that tracks with shorter
 * paths line up with the engine latency. The rings must be sized by prepare while no block runs;
 * processing then moves a track's write position and notes how many frames are still to play out
 * once the track falls quiet. The set of path delay lines goes another way: it is published first
 * and takes effect only when the thread that runs the chains picks it up.
 */
#include "mix/MixerGraph.h"
#include "rt/DeferredDeleteQueue.h"

void MixerGraph::prepare (int length)
{
    ringLength = length;
    for (int i = 0; i < trackRings; ++i)
    {
        if (rings[i].getNumChannels() != 2 || rings[i].getNumSamples() != length)
            rings[i].setSize (2, length);
        rings[i].clear();
        writePositions[i] = 0;
        pendingTail[i] = 0;
        pathLatency[i].store (0, std::memory_order_relaxed);
    }
}

void MixerGraph::release()
{
    for (int i = 0; i < trackRings; ++i)
    {
        rings[i].setSize (0, 0);
        writePositions[i] = 0;
    }
    ringLength = 0;
    publishPathDelays (nullptr);
    // No block runs: the set the chains held can go at once.
    auto held = std::move (activeDelays);
    DeferredDeleteQueue::retire (held);
}

void MixerGraph::publishPathDelays (std::shared_ptr<PathDelays> delays)
{
    const auto previous = publishedDelays.exchange (std::move (delays));
    // The chains may still hold the previous set; dropping this reference frees nothing they use.
}

void MixerGraph::pickUpPathDelays() noexcept { publishedDelays.pickUp (activeDelays); }

int MixerGraph::delayOf (int trackIndex) const noexcept
{
    if (trackIndex < 0 || trackIndex >= trackRings)
        return 0;
    const int engine = engineLatency.load (std::memory_order_relaxed);
    const int path = pathLatency[trackIndex].load (std::memory_order_relaxed);
    if (engine < 0 || path < 0)
        return 0;
    // Engine 512 and path 128 give 384; a path longer than the engine latency gives 0, as a track
    // cannot be moved earlier.
    return juce::jlimit (0, 32768, engine - path);
}

void MixerGraph::processTrackWithAdc (int trackIndex, juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    const int d = delayOf (trackIndex);
    // The delay must stay below the ring length: at d == ringLength the read position would fall
    // on the write position and return the sample just written, with no delay.
    if (d == 0 || ringLength < 1 || numSamples < 1 || buffer.getNumChannels() < 1 || d >= ringLength)
        return;
    auto& ring = rings[trackIndex];
    if (ring.getNumSamples() < ringLength || ring.getNumChannels() < 2)
        return;
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;
    float* ringL = ring.getWritePointer (0);
    float* ringR = ring.getWritePointer (1);
    int write = writePositions[trackIndex];
    // With a ring of 1000, write 100 and d 300, read is -200 and wraps to 800.
    int read = write - d;
    if (read < 0)
        read += ringLength;
    bool signal = false;
    for (int k = 0; k < numSamples; ++k)
    {
        // Both inputs are read before left[k] is overwritten, so a mono buffer feeds the right
        // ring undelayed samples.
        const float inL = left[k];
        const float inR = right != nullptr ? right[k] : inL;
        signal = signal || inL != 0.0f || inR != 0.0f;
        ringL[write] = inL;
        ringR[write] = inR;
        left[k] = ringL[read];
        if (right != nullptr)
            right[k] = ringR[read];
        if (++write == ringLength)
            write = 0;
        if (++read == ringLength)
            read = 0;
    }
    writePositions[trackIndex] = write;
    // Signal anywhere in the block sets the full delay, which may be more than is left but never
    // less. Silent blocks count it down: d 300 with blocks of 128 gives 172, 44, 0.
    pendingTail[trackIndex] = signal ? d : juce::jmax (0, pendingTail[trackIndex] - numSamples);
}

bool MixerGraph::hasPendingTail (int trackIndex) const noexcept
{
    return trackIndex >= 0 && trackIndex < trackRings && pendingTail[trackIndex] > 0;
}

void MixerGraph::dropPendingTail (int trackIndex) noexcept
{
    if (! hasPendingTail (trackIndex))
        return;
    rings[trackIndex].clear();
    writePositions[trackIndex] = 0;
    pendingTail[trackIndex] = 0;
}

void MixerGraph::clearDelayState() noexcept
{
    for (int i = 0; i < trackRings; ++i)
    {
        if (rings[i].getNumSamples() > 0)
            rings[i].clear();
        writePositions[i] = 0;
        pendingTail[i] = 0;
    }
    if (activeDelays != nullptr)
        activeDelays->clear();
}
