// The render thread and its workers: an offline block's tracks that depend on no other track run on the render
// workers first, each keeping what it hands to the shared buses; the render thread then goes through every track
// in the mix's order, adding what a worker kept exactly where a track processed in place adds it and processing
// the other tracks in place. Floating-point sums depend on their order, so this is what keeps the render the same
// to the bit as one on a single thread.
//
// A track runs ahead when nothing reaches it from another track in the block (no feed, no MIDI, no sidechain that
// one of its devices reads), it sends no MIDI to another track and none of its devices talks to hardware. Tracks
// that share a device, an audio file or the stretch voices (which are handed out in the order clips ask for them)
// run as one task, one after the other in the mix's order, so that each is used by one thread at a time in the
// order a single thread would use it; if one of them cannot run ahead, or is not processed in the block, none does.
//
// Groups of one depth, whose buses are complete once the deeper ones are mixed in, run their chains on the workers
// beside each other; the render thread then takes each one's sends, fader and output in the groups' order. After
// them the returns that depend on no other return run their chains on the workers, each on its own bus, up to their
// faders; the render thread then adds the buses into the master in slot order, as it adds the others' after
// processing them in place.
//
// Where nothing of a block's tracks and groups hears what the block before made in its returns and master (no track
// resamples the master, no device of a return or the master runs anywhere else, keys from a track, or talks to
// hardware), the render thread hands a block's returns and master over to the workers once its tracks and groups are
// mixed, and goes on with the next block's tracks; it waits for them when that block's tracks are mixed in turn. The
// returns and master then work on buses of their own, with their own block's strip automation and play head. A device
// parameter that automation sets on one of their devices waits for them too.
#include "hosting/PluginBridge.h"
#include "hosting/RtPluginRegistry.h"
#include "mix/BufferSizing.h"
#include "mix/FloatContainment.h"
#include "mix/TelemetrySink.h"
#include "mix/TrackChains.h"
#include "mix/TrackChainsBlock.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <utility>

namespace
{
int findRoot (std::vector<int>& parent, int i) noexcept
{
    while (parent[(size_t) i] != i)
        i = parent[(size_t) i] = parent[(size_t) parent[(size_t) i]];
    return i;
}

void join (std::vector<int>& parent, int a, int b) noexcept
{
    a = findRoot (parent, a);
    b = findRoot (parent, b);
    if (a != b)
        parent[(size_t) std::max (a, b)] = std::min (a, b);
}

// Whether this block may hand chains to the workers: an offline block of the render the plan was made for, or a
// live block of the graph and registry the live plan was made for, while the live rule hands them over.
bool runsOnWorkers (const TrackChains::Parallel* plan, const TrackChains::BlockState& s) noexcept
{
    if (plan == nullptr || plan->graph != &s.graph || plan->registry != &s.registry)
        return false;
    if (plan->livePool != nullptr ? ! (s.live && ! s.offline && plan->handOver && s.n <= plan->capacity)
                                  : (! s.offline || plan->workers->active() < 1))
        return false;
    // A device that the bypass policy switches off in this block is skipped by every device of its name that runs
    // after it: only the mix's own order gives the same result.
    return FloatContainment::policy() != FloatContainment::Policy::bypass;
}
void runOnWorkers (TrackChains::Parallel& plan, int count, RenderWorkers::TaskFunction task, void* chains,
                   RenderWorkers::CallerTurn turn = nullptr) noexcept
{
    if (plan.livePool != nullptr)
        plan.livePool->run (count, task, chains);
    else
        plan.workers->run (count, task, chains, turn, chains);
}
} // namespace

