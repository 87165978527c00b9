// Control thread (getStatusLite) and message thread (getStatus): the engine's status reports.
// Every value the audio or message thread writes is read through an atomic, so a report never races.

#include "engine/HostEngine.h"
#include "mix/FloatContainment.h"
#include "platform/ThreadContract.h"
#include "session/SessionLimits.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace
{
// A report's key by the text literal that names it, made once per thread: a key made from text looks its name up in
// the framework's string pool under the pool's lock, and a full status has more than a hundred. Only ever given
// literals, which live as long as the program: the literal's address is what finds the key again.
const juce::Identifier& key (const char* literal)
{
    // Being per thread, the map needs no lock. It hashes the pointer, not the characters, so the
    // same text at two addresses makes two entries with equal identifiers, which is harmless.
    thread_local std::unordered_map<const char*, juce::Identifier> made;
    auto found = made.find (literal);
    if (found == made.end())
        found = made.emplace (literal, juce::Identifier (literal)).first;
    // An unordered_map keeps its elements in place when it grows, so a reference returned earlier
    // stays good after later keys are added.
    return found->second;
}

// The louder channel's peak in decibels relative to 1.0: peaks of 0.25 and 0.5 give 20 * log10
// (0.5), about -6.02.
double truePeakDb (float left, float right)
{
    const double peak = std::max (left, right);
    // The test keeps zero away from log10, which would give minus infinity. The -100 stands for
    // silence and is no lower bound: a peak of 0.000001 gives -120.
    return peak > 1e-9 ? 20.0 * std::log10 (peak) : -100.0;
}

// A lane's id as text, made again only when its bytes changed: lanes keep their ids from block to block, and a report
// lists every lane. Kept per thread, as the control thread and the message thread both report lanes.
const juce::String& laneIdText (const TelemetrySink& telemetry, int index)
{
    // The raw bytes are kept beside the text made from them, so a change is found by comparing
    // bytes, without building a string.
    struct Made
    {
        char bytes[TelemetrySink::idBytes] {};
        juce::String text;
    };
    // The index is used unchecked, so it must lie from 0 to maxLanes - 1. laneMeters passes
    // indices below usedLanes().
    thread_local std::array<Made, TelemetrySink::maxLanes> made;
    char id[TelemetrySink::idBytes];
    telemetry.copyLaneId (index, id);
    auto& entry = made[(size_t) index];
    // The whole buffer is compared, also what follows the terminator. A difference there costs no
    // more than making the same text again.
    if (std::memcmp (id, entry.bytes, sizeof (id)) != 0)
    {
        std::memcpy (entry.bytes, id, sizeof (id));
        entry.text = juce::String::fromUTF8 (id);
    }
    // The reference points into this thread's cache, and its text holds until a later call finds
    // another id in that lane.
    return entry.text;
}

// Builds one object for each used lane, in lane order, with the lane's id and its left and right
// levels. Both status reports use it.
juce::var laneMeters (const TelemetrySink& telemetry)
{
    // Made once: a key made from text looks its name up in the framework's string pool.
    static const juce::Identifier idKey ("id"), leftKey ("l"), rightKey ("r");
    juce::Array<juce::var> lanes;
    // Read once, so that the reserved storage and the loop agree even if the number of lanes
    // changes meanwhile.
    const int n = telemetry.usedLanes();
    lanes.ensureStorageAllocated (n);
    for (int i = 0; i < n; ++i)
    {
        auto* lane = new juce::DynamicObject();
        lane->setProperty (idKey, laneIdText (telemetry, i));
        // Both levels come from one call and are then written from this copy.
        const auto levels = telemetry.laneLevels (i);
        lane->setProperty (leftKey, (double) levels.left);
        lane->setProperty (rightKey, (double) levels.right);
        // The var takes a counted reference to the new object, and from here the array keeps it
        // alive.
        lanes.add (juce::var (lane));
    }
    return lanes;
}

// The instance ids of a published registry as text, made once for it: a registry never changes once published, and
// a session has hundreds of instances. The registry is known by its owner (a weak reference keeps that identity from
// being reused); kept per thread.
const std::vector<juce::String>& instanceIdTexts (const std::shared_ptr<const RtPluginRegistry>& registry)
{
    // A weak reference does not keep an old registry's contents alive. It holds just the control
    // block, which is what the ownership comparison looks at.
    thread_local std::weak_ptr<const RtPluginRegistry> madeFor;
    thread_local std::vector<juce::String> ids;
    // Two owners are the same when neither orders before the other. The size test also ensures
    // that there is a text for each entry. The registry is dereferenced here, so callers must not
    // pass null.
    if (madeFor.owner_before (registry) || registry.owner_before (madeFor) || ids.size() != registry->entries.size())
    {
        ids.clear();
        ids.reserve (registry->entries.size());
        // Entries without a loaded device get a text too. That keeps ids[i] in step with
        // entries[i], which getStatus relies on.
        for (const auto& entry : registry->entries)
            ids.push_back (juce::String::fromUTF8 (entry.id));
        // Set after the texts are complete, so the cache is not marked as made for this registry
        // while it is still being filled.
        madeFor = registry;
    }
    return ids;
}

// Copies the scope into a local buffer first and builds the report's array from that copy. The
// array has scopeSize values, whatever the signal.
void addScope (juce::DynamicObject& o, const TelemetrySink& telemetry)
{
    float samples[TelemetrySink::scopeSize];
    telemetry.copyScope (samples);
    juce::Array<juce::var> scope;
    scope.ensureStorageAllocated (TelemetrySink::scopeSize);
    for (float s : samples)
        scope.add ((double) s);
    o.setProperty (key ("scopeSamples"), scope);
    o.setProperty (key ("scopeSource"), "host_output");
}

// The take recorder's state and the input's, as both reports give them.
void addRecordingInput (juce::DynamicObject& o, const Recorder& recorder, const AudioDeviceState& device)
{
    o.setProperty (key ("recording"), recorder.recording());
    o.setProperty (key ("inputOpen"), device.inputOpen());
    o.setProperty (key ("inputArmed"), recorder.armed());
    o.setProperty (key ("inputMeterL"), (double) recorder.inputMeterLeft());
    o.setProperty (key ("inputMeterR"), (double) recorder.inputMeterRight());
    o.setProperty (key ("recordStartBeat"), recorder.startBeat());
    // null until a take ends by itself (its disk filled, its device stopped); then why, and where the take is.
    o.setProperty (key ("takeEnded"), recorder.endedTakeReport());
}

// Reports at least a stereo pair: 0, 1 and 2 all give 2, while 6 stays 6. The input list in
// getStatus is padded to two entries to match.
int reportedChannels (int count) { return count < 3 ? 2 : count; }
} // namespace

