// Message thread, except setSandboxMode (control thread): the one load road into a device slot, the unload of
// one slot, the slots' bus layout for the engine's channels, the note target and the sandbox mode.

#include "hosting/DeviceSlots.h"
#include "platform/ThreadContract.h"
#include "hosting/PluginBridge.h"

namespace
{
juce::String keyFor (const juce::String& id) { return id.isEmpty() ? juce::String ("editor") : id; }
} // namespace

juce::String DeviceSlots::loadIntoSlot (const juce::String& id, const juce::String& refusal,
                                        const std::function<juce::String (PluginBridge&)>& load)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto key = keyFor (id);
    const bool isNew = plugins.find (key) == plugins.end();
    auto slot = ensurePlugin (key);
    if (slot == nullptr)
        return "Could not allocate plugin instance";

    // A load that fails into an id of its own leaves nothing behind: the instance never held a device.
    auto fail = [&] (const juce::String& error)
    {
        if (isNew && ! slot->isLoaded())
            removeSlot (key);
        else
            publishPluginRegistry();
        return error;
    };
    if (refusal.isNotEmpty())
        return fail (refusal);

    if (key == "editor")
        engine.stopTransport();
    slot->dropEditor();

    if (auto error = load (*slot); error.isNotEmpty())
        return fail (error);

    double rate = 0.0;
    int block = 0;
    if (engine.openDeviceFormat (rate, block))
        prepareAndLayOut (*slot, rate, block);
    else
        layOutForEngine (*slot);
    publishPluginRegistry();
    return {};
}

void DeviceSlots::prepareAndLayOut (PluginBridge& slot, double newSampleRate, int newBlockSize)
{
    slot.prepare (newSampleRate, newBlockSize);
    layOutForEngine (slot);
}

void DeviceSlots::layOutForEngine (PluginBridge& slot)
{
    if (! slot.isLoaded())
        return;
    int inputs = 2, outputs = 2;
    engine.channelCounts (inputs, outputs);
    slot.layOutForEngine (PluginBridge::layoutCodeFor (inputs), PluginBridge::layoutCodeFor (outputs), engine.playHead);
}

juce::String DeviceSlots::loadPlugin (const juce::File& file, const juce::String& id)
{
    const auto path = file.getFullPathName();
    const auto quarantined = "Plugin quarantined (scan/probe failed): " + path;
    juce::String refusal;
    if (path.isNotEmpty() && ! PluginScanPolicy::isBuiltinPath (path) && quarantine.isQuarantined (path))
        refusal = quarantined;
    else if (juce::String unavailable; probeBeforeLoad (file, unavailable) != ProbeOutcome::loadable)
        refusal = unavailable.isNotEmpty() ? unavailable : quarantined;
    return loadIntoSlot (id, refusal, [&file] (PluginBridge& slot) { return slot.loadPlugin (file); });
}

juce::String DeviceSlots::loadBuiltin (const juce::String& kind, const juce::String& id)
{
    return loadIntoSlot (id, {}, [&kind] (PluginBridge& slot) { return slot.loadBuiltin (kind); });
}

juce::String DeviceSlots::loadDevice (const juce::String& path, const juce::String& id)
{
    if (path.trim().isEmpty())
        return "load_plugin requires path";
    if (! PluginScanPolicy::isBuiltinPath (path))
        return loadPlugin (PluginScanPolicy::pluginFileFor (path), id);
    const auto kind = path.fromFirstOccurrenceOf (":", false, false).trim();
    if (kind.isEmpty())
        return "load_plugin builtin path missing kind";
    return loadBuiltin (kind, id);
}

juce::String DeviceSlots::unloadPlugin (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto key = keyFor (id);
    auto it = plugins.find (key);
    if (it == plugins.end() || it->second == nullptr)
        return {};
    auto slot = it->second;

    if (slot->isLoaded())
    {
        // Lets a device release its voices before it goes; skipped when the audio thread holds the slot. The block
        // is never longer than the one the device was prepared for: a plug-in may overrun its buffers on a longer one.
        const int n = juce::jlimit (1, 512, slot->preparedBlockSize());
        juce::AudioBuffer<float> flush (2, n);
        flush.clear();
        juce::MidiBuffer notesOff;
        for (int ch = 1; ch <= 16; ++ch)
        {
            notesOff.addEvent (juce::MidiMessage::controllerEvent (ch, 123, 0), 0);
            notesOff.addEvent (juce::MidiMessage::controllerEvent (ch, 120, 0), 0);
        }
        slot->processBlock (flush, notesOff, nullptr);
    }
    engine.deviceUnloaded();
    slot->dropEditor();
    slot->unload();

    if (key != "editor")
        removeSlot (key);
    else
        publishPluginRegistry();
    return {};
}

juce::String DeviceSlots::setNoteTarget (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto key = keyFor (id);
    // Live notes reach the target wherever it runs: as the master insert, or in the track chain that holds it.
    if (key != "editor" && plugins.find (key) == plugins.end())
        return "set_note_target: unknown instance \"" + key + "\"";

    noteTargetId = key;
    publishPluginRegistry();
    return {};
}

void DeviceSlots::setSandboxMode (bool on)
{
    sandboxMode.store (on);
    std::lock_guard<std::mutex> guard (instancesLock);
    for (auto& [key, bridge] : plugins)
        if (bridge != nullptr)
            bridge->setSandboxed (on);
}