void TrackChains::beginParallelRender (const RtGraph& graph, const RtPluginRegistry& registry, int capacity, bool besideAllowed)
{
    endParallelRender();
    if (renderWorkerCount < 1)
        return;
    int most = 0;
    auto plan = makePlan (graph, registry, capacity, false, most);
    if (most < 2)
        return;
    const int threads = juce::jmin (renderWorkerCount, most - 1);
    plan->sizeScratch (threads, midiBytes);
    if (besideAllowed && renderPipelinedFlag)
        plan->beside = makeBeside (graph, registry, capacity);
    if (plan->beside != nullptr)
    {
        for (int r = 0; r < maxReturns; ++r)
            if (plan->returnOnWorkers[r])
                plan->beside->returnTasks.push_back (r);
        if (plan->beside->returnTasks.size() < 2)
            plan->beside->returnTasks.clear();
        for (const int r : plan->beside->returnTasks)
            plan->beside->returnOnTask[r] = true;
    }
    plan->workers = std::make_unique<RenderWorkers> (threads);
    parallel = std::move (plan);
}

std::unique_ptr<TrackChains::Beside> TrackChains::makeBeside (const RtGraph& graph, const RtPluginRegistry& registry, int capacity)
{
    if ((int) graph.tracks.size() > maxTracks)
        return nullptr;
    const int tracks = (int) graph.tracks.size();
    // The devices of the returns and the master: none keys from a track (whose source the next block's tracks
    // write), none talks to hardware (whose buffers they share), and none runs in a track's or a group's chain.
    std::vector<const PluginBridge*> devices;
    bool safe = true;
    auto collect = [&] (const RtDeviceView* list, int count) {
        for (int d = 0; d < count; ++d)
        {
            if (list[d].sidechainTrackIndex >= 0)
                safe = false;
            if (auto* bridge = findDevice (registry, list[d].instanceId))
            {
                if (bridge->takesSidechain() && sendsToHardware (*bridge))
                    safe = false;
                devices.push_back (bridge);
            }
        }
    };
    for (int t = 0; t < tracks; ++t)
    {
        const auto& view = graph.tracks[(size_t) t];
        if (view.isReturn)
            collect (view.devices, view.deviceCount);
        // A track that resamples the master hears the block before's master.
        else if (view.inputResampling)
            safe = false;
    }
    collect (graph.masterDevices, graph.masterDeviceCount);
    std::sort (devices.begin(), devices.end());
    auto shared = [&] (const RtDeviceView* list, int count) {
        for (int d = 0; d < count; ++d)
            if (auto* bridge = findDevice (registry, list[d].instanceId); bridge != nullptr && std::binary_search (devices.begin(), devices.end(), bridge))
                return true;
        return false;
    };
    for (int t = 0; t < tracks; ++t)
        if (const auto& view = graph.tracks[(size_t) t]; ! view.isReturn && shared (view.devices, view.deviceCount))
            safe = false;
    for (const auto& group : graph.groups)
        if (shared (group.devices, group.deviceCount))
            safe = false;
    if (! safe)
        return nullptr;

    auto beside = std::make_unique<Beside>();
    // A master chain that shares no device with a return runs apart from the returns, beside the next block's.
    beside->masterApart = graph.masterDeviceCount > 0 && std::adjacent_find (devices.begin(), devices.end()) == devices.end();
    devices.erase (std::unique (devices.begin(), devices.end()), devices.end());
    beside->devices = std::move (devices);
    for (auto& slot : beside->slots)
    {
        for (auto& bus : slot.returns)
            sizeBuffer (bus, 2, capacity);
        sizeBuffer (slot.out, 2, capacity);
    }
    beside->returnTasks.reserve (maxReturns);
    return beside;
}

bool TrackChains::runsBeside (const BlockState& s) const noexcept
{
    const auto* plan = blockPlan;
    return plan != nullptr && plan == parallel.get() && plan->beside != nullptr && s.block.transport != nullptr && s.offline
        && ! s.isolating && s.block.withReturnsAndMaster && s.n <= plan->capacity && runsOnWorkers (plan, s);
}