// The part common to both reports. The transport values are read one after another while the audio
// thread may be running, so the position and the playing flag can be from different blocks.
void HostEngine::addTransportAndMeters (juce::DynamicObject& o) const
{
    o.setProperty (key ("playing"), transportState.playing());
    o.setProperty (key ("bypassed"), liveInput.insertBypassed());
    o.setProperty (key ("bpm"), transportState.tempo());
    o.setProperty (key ("timeSigNum"), (int) transportState.timeSigNumerator());
    o.setProperty (key ("timeSigDen"), (int) transportState.timeSigDenominator());
    o.setProperty (key ("looping"), transportState.looping());
    o.setProperty (key ("loopBeats"), transportState.arrangementBeats());
    o.setProperty (key ("loopStartBeat"), transportState.loopStartBeat());
    o.setProperty (key ("loopEndBeat"), transportState.loopEndBeat());
    o.setProperty (key ("beats"), transportState.position());
    o.setProperty (key ("gain"), (double) liveInput.masterGain());

    // One copy serves all the meter keys, so truePeakDb agrees with the truePeakL and truePeakR
    // reported beside it.
    const auto m = engineMeters.telemetry().masterLevels();
    o.setProperty (key ("meterL"), (double) m.peakL);
    o.setProperty (key ("meterR"), (double) m.peakR);
    o.setProperty (key ("rmsL"), (double) m.rmsL);
    o.setProperty (key ("rmsR"), (double) m.rmsR);
    o.setProperty (key ("truePeakL"), (double) m.truePeakL);
    o.setProperty (key ("truePeakR"), (double) m.truePeakR);
    o.setProperty (key ("truePeakDb"), truePeakDb (m.truePeakL, m.truePeakR));
    o.setProperty (key ("lufsS"), (double) m.lufsS);
    o.setProperty (key ("clipped"), m.clipped);
    o.setProperty (key ("cpuPercent"), (double) m.cpuPercent);
}

