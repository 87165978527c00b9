// Audio thread (or an offline render thread while the callback is held): one block of the whole session:
// every track with its feed, input, clips, MIDI and device chain, the sends, the routing of each output,
// the groups deepest first, the returns, then the master chain and fader. No blocking lock, no allocation
// except MIDI storage, no I/O.

#include "dsp/PeakScan.h"
#include "hosting/PluginBridge.h"
#include "hosting/RtPluginRegistry.h"
#include "midi/MidiServices.h"
#include "midi/TrackMidiInput.h"
#include "mix/FloatContainment.h"
#include "mix/MidiFloodPolicy.h"
#include "mix/TelemetrySink.h"
#include "mix/TrackChains.h"
#include "mix/TrackChainsBlock.h"
#include "playback/ClipRendering.h"
#include "playback/TransportMath.h"
#include "rt/RtFixedId.h"
#include "session/SessionRules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr int overrideTracks = AutomationBlockOutputs::maxTracks, overrideGroups = AutomationBlockOutputs::maxGroups;

// The fader law of every strip: constant power, with 0.85 at every fader. That 0.85 is the law's own scale, not
// the master's default gain.
double panAngle (float pan) noexcept { return juce::jlimit (0.0f, 1.0f, pan) * juce::MathConstants<double>::halfPi; }

// The gains of the fader's two sides at the pan whose angle has this cosine and sine.
struct FaderGains
{
    float left, right;
};
FaderGains faderGains (float gain, double cosine, double sine) noexcept
{
    return { (float) (gain * 0.85 * cosine), (float) (gain * 0.85 * sine) };
}

void applyFader (juce::AudioBuffer<float>& buffer, int n, float gain, double cosine, double sine) noexcept
{
    const auto sides = faderGains (gain, cosine, sine);
    if (buffer.getNumChannels() > 0)
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (0), sides.left, n);
    if (buffer.getNumChannels() > 1)
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (1), sides.right, n);
}

void applyFader (juce::AudioBuffer<float>& buffer, int n, float gain, float pan) noexcept
{
    const double angle = panAngle (pan);
    applyFader (buffer, n, gain, std::cos (angle), std::sin (angle));
}

void addInto (juce::AudioBuffer<float>& into, const juce::AudioBuffer<float>& from, int n, float gain = 1.0f) noexcept
{
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::addWithMultiply (into.getWritePointer (ch), from.getReadPointer (juce::jmin (ch, from.getNumChannels() - 1)),
                                                      gain, n);
}

void clearFrames (juce::AudioBuffer<float>& buffer, int n) noexcept
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (buffer.getWritePointer (ch), n);
}

bool holds (const juce::AudioBuffer<float>& buffer, int n) noexcept { return buffer.getNumChannels() >= 2 && buffer.getNumSamples() >= n; }

// True when the block's clip spans lie one after another over every sample of the block.
bool spansCover (const TrackChains::BlockState& s) noexcept
{
    int next = 0;
    for (int k = 0; k < s.spanCount; ++k)
    {
        if (s.spans[k].firstSample != next)
            return false;
        next += s.spans[k].numSamples;
    }
    return next == s.n;
}

using Strip = TrackChains::Strip;

// The strip's values for this block: the view's, with what automation set or modulates.
Strip stripOf (float gain, float pan, bool speakerOn, const float* sends, int sendCount, const MixerOverride* o) noexcept
{
    Strip s { gain, pan, speakerOn, {} };
    for (int i = 0; i < sendCount && i < RtTrackView::maxSends; ++i)
        s.sends[i] = sends != nullptr ? sends[i] : 0.0f;
    if (o == nullptr)
        return s;
    if ((o->setMask & MixerOverride::gainBit) != 0) s.gain = o->gain;
    if ((o->setMask & MixerOverride::panBit) != 0) s.pan = o->pan;
    if ((o->setMask & MixerOverride::speakerBit) != 0) s.speakerOn = o->speakerOn;
    for (int i = 0; i < RtTrackView::maxSends; ++i)
        if ((o->setMask & MixerOverride::sendBit (i)) != 0)
            s.sends[i] = o->sends[i];
    if ((o->modMask & MixerOverride::gainBit) != 0)
        s.gain = juce::jlimit (0.0f, SessionRules::maxGain, s.gain * o->gainScale);
    for (int i = 0; i < RtTrackView::maxSends; ++i)
        if ((o->modMask & MixerOverride::sendBit (i)) != 0)
            s.sends[i] = juce::jlimit (0.0f, SessionRules::maxGain, s.sends[i] * o->sendScale[i]);
    if ((o->modMask & MixerOverride::panBit) != 0)
        s.pan = juce::jlimit (0.0f, 1.0f, s.pan + (o->panShift - 0.5f) * 2.0f * (1.0f - 2.0f * std::abs (s.pan - 0.5f)));
    return s;
}

const char* instanceKey (const char* id) noexcept { return id[0] != 0 ? id : "editor"; }

} // namespace

PluginBridge* TrackChains::findDevice (const RtPluginRegistry& registry, const char* instanceId) noexcept
{
    // The entries are sorted by their ids' bytes (the registry is built so): a binary search, since every device of
    // every chain is looked up in every block.
    const char* key = instanceKey (instanceId);
    if (key == nullptr)
        return nullptr;
    const auto& entries = registry.entries;
    auto found = std::lower_bound (entries.begin(), entries.end(), key, [] (const RtPluginRegistry::Entry& e, const char* k) {
        return std::strncmp (e.id, k, RtFixedId::fieldBytes) < 0;
    });
    for (; found != entries.end() && RtFixedId::equals (found->id, key); ++found)
        if (found->bridge != nullptr)
            return found->bridge.get();
    return nullptr;
}

void TrackChains::runDeviceChain (const RtPluginRegistry& registry, const Block& block, const RtDeviceView* devices, int count,
                                  juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int n) noexcept
{
    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), juce::jmin (2, buffer.getNumChannels()), n);
    const bool engineBypassed = block.editorBypassed;
    for (int d = 0; d < count; ++d)
    {
        const auto& device = devices[d];
        if ((device.flags & RtDeviceView::flagBypassed) != 0)
            continue;
        const char* key = instanceKey (device.instanceId);
        if (FloatContainment::isForcedBypassed (key))
            continue;
        auto* bridge = findDevice (registry, device.instanceId);
        if (bridge == nullptr || ! bridge->isLoaded())
            continue;
        if (engineBypassed && std::strcmp (key, "editor") == 0)
            continue;

        const int source = device.sidechainTrackIndex;
        juce::AudioBuffer<float> sidechainView;
        const juce::AudioBuffer<float>* sidechain = nullptr;
        if (source >= 0 && source < maxTracks && holds (sidechainSources[source], n))
        {
            sidechainView.setDataToReferTo (sidechainSources[source].getArrayOfWritePointers(), 2, n);
            sidechain = &sidechainView;
        }
        if (bridge->takesSidechain())
            runHardwareInsert (*bridge, block, view, midi, n, sidechain);
        bridge->processBlock (view, midi, sidechain);
        FloatContainment::contain (view, n, key);
    }
}