void TrackChains::handOverBeside (const BlockState& s, juce::AudioBuffer<float>& out) noexcept
{
    auto& beside = *parallel->beside;
    // The slot this block fills is no earlier block's: the one that had it was handed on after the block before.
    auto& slot = beside.slots[beside.filling];
    const int n = s.n;
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::copy (slot.out.getWritePointer (ch), out.getReadPointer (juce::jmin (ch, out.getNumChannels() - 1)), n);
    slot.outView.setDataToReferTo (slot.out.getArrayOfWritePointers(), 2, n);
    slot.frames = n;
    slot.block = s.block;
    slot.block.automation = &slot.automation;
    // The strips the returns and the master read; the next block's automation overwrites the engine's.
    slot.automation.master = s.automation->master;
    for (int r = 0; r < s.returnCount; ++r)
        if (const int i = s.graph.returnTrackIndex[r]; i >= 0 && i < AutomationBlockOutputs::maxTracks)
            slot.automation.tracks[i] = s.automation->tracks[i];
    slot.position = TransportState::PlayHead::positionOf (*s.block.transport, s.block.running);
    slot.state.emplace (s.graph, s.registry, slot.block, slot.outView);
    static_cast<BlockValues&> (*slot.state) = s;
    slot.state->automation = &slot.automation;
    slot.state->pathDelays = nullptr;
    slot.state->returns = slot.returns;

    // The batch before finishes first: its returns' devices run again in this one, and its master's in the next.
    finishRunning();
    beside.returnsRunning = &slot;
    beside.masterRunning = std::exchange (beside.masterDue, nullptr);
    beside.held = true;
    beside.filling = (beside.filling + 1) % 3;
    const int tasks = (int) beside.returnTasks.size();
    beside.returnsLeft.store (tasks, std::memory_order_relaxed);
    ++blocksBeside;
    if (tasks >= 2)
        ++returnBlocksOnWorkers;
    const int masterTask = beside.masterRunning != nullptr ? 1 : 0;
    mastersBeside += (uint64_t) masterTask;
    parallel->workers->runBeside (juce::jmax (1, tasks) + masterTask, &TrackChains::runBesideTask, this);
}

void TrackChains::runBesideTask (void* chains, int task, int worker) noexcept
{
    auto& self = *static_cast<TrackChains*> (chains);
    auto& beside = *self.parallel->beside;
    if (beside.masterRunning != nullptr && task-- == 0)
    {
        self.masterBeside (*beside.masterRunning, worker);
        return;
    }
    auto& slot = *beside.returnsRunning;
    auto& midi = self.parallel->scratch[(size_t) worker].midi;
    // The devices hear the play head where this block left it, wherever the next block's tracks have moved it.
    const TransportState::PlayHead::Held position (slot.position);
    if (task < (int) beside.returnTasks.size())
    {
        const int r = beside.returnTasks[(size_t) task];
        slot.returnMix[r] = self.processReturn (*slot.state, r, midi);
        if (beside.returnsLeft.fetch_sub (1, std::memory_order_acq_rel) != 1)
            return;
    }
    const bool* ran = beside.returnTasks.empty() ? nullptr : beside.returnOnTask;
    if (beside.masterApart)
        self.returnsInto (*slot.state, slot.outView, midi, ran, slot.returnMix);
    else
        self.returnsAndMaster (*slot.state, slot.outView, midi, ran, slot.returnMix);
}

void TrackChains::masterBeside (BesideSlot& slot, int worker) noexcept
{
    const TransportState::PlayHead::Held position (slot.position);
    masterOf (*slot.state, slot.outView, parallel->scratch[(size_t) worker].midi);
}

void TrackChains::finishRunning() noexcept
{
    auto& beside = *parallel->beside;
    if (beside.returnsRunning == nullptr)
        return;
    parallel->workers->finishBeside();
    if (beside.masterRunning != nullptr)
        beside.finish (std::exchange (beside.masterRunning, nullptr));
    auto* returned = std::exchange (beside.returnsRunning, nullptr);
    if (beside.masterApart)
        beside.masterDue = returned;
    else
        beside.finish (returned);
}

