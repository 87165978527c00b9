// Message thread, except setSandboxMode (control thread): the engine's device slots by instance id,
// the one load road into them and their editor windows.

#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"
#include "engine/DeferredDeleteQueue.h"
#include "hosting/PluginBridge.h"
#include "platform/ProcessType.h"
#include <cstdlib>
#include <iostream>

namespace
{
// Maps an empty id to "editor", so callers that name no instance all mean the same slot. Any other
// id is used unchanged as the map key.
juce::String keyFor (const juce::String& id) { return id.isEmpty() ? juce::String ("editor") : id; }


// JUCE crashes when it shows a window without an X display: look before any window is made.
bool displayAvailable()
{
    const char* display = std::getenv ("DISPLAY");
    // DISPLAY can be unset or set to an empty string; both count as no display, and the test
    // returns before the JUCE desktop is touched.
    if (display == nullptr || *display == 0)
        return false;
    // DISPLAY may be set while no monitor was found, so JUCE's own list has the last word.
    return juce::Desktop::getInstance().getDisplays().displays.size() > 0;
}
} // namespace

// The returned pointer is borrowed: the map's shared_ptr owns the bridge, so don't keep the
// pointer past a call that may remove the slot. An unknown id gives null.
PluginBridge* HostEngine::findPlugin (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto it = plugins.find (keyFor (id));
    return it != plugins.end() ? it->second.get() : nullptr;
}

// Prefers a loaded "editor" slot, then the first loaded slot in map order, then the "editor" slot
// even if it is empty. Callers must therefore handle both null and a bridge without a device.
PluginBridge* HostEngine::primaryPlugin()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (auto* editor = findPlugin ("editor"); editor != nullptr && editor->loaded.load (std::memory_order_acquire))
        return editor;
    for (const auto& [key, bridge] : plugins)
        if (bridge != nullptr && bridge->loaded.load (std::memory_order_acquire))
            return bridge.get();
    return findPlugin ("editor");
}

// Returns the existing slot for the id or creates one. A new bridge gets the engine's sandbox
// flag, rate and block size before it enters the map, so its first load already prepares the
// device with them.
std::shared_ptr<PluginBridge> HostEngine::ensurePlugin (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto key = keyFor (id);
    if (auto it = plugins.find (key); it != plugins.end() && it->second != nullptr)
        return it->second;

    auto bridge = std::make_shared<PluginBridge>();
    bridge->addDefaultFormats();
    bridge->sandbox.store (sandboxMode.load());
    bridge->sampleRate = transportState.sampleRate();
    bridge->blockSize = transportState.blockSize();
    // Replaced and unloaded devices go to the deferred queue instead of being destroyed in the
    // middle of a load or unload.
    bridge->retireProcessor = [] (std::shared_ptr<juce::AudioProcessor> p) { DeferredDeleteQueue::retire (p); };
    {
        // The map changes on the message thread only, so reads there go without this lock. It
        // keeps setSandboxMode, which walks the map on the control thread, from meeting a
        // half-made change.
        std::lock_guard<std::mutex> guard (instancesLock);
        plugins[key] = bridge;
    }
    publishPluginRegistry();
    return bridge;
}

// Reads the published registry rather than the plugins map, so it needs neither the message thread
// nor instancesLock.
bool HostEngine::isLoaded() const
{
    const auto registry = currentRegistry();
    if (registry == nullptr)
        return false;
    for (const auto& e : registry->entries)
        if (e.bridge != nullptr && e.bridge->loaded.load (std::memory_order_acquire))
            return true;
    return false;
}

// Shared path of plug-in and built-in loads; an empty result means success. A non-empty refusal is
// a verdict reached beforehand: load is then not called, and a device already in the slot stays as
// it was.
juce::String HostEngine::loadIntoSlot (const juce::String& id, const juce::String& refusal,
                                       const std::function<juce::String (PluginBridge&)>& load)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto key = keyFor (id);
    // Must be read before ensurePlugin, which creates the key and would make each id look old.
    const bool isNew = plugins.find (key) == plugins.end();
    auto slot = ensurePlugin (key);
    if (slot == nullptr)
        return "Could not allocate plugin instance";

    // A load that fails into an id of its own leaves nothing behind: the instance never held a device.
    auto fail = [&] (const juce::String& error)
    {
        if (isNew && ! slot->loaded.load (std::memory_order_acquire))
            removeSlot (key);
        else
            publishPluginRegistry();
        return error;
    };
    if (refusal.isNotEmpty())
        return fail (refusal);

    // Comes after the refusal check, so a refused load does not stop the engine. Loads into other
    // slots leave it running.
    if (key == "editor")
        stop();
    // The window owns an editor made by the current processor, so it has to go before the load
    // replaces that processor.
    slot->editorWindow.reset();

    if (auto error = load (*slot); error.isNotEmpty())
        return fail (error);

    // An open audio device's real rate and buffer size replace the transport values the slot
    // started with. Without one, the slot keeps its format and only gets its bus layout.
    if (auto* device = audioDevice.manager().getCurrentAudioDevice())
        prepareAndLayOut (*slot, device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
    else
        layOutForEngine (*slot);
    publishPluginRegistry();
    return {};
}

