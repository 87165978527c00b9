// Live play on the live workers: the message thread works out the plan for each graph and registry it publishes;
// the audio thread takes it up and, while the tracks' chains cost enough to make the hand-over pay, runs the same
// tasks an offline render would (TrackChainsParallel.cpp) on the workers beside it. The result is the same to the bit
// either way, so the rule only decides where the time goes.
#include "mix/TrackChains.h"
#include "mix/TrackChainsBlock.h"

void TrackChains::planLiveBlocks (std::shared_ptr<const RtGraph> graph, std::shared_ptr<const RtPluginRegistry> registry,
                                  int capacity)
{
    if (livePool.threads() < 1 || graph == nullptr || registry == nullptr || capacity < 1)
    {
        if (livePlans.publishedByPublisher() != nullptr)
            livePlans.exchange (nullptr);
        return;
    }
    if (const auto& current = livePlans.publishedByPublisher();
        current != nullptr && current->heldGraph == graph && current->heldRegistry == registry && current->capacity >= capacity)
        return;

    int most = 0;
    std::shared_ptr<Parallel> plan = makePlan (*graph, *registry, capacity, true, most);
    plan->livePool = &livePool;
    plan->heldGraph = std::move (graph);
    plan->heldRegistry = std::move (registry);
    // With fewer than two tasks of any kind nothing is handed over: the plan only records that this pair is planned.
    if (most >= 2)
    {
        // Written once here, so that no worker takes the page faults of fresh memory in its first block.
        for (const auto& task : plan->tasks)
            if (task.eligible)
                for (const int t : task.tracks)
                    for (auto* buffer : { &plan->stages[(size_t) t].work, &plan->stages[(size_t) t].preFx, &plan->stages[(size_t) t].postFx })
                        for (int ch = 0; ch < buffer->getNumChannels(); ++ch)
                            juce::FloatVectorOperations::clear (buffer->getWritePointer (ch), buffer->getNumSamples());
        plan->sizeScratch (RtWorkerPool::maxThreads, midiBytes);
    }
    // The audio thread's copy of the plan it replaces goes through the deferred-delete queue when it takes this one.
    livePlans.exchange (std::move (plan));
}

void TrackChains::dropLivePlan() noexcept
{
    livePlans.exchange (nullptr);
    livePlan.reset();
}

TrackChains::Parallel* TrackChains::choosePlan (const Block& block, const RtGraph& graph, const RtPluginRegistry& registry) noexcept
{
    if (block.offline)
        return parallel.get();
    if (! block.live)
        return nullptr;
    livePlans.pickUp (livePlan);
    auto* plan = livePlan.get();
    if (plan == nullptr || plan->graph != &graph || plan->registry != &registry)
        return nullptr;
    plan->taskTicks = -1;
    const bool always = liveThreshold.load (std::memory_order_relaxed) <= 0.0f;
    plan->handOver = livePool.threads() > 0 && (always || (liveHandOver && livePace.allows()));
    return plan;
}

void TrackChains::measureLiveCost (juce::int64 serialTicks, double periodMicros) noexcept
{
    // What the tracks took on one thread: measured so when they ran in place, else the sum of the tasks and the
    // mix's pass over them. A running average over about 16 blocks, so that one heavy block does not switch.
    const bool handedOver = blockPlan->taskTicks >= 0;
    const auto ticks = handedOver ? blockPlan->taskTicks : serialTicks;
    static const double microsPerTick = 1.0e6 / (double) juce::Time::getHighResolutionTicksPerSecond();
    const float micros = (float) ((double) ticks * microsPerTick);
    if (handedOver)
    {
        const auto holdsBefore = livePace.holds();
        livePace.handedOver ((double) serialTicks * microsPerTick, (double) micros, periodMicros);
        if (livePace.holds() != holdsBefore)
            liveHolds.fetch_add (1, std::memory_order_relaxed);
    }
    else
    {
        livePace.ranAlone();
    }
    float average = liveCost.load (std::memory_order_relaxed);
    average += (micros - average) * (1.0f / 16.0f);
    liveCost.store (average, std::memory_order_relaxed);
    const float threshold = liveThreshold.load (std::memory_order_relaxed);
    liveHandOver = threshold <= 0.0f || average >= (liveHandOver ? 0.6f * threshold : threshold);
    if (handedOver)
        liveBlocks.fetch_add (1, std::memory_order_relaxed);
}