void TrackChains::joinBeside() noexcept
{
    if (parallel == nullptr || parallel->beside == nullptr)
        return;
    finishRunning();
    if (auto* due = std::exchange (parallel->beside->masterDue, nullptr))
    {
        masterBeside (*due, 0);
        parallel->beside->finish (due);
    }
}

bool TrackChains::renderRunsBeside() const noexcept
{
    return parallel != nullptr && parallel->beside != nullptr;
}

bool TrackChains::blockHeldBeside() const noexcept
{
    return renderRunsBeside() && parallel->beside->held;
}

const juce::AudioBuffer<float>* TrackChains::takeFinishedBeside (int& frames) noexcept
{
    if (! renderRunsBeside() || parallel->beside->finishedCount == 0)
        return nullptr;
    auto& beside = *parallel->beside;
    auto* slot = beside.finished[0];
    for (int i = 1; i < beside.finishedCount; ++i)
        beside.finished[i - 1] = beside.finished[i];
    --beside.finishedCount;
    frames = slot->frames;
    return &slot->outView;
}

const juce::AudioBuffer<float>* TrackChains::finishBeside (int& frames) noexcept
{
    if (! renderRunsBeside())
        return nullptr;
    joinBeside();
    parallel->beside->held = false;
    return takeFinishedBeside (frames);
}

void TrackChains::beforeDeviceParams (const AutomationBlockOutputs& out, const RtPluginRegistry* registry) noexcept
{
    if (out.deviceParamCount < 1 || registry == nullptr || parallel == nullptr || parallel->beside == nullptr
        || ! parallel->beside->busy())
        return;
    const auto& devices = parallel->beside->devices;
    for (int i = 0; i < out.deviceParamCount && i < AutomationBlockOutputs::maxDeviceParams; ++i)
        if (auto* bridge = findDevice (*registry, out.deviceParams[i].deviceInstanceId);
            bridge != nullptr && std::binary_search (devices.begin(), devices.end(), bridge))
        {
            joinBeside();
            return;
        }
}

