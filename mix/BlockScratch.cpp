// The audio block's own buffers: sized while no block runs, used by the thread that runs the blocks.
#include "mix/BlockScratch.h"

#include "mix/BufferSizing.h"
#include "playback/ClipScheduler.h"
#include "playback/RtGraph.h"
#include "rt/DeferredDeleteQueue.h"

BlockScratch::BlockScratch (int outputChannels, int midiBytes)
    : outputChannelCount (outputChannels), mixBuffer (2, 0), clipScratch (2, 0), outputMapBuffer (outputChannels, 0)
{
    scratchMidi.ensureSize ((size_t) midiBytes);
}

void BlockScratch::prepare (int capacity)
{
    sizeBuffer (mixBuffer, 2, capacity);
    sizeBuffer (clipScratch, 2, capacity);
    sizeBuffer (outputMapBuffer, outputChannelCount, capacity);
    // Published last: a block that sees the new capacity finds every buffer already sized.
    preparedCapacity.store (capacity, std::memory_order_release);
}

const std::shared_ptr<const RtGraph>& BlockScratch::pickUpGraph (ClipScheduler& scheduler) noexcept
{
    scheduler.pickUpGraph (audioGraph);
    playing.store (audioGraph != nullptr ? audioGraph->generation : 0, std::memory_order_release);
    return audioGraph;
}

void BlockScratch::adoptGraph (std::shared_ptr<const RtGraph>& next) noexcept
{
    DeferredDeleteQueue::adopt (next, audioGraph);
    playing.store (audioGraph != nullptr ? audioGraph->generation : 0, std::memory_order_release);
}