// Returns an empty string on success, otherwise a message naming the file that could not be
// written. Callers tell the two apart by whether the text is empty.
juce::String HostEngine::flushTelemetry()
{
    if (engineMeters.telemetry().writeSharedFile())
        return {};
    return "flush_telemetry: could not write " + TelemetrySink::sharedFile().getFullPathName();
}

// The short report: it changes nothing in the engine and leaves out the instances, limits and
// device lists. A latency change that a device has flagged but that has not yet been taken up is
// therefore not in its latencySamples.
juce::var HostEngine::getStatusLite (bool includeScope) const
{
    auto* o = new juce::DynamicObject();
    // The var shares ownership from the start, so the object is released on every way out, and
    // properties set through the pointer afterwards appear in the result.
    juce::var result (o);

    o->setProperty (key ("lite"), true);
    addTransportAndMeters (*o);
    o->setProperty (key ("sampleRate"), transportState.sampleRate());
    o->setProperty (key ("blockSize"), (int) transportState.blockSize());
    o->setProperty (key ("engineVersion"), 2);
    o->setProperty (key ("sessionVersion"), 2);
    // Read once, so both revision keys carry the same number even if the session changes in
    // between.
    const auto revision = sessionState.revision();
    o->setProperty (key ("sessionRevision"), revision);
    o->setProperty (key ("stateRevision"), revision);
    addRecordingInput (*o, takeRecorder, audioDevice);
    o->setProperty (key ("latencySamples"), trackChains.engineLatency());
    o->setProperty (key ("outputChannelCount"), audioDevice.outputChannels());
    // Inputs are raised to at least two here, while the output count above is passed on as it is.
    o->setProperty (key ("inputChannelCount"), reportedChannels (audioDevice.inputChannels()));
    o->setProperty (key ("laneMeters"), laneMeters (engineMeters.telemetry()));
    // The scope adds scopeSize numbers to the reply, so the caller chooses whether to have it.
    if (includeScope)
        addScope (*o, engineMeters.telemetry());
    return result;
}