void HostEngine::removeSlot (const juce::String& key)
{
    auto it = plugins.find (key);
    if (it == plugins.end())
        return;
    // This copy keeps the bridge alive past the erase, so its destructor cannot run while
    // instancesLock is held.
    auto slot = it->second;
    {
        std::lock_guard<std::mutex> guard (instancesLock);
        plugins.erase (key);
    }
    appliedDeviceState.erase (key);
    publishPluginRegistry();
    // The audio thread may still hold the slot through its registry copy: it is freed on the message thread.
    DeferredDeleteQueue::retire (slot);
}

void HostEngine::prepareAndLayOut (PluginBridge& slot, double newSampleRate, int newBlockSize)
{
    // Must precede the layout, which prepares the device again with the rate and block size stored
    // here.
    slot.prepare (newSampleRate, newBlockSize);
    layOutForEngine (slot);
}

void HostEngine::layOutForEngine (PluginBridge& slot)
{
    if (! slot.loaded.load (std::memory_order_acquire))
        return;
    const juce::SpinLock::ScopedLockType hold (slot.lock);
    // Channel counts are rounded to a supported width first: three inputs ask for 4, no inputs ask
    // for 2. A device that rejects the layout keeps the one it had.
    slot.applyBusesLayoutLocked (PluginBridge::layoutCodeFor (audioDevice.inputChannels()),
                                 PluginBridge::layoutCodeFor (audioDevice.outputChannels()), slot.sidechainCapable ? 2 : 0);
    // Built-in devices that follow the beat read the transport through the engine's play head.
    if (slot.processor != nullptr && slot.builtinKind.isNotEmpty())
        slot.processor->setPlayHead (&enginePlayHead);
}

// Collects the reason not to load, if there is one, and leaves the slot handling to loadIntoSlot.
// The quarantine check comes first, so a quarantined file is not probed again.
juce::String HostEngine::loadPlugin (const juce::File& file, const juce::String& id)
{
    const auto path = file.getFullPathName();
    const auto quarantined = "Plugin quarantined (scan/probe failed): " + path;
    juce::String refusal;
    if (path.isNotEmpty() && ! PluginScanPolicy::isBuiltinPath (path) && quarantine.isQuarantined (path))
        refusal = quarantined;
    else if (juce::String unavailable; probeBeforeLoad (file, unavailable) != ProbeOutcome::loadable)
        refusal = unavailable.isNotEmpty() ? unavailable : quarantined;
    // Capturing file by reference is fine here because loadIntoSlot runs the lambda before it
    // returns.
    return loadIntoSlot (id, refusal, [&file] (PluginBridge& slot) { return slot.loadPlugin (file); });
}

juce::String HostEngine::loadBuiltin (const juce::String& kind, const juce::String& id)
{
    return loadIntoSlot (id, {}, [&kind] (PluginBridge& slot) { return slot.loadBuiltin (kind); });
}

juce::String HostEngine::loadDevice (const juce::String& path, const juce::String& id)
{
    if (path.trim().isEmpty())
        return "load_plugin requires path";
    if (! PluginScanPolicy::isBuiltinPath (path))
        return loadPlugin (PluginScanPolicy::pluginFileFor (path), id);
    // The kind is whatever follows the first colon, trimmed: "builtin: gate" gives "gate". A path
    // without a colon gives an empty kind and the error below.
    const auto kind = path.fromFirstOccurrenceOf (":", false, false).trim();
    if (kind.isEmpty())
        return "load_plugin builtin path missing kind";
    return loadBuiltin (kind, id);
}

