// Message thread: the device slots brought in line with the devices of the session's chains.
//
// External plug-ins are loaded one after another on the message thread. JUCE creates a VST3 instance
// by posting to the message thread and prepares it under a MessageManagerLock, so loading on worker
// threads while the message thread waits for them would deadlock; built-in devices are cheap to create.

#include "hosting/DeviceSlots.h"
#include "platform/ThreadContract.h"
#include "hosting/PluginBridge.h"

namespace
{

juce::String builtinKindOf (const juce::String& path) { return path.fromFirstOccurrenceOf (":", false, false).trim(); }

juce::String paramsFingerprint (const SessionDeviceIR& device)
{
    juce::String fp;
    for (const auto& p : device.params)
        fp << p.key << "=" << juce::String (p.value, 17) << "\n";
    return fp;
}

// Parameter values are atomics the device reads as it plays: they are set without the slot's lock, which the audio
// thread must find free. Only the message thread replaces the device, so it stays valid meanwhile.
void applyParams (PluginBridge& bridge, const SessionDeviceIR& device)
{
    if (bridge.deviceOnMessageThread() == nullptr)
        return;
    for (const auto& pv : device.params)
        if (auto* p = bridge.findParamUnlocked (pv.key))
            if (const auto normalised = PluginBridge::plainToNormalised (*p, pv.value); normalised.error == nullptr)
                p->setValueNotifyingHost (normalised.value);
}
} // namespace