void TrackChains::runHardwareInsert (PluginBridge& bridge, const Block& block, juce::AudioBuffer<float>& buffer,
                                     juce::MidiBuffer& midi, int n, const juce::AudioBuffer<float>*& sidechain) noexcept
{
    HardwareInsert::Routing routing;
    HardwareInsert::Kind kind;
    if (! bridge.tryHardwareRouting (routing, kind) || ! routing.active)
        return;
    const int inStart = juce::jlimit (0, 31, routing.inputStart);
    const int outStart = juce::jlimit (0, 31, routing.outputStart);
    const bool stereo = routing.channels > 1;

    const float gain = std::pow (10.0f, routing.sendGainDb / 20.0f);
    if (kind == HardwareInsert::Kind::instrument && ! midi.isEmpty() && block.midi != nullptr)
        block.midi->sendTrackMidiToOutputs (midi);
    if (kind == HardwareInsert::Kind::audioEffect && hardwareOutBuffer.getNumSamples() >= n && outStart < hardwareOutBuffer.getNumChannels()
        && buffer.getNumChannels() > 0)
    {
        juce::FloatVectorOperations::addWithMultiply (hardwareOutBuffer.getWritePointer (outStart), buffer.getReadPointer (0), gain, n);
        if (stereo && outStart + 1 < hardwareOutBuffer.getNumChannels())
            juce::FloatVectorOperations::addWithMultiply (hardwareOutBuffer.getWritePointer (outStart + 1),
                                                          buffer.getReadPointer (juce::jmin (1, buffer.getNumChannels() - 1)), gain, n);
    }
    if (! holds (hardwareReturn, n))
        return;
    clearFrames (hardwareReturn, n);
    // An offline pass hears no hardware return: the input holds the last block the device gave before the pause,
    // which would otherwise come back in every block of the render.
    const auto* input = block.offline ? nullptr : block.input;
    const int captured = input != nullptr ? juce::jmin (input->getNumChannels(), juce::jmax (0, block.inputChannels)) : 0;
    if (block.inputOpen && captured > 0 && input->getNumSamples() >= n)
    {
        const int s = juce::jmin (inStart, captured - 1);
        const int second = stereo ? juce::jmin (s + 1, captured - 1) : s;
        juce::FloatVectorOperations::copy (hardwareReturn.getWritePointer (0), input->getReadPointer (s), n);
        juce::FloatVectorOperations::copy (hardwareReturn.getWritePointer (1), input->getReadPointer (second), n);
    }
    hardwareReturnView.setDataToReferTo (hardwareReturn.getArrayOfWritePointers(), 2, n);
    sidechain = &hardwareReturnView;
}

bool TrackChains::sendsToHardware (PluginBridge& bridge) noexcept
{
    return bridge.maySendToHardware();
}

void TrackChains::releaseHeldTrackNotes (int t, juce::MidiBuffer& into) noexcept
{
    trackSequencePlayers[t].releaseAll (into);
}

bool TrackChains::trackHoldsNotes (int t) const noexcept
{
    return trackSequencePlayers[t].soundingCount() > 0;
}

void TrackChains::carryOutRequests() noexcept
{
    if (chainResetRequest.exchange (false, std::memory_order_acq_rel))
    {
        for (int t = 0; t < maxTracks; ++t)
        {
            trackMidiIn[t].clear();
            clearFrames (trackFeed[t], trackFeed[t].getNumSamples());
            clearFrames (trackFeedNext[t], trackFeedNext[t].getNumSamples());
            clearFrames (sidechainSources[t], sidechainSources[t].getNumSamples());
            chainState.feedNextUsed[t] = false;
            holdCounters[t] = 0;
        }
        // The master of the block before, which a resampling track hears one block late: a pass must not start
        // from the last block of another.
        clearFrames (masterBuffer, masterBuffer.getNumSamples());
    }
    mixerGraph.pickUpPathDelays();
    if (delayClearRequest.exchange (false, std::memory_order_acq_rel))
        mixerGraph.clearDelayState();
}

bool TrackChains::trackUnmuted (const BlockState& s, int t, const RtTrackView& view) const noexcept
{
    // A speaker turned on by automation brings back a track the session has muted.
    if (t < overrideTracks && (s.automation->tracks[t].setMask & MixerOverride::speakerBit) != 0)
        return s.automation->tracks[t].speakerOn;
    return ! view.muted;
}

bool TrackChains::trackAudible (const BlockState& s, int t, const RtTrackView& view) const noexcept
{
    // An isolated pass renders its track even when muted, and plays the tracks that key its chains and the ones its
    // audio is routed through as the mix plays them, whatever is soloed: solo decides what the mix plays, not what a
    // pass of one track holds.
    if (s.isolating)
        return RtFixedId::equals (view.id, s.isolatedId) || ((s.keyOnlyTrack (t) || s.throughTrack (t)) && trackUnmuted (s, t, view));
    return trackUnmuted (s, t, view) && (! s.graph.anySolo || view.soloed);
}