// An unknown id counts as already unloaded and returns no error. The "editor" slot stays in the
// map, empty; other slots are removed with their device.
juce::String HostEngine::unloadPlugin (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto key = keyFor (id);
    auto it = plugins.find (key);
    if (it == plugins.end() || it->second == nullptr)
        return {};
    auto slot = it->second;

    if (slot->loaded.load (std::memory_order_acquire))
    {
        // Lets a device release its voices before it goes; skipped when the audio thread holds the slot. The block
        // is never longer than the one the device was prepared for: a plug-in may overrun its buffers on a longer one.
        const int n = juce::jlimit (1, 512, (int) slot->blockSize);
        juce::AudioBuffer<float> flush (2, n);
        flush.clear();
        juce::MidiBuffer notesOff;
        for (int ch = 1; ch <= 16; ++ch)
        {
            // Controller 123 is All Notes Off and 120 is All Sound Off, so held notes and ringing
            // tails both end, on all 16 channels.
            notesOff.addEvent (juce::MidiMessage::controllerEvent (ch, 123, 0), 0);
            notesOff.addEvent (juce::MidiMessage::controllerEvent (ch, 120, 0), 0);
        }
        slot->processBlock (flush, notesOff, nullptr);
    }
    releaseSequenceNotesRequest.store (true);
    // The window's editor refers to the processor, so it is closed before unload takes the
    // processor away.
    slot->editorWindow.reset();
    slot->unload();

    if (key != "editor")
        removeSlot (key);
    else
        publishPluginRegistry();
    return {};
}

// "editor" is accepted even while that slot does not exist; any other id must already be in the
// map.
juce::String HostEngine::setNoteTarget (const juce::String& id)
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

// Covers both future slots, through sandboxMode, and existing ones, through their own flags.
// instancesLock holds off ensurePlugin and removeSlot during the walk.
void HostEngine::setSandboxMode (bool on)
{
    sandboxMode.store (on);
    std::lock_guard<std::mutex> guard (instancesLock);
    for (auto& [key, bridge] : plugins)
        if (bridge != nullptr)
            bridge->sandbox.store (on);
}

void HostEngine::openEditor (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto key = keyFor (id);
    auto* slot = findPlugin (key);
    if (slot == nullptr)
    {
        slot = primaryPlugin();
        if (slot == nullptr)
            return;
        // The fallback slot has a key of its own; the close handler must carry that one, not the
        // id that was not found.
        for (const auto& [k, bridge] : plugins)
            if (bridge.get() == slot)
            {
                key = k;
                break;
            }
    }

    // Captures key by value because the handler is stored in the window and outlives this call.
    auto closeHandler = [this, key]
    {
        closeEditor (key);
        if (editorWanted.load())
            juce::MessageManager::getInstance()->stopDispatchLoop();
    };

    if (slot->processor == nullptr)
        return;

    if (slot->editorWindow != nullptr)
    {
        slot->editorWindow->setVisible (true);
        slot->editorWindow->toFront (true);
        orvantix::platform::bringApplicationToFront();
        return;
    }

    if (! slot->processor->hasEditor())
    {
        std::cerr << "Plugin has no editor UI" << std::endl;
        return;
    }
    if (! displayAvailable())
    {
        std::cerr << "Plugin editor needs a display: no X display is available" << std::endl;
        return;
    }
    // A processor has one active editor at a time. createEditorIfNeeded would hand back the
    // existing one, and the window below would then claim an editor it does not own.
    if (slot->processor->getActiveEditor() != nullptr)
        return;
    auto* editor = slot->processor->createEditorIfNeeded();
    if (editor == nullptr)
        return;

    auto window = std::make_unique<PluginBridge::EditorWindow> (slot->processor->getName());
    window->closeHandler = std::move (closeHandler);
    window->setContentOwned (editor, true);
    // Small editors still get a usable window: one of 300 by 500 opens at 400 by 500.
    window->centreWithSize (juce::jmax (editor->getWidth(), 400), juce::jmax (editor->getHeight(), 240));
    window->setVisible (true);
    window->toFront (true);
    slot->editorWindow = std::move (window);
    orvantix::platform::becomeForegroundApplication();
    orvantix::platform::bringApplicationToFront();
}

// Falls back to the primary slot for an unknown id, as openEditor does, so both reach the same
// window.
void HostEngine::closeEditor (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto* slot = findPlugin (id);
    if (slot == nullptr)
        slot = primaryPlugin();
    if (slot != nullptr)
        slot->editorWindow.reset();
}