void DeviceSlots::syncDevices (const juce::Array<SessionDeviceIR*>& devices, double rate, int block,
                               std::vector<juce::String>* retiring, uint64_t needsGraph)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // For a session apply, one publication at the end, paired with the new graph.
    struct Batch
    {
        Batch (DeviceSlots& s, bool on) : slots (s), active (on) { if (active) slots.batchPublishes = false; }
        ~Batch() { if (active) slots.batchPublishes = true; }
        DeviceSlots& slots;
        const bool active;
    } batch (*this, retiring != nullptr);
    struct Task
    {
        SessionDeviceIR* device = nullptr;
        std::shared_ptr<PluginBridge> bridge;
        juce::String error;
        bool builtin = false, ready = false;
    };

    juce::StringArray keep;
    for (const auto* d : devices)
        keep.addIfNotAlreadyThere (d->instanceId.isEmpty() ? juce::String ("editor") : d->instanceId);

    std::vector<Task> tasks;
    for (auto* d : devices)
    {
        if (d->path.isEmpty())
            continue;
        Task task;
        task.device = d;
        task.builtin = PluginScanPolicy::isBuiltinPath (d->path);
        task.bridge = ensurePlugin (d->instanceId);
        if (task.bridge == nullptr)
            task.error = "Could not allocate plugin instance";
        else if (task.bridge->isLoaded())
        {
            // The instance is up to date only when it holds the device the session names now: a new
            // plug-in path under the same instance id is loaded, not kept as the old plug-in.
            if (task.builtin)
                task.ready = task.bridge->pluginPath().isEmpty() && task.bridge->kind() == builtinKindOf (d->path).toLowerCase();
            else
                task.ready = task.bridge->kind().isEmpty()
                             && PluginScanPolicy::canonicalizePluginPath (task.bridge->pluginPath())
                                    == PluginScanPolicy::canonicalizePluginPath (PluginScanPolicy::pluginFileFor (d->path).getFullPathName());
        }
        tasks.push_back (std::move (task));
    }

    for (auto& task : tasks)
    {
        if (task.bridge == nullptr || task.ready || ! task.error.isEmpty())
            continue;
        if (task.builtin)
        {
            task.bridge->prepare (rate, block);
            task.error = task.bridge->loadBuiltin (builtinKindOf (task.device->path));
            continue;
        }
        task.bridge->dropEditor();
        const auto file = PluginScanPolicy::pluginFileFor (task.device->path);
        juce::String unavailable;
        if (quarantine.isQuarantined (file.getFullPathName()) || probeBeforeLoad (file, unavailable) != ProbeOutcome::loadable)
        {
            task.error = unavailable.isNotEmpty() ? unavailable : juce::String ("Plugin quarantined (scan/probe failed)");
            continue;
        }
        task.bridge->prepare (rate, block);
        task.error = task.bridge->loadPlugin (file);
    }

    for (auto& task : tasks)
    {
        const auto id = task.device->instanceId.isEmpty() ? juce::String ("editor") : task.device->instanceId;
        if (task.error.isNotEmpty())
        {
            const std::lock_guard<Mutex> hold (deviceLoadErrorsLock);
            deviceLoadErrors[id] = task.error;
            continue;
        }
        auto& bridge = *task.bridge;
        bool forced = false;
        if (! task.ready && bridge.isLoaded())
        {
            {
                const std::lock_guard<Mutex> hold (deviceLoadErrorsLock);
                deviceLoadErrors.erase (id);
            }
            if (const auto identity = bridge.identity(); identity.classId.isNotEmpty())
            {
                task.device->classId = identity.classId;
                if (identity.vendor.isNotEmpty())
                    task.device->vendor = identity.vendor;
                if (identity.version.isNotEmpty())
                    task.device->pluginVersion = identity.version;
            }
            prepareAndLayOut (bridge, rate, block);
            appliedDeviceState.erase (id);
            forced = true;
        }
        if (! bridge.isLoaded())
            continue;

        // The state step: only what changed since the last apply is given to the device.
        const auto fingerprint = paramsFingerprint (*task.device);
        auto& applied = appliedDeviceState[id];
        const bool stateChanged = forced || applied.stateChunkHash != task.device->stateChunk;
        const bool paramsChanged = forced || applied.paramsHash != fingerprint;
        if (stateChanged || paramsChanged)
        {
            bool stateApplied = true;
            juce::String stateError;
            if (stateChanged)
            {
                // A device that took only part of its state (a sample file that did not load) is
                // reported with the load errors until a later state applies whole.
                stateError = task.device->stateChunk.isNotEmpty() ? bridge.setStateChunkBase64 (task.device->stateChunk) : juce::String();
                stateApplied = task.device->stateChunk.isNotEmpty() && stateError.isEmpty();
                const std::lock_guard<Mutex> hold (deviceLoadErrorsLock);
                if (stateError.isNotEmpty())
                    deviceLoadErrors[id] = stateError;
                else
                    deviceLoadErrors.erase (id);
            }
            if (! task.device->params.isEmpty() && (paramsChanged || ! stateApplied))
                applyParams (bridge, *task.device);
            applied.path = task.device->path;
            applied.paramsHash = fingerprint;
            // A state that did not restore is not recorded as the device's: the next apply tries it again.
            applied.stateChunkHash = stateError.isEmpty() ? task.device->stateChunk : juce::String();
        }
    }

    std::vector<juce::String> gone;
    for (const auto& [id, bridge] : plugins)
        if (id != "editor" && ! keep.contains (id))
            gone.push_back (id);
    // A device named again is no longer on its way out.
    for (auto it = retiringSlots.begin(); it != retiringSlots.end();)
        it = keep.contains (*it) ? retiringSlots.erase (it) : std::next (it);
    if (retiring != nullptr)
    {
        for (const auto& id : gone)
            retiringSlots.insert (id);
        *retiring = std::move (gone);
    }
    else
    {
        for (const auto& id : gone)
            unloadPlugin (id);
    }

    {
        const std::lock_guard<Mutex> hold (deviceLoadErrorsLock);
        for (auto it = deviceLoadErrors.begin(); it != deviceLoadErrors.end();)
            it = keep.contains (it->first) ? std::next (it) : deviceLoadErrors.erase (it);
    }
    batchPublishes = true;
    publishPluginRegistry (needsGraph);
}

void DeviceSlots::unloadRetiring (const std::vector<juce::String>& ids, uint64_t needsGraph)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    batchPublishes = false;
    for (const auto& id : ids)
        if (retiringSlots.erase (id) != 0)
            unloadPlugin (id);
    batchPublishes = true;
    publishPluginRegistry (needsGraph);
}
