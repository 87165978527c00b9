// Message thread, except bridgeIsMidiEffect and processMasterInsert (audio thread): what the
// live controls, the reports and the master section ask of the device slots.

#include "engine/HostEngine.h"

#if __has_include("hosting/PluginBridge.h")
 #include "hosting/PluginBridge.h"
 // Defined as 1 or 0 in either case, so the tests below use its value and each member gets exactly
 // one definition.
 #define ORVANTIX_LIVE_HAS_PLUGIN_BRIDGE 1
#else
 #define ORVANTIX_LIVE_HAS_PLUGIN_BRIDGE 0
#endif

#if ORVANTIX_LIVE_HAS_PLUGIN_BRIDGE

// Reading clears: a device's change is reported to one caller only, and several changes between
// two calls count as one.
bool HostEngine::takeLatencyChangedFlags()
{
    bool changed = false;
    const std::lock_guard<std::mutex> hold (instancesLock);
    // The loop goes on after the first hit. With two flags set, stopping early would leave the
    // second to report another change on the next call.
    for (const auto& entry : plugins)
        if (entry.second != nullptr && entry.second->latencyChanged.exchange (false, std::memory_order_acq_rel))
            changed = true;
    return changed;
}

juce::String HostEngine::bridgeProcessorName (PluginBridge& bridge)
{
    // Held across both the null test and the getName call, so code that takes this lock cannot
    // swap the processor in between.
    const juce::SpinLock::ScopedLockType hold (bridge.lock);
    return bridge.processor != nullptr ? bridge.processor->getName() : juce::String();
}

bool HostEngine::bridgeEditorOpen (const PluginBridge& bridge)
{
    return bridge.editorWindow != nullptr;
}

void HostEngine::addInstanceReport (PluginBridge& bridge, juce::DynamicObject& item)
{
    item.setProperty ("name", bridgeProcessorName (bridge));
    item.setProperty ("editorOpen", bridgeEditorOpen (bridge));
    item.setProperty ("latencySamples", (int) bridge.latencySamples.load (std::memory_order_acquire));
    item.setProperty ("sandbox", bridge.sandbox.load (std::memory_order_acquire));
    item.setProperty ("fault", (juce::int64) bridge.faults.load (std::memory_order_acquire));
    // Vendor and version go out only beside a class id, and empty ones are left out, so a reader
    // must allow for missing keys.
    if (bridge.classId.isNotEmpty())
    {
        item.setProperty ("classId", bridge.classId);
        if (bridge.vendor.isNotEmpty())
            item.setProperty ("vendor", bridge.vendor);
        if (bridge.version.isNotEmpty())
            item.setProperty ("pluginVersion", bridge.version);
    }
}

bool HostEngine::bridgeIsMidiEffect (const PluginBridge& bridge) noexcept
{
    return bridge.midiEffect;
}

// An exception leaving processBlock would end the program, as this is noexcept.
void HostEngine::processMasterInsert (PluginBridge& bridge, juce::AudioBuffer<float>& mix, juce::MidiBuffer& midi) noexcept
{
    bridge.processBlock (mix, midi, nullptr);
}

#else

// Without device hosting no device can be loaded: the reports show none and nothing is inserted.
bool HostEngine::takeLatencyChangedFlags() { return false; }
juce::String HostEngine::bridgeProcessorName (PluginBridge&) { return {}; }
bool HostEngine::bridgeEditorOpen (const PluginBridge&) { return false; }
// The item stays as the caller passed it, without even a name key.
void HostEngine::addInstanceReport (PluginBridge&, juce::DynamicObject&) {}
bool HostEngine::bridgeIsMidiEffect (const PluginBridge&) noexcept { return false; }
// Mix and MIDI pass through unchanged.
void HostEngine::processMasterInsert (PluginBridge&, juce::AudioBuffer<float>&, juce::MidiBuffer&) noexcept {}

#endif