PassTracks TrackChains::passOf (const RtGraph& graph, const char* isolatedTrackId, bool withReturnsAndMaster) noexcept
{
    static_assert (maxTracks <= 64 && maxGroups <= 32, "one bit a track and a group");
    PassTracks pass;
    if (isolatedTrackId == nullptr || isolatedTrackId[0] == 0)
        return pass;
    const int trackCount = (int) graph.tracks.size();
    // Tracks beyond the ones the chains keep feeds and sidechain sources for are neither keys nor routed through.
    const int tracks = juce::jmin (trackCount, (int) maxTracks);
    int isolated = -1;
    for (int t = 0; t < trackCount && isolated < 0; ++t)
        if (RtFixedId::equals (graph.tracks[(size_t) t].id, isolatedTrackId))
            isolated = t;
    if (isolated < 0)
        return pass;

    const auto bit = [] (int t) { return (uint64_t) 1 << t; };
    // The route from the track on: each target in turn, until a route ends, leaves the tracks or comes back.
    for (int t = isolated, hops = 0; hops < tracks; ++hops)
    {
        const auto& view = graph.tracks[(size_t) t];
        const int target = view.outputTrackIndex;
        if (view.outputMode != RtOutputMode::track || target < 0 || target >= tracks || target == isolated
            || (pass.through & bit (target)) != 0 || graph.tracks[(size_t) target].isReturn)
            break;
        pass.through |= bit (target);
        t = target;
    }
    const uint64_t played = pass.through | (isolated < tracks ? bit (isolated) : 0);

    uint64_t& keys = pass.keys;
    const auto addKeys = [&] (const RtDeviceView* devices, int count) {
        for (int d = 0; d < count; ++d)
            if (const int source = devices[d].sidechainTrackIndex;
                (devices[d].flags & RtDeviceView::flagBypassed) == 0 && source >= 0 && source < tracks && source != isolated
                && (played & bit (source)) == 0)
                keys |= bit (source);
    };
    const auto addTrackKeys = [&] (int t) {
        if (const auto& view = graph.tracks[(size_t) t]; ! view.bypassed)
            addKeys (view.devices, view.deviceCount);
    };

    // The chains the pass runs: the track's and the through tracks', the groups their outputs pass through, the
    // returns and the master.
    const int groupCount = juce::jmin ((int) graph.groups.size(), (int) maxGroups);
    const auto addGroupsOf = [&] (const RtTrackView& view) {
        const bool toGroup = view.outputMode == RtOutputMode::main || view.outputMode == RtOutputMode::group
                          || (view.outputMode == RtOutputMode::none && view.isMidi);
        int group = ! toGroup ? -1 : view.outputMode == RtOutputMode::group ? view.outputGroupIndex : view.groupIndex;
        for (int hops = 0; hops < maxGroups && group >= 0 && group < groupCount && (pass.groups & (1u << group)) == 0; ++hops)
        {
            pass.groups |= 1u << group;
            addKeys (graph.groups[(size_t) group].devices, graph.groups[(size_t) group].deviceCount);
            group = graph.groups[(size_t) group].parentIndex;
        }
    };
    addTrackKeys (isolated);
    addGroupsOf (graph.tracks[(size_t) isolated]);
    for (int t = 0; t < tracks; ++t)
        if ((pass.through & bit (t)) != 0)
        {
            addTrackKeys (t);
            addGroupsOf (graph.tracks[(size_t) t]);
        }
    if (withReturnsAndMaster)
    {
        for (int r = 0; r < juce::jmin (graph.returnCount, (int) maxReturns); ++r)
            if (const int i = graph.returnTrackIndex[r]; i >= 0 && i < trackCount)
                addTrackKeys (i);
        addKeys (graph.masterDevices, graph.masterDeviceCount);
    }

    // Each key track as the mix plays it: with the keys of its own chain and the tracks routed into it.
    for (uint64_t done = 0; (keys & ~done) != 0;)
    {
        int t = 0;
        while (((keys & ~done) & bit (t)) == 0)
            ++t;
        done |= bit (t);
        addTrackKeys (t);
        for (int u = 0; u < tracks; ++u)
            if (const auto& from = graph.tracks[(size_t) u];
                (played & bit (u)) == 0 && ! from.isReturn && from.outputMode == RtOutputMode::track && from.outputTrackIndex == t)
                keys |= bit (u);
    }
    return pass;
}

void TrackChains::sendsFrom (const BlockState& s, int t, const Strip& strip, bool pre, const juce::AudioBuffer<float>& from) noexcept
{
    const auto& view = s.graph.tracks[(size_t) t];
    const int n = s.n;
    const bool perTrack = t < maxTracks;
    for (int i = 0; i < view.sendCount && i < s.returnCount; ++i)
    {
        if (s.graph.sendsPre[i] != pre || ! holds (s.returns[i], n))
            continue;
        // A delayed send whose level fell to 0 still plays out what its line holds.
        auto* delay = s.pathDelays != nullptr && perTrack ? s.pathDelays->send (t, i) : nullptr;
        if (delay != nullptr && (strip.sends[i] > 0.0f || delay->pending()))
            delay->addDelayed (from, s.returns[i], n, juce::jmax (0.0f, strip.sends[i]));
        else if (delay == nullptr && strip.sends[i] > 0.0f)
            addInto (s.returns[i], from, n, strip.sends[i]);
    }
}

void TrackChains::feedFrom (const BlockState& s, int t, const juce::AudioBuffer<float>& from) noexcept
{
    // Into the target's feed, through the track's feed delay when it has one.
    const auto& view = s.graph.tracks[(size_t) t];
    const int target = view.outputTrackIndex;
    auto& feed = view.outputDeferred ? trackFeedNext[target] : trackFeed[target];
    (view.outputDeferred ? chainState.feedNextUsed : chainState.feedUsed)[target] = true;
    if (auto* delay = s.pathDelays != nullptr && t < maxTracks ? s.pathDelays->feed (t) : nullptr)
        delay->addDelayed (from, feed, s.n, 1.0f);
    else
        addInto (feed, from, s.n);
}

void TrackChains::outputFrom (const BlockState& s, int t, TrackOutput output, int group, const juce::AudioBuffer<float>& from) noexcept
{
    const int n = s.n;
    const auto& view = s.graph.tracks[(size_t) t];
    switch (output)
    {
        case TrackOutput::feed:
            feedFrom (s, t, from);
            break;
        case TrackOutput::hardware:
            if (hardwareOutBuffer.getNumSamples() >= n)
                for (int j = 0; j < view.extOutChannels; ++j)
                {
                    const int channel = view.extOutStart + j;
                    if (channel < 0 || channel >= hardwareOutBuffer.getNumChannels())
                        continue;
                    juce::FloatVectorOperations::add (hardwareOutBuffer.getWritePointer (channel), from.getReadPointer (juce::jmin (j, 1)), n);
                }
            break;
        case TrackOutput::main:
            if (group >= 0 && group < s.groupCount && holds (groupBuses[group], n))
                addInto (groupBuses[group], from, n);
            else
                addInto (s.out, from, n);
            break;
        case TrackOutput::none:
            break;
    }
}