std::unique_ptr<TrackChains::Parallel> TrackChains::makePlan (const RtGraph& graph, const RtPluginRegistry& registry,
                                                              int capacity, bool live, int& most)
{
    auto plan = std::make_unique<Parallel>();
    plan->graph = &graph;
    plan->registry = &registry;
    plan->capacity = capacity;

    const int tracks = juce::jmin ((int) graph.tracks.size(), maxTracks);
    std::vector<bool> eligible ((size_t) tracks, true);
    std::vector<int> parent ((size_t) tracks);
    std::iota (parent.begin(), parent.end(), 0);
    std::map<const PluginBridge*, int> deviceOwner;
    std::map<const void*, int> assetOwner;
    int voiceOwner = -1;

    auto readsSidechains = [&] (const RtDeviceView* devices, int count) {
        bool any = false;
        for (int d = 0; d < count; ++d)
            if (const int source = devices[d].sidechainTrackIndex; source >= 0)
            {
                any = true;
                if (source < maxTracks)
                    plan->sidechainRead[source] = true;
            }
        return any;
    };
    for (const auto& group : graph.groups)
        readsSidechains (group.devices, group.deviceCount);
    readsSidechains (graph.masterDevices, graph.masterDeviceCount);

    for (int t = 0; t < (int) graph.tracks.size(); ++t)
    {
        const auto& view = graph.tracks[(size_t) t];
        const bool routes = view.outputMode == RtOutputMode::track;
        if (routes && view.outputTrackIndex >= 0 && view.outputTrackIndex < tracks)
            eligible[(size_t) view.outputTrackIndex] = false;
        const bool sidechained = readsSidechains (view.devices, view.deviceCount);
        // A return's chain runs after every track, whichever thread ran them.
        if (t >= tracks || view.isReturn)
            continue;
        if (sidechained || (routes && view.isMidi))
            eligible[(size_t) t] = false;
        // Live play sends a MIDI track's MIDI to its hardware port in the mix's order.
        if (live && view.isMidi && view.hasMidiOutput && view.midiOutputPort[0] != 0)
            eligible[(size_t) t] = false;
        for (int d = 0; d < view.deviceCount; ++d)
        {
            if ((view.devices[d].flags & RtDeviceView::flagBypassed) != 0)
                continue;
            auto* bridge = findDevice (registry, view.devices[d].instanceId);
            if (bridge == nullptr)
                continue;
            if (bridge->takesSidechain() && sendsToHardware (*bridge))
                eligible[(size_t) t] = false;
            if (const auto [at, added] = deviceOwner.emplace (bridge, t); ! added)
                join (parent, at->second, t);
        }
        for (int i = view.firstClip; i < view.firstClip + view.clipCount; ++i)
        {
            if (i < 0 || i >= (int) graph.clips.size())
                continue;
            const auto& clip = graph.clips[(size_t) i];
            if (clip.usesVoice)
                join (parent, voiceOwner < 0 ? (voiceOwner = t) : voiceOwner, t);
            if (clip.asset != nullptr)
                if (const auto [at, added] = assetOwner.emplace (clip.asset, t); ! added)
                    join (parent, at->second, t);
        }
    }

    // One task per set of tracks joined by what they share, its tracks in the mix's order.
    plan->taskOfTrack.assign ((size_t) tracks, -1);
    std::vector<int> taskOfRoot ((size_t) tracks, -1);
    auto place = [&] (int t) {
        if (t < 0 || t >= tracks || graph.tracks[(size_t) t].isReturn)
            return;
        const int root = findRoot (parent, t);
        if (taskOfRoot[(size_t) root] < 0)
        {
            taskOfRoot[(size_t) root] = (int) plan->tasks.size();
            plan->tasks.emplace_back();
        }
        auto& task = plan->tasks[(size_t) taskOfRoot[(size_t) root]];
        task.tracks.push_back (t);
        task.eligible = task.eligible && eligible[(size_t) t];
        plan->taskOfTrack[(size_t) t] = taskOfRoot[(size_t) root];
    };
    forEachTrackInOrder (graph, (int) graph.tracks.size(), place);
    // A track that is in no task (an index past the last one the chains hold) may still share a device.
    for (int t = tracks; t < (int) graph.tracks.size(); ++t)
        for (int d = 0; d < graph.tracks[(size_t) t].deviceCount; ++d)
            if (auto found = deviceOwner.find (findDevice (registry, graph.tracks[(size_t) t].devices[d].instanceId));
                found != deviceOwner.end() && plan->taskOfTrack[(size_t) found->second] >= 0)
                plan->tasks[(size_t) plan->taskOfTrack[(size_t) found->second]].eligible = false;

    // Groups beside each other: one that shares a device hands it over in the groups' order; a hardware insert
    // shares the hardware buffers.
    // A chain with a hardware insert, or with a device another chain of its kind runs, keeps to the render thread
    // (and so does that other chain).
    auto keepSharedAndHardware = [&registry] (const RtDeviceView* devices, int count, int chain, bool* onWorkers,
                                              std::map<const PluginBridge*, int>& seen) {
        for (int d = 0; d < count; ++d)
        {
            auto* bridge = findDevice (registry, devices[d].instanceId);
            if (bridge == nullptr)
                continue;
            if (bridge->takesSidechain() && sendsToHardware (*bridge))
                onWorkers[chain] = false;
            if (const auto [at, added] = seen.emplace (bridge, chain); ! added)
                onWorkers[chain] = onWorkers[at->second] = false;
        }
    };
    const int groups = juce::jmin ((int) graph.groups.size(), maxGroups);
    std::map<const PluginBridge*, int> groupDevices;
    for (int g = 0; g < groups; ++g)
        plan->groupOnWorkers[g] = true;
    for (int g = 0; g < groups; ++g)
        keepSharedAndHardware (graph.groups[(size_t) g].devices, graph.groups[(size_t) g].deviceCount, g, plan->groupOnWorkers,
                               groupDevices);
    int groupsBeside = 0;
    for (int g = 0; g < groups; ++g)
        groupsBeside += plan->groupOnWorkers[g] && graph.groups[(size_t) g].deviceCount > 0 ? 1 : 0;

    // Returns beside each other. A return keyed from another return, or keying one, hears what that return's
    // chain made in the block; one that shares a device hands it over in the mix's order; a hardware insert shares
    // the hardware buffers: those stay on the render thread, in slot order.
    const int returns = juce::jmin (graph.returnCount, maxReturns);
    int slotOfTrack[maxTracks];
    std::fill (std::begin (slotOfTrack), std::end (slotOfTrack), -1);
    for (int r = 0; r < returns; ++r)
        if (const int i = graph.returnTrackIndex[r]; i >= 0 && i < tracks && graph.tracks[(size_t) i].isReturn)
        {
            // Two slots of one return would run its chain twice at once.
            const bool taken = slotOfTrack[i] >= 0;
            if (taken)
                plan->returnOnWorkers[slotOfTrack[i]] = false;
            slotOfTrack[i] = r;
            plan->returnOnWorkers[r] = ! taken;
        }
    std::map<const PluginBridge*, int> returnDevices;
    for (int r = 0; r < returns; ++r)
    {
        const int i = graph.returnTrackIndex[r];
        if (i < 0 || i >= tracks || slotOfTrack[i] < 0)
            continue;
        const auto& view = graph.tracks[(size_t) i];
        for (int d = 0; d < view.deviceCount; ++d)
            if (const int source = view.devices[d].sidechainTrackIndex; source >= 0 && source < tracks && slotOfTrack[source] >= 0)
                plan->returnOnWorkers[r] = plan->returnOnWorkers[slotOfTrack[source]] = false;
        keepSharedAndHardware (view.devices, view.deviceCount, r, plan->returnOnWorkers, returnDevices);
    }
    int besideEachOther = 0;
    for (int r = 0; r < returns; ++r)
        besideEachOther += plan->returnOnWorkers[r] ? 1 : 0;

    int runnable = 0;
    for (const auto& task : plan->tasks)
        if (task.eligible)
        {
            ++runnable;
            for (const int t : task.tracks)
            {
                auto& stage = plan->stages[(size_t) t];
                sizeBuffer (stage.work, 2, capacity);
                sizeBuffer (stage.preFx, 2, capacity);
                sizeBuffer (stage.postFx, 2, capacity);
            }
        }
    most = std::max ({ runnable, groupsBeside, besideEachOther });
    plan->taskFinished = std::make_unique<std::atomic<uint32_t>[]> (plan->tasks.size());
    plan->running.reserve ((size_t) runnable);
    plan->runningGroups.reserve ((size_t) groups);
    plan->runningReturns.reserve ((size_t) besideEachOther);
    return plan;
}