// The full report. Unlike getStatusLite it can change the engine, as it takes the latency flags
// and refreshes the cached latency. This comes first because the latency is read further down.
juce::var HostEngine::getStatus()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // A device's latency and the compensation as its parameters stand now, not as the engine's timer last saw them.
    if (deviceSlots.takeLatencyChangedFlags())
        refreshCachedLatency();
    auto* o = new juce::DynamicObject();
    juce::var result (o);

    // The primary, the count, the note target and the instance list all come from this one
    // registry, so they agree with each other. When it is null, the report says not loaded, with
    // no instances.
    const auto registry = deviceSlots.currentRegistry();

    // The primary instance: the loaded "editor" instance, else the first loaded one in registry order.
    PluginBridge* primary = registry != nullptr ? DeviceSlots::primaryOf (*registry) : nullptr;

    // Without a primary the keys are still present, as false and an empty name, so a reader need
    // not test for them.
    o->setProperty (key ("loaded"), primary != nullptr);
    o->setProperty (key ("plugin"), primary != nullptr ? DeviceSlots::bridgeProcessorName (*primary) : juce::String());

    addTransportAndMeters (*o);

    // The stream figures below are taken from this one copy.
    const auto streaming = clipScheduler.streamingStats();
    o->setProperty (key ("streamUnderruns"), (juce::int64) streaming.underruns);
    o->setProperty (key ("paramFifoOverflows"), (juce::int64) liveInput.paramOverflows());
    o->setProperty (key ("sampleResidentBytes"), (juce::int64) streaming.residentBytes);
    o->setProperty (key ("lookAheadSeconds"), streaming.lookAheadSeconds);
    o->setProperty (key ("prefetchPending"), streaming.prefetchPending);

    o->setProperty (key ("sampleRate"), transportState.sampleRate());
    o->setProperty (key ("blockSize"), (int) transportState.blockSize());
    o->setProperty (key ("editorOpen"), primary != nullptr && DeviceSlots::bridgeEditorOpen (*primary));

    o->setProperty (key ("engineVersion"), 2);
    o->setProperty (key ("sessionVersion"), 2);
    const auto revision = sessionState.revision();
    o->setProperty (key ("sessionRevision"), revision);
    o->setProperty (key ("stateRevision"), revision);

    // The limits the session checks hold documents to, from their one definition.
    o->setProperty (key ("limitTracks"), (int) SessionLimits::kTracks);
    o->setProperty (key ("limitGroups"), (int) SessionLimits::kGroups);
    o->setProperty (key ("limitReturns"), (int) SessionLimits::kReturns);
    o->setProperty (key ("limitClips"), (int) SessionLimits::kClips);
    o->setProperty (key ("limitAutomationLanes"), (int) SessionLimits::kAutomationLanes);
    o->setProperty (key ("limitSendsPerEntity"), (int) SessionLimits::kSendsPerEntity);
    o->setProperty (key ("limitTotalSends"), (int) SessionLimits::kTotalSends);
    o->setProperty (key ("limitChannels"), (int) SessionLimits::kChannels);
    o->setProperty (key ("limitDevicesPerChain"), (int) SessionLimits::kDevicesPerChain);
    o->setProperty (key ("limitMidiEvents"), (juce::int64) SessionLimits::kMidiEvents);

    // Correct for the devices' present latencies because of the refresh at the start of this
    // method.
    o->setProperty (key ("latencySamples"), trackChains.engineLatency());
    o->setProperty (key ("sandbox"), deviceSlots.sandboxed());

    o->setProperty (key ("fpPolicy"), FloatContainment::policyName (FloatContainment::policy()));
    // Copied once, so the four fpLast values are written from the same copy. The event count is a
    // separate read and may already include a later event.
    const auto last = FloatContainment::lastEvent();
    o->setProperty (key ("fpContainmentEvents"), (juce::int64) FloatContainment::eventCount().load (std::memory_order_acquire));
    o->setProperty (key ("fpLastKind"), juce::String (FloatContainment::kindName (last.kind)));
    o->setProperty (key ("fpLastInstance"), juce::String::fromUTF8 (last.source));
    o->setProperty (key ("fpLastChannel"), (int) last.channel);
    o->setProperty (key ("fpLastSample"), (int) last.sample);

    o->setProperty (key ("singleClock"), true);
    // Counted with the same test as the instance list below uses, and also used to reserve that
    // list's storage.
    int loadedCount = 0;
    if (registry != nullptr)
        for (const auto& entry : registry->entries)
            if (entry.bridge != nullptr && DeviceSlots::isBridgeLoaded (*entry.bridge))
                ++loadedCount;
    o->setProperty (key ("pluginCount"), loadedCount); // an instance without a device is no plug-in
    // Without a registry this falls back to "editor", the same instance id that the choice of the
    // primary prefers.
    o->setProperty (key ("noteTarget"), registry != nullptr ? juce::String::fromUTF8 (registry->noteTarget) : juce::String ("editor"));

    static const juce::Identifier instanceIdKey ("instanceId");
    juce::Array<juce::var> instances;
    instances.ensureStorageAllocated (loadedCount);
    if (registry != nullptr)
    {
        const auto& ids = instanceIdTexts (registry);
        // Walks by index because ids runs parallel to the entries. Skipped entries leave no gap in
        // the result: with A and C loaded and B empty, instances holds A and C, so a place in it
        // is not a registry index.
        for (size_t i = 0; i < registry->entries.size(); ++i)
        {
            const auto& entry = registry->entries[i];
            if (entry.bridge == nullptr || ! DeviceSlots::isBridgeLoaded (*entry.bridge))
                continue;
            auto* item = new juce::DynamicObject();
            item->setProperty (instanceIdKey, ids[i]);
            DeviceSlots::addInstanceReport (*entry.bridge, *item);
            instances.add (juce::var (item));
        }
    }
    o->setProperty (key ("instances"), instances);

    // The key is left out when there are no errors, so a reader must take its absence to mean
    // none.
    if (const auto loadErrors = deviceSlots.loadErrors(); ! loadErrors.empty())
    {
        auto* errors = new juce::DynamicObject();
        // These property names are not literals, so they must not go through key(), which finds a
        // name by its address and would keep that address after the text is gone.
        for (const auto& e : loadErrors)
            errors->setProperty (e.first, e.second);
        o->setProperty (key ("deviceLoadErrors"), juce::var (errors));
    }

    o->setProperty (key ("dryMonitor"), liveInput.dryMonitorOn());
    o->setProperty (key ("dryMonitorGain"), (double) liveInput.dryMonitorLevel());
    o->setProperty (key ("muteWet"), liveInput.dryMonitorMutesWet());

    addRecordingInput (*o, takeRecorder, audioDevice);
    o->setProperty (key ("recordOverrunFrames"), (juce::int64) takeRecorder.droppedFrames());

    o->setProperty (key ("midiFifoOverflows"), (juce::int64) liveInput.noteOverflows());
    o->setProperty (key ("midiFloodDrops"), (juce::int64) liveInput.floodDrops());
    o->setProperty (key ("externalClockBpm"), midiServices.tempoFollower().clockTempo());
    o->setProperty (key ("externalClockActive"), midiServices.tempoFollower().clockActive());
    o->setProperty (key ("followedBpm"), midiServices.tempoFollower().followedTempo());

    // Names from the manager's setup, which is there to read even when no device is open. The
    // deviceName key further down needs an open device.
    const auto setup = audioDevice.manager().getAudioDeviceSetup();
    o->setProperty (key ("outputDeviceName"), setup.outputDeviceName);
    o->setProperty (key ("inputDeviceName"), setup.inputDeviceName);
    {
        const auto& types = audioDevice.manager().getAvailableDeviceTypes();
        if (! types.isEmpty())
        {
            // The first type is the fallback if none matches the manager's current one. With no
            // types at all, driverType is left out.
            juce::String name = types.getFirst()->getTypeName();
            for (auto* t : types)
                if (t->getTypeName() == audioDevice.manager().getCurrentAudioDeviceType())
                    name = t->getTypeName();
            o->setProperty (key ("driverType"), name);
        }
    }

    o->setProperty (key ("testTone"), liveInput.testToneOn());
    o->setProperty (key ("cpuSimulator"), (double) liveInput.cpuSimulator());
    o->setProperty (key ("driverErrorCompensationMs"), (double) takeRecorder.driverErrorCompensation());
    o->setProperty (key ("keepRecordLatency"), takeRecorder.keepsLatency());

    // The current device can be null. Then its name, available rates and sizes, and both channel
    // lists are left out, and the else branch supplies counts and latencies.
    if (auto* device = audioDevice.manager().getCurrentAudioDevice())
    {
        o->setProperty (key ("deviceName"), device->getName());
        // At least 1, so that a device reporting a rate of 0 does not cause a division by zero. As
        // an example, 480 samples at 48000 Hz give 480 * 1000 / 48000 = 10 ms.
        const double rate = std::max (device->getCurrentSampleRate(), 1.0);
        o->setProperty (key ("inputLatencyMs"), device->getInputLatencyInSamples() * 1000.0 / rate);
        o->setProperty (key ("outputLatencyMs"), device->getOutputLatencyInSamples() * 1000.0 / rate);

        juce::Array<juce::var> rates, sizes;
        for (double r : device->getAvailableSampleRates())
            rates.add (r);
        for (int s : device->getAvailableBufferSizes())
            sizes.add (s);
        o->setProperty (key ("availableSampleRates"), rates);
        o->setProperty (key ("availableBufferSizes"), sizes);

        // A bit set with one bit per channel. The count covers the active outputs, while the list
        // below names all of them: two active of eight give a count of 2 and eight entries.
        const auto activeOutputs = device->getActiveOutputChannels();
        o->setProperty (key ("outputChannelCount"), reportedChannels (activeOutputs.countNumberOfSetBits()));
        juce::Array<juce::var> outputs;
        const auto outputNames = device->getOutputChannelNames();
        for (int i = 0; i < outputNames.size(); ++i)
        {
            auto* ch = new juce::DynamicObject();
            // Numbered from 1 for the reader, while the bit and the name are looked up from 0.
            ch->setProperty (key ("index"), i + 1);
            ch->setProperty (key ("name"), outputNames[i]);
            ch->setProperty (key ("enabled"), activeOutputs[i]);
            outputs.add (juce::var (ch));
        }
        o->setProperty (key ("outputChannels"), outputs);

        const auto inputNames = device->getInputChannelNames();
        // Inputs are counted by name, not by active bit as the outputs are, so eight inputs with
        // two in use are reported as 8.
        o->setProperty (key ("inputChannelCount"), reportedChannels (inputNames.size()));
        const auto activeInputs = device->getActiveInputChannels();
        // An open input shows the device's real active channels. While it is closed, the requested
        // mask decides, and without a mask each named input counts as enabled.
        const bool open = audioDevice.inputOpen();
        juce::Array<juce::var> inputs;
        for (int i = 0; i < inputNames.size(); ++i)
        {
            bool enabled = true;
            if (open)
                enabled = activeInputs[i];
            else if (audioDevice.inputMaskSet() && i < 32)
                enabled = ((audioDevice.inputMask() >> i) & 1u) != 0;
            auto* ch = new juce::DynamicObject();
            ch->setProperty (key ("index"), i + 1);
            ch->setProperty (key ("name"), inputNames[i]);
            ch->setProperty (key ("enabled"), enabled);
            inputs.add (juce::var (ch));
        }
        // Fills the list up to two entries, in step with reportedChannels. A device with one input
        // gets a second entry, named "2" and disabled; with two or more the loop does not run.
        for (int i = inputNames.size(); i < 2; ++i)
        {
            auto* ch = new juce::DynamicObject();
            ch->setProperty (key ("index"), i + 1);
            ch->setProperty (key ("name"), juce::String (i + 1));
            ch->setProperty (key ("enabled"), false);
            inputs.add (juce::var (ch));
        }
        o->setProperty (key ("inputChannels"), inputs);
    }
    else
    {
        // With no device to ask, the counts come from audioDevice and the latencies are 0, so
        // these four keys exist in both cases.
        o->setProperty (key ("outputChannelCount"), audioDevice.outputChannels());
        o->setProperty (key ("inputChannelCount"), reportedChannels (audioDevice.inputChannels()));
        o->setProperty (key ("inputLatencyMs"), 0.0);
        o->setProperty (key ("outputLatencyMs"), 0.0);
    }

    o->setProperty (key ("laneMeters"), laneMeters (engineMeters.telemetry()));
    // The full report includes the scope unconditionally, where getStatusLite leaves it to the
    // caller.
    addScope (*o, engineMeters.telemetry());
    o->setProperty (key ("callbackTiming"), engineMeters.callbackTiming().report());
    return result;
}