void TrackChains::processTrack (const BlockState& s, int t, TrackScratch& scratch, TrackStage* stage) noexcept
{
    const auto& graph = s.graph;
    const auto& registry = s.registry;
    const auto& block = s.block;
    const auto& automation = *s.automation;
    const int n = s.n;
    const bool running = s.running;
    PathDelays* const pathDelays = s.pathDelays;
    auto& trackWork = scratch.work;
    auto& midi = scratch.midi;
    if (stage != nullptr)
    {
        stage->ran = true;
        stage->preSends = stage->preFeed = stage->postSends = stage->postFeed = stage->sidechain = false;
        stage->output = TrackOutput::none;
        stage->metered = false;
    }

    const auto& view = graph.tracks[(size_t) t];
    const bool perTrack = t < maxTracks;
    // A track an isolated pass processes for its sidechain key alone: its audio reaches no bus, return or output,
    // only the tracks that are there for their keys too.
    const bool keyOnly = s.keyOnlyTrack (t);
    // A track the isolated track's audio is routed through plays what reaches it through the routes, through its
    // chain and on to where it plays, without its own clips, input and notes.
    const bool through = s.throughTrack (t);
    if (! trackAudible (s, t, view))
    {
        if (perTrack)
        {
            midi.clear();
            releaseHeldTrackNotes (t, midi);
            if (! midi.isEmpty() && ! view.bypassed && view.deviceCount > 0)
            {
                clearFrames (trackWork, n);
                runDeviceChain (registry, block, view.devices, view.deviceCount, trackWork, midi, n);
            }
            midi.clear();
            holdCounters[t] = 0;
            // A sidechain keyed to a track that is not processed hears silence, not its last block again.
            if (chainState.sidechainUsed[t])
            {
                clearFrames (sidechainSources[t], n);
                chainState.sidechainUsed[t] = false;
            }
            mixerGraph.dropPendingTail (t);
            if (pathDelays != nullptr)
                pathDelays->clearTrack (t);
            // Its lane meter reads silence (the lanes keep their levels from block to block).
            if (s.live && block.telemetry != nullptr)
            {
                if (stage != nullptr)
                {
                    stage->metered = true;
                    stage->meterLeft = stage->meterRight = 0.0f;
                }
                else
                {
                    block.telemetry->setLaneLevels (t, 0.0f, 0.0f);
                }
            }
        }
        return;
    }

    // The working buffer is cleared before the input is added; without input the clips write it (clearing what
    // they do not cover), which spares a clearing pass.
    bool workCleared = false;
    const auto clearWork = [&]() noexcept
    {
        if (! workCleared)
            clearFrames (trackWork, n);
        workCleared = true;
    };
    bool feedSignal = false, inSignal = false, clipsActive = false;
    const bool monitoring = view.monitor == RtMonitorMode::in
                         || (view.monitor == RtMonitorMode::autoMonitor && s.armedId[0] != 0 && std::strncmp (s.armedId, view.id, 64) == 0);
    if (! view.isMidi && monitoring && ! through)
    {
        clearWork();
        if (view.inputResampling)
        {
            if (holds (masterBuffer, n))
                addInto (trackWork, masterBuffer, n);
        }
        else if (! view.noAudioInput && s.inputOpen && s.capturedChannels > 0 && s.input->getNumSamples() >= n)
        {
            const int captured = s.capturedChannels;
            float* l = trackWork.getWritePointer (0);
            float* r = trackWork.getWritePointer (1);
            if (view.inputAllIns)
            {
                for (int ch = 0; ch < captured; ++ch)
                {
                    const float* in = s.input->getReadPointer (ch);
                    if (captured == 1 || ch % 2 == 0)
                        juce::FloatVectorOperations::add (l, in, n);
                    if (captured == 1 || ch % 2 == 1)
                        juce::FloatVectorOperations::add (r, in, n);
                }
            }
            else
            {
                const int first = juce::jlimit (0, captured - 1, view.inputStart);
                const int second = view.inputChannels == 2 ? juce::jmin (first + 1, captured - 1) : first;
                juce::FloatVectorOperations::add (l, s.input->getReadPointer (first), n);
                juce::FloatVectorOperations::add (r, s.input->getReadPointer (second), n);
            }
        }
        float inL = 0.0f, inR = 0.0f;
        inSignal = FloatContainment::scanFinitePeaks (trackWork, n, inL, inR);
    }

    // Clips join the monitored input and the feed: a bus fed by other tracks, or a track monitoring its input
    // while recording, keeps sounding while the transport runs.
    if (! view.isMidi && running && ! through)
    {
        const bool replace = ! workCleared && trackWork.getNumChannels() == 2 && trackWork.getNumSamples() >= n && spansCover (s);
        for (int k = 0; k < s.spanCount; ++k)
            clipsActive = ClipRendering::renderTrackClips (graph, view, s.spans[k], s.bpm, s.rate, trackWork, s.clipOverrides,
                                                           block.voices, replace ? ClipRendering::Into::replace : ClipRendering::Into::add)
                       || clipsActive;
        workCleared = workCleared || replace;
    }
    clearWork();

    // A track fed through routes with latency holds its own clips and input back by that latency, so that they
    // line up with the feeds; what the line still holds keeps the track active until it has played out.
    PathDelay* const inputDelay = pathDelays != nullptr && perTrack ? pathDelays->input (t) : nullptr;
    bool delayedSignal = false;
    if (inputDelay != nullptr && (inSignal || clipsActive || inputDelay->pending()))
    {
        inputDelay->process (trackWork, n);
        delayedSignal = inputDelay->pending();
    }

    // The feed from other tracks joins them.
    float feedL = 0.0f, feedR = 0.0f;
    if (perTrack && chainState.feedUsed[t] && FloatContainment::scanFinitePeaks (trackFeed[t], n, feedL, feedR))
    {
        addInto (trackWork, trackFeed[t], n);
        feedSignal = true;
    }

    // MIDI of the track for this block.
    midi.clear();
    if (perTrack && view.isMidi)
        midi.addEvents (trackMidiIn[t], 0, -1, 0);
    if (perTrack && (s.releaseNotes || ! running))
        releaseHeldTrackNotes (t, midi);
    if (perTrack && running && view.isMidi && ! through)
        if (const auto* sequence = sequenceOf (block.sequences, view.id))
            trackSequencePlayers[t].renderBlock (midi, sequence, block.sequenceTransport, s.beat, n);
    bool hostsTarget = false;
    for (int d = 0; d < view.deviceCount && ! hostsTarget && ! through; ++d)
        hostsTarget = std::strncmp (instanceKey (view.devices[d].instanceId), registry.noteTarget, 64) == 0;
    const bool takesLiveInput = view.isMidi && monitoring && ! view.noAudioInput && ! through;
    if (takesLiveInput || hostsTarget)
        for (const auto event : *s.liveMidi)
            if (TrackMidiInput::passesChannel (event.data, event.numBytes, view.midiChannel))
                midi.addEvent (event.data, event.numBytes, event.samplePosition);
    if (takesLiveInput && block.trackEvents != nullptr)
        TrackMidiInput::appendForTrack (block.trackEvents, block.trackEventCount, view.midiInputPortHash, view.midiChannel, midi);
    if (perTrack)
    {
        const int c = juce::jlimit (0, 15, view.midiChannel - 1);
        const auto& list = automation.midi[t];
        for (int i = 0; i < juce::jmin (list.count, AutomationMidiList::capacity); ++i)
        {
            const auto& v = list.values[i];
            if (v.pitchBend)
            {
                const int value = juce::jlimit (0, 16383, (int) std::lround (v.value * 16383.0f));
                const uint8_t bend[3] = { (uint8_t) (0xE0 | c), (uint8_t) (value & 0x7F), (uint8_t) ((value >> 7) & 0x7F) };
                midi.addEvent (bend, 3, 0);
            }
            else
            {
                const uint8_t cc[3] = { (uint8_t) (0xB0 | c), (uint8_t) (v.controller & 0x7F),
                                        (uint8_t) juce::jlimit (0, 127, (int) std::lround (v.value * 127.0f)) };
                midi.addEvent (cc, 3, 0);
            }
        }
    }
    if (! midi.isEmpty())
    {
        scratch.capped.clear();
        const auto cap = MidiFloodPolicy::applyCap (midi, scratch.capped, n);
        midi.swapWith (scratch.capped);
        if (cap.capped)
            scratch.floodDrops += (uint64_t) cap.dropped;
    }
    const bool alwaysRun = ! perTrack;
    const bool midiActivity = ! midi.isEmpty() || (perTrack && trackHoldsNotes (t));

    const auto strip = stripOf (view.gain, view.pan, view.speakerOn, view.sends, view.sendCount, t < overrideTracks ? &automation.tracks[t] : nullptr);
    const bool speakerOn = strip.speakerOn || (s.isolating && ! keyOnly && ! through);
    const bool audio = inSignal || clipsActive || feedSignal || delayedSignal;
    // Delayed feeds and sends of this track still to be played out.
    const bool lineTail = perTrack && pathDelays != nullptr && pathDelays->pending (t);
    const int hold = perTrack ? holdCounters[t] : 0;
    // A track other tracks are routed into runs its chain in every block, as a bus does: a pass that plays only some
    // of what reaches it (a stem) then runs the chain in the same blocks as the mix.
    const bool runChain = ! view.bypassed && view.deviceCount > 0 && (audio || midiActivity || alwaysRun || hold > 0 || s.fedTrack (t));
    const int target = view.outputTrackIndex;
    const bool trackTarget = speakerOn && view.outputMode == RtOutputMode::track && target >= 0 && target < maxTracks
                          && target < s.trackCount && holds (trackFeed[target], n) && (! keyOnly || s.keyOnlyTrack (target));
    const bool sendsLive = ! view.bypassed && s.returnCount > 0 && ! keyOnly;
    if (stage != nullptr)
        stage->strip = strip;
    // A track run ahead of the mix keeps a copy of its audio wherever the mix is to take it.
    auto keep = [&] (juce::AudioBuffer<float>& copy) noexcept
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::copy (copy.getWritePointer (ch), trackWork.getReadPointer (ch), n);
    };

    const bool preSends = sendsLive && (audio || midiActivity || hold > 0 || lineTail);
    const bool preFeed = trackTarget && view.outputTap == RtOutputTap::preFx && ! view.isMidi && (audio || midiActivity || lineTail);
    if (stage == nullptr)
    {
        if (preSends)
            sendsFrom (s, t, strip, true, trackWork);
        if (preFeed)
            feedFrom (s, t, trackWork);
    }
    else if (preSends || preFeed)
    {
        stage->preSends = preSends;
        stage->preFeed = preFeed;
        keep (stage->preFx);
    }
    const bool midiTarget = target >= 0 && target < maxTracks && (! keyOnly || s.keyOnlyTrack (target));
    if (view.isMidi && midiActivity && speakerOn && view.outputMode == RtOutputMode::track && view.outputTap == RtOutputTap::preFx
        && midiTarget)
        trackMidiIn[target].addEvents (midi, 0, -1, 0);

    if (runChain)
    {
        runDeviceChain (registry, block, view.devices, view.deviceCount, trackWork, midi, n);
        if (perTrack)
            holdCounters[t] = audio || midiActivity ? s.holdBlocks : juce::jmax (0, holdCounters[t] - 1);
    }
    else if (perTrack)
    {
        holdCounters[t] = 0;
    }

    const bool sidechainSource = perTrack && holds (sidechainSources[t], n);
    if (sidechainSource && stage == nullptr)
    {
        // Only a track some chain takes as its sidechain keeps a copy; a source no longer read is left silent, so
        // that a chain keyed to it later hears nothing of an old block.
        if (view.keysSidechain)
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::copy (sidechainSources[t].getWritePointer (ch), trackWork.getReadPointer (ch), n);
            chainState.sidechainUsed[t] = true;
        }
        else if (chainState.sidechainUsed[t])
        {
            clearFrames (sidechainSources[t], n);
            chainState.sidechainUsed[t] = false;
        }
    }

    if (view.isMidi && midiActivity && speakerOn && view.outputMode == RtOutputMode::track && view.outputTap != RtOutputTap::preFx
        && midiTarget)
        trackMidiIn[target].addEvents (midi, 0, -1, 0);

    // A MIDI track routed to a MIDI port sends its MIDI there as its devices left it; a busy port lock loses the
    // block (counted by the MIDI services), it is never waited for.
    if (view.isMidi && view.hasMidiOutput && view.midiOutputPort[0] != 0 && ! midi.isEmpty() && block.midi != nullptr)
        block.midi->sendMidiToPort (view.midiOutputPort, midi);

    // A track that falls quiet still plays out what its delay line holds, so no tail is cut off and replayed later.
    const bool tail = perTrack && ! (audio || runChain) && mixerGraph.hasPendingTail (t);
    const bool act = audio || runChain || tail || lineTail;
    const bool postSends = sendsLive && (audio || runChain || hold > 0 || lineTail);
    const bool postFeed = trackTarget && act && view.outputTap == RtOutputTap::postFx && ! view.isMidi;
    if (stage == nullptr)
    {
        if (postSends)
            sendsFrom (s, t, strip, false, trackWork);
        if (postFeed)
            feedFrom (s, t, trackWork);
    }
    else
    {
        stage->postSends = postSends;
        stage->postFeed = postFeed;
        stage->sidechain = sidechainSource && blockPlan->sidechainRead[t];
        if (postSends || postFeed || stage->sidechain)
            keep (stage->postFx);
    }

    // The output stage: the fader and the delay compensation, then where the track plays.
    const bool silentOutput = view.outputMode == RtOutputMode::sendsOnly || (view.outputMode == RtOutputMode::none && ! view.isMidi);
    bool fader = false;
    TrackOutput output = TrackOutput::none;
    int group = -1;
    if (act && trackTarget)
    {
        fader = true;
        if (view.outputTap == RtOutputTap::postMixer && ! view.isMidi)
            output = TrackOutput::feed;
    }
    else if (! act)
    {
    }
    else if (! speakerOn)
    {
        fader = silentOutput;
    }
    else if (view.outputMode == RtOutputMode::extOut)
    {
        fader = true;
        output = TrackOutput::hardware;
    }
    else if ((monitoring && view.inputResampling) || silentOutput)
    {
        fader = true;
    }
    else if (view.outputMode == RtOutputMode::track)
    {
    }
    else
    {
        fader = true;
        output = TrackOutput::main;
        group = view.outputMode == RtOutputMode::group ? view.outputGroupIndex : view.groupIndex;
    }
    if (keyOnly && output != TrackOutput::feed)
    {
        fader = false;
        output = TrackOutput::none;
    }
    // A track that plays into a bus with no delay of its own takes its fader, its add into the bus and its
    // meter's peaks in one pass over its audio; the values are rounded as the separate passes round them. Nothing
    // reads the track's buffer after its output, which is left as the chain left it.
    juce::AudioBuffer<float>* const bus = output != TrackOutput::main ? nullptr
                                        : group >= 0 && group < s.groupCount && holds (groupBuses[group], n) ? &groupBuses[group]
                                                                                                            : &s.out;
    const bool onePass = fader && stage == nullptr && perTrack && bus != nullptr && holds (*bus, n) && holds (trackWork, n)
                      && mixerGraph.delayOf (t) == 0;
    int32_t largestBits[2] {};
    FaderGains onePassGains { 1.0f, 1.0f };
    if (fader)
    {
        if (perTrack)
        {
            auto& law = panLaws[t];
            if (! (law.pan == strip.pan))
            {
                const double angle = panAngle (strip.pan);
                law = { strip.pan, std::cos (angle), std::sin (angle) };
            }
            if (onePass)
            {
                onePassGains = faderGains (strip.gain, law.left, law.right);
                largestBits[0] = PeakScan::addScaled (trackWork.getReadPointer (0), bus->getWritePointer (0), onePassGains.left, n);
                largestBits[1] = PeakScan::addScaled (trackWork.getReadPointer (1), bus->getWritePointer (1), onePassGains.right, n);
            }
            else
            {
                applyFader (trackWork, n, strip.gain, law.left, law.right);
            }
        }
        else
        {
            applyFader (trackWork, n, strip.gain, strip.pan);
        }
        if (perTrack && ! onePass)
            mixerGraph.processTrackWithAdc (t, trackWork, n);
    }
    if (stage != nullptr)
    {
        stage->output = output;
        stage->group = group;
        stage->metered = perTrack && s.live && block.telemetry != nullptr;
        if (stage->metered)
            FloatContainment::scanFinitePeaks (trackWork, n, stage->meterLeft, stage->meterRight);
        return;
    }
    if (! onePass)
        outputFrom (s, t, output, group, trackWork);

    if (perTrack && s.live && block.telemetry != nullptr)
    {
        // The peaks after the fader. The one pass found them unless a side holds a value at or above 32 (or not
        // finite), which the scan leaves out.
        float l = 0.0f, r = 0.0f;
        if (! onePass)
        {
            FloatContainment::scanFinitePeaks (trackWork, n, l, r);
        }
        else
        {
            l = PeakScan::peakOfBits (largestBits[0]);
            r = PeakScan::peakOfBits (largestBits[1]);
            if (l < 0.0f)
                l = PeakScan::finitePeakOfScaled (trackWork.getReadPointer (0), onePassGains.left, n);
            if (r < 0.0f)
                r = PeakScan::finitePeakOfScaled (trackWork.getReadPointer (1), onePassGains.right, n);
        }
        block.telemetry->setLaneLevels (t, l, r);
    }
    if (perTrack && pathDelays != nullptr)
        pathDelays->settleTrack (t);
}