void TrackChains::endParallelRender() noexcept
{
    // What runs beside works on the plan's slots: it finishes before they go.
    joinBeside();
    parallel.reset();
}

int TrackChains::renderWorkersStarted() const noexcept
{
    return parallel != nullptr ? parallel->workers->threads() : 0;
}

void TrackChains::useRenderWorkers (int workers) noexcept
{
    if (parallel != nullptr)
        parallel->workers->setActive (workers);
}

int TrackChains::renderWorkersInUse() const noexcept
{
    return parallel != nullptr ? parallel->workers->active() : 0;
}

void TrackChains::runTask (void* chains, int task, int worker) noexcept
{
    auto& self = *static_cast<TrackChains*> (chains);
    auto& plan = *self.blockPlan;
    auto& scratch = plan.scratch[(size_t) worker];
    const auto started = plan.livePool != nullptr ? juce::Time::getHighResolutionTicks() : 0;
    for (const int t : plan.tasks[(size_t) plan.running[(size_t) task]].tracks)
    {
        auto& stage = plan.stages[(size_t) t];
        TrackScratch own { stage.work, scratch.midi, scratch.capped };
        self.processTrack (*plan.state, t, own, &stage);
        scratch.floodDrops += own.floodDrops;
    }
    plan.taskFinished[(size_t) plan.running[(size_t) task]].store (plan.blockNumber, std::memory_order_release);
    if (plan.livePool != nullptr)
        scratch.ticks += juce::Time::getHighResolutionTicks() - started;
}