uint64_t TrackChains::processTracks (const BlockState& s) noexcept
{
    uint64_t floodDrops = 0;
    if (processTracksInParallel (s, floodDrops))
        return floodDrops;
    TrackScratch scratch { trackWork, trackMidi, cappedMidi };
    const auto& graph = s.graph;
    if (graph.processingOrder.empty())
    {
        for (int t = 0; t < s.trackCount; ++t)
            if (! graph.tracks[(size_t) t].isReturn)
                processTrack (s, t, scratch, nullptr);
    }
    else
    {
        for (const int t : graph.processingOrder)
            if (t >= 0 && t < s.trackCount && ! graph.tracks[(size_t) t].isReturn)
                processTrack (s, t, scratch, nullptr);
    }
    return scratch.floodDrops;
}

bool TrackChains::runGroupChain (const BlockState& s, int g, juce::MidiBuffer& midi) noexcept
{
    const auto& view = s.graph.groups[(size_t) g];
    auto& bus = groupBuses[g];
    const int n = s.n;
    if (! holds (bus, n))
        return false;
    const auto strip = stripOf (view.gain, view.pan, view.speakerOn, view.sends, view.sendCount, g < overrideGroups ? &s.automation->groups[g] : nullptr);
    // An isolated pass runs the groups its audio reaches, whatever is soloed.
    const bool audible = strip.speakerOn && (s.isolating ? s.passGroup (g) : ! s.graph.anySolo || view.solo || view.soloInside);
    if (! audible)
        return false;
    if (view.deviceCount == 0)
    {
        float l = 0.0f, r = 0.0f;
        return FloatContainment::scanFinitePeaks (bus, n, l, r);
    }
    // The chain runs in every block the group is heard, whether its bus holds a signal or not: a pass that plays
    // only some of its tracks (a stem) then runs it in the same blocks as the mix, with the mix's tails.
    midi.clear();
    runDeviceChain (s.registry, s.block, view.devices, view.deviceCount, bus, midi, n);
    return true;
}

TrackChains::ReturnMix TrackChains::processReturn (const BlockState& s, int r, juce::MidiBuffer& midi) noexcept
{
    const auto& graph = s.graph;
    const int n = s.n;
    const int i = graph.returnTrackIndex[r];
    if (i < 0 || i >= s.trackCount || ! holds (s.returns[r], n))
        return ReturnMix::skipped;
    const auto& view = graph.tracks[(size_t) i];
    if (! trackAudible (s, i, view) && ! s.isolating)
        return ReturnMix::skipped;
    auto& bus = s.returns[r];
    float l = 0.0f, rr = 0.0f;
    const bool signal = FloatContainment::scanFinitePeaks (bus, n, l, rr);
    const bool perTrack = i < maxTracks;
    bool producing = signal;
    if (! view.bypassed && view.deviceCount > 0)
    {
        // The chain runs in every block, whether anything is sent or not: a pass that sends only some tracks' audio
        // (a stem) then runs it in the same blocks as the mix, so that its modulation and its tails are the mix's.
        midi.clear();
        runDeviceChain (s.registry, s.block, view.devices, view.deviceCount, bus, midi, n);
        producing = true;
    }
    if (perTrack && holds (sidechainSources[i], n))
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::copy (sidechainSources[i].getWritePointer (ch), bus.getReadPointer (ch), n);
        chainState.sidechainUsed[i] = true;
    }
    const auto strip = stripOf (view.gain, view.pan, view.speakerOn, nullptr, 0, i < overrideTracks ? &s.automation->tracks[i] : nullptr);
    const bool tail = perTrack && ! producing && mixerGraph.hasPendingTail (i);
    if (! (strip.speakerOn && (producing || tail)))
        return ReturnMix::silent;
    applyFader (bus, n, strip.gain, strip.pan);
    if (perTrack)
        mixerGraph.processTrackWithAdc (i, bus, n);
    return ReturnMix::mixed;
}