bool TrackChains::mixFinishedTracks (void* chains) noexcept
{
    auto& self = *static_cast<TrackChains*> (chains);
    auto& plan = *self.blockPlan;
    const auto& s = *plan.state;
    bool took = false;
    // Up to the first track that is not run ahead in this block: the mix processes that one in place once the
    // batch has finished, and everything after it in order.
    for (const int places = tracksInOrder (s.graph, s.trackCount); plan.mixedUpTo < places; ++plan.mixedUpTo)
    {
        const int t = trackInOrder (s.graph, plan.mixedUpTo);
        if (t < 0 || t >= s.trackCount || s.graph.tracks[(size_t) t].isReturn)
            continue;
        // A task not handed over in this block never finished in it either.
        const int task = t < (int) plan.taskOfTrack.size() ? plan.taskOfTrack[(size_t) t] : -1;
        if (task < 0 || plan.taskFinished[(size_t) task].load (std::memory_order_acquire) != plan.blockNumber)
            return took;
        auto& stage = plan.stages[(size_t) t];
        if (! stage.ran)
            return took;
        self.takeStage (s, t, stage);
        stage.ran = false;
        took = true;
        ++self.tracksMixedAhead;
    }
    return took;
}

bool TrackChains::processTracksInParallel (const BlockState& s, uint64_t& floodDrops) noexcept
{
    auto* plan = blockPlan;
    if (! runsOnWorkers (plan, s))
        return false;

    plan->running.clear();
    for (int k = 0; k < (int) plan->tasks.size(); ++k)
    {
        const auto& task = plan->tasks[(size_t) k];
        bool runs = task.eligible;
        for (size_t i = 0; i < task.tracks.size() && runs; ++i)
            runs = trackAudible (s, task.tracks[i], s.graph.tracks[(size_t) task.tracks[i]]);
        if (runs)
            plan->running.push_back (k);
    }
    if (plan->running.size() < 2)
        return false;

    ++plan->blockNumber;
    plan->mixedUpTo = 0;
    plan->state = &s;
    runOnWorkers (*plan, (int) plan->running.size(), &TrackChains::runTask, this, &TrackChains::mixFinishedTracks);
    plan->state = nullptr;

    const auto mixStart = plan->livePool != nullptr ? juce::Time::getHighResolutionTicks() : 0;
    TrackScratch scratch { trackWork, trackMidi, cappedMidi };
    // From the first track the render thread did not take while the tasks ran.
    for (int place = plan->mixedUpTo, places = tracksInOrder (s.graph, s.trackCount); place < places; ++place)
    {
        const int t = trackInOrder (s.graph, place);
        if (t < 0 || t >= s.trackCount || s.graph.tracks[(size_t) t].isReturn)
            continue;
        if (t < maxTracks && plan->stages[(size_t) t].ran)
        {
            takeStage (s, t, plan->stages[(size_t) t]);
            plan->stages[(size_t) t].ran = false;
        }
        else
        {
            processTrack (s, t, scratch, nullptr);
        }
    }
    floodDrops = scratch.floodDrops;
    plan->taskTicks = plan->livePool != nullptr ? juce::Time::getHighResolutionTicks() - mixStart : 0;
    for (auto& worker : plan->scratch)
    {
        floodDrops += worker.floodDrops;
        worker.floodDrops = 0;
        plan->taskTicks += worker.ticks;
        worker.ticks = 0;
    }
    ++blocksOnWorkers;
    return true;
}