uint64_t TrackChains::process (const RtGraph& graph, const RtPluginRegistry& registry, const Block& block,
                               juce::AudioBuffer<float>& out) noexcept
{
    const int n = block.numSamples;
    if (n < 1 || out.getNumSamples() < n || out.getNumChannels() < 1)
        return 0;
    // A reset clears what the returns and master of the block beside work with.
    if (parallel != nullptr && parallel->beside != nullptr && parallel->beside->busy()
        && (chainResetRequest.load (std::memory_order_acquire) || delayClearRequest.load (std::memory_order_acquire)))
        joinBeside();
    carryOutRequests();
    blockPlan = choosePlan (block, graph, registry);

    static const juce::MidiBuffer noLiveMidi;
    static const AutomationBlockOutputs noAutomation;
    BlockState s { graph, registry, block, out };
    s.n = n;
    s.beat = block.beat;
    s.running = block.running;
    s.live = block.live;
    s.rate = block.sampleRate > 0.0 ? block.sampleRate : 48000.0;
    s.bpm = block.bpm;
    s.offline = block.offline;
    s.releaseNotes = block.releaseNotes;
    s.liveMidi = block.liveMidi != nullptr ? block.liveMidi : &noLiveMidi;
    s.trackCount = (int) graph.tracks.size();
    s.groupCount = juce::jmin ((int) graph.groups.size(), maxGroups);
    s.returnCount = juce::jmin (graph.returnCount, maxReturns);
    s.pathDelays = mixerGraph.pathDelays();
    s.isolatedId = block.isolatedTrackId != nullptr ? block.isolatedTrackId : "";
    if (block.offline)
        s.pass = block.passTracks;
    s.automation = block.automation != nullptr ? block.automation : &noAutomation;
    const int trackCount = s.trackCount, groupCount = s.groupCount, returnCount = s.returnCount;
    const int feedTracks = juce::jmin (trackCount, maxTracks);
    for (int t = 0; t < feedTracks; ++t)
        if (const auto& view = graph.tracks[(size_t) t];
            view.outputMode == RtOutputMode::track && view.outputTrackIndex >= 0 && view.outputTrackIndex < feedTracks)
            s.fed |= (uint64_t) 1 << view.outputTrackIndex;
    const bool renderIsolation = s.offline;
    const char* const isolatedId = s.isolatedId;
    const auto& automation = *s.automation;
    s.isolating = renderIsolation && isolatedId[0] != 0;

    // A block of a render whose returns and master run beside the next block's tracks fills a slot of its own;
    // any other first waits for the one that runs beside, so that blocks stay in their order.
    const bool beside = runsBeside (s);
    if (! beside && parallel != nullptr && parallel->beside != nullptr)
    {
        joinBeside();
        parallel->beside->held = false;
    }
    s.returns = beside ? parallel->beside->slots[parallel->beside->filling].returns : returnBuses;

    // Buses and feeds for this block; what earlier tracks routed here last block moves in.
    for (int r = 0; r < returnCount; ++r)
        clearFrames (s.returns[r], n);
    for (int g = 0; g < groupCount; ++g)
        clearFrames (groupBuses[g], n);
    for (int t = 0; t < feedTracks; ++t)
    {
        trackMidiIn[t].clear();
        if (! holds (trackFeed[t], n))
            continue;
        if (chainState.feedNextUsed[t] && holds (trackFeedNext[t], n))
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::copy (trackFeed[t].getWritePointer (ch), trackFeedNext[t].getReadPointer (ch), n);
            clearFrames (trackFeedNext[t], n);
            chainState.feedNextUsed[t] = false;
            chainState.feedUsed[t] = true;
        }
        else if (chainState.feedUsed[t])
        {
            clearFrames (trackFeed[t], n);
            chainState.feedUsed[t] = false;
        }
    }
    if (hardwareOutBuffer.getNumSamples() >= n)
        clearFrames (hardwareOutBuffer, n);

    s.holdBlocks = juce::jmax (1, (int) std::ceil (2.0 * s.rate / juce::jmax (n, 1)));

    // The clip spans of this block: one, or two when the transport loop wraps inside it.
    const double beat = s.beat;
    s.spans[0] = { beat, 0, n };
    {
        const double samplesPerBeat = s.rate / (juce::jmax (s.bpm, 1.0) / 60.0);
        const auto loop = TransportMath::usableLoop (block.loopStartBeat, block.loopEndBeat);
        const double blockEnd = beat + n / samplesPerBeat;
        // An offline render runs straight through its range, never round the transport loop.
        const bool loopRunning = s.running && ! renderIsolation && block.looping;
        // A block that starts less than a sample after the loop start follows on from the block before, which
        // ended on the loop end (the wrap fell between its last sample and this block's first): stretch voices
        // carry on across it.
        if (loopRunning && beat >= loop.start && (beat - loop.start) * samplesPerBeat < 1.0 + 1.0e-6)
            s.spans[0].continuesFrom = beat + (loop.end - loop.start);
        if (loopRunning && beat < loop.end && blockEnd > loop.end + 1.0e-12)
        {
            const int split = juce::jlimit (0, n, (int) std::ceil ((loop.end - beat) * samplesPerBeat - 1.0e-9));
            if (split > 0 && split < n)
            {
                s.spans[0].numSamples = split;
                s.spans[1] = { loop.start, split, n - split, beat + split / samplesPerBeat };
                s.spanCount = 2;
            }
        }
    }
    s.clipOverrides = { automation.clips, juce::jlimit (0, AutomationBlockOutputs::maxClipOverrides, automation.clipCount) };

    s.armedId = block.armedTrackId != nullptr ? block.armedTrackId : "";
    // A render hears no live input: the input buffer holds the last block the device gave before the pause.
    s.input = block.input;
    s.inputOpen = block.inputOpen && ! renderIsolation && s.input != nullptr;
    s.capturedChannels = s.input != nullptr ? juce::jmin (s.input->getNumChannels(), juce::jmax (0, block.inputChannels)) : 0;

    const auto tracksStart = blockPlan != nullptr && blockPlan->livePool != nullptr ? juce::Time::getHighResolutionTicks() : 0;
    const uint64_t floodDrops = processTracks (s);
    if (blockPlan != nullptr && blockPlan->livePool != nullptr)
        measureLiveCost (juce::Time::getHighResolutionTicks() - tracksStart, 1.0e6 * s.n / juce::jmax (1.0, block.sampleRate));

    // Groups, deepest first, so that each is mixed into its parent before the parent runs.
    int order[maxGroups];
    for (int g = 0; g < groupCount; ++g)
        order[g] = g;
    for (int i = 0; i < groupCount; ++i)
        for (int j = i + 1; j < groupCount; ++j)
            if (graph.groups[(size_t) order[j]].depth > graph.groups[(size_t) order[i]].depth)
                std::swap (order[i], order[j]);
    // Runs of groups of a depth run their chains on the render workers first, where they may; each group's sends,
    // fader and output follow in this order either way.
    for (int i = 0; i < groupCount;)
    {
        const int ran = runGroupChainsInParallel (s, order, i);
        for (const int end = i + juce::jmax (ran, 1); i < end; ++i)
        {
            const int g = order[i];
            if (! (ran > 0 ? blockPlan->groupHeard[g] : runGroupChain (s, g, trackMidi)))
                continue;
            const auto& view = graph.groups[(size_t) g];
            auto& bus = groupBuses[g];
            const auto strip = stripOf (view.gain, view.pan, view.speakerOn, view.sends, view.sendCount, g < overrideGroups ? &automation.groups[g] : nullptr);
            for (int k = 0; k < view.sendCount && k < returnCount; ++k)
                if (strip.sends[k] > 0.0f && holds (s.returns[k], n))
                    addInto (s.returns[k], bus, n, strip.sends[k]);
            applyFader (bus, n, strip.gain, strip.pan);
            const int parent = view.parentIndex;
            if (parent >= 0 && parent < groupCount && holds (groupBuses[parent], n))
                addInto (groupBuses[parent], bus, n);
            else
                addInto (out, bus, n);
        }
    }

    if (beside)
    {
        handOverBeside (s, out);
        return floodDrops;
    }
    // Returns, each on its own bus (the ones that depend on no other return on the render workers), added into the
    // master in slot order, then the master.
    const bool onWorkers = ! (s.offline && ! block.withReturnsAndMaster) && processReturnsInParallel (s);
    returnsAndMaster (s, out, trackMidi, onWorkers ? blockPlan->returnOnWorkers : nullptr, onWorkers ? blockPlan->returnMix : nullptr);
    return floodDrops;
}

void TrackChains::returnsAndMaster (const BlockState& s, juce::AudioBuffer<float>& out, juce::MidiBuffer& midi, const bool* ran,
                                    const ReturnMix* ranMix) noexcept
{
    returnsInto (s, out, midi, ran, ranMix);
    masterOf (s, out, midi);
}

void TrackChains::returnsInto (const BlockState& s, juce::AudioBuffer<float>& out, juce::MidiBuffer& midi, const bool* ran,
                               const ReturnMix* ranMix) noexcept
{
    const auto& graph = s.graph;
    const auto& block = s.block;
    const int n = s.n;
    const bool renderIsolation = s.offline;
    const bool renderWithReturnsAndMaster = block.withReturnsAndMaster;
    const bool live = s.live;
    if (! (renderIsolation && ! renderWithReturnsAndMaster))
    {
        for (int r = 0; r < s.returnCount; ++r)
        {
            const auto mix = ran != nullptr && ran[r] ? ranMix[r] : processReturn (s, r, midi);
            const int i = graph.returnTrackIndex[r];
            const bool metered = i >= 0 && i < maxTracks && live && block.telemetry != nullptr;
            if (mix == ReturnMix::skipped)
            {
                if (metered)
                    block.telemetry->setLaneLevels (i, 0.0f, 0.0f);
                continue;
            }
            auto& bus = s.returns[r];
            if (mix == ReturnMix::mixed)
                addInto (out, bus, n);
            if (metered)
            {
                float ml = 0.0f, mr = 0.0f;
                FloatContainment::scanFinitePeaks (bus, n, ml, mr);
                block.telemetry->setLaneLevels (i, ml, mr);
            }
        }
    }
}

void TrackChains::masterOf (const BlockState& s, juce::AudioBuffer<float>& out, juce::MidiBuffer& midi) noexcept
{
    const auto& graph = s.graph;
    const auto& block = s.block;
    const int n = s.n;
    const bool renderIsolation = s.offline;
    const bool renderWithReturnsAndMaster = block.withReturnsAndMaster;
    const auto master = stripOf (graph.masterGain, graph.masterPan, graph.masterSpeakerOn, nullptr, 0, &s.automation->master);
    if (! master.speakerOn)
    {
        clearFrames (out, n);
    }
    else
    {
        // A pass without the returns and the master chain keeps the master fader, so that its tracks and its stems
        // sum to the mix; a frozen or bounced-in-place track leaves the fader to the master it plays through again.
        if (! renderIsolation || renderWithReturnsAndMaster)
        {
            midi.clear();
            runDeviceChain (s.registry, block, graph.masterDevices, graph.masterDeviceCount, out, midi, n);
        }
        if (! renderIsolation || block.masterFader)
            applyFader (out, n, master.gain, master.pan);
    }
    midi.clear();

    if (masterBuffer.getNumSamples() >= n && masterBuffer.getNumChannels() >= 2)
    {
        juce::FloatVectorOperations::copy (masterBuffer.getWritePointer (0), out.getReadPointer (0), n);
        if (out.getNumChannels() > 1)
            juce::FloatVectorOperations::copy (masterBuffer.getWritePointer (1), out.getReadPointer (1), n);
        else
            juce::FloatVectorOperations::clear (masterBuffer.getWritePointer (1), n);
    }
}