void TrackChains::runGroupTask (void* chains, int task, int worker) noexcept
{
    auto& self = *static_cast<TrackChains*> (chains);
    auto& plan = *self.blockPlan;
    const int g = plan.runningGroups[(size_t) task];
    plan.groupHeard[g] = self.runGroupChain (*plan.state, g, plan.scratch[(size_t) worker].midi);
}

int TrackChains::runGroupChainsInParallel (const BlockState& s, const int* order, int at) noexcept
{
    auto* plan = blockPlan;
    if (! runsOnWorkers (plan, s))
        return 0;
    // The run ends before a group that one already in it is mixed into: that group's chain must hear it.
    plan->runningGroups.clear();
    int working = 0;
    for (int i = at; i < s.groupCount && plan->groupOnWorkers[order[i]]; ++i)
    {
        const int g = order[i];
        bool fedFromRun = false;
        for (const int member : plan->runningGroups)
            fedFromRun = fedFromRun || s.graph.groups[(size_t) member].parentIndex == g;
        if (fedFromRun)
            break;
        plan->runningGroups.push_back (g);
        working += s.graph.groups[(size_t) g].deviceCount > 0 ? 1 : 0;
    }
    // Groups without devices only scan their buses: two chains at least make the hand-over worth it.
    if (working < 2)
        return 0;

    plan->state = &s;
    runOnWorkers (*plan, (int) plan->runningGroups.size(), &TrackChains::runGroupTask, this);
    plan->state = nullptr;
    ++groupRunsOnWorkers;
    return (int) plan->runningGroups.size();
}

void TrackChains::runReturnTask (void* chains, int task, int worker) noexcept
{
    auto& self = *static_cast<TrackChains*> (chains);
    auto& plan = *self.blockPlan;
    const int slot = plan.runningReturns[(size_t) task];
    plan.returnMix[slot] = self.processReturn (*plan.state, slot, plan.scratch[(size_t) worker].midi);
}

bool TrackChains::processReturnsInParallel (const BlockState& s) noexcept
{
    auto* plan = blockPlan;
    if (! runsOnWorkers (plan, s))
        return false;
    plan->runningReturns.clear();
    for (int r = 0; r < s.returnCount; ++r)
        if (plan->returnOnWorkers[r])
            plan->runningReturns.push_back (r);
    if (plan->runningReturns.size() < 2)
        return false;

    plan->state = &s;
    runOnWorkers (*plan, (int) plan->runningReturns.size(), &TrackChains::runReturnTask, this);
    plan->state = nullptr;
    ++returnBlocksOnWorkers;
    return true;
}

void TrackChains::takeStage (const BlockState& s, int t, const TrackStage& stage) noexcept
{
    const int n = s.n;
    if (stage.preSends)
        sendsFrom (s, t, stage.strip, true, stage.preFx);
    if (stage.preFeed)
        feedFrom (s, t, stage.preFx);
    if (sidechainSources[t].getNumChannels() >= 2 && sidechainSources[t].getNumSamples() >= n)
    {
        // Only a source some chain reads was kept; the others hold what nothing hears.
        if (stage.sidechain)
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::copy (sidechainSources[t].getWritePointer (ch), stage.postFx.getReadPointer (ch), n);
        chainState.sidechainUsed[t] = true;
    }
    if (stage.postSends)
        sendsFrom (s, t, stage.strip, false, stage.postFx);
    if (stage.postFeed)
        feedFrom (s, t, stage.postFx);
    outputFrom (s, t, stage.output, stage.group, stage.work);
    if (stage.metered)
        s.block.telemetry->setLaneLevels (t, stage.meterLeft, stage.meterRight);
    if (s.pathDelays != nullptr)
        s.pathDelays->settleTrack (t);
}
