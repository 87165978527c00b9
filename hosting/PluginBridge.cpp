/*
 * Hosts one audio device, a VST3 plug-in or a built-in effect, and takes it from loading through
 * bus layout and preparation to processing, state exchange and unloading. Loads create the device
 * before taking the spin lock, swap it in under the lock and publish a fresh read-only report
 * afterwards. The audio thread enters through try-locks, so a busy slot makes it skip instead of
 * wait. Values it sets are flagged and announced to listeners later from the message thread. A
 * small state machine decides whether the device may process or be removed, and devices taken out
 * go to a retirement callback.
 */
#include "hosting/PluginBridge.h"
#include "builtin/common/BuiltinLatencyReport.h"
#include "builtin/common/BuiltinRandom.h"
#include "builtin/common/BuiltinStateReport.h"
#include "hosting/BuiltinFactory.h"
#include "platform/ThreadContract.h"

#include <cmath>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace
{
// Compares without allocating, so parameter lookup on the audio thread can use it. A null pointer
// equals nothing, not even another null. The casts matter because tolower is undefined for
// negative char values.
bool equalsIgnoreCaseC (const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return false;
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::tolower ((unsigned char) *a) != std::tolower ((unsigned char) *b))
            return false;
    // Both strings must end together; otherwise "gain" would match "gain2".
    return *a == 0 && *b == 0;
}

// Gives the 6-bit value of a base64 character: 'A' is 0, 'a' 26, '0' 52. The padding sign '='
// gives -1 like any foreign character, so the decoder has to recognise padding itself.
int base64Value (juce::juce_wchar c)
{
    if (c >= 'A' && c <= 'Z') return (int) (c - 'A');
    if (c >= 'a' && c <= 'z') return (int) (c - 'a') + 26;
    if (c >= '0' && c <= '9') return (int) (c - '0') + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

namespace ChannelLayout
{
// Counts above two become discrete channels without speaker positions, so 4 is not a quad set.
// Zero and negative counts switch the bus off.
juce::AudioChannelSet setForCount (int count)
{
    if (count == 2) return juce::AudioChannelSet::stereo();
    if (count == 1) return juce::AudioChannelSet::mono();
    if (count > 2) return juce::AudioChannelSet::discreteChannels (count);
    return juce::AudioChannelSet::disabled();
}

// Looks at the first bus in each direction only. The input may be off, as for an instrument, or
// must equal the output: mono in with stereo out is refused. The output needs 1, 2, 4, 6 or 8
// channels.
bool isValidMainBusLayout (const juce::AudioProcessor::BusesLayout& layout)
{
    const auto in = layout.inputBuses.isEmpty() ? juce::AudioChannelSet() : layout.inputBuses.getReference (0);
    const auto out = layout.outputBuses.isEmpty() ? juce::AudioChannelSet() : layout.outputBuses.getReference (0);
    const auto n = out.size();
    return (in.isDisabled() || in == out) && ! out.isDisabled() && (n == 1 || n == 2 || n == 4 || n == 6 || n == 8);
}
} // namespace ChannelLayout

// Recognises the placeholder parameters some plug-ins expose for MIDI controllers; makeReport
// leaves them out of the list callers see.
bool isMidiCcParameterName (const juce::String& name)
{
    if (name.isEmpty())
        return false;
    const auto t = name.trim();
    if (t.startsWithIgnoreCase ("MIDI CC") || t.startsWithIgnoreCase ("MidiCC") || t.startsWithIgnoreCase ("CC "))
        return true;
    // Inside a longer name the phrase counts only together with a separator: "Ch 1 | MIDI CC 7"
    // matches, "My MIDI CC Depth" does not.
    return t.containsIgnoreCase ("MIDI CC") && (t.containsChar ('|') || t.containsChar ('_'));
}

// Starts with an empty report, so report() has an object to return before the first load.
PluginBridge::PluginBridge() : currentReport (std::make_shared<const Report>()) {}

// unload is refused while a process call is counted as active, and the processor then stays. In
// that case it is detached from this listener and destroyed here directly, so it cannot call back
// into a dead bridge.
PluginBridge::~PluginBridge()
{
    unload();
    closeEditorWindow();
    if (processor != nullptr) // only after a refused unload
        processor->removeListener (this);
    processor.reset();
}

// Pairs with the atomic store in publishReport. A reader keeps its snapshot alive through the
// shared pointer while a newer report takes its place.
std::shared_ptr<const PluginBridge::Report> PluginBridge::report() const
{
    return std::atomic_load (&currentReport);
}

// Asks the device for names and value lists, which may be slow, so callers build the report before
// or after holding the slot's lock, not under it. A null device gives an empty report.
std::shared_ptr<const PluginBridge::Report> PluginBridge::makeReport (juce::AudioProcessor* device, const juce::String& classId,
                                                                     const juce::String& vendor, const juce::String& version)
{
    auto fresh = std::make_shared<Report>();
    if (device == nullptr)
        return fresh;
    fresh->name = device->getName();
    fresh->classId = classId;
    fresh->vendor = vendor;
    fresh->version = version;
    for (auto* param : device->getParameters())
    {
        // A hosted parameter is known by its ID unless that is a bare number, which says nothing to a caller.
        Report::Param entry;
        // A raw pointer into the device: the entry outlives it if a caller keeps the report after
        // an unload, so don't follow it then.
        entry.param = param;
        entry.name = param->getName (64);
        entry.id = entry.name;
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param))
        {
            const auto pid = hosted->getParameterID();
            if (pid.isNotEmpty() && ! pid.containsOnly ("0123456789"))
                entry.id = pid;
        }
        if (isMidiCcParameterName (entry.id) || isMidiCcParameterName (entry.name))
            continue;
        entry.numSteps = param->getNumSteps();
        entry.choices = param->getAllValueStrings();
        fresh->params.push_back (std::move (entry));
    }
    return fresh;
}

void PluginBridge::publishReport (std::shared_ptr<const Report> fresh)
{
    std::atomic_store (&currentReport, std::move (fresh));
}

// Must run before the first plug-in load: with no format registered, instantiate finds no types in
// any file. The manager takes ownership of the format.
void PluginBridge::addDefaultFormats()
{
    formatManager.addFormat (new juce::VST3PluginFormat());
}

// Only stores the values. A device already installed keeps its old preparation until prepare or a
// layout change runs.
void PluginBridge::setFormat (double newSampleRate, int newBlockSize) noexcept
{
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
}

// Without a callback, retire destroys the old device on the spot.
void PluginBridge::setRetirement (std::function<void (std::shared_ptr<juce::AudioProcessor>)> retire)
{
    retireProcessor = std::move (retire);
}

void PluginBridge::keepEditor (std::unique_ptr<EditorWindow> window)
{
    editorWindow = std::move (window);
}

// Deletes the window on the calling thread, unlike closeEditorWindow, so call it on the message
// thread.
void PluginBridge::dropEditor()
{
    editorWindow.reset();
}

// The one place where the lifecycle moves: Empty, Loaded, Prepared, LaidOut. Call it with the
// slot's lock held, as the callers here do, since the state and the process count must change
// together with the processor. A refused step leaves both unchanged and returns false.
bool PluginBridge::transition (Transition t)
{
    bool ok = false;
    switch (t)
    {
        case Transition::load:
            // Accepted from Empty only, which is why both install paths call unload first.
            ok = lifecycle == Lifecycle::Empty;
            if (ok) { lifecycle = Lifecycle::Loaded; activeProcessCalls = 0; }
            break;
        case Transition::prepare:
            ok = lifecycle != Lifecycle::Empty;
            // Preparing a device that is already laid out is accepted but does not take it back a
            // step, so a new rate or block size keeps LaidOut.
            if (ok && lifecycle == Lifecycle::Loaded) lifecycle = Lifecycle::Prepared;
            break;
        case Transition::layout:
            ok = lifecycle == Lifecycle::Prepared || lifecycle == Lifecycle::LaidOut;
            if (ok) lifecycle = Lifecycle::LaidOut;
            break;
        case Transition::release:
            ok = lifecycle != Lifecycle::Empty;
            // Back to Loaded, so processBlock refuses the device until it is prepared again.
            if (ok) { lifecycle = Lifecycle::Loaded; activeProcessCalls = 0; }
            break;
        case Transition::beginProcess:
            ok = lifecycle == Lifecycle::Prepared || lifecycle == Lifecycle::LaidOut;
            if (ok) ++activeProcessCalls;
            return ok; // a refused begin is not counted
        case Transition::endProcess:
            ok = activeProcessCalls > 0;
            if (ok) --activeProcessCalls;
            break;
        case Transition::unload:
            // Refused only during a process call; unloading an empty slot is accepted and changes
            // nothing.
            ok = activeProcessCalls == 0;
            if (ok) lifecycle = Lifecycle::Empty;
            break;
    }
    // beginProcess returned above, so it is in neither counter, while endProcess is counted.
    ++(ok ? acceptedTransitions : refusedTransitions);
    return ok;
}

// Copies what other threads want to know into atomics, so they need not take the lock. Must run
// under the lock after each change of processor, preparation or layout.
void PluginBridge::refreshCachedLocked()
{
    if (processor != nullptr)
    {
        midiEffect.store (processor->isMidiEffect(), std::memory_order_relaxed);
        // A built-in device with a delay works it out from its settings and the rate it was just prepared at.
        const auto* delayed = dynamic_cast<const BuiltinLatencyReport*> (processor.get());
        const int latency = delayed != nullptr ? delayed->latencyForSettings() : processor->getLatencySamples();
        // Raises the flag only on a real change: 64 to 64 stays quiet, 0 to 64 reports.
        if (latencySamples.exchange (latency, std::memory_order_acq_rel) != latency)
            latencyChanged.store (true, std::memory_order_release);
        // Borrowed from the processor, so it must be set and cleared together with it.
        hardwareInsert = dynamic_cast<HardwareInsert*> (processor.get());
        // Stored last with release order: a thread that reads true with acquire also sees the
        // latency and MIDI flag written above.
        loaded.store (true, std::memory_order_release);
    }
    else
    {
        hardwareInsert = nullptr;
        midiEffect.store (false, std::memory_order_relaxed);
        latencySamples.store (0, std::memory_order_relaxed);
        loaded.store (false, std::memory_order_release);
    }
}

// Allocates the buffers processBlock needs ahead of time, for eight channels and one full block. A
// block size of zero or less still gets one sample.
void PluginBridge::sizeScratchLocked()
{
    const int n = juce::jmax (blockSize, 1);
    if (sidechainScratch.getNumChannels() != 8 || sidechainScratch.getNumSamples() != n)
        sidechainScratch.setSize (8, n, false, false, true);
    releaseHead.ensureSize (midiScratchBytes);
    afterRelease.ensureSize (midiScratchBytes);
}

// Turns the unique pointer into a shared one because the callback takes it that way. If no
// callback is set, the local pointer is the last owner and the device is destroyed on return.
void PluginBridge::retire (std::unique_ptr<juce::AudioProcessor> old)
{
    if (old == nullptr)
        return;
    std::shared_ptr<juce::AudioProcessor> shared (std::move (old));
    if (retireProcessor)
        retireProcessor (std::move (shared));
}

void PluginBridge::closeEditorWindow()
{
    if (editorWindow == nullptr)
        return;
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        editorWindow.reset();
        return;
    }
    // Windows belong to the message thread: hand it over rather than delete it here.
    auto* window = editorWindow.release();
    juce::MessageManager::callAsync ([window] { delete window; });
}

// Creates a plug-in and collects its identity without touching the installed processor. The result
// holds either an instance or an error text, and installInstance deals with both.
PluginBridge::PendingInstance PluginBridge::instantiate (const juce::File& file)
{
    PendingInstance pending;
    pending.file = file;
    const auto path = file.getFullPathName();

    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        pending.error = "Plugin instantiation must run on the message thread: " + path;
        return pending;
    }

    juce::OwnedArray<juce::PluginDescription> types;
    for (auto* format : formatManager.getFormats())
        format->findAllTypesForFile (types, path);
    if (types.isEmpty())
    {
        pending.error = "No plugin types in " + path;
        return pending;
    }
    // A file may hold several plug-in types; the first one found is used.
    const auto& description = *types.getFirst();

    juce::AudioPluginFormat* chosen = nullptr;
    for (auto* format : formatManager.getFormats())
        if (format->getName() == description.pluginFormatName && format->fileMightContainThisPluginType (description.fileOrIdentifier))
        {
            chosen = format;
            break;
        }
    if (chosen == nullptr)
    {
        pending.error = "No compatible plug-in format exists for this plug-in";
        return pending;
    }

    juce::String errorText;
    pending.instance = chosen->createInstanceFromDescription (description, sampleRate, blockSize, errorText);
    if (pending.instance == nullptr)
    {
        pending.error = errorText.isNotEmpty() ? errorText : juce::String ("Failed to instantiate plugin");
        return pending;
    }

    const auto identity = PluginIdentity::readVst3ModuleInfo (file, description.name);
    pending.classId = identity.classId;
    if (pending.classId.isEmpty())
    {
        // The older id stands in when the newer one is zero, and zero in both means no class id.
        // The unsigned cast keeps a negative id from being sign-extended: -1 becomes "ffffffff",
        // eight digits rather than sixteen.
        const auto uid = (juce::uint32) (description.uniqueId != 0 ? description.uniqueId : description.deprecatedUid);
        if (uid != 0)
            pending.classId = "juce:" + description.pluginFormatName + ":" + juce::String::toHexString ((juce::int64) uid);
    }
    pending.vendor = identity.vendor.isNotEmpty() ? identity.vendor : description.manufacturerName.trim();
    pending.version = identity.version.isNotEmpty() ? identity.version : description.version.trim();
    return pending;
}

juce::String PluginBridge::installInstance (PendingInstance& pending)
{
    // A refused instance stays with the caller, who got it on the message thread and frees it there.
    if (! juce::MessageManager::existsAndIsCurrentThread())
        return "Plugin instantiation must run on the message thread: " + pending.file.getFullPathName();
    // Runs before the failure check, so a failed instantiation leaves the slot empty rather than
    // holding the old device.
    unload();
    if (pending.instance == nullptr)
        return pending.error.isNotEmpty() ? pending.error : juce::String ("Failed to instantiate plugin");

    std::unique_ptr<juce::AudioProcessor> fresh (pending.instance.release());
    // Comes before the channel count is taken, so inputs on buses that start out disabled are
    // counted too.
    fresh->enableAllBuses();
    fresh->addListener (this);
    const int totalIns = fresh->getTotalNumInputChannels();
    // Keys and report query the plug-in and allocate, so they are built before the lock is taken;
    // while it is held, the audio thread skips this slot.
    auto keys = paramKeysOf (fresh.get());
    auto freshReport = makeReport (fresh.get(), pending.classId, pending.vendor, pending.version);

    std::unique_ptr<juce::AudioProcessor> previous;
    {
        const juce::SpinLock::ScopedLockType hold (lock);
        previous = std::move (processor);
        processor = std::move (fresh);
        hostedPlugin = true;
        // Swapping instead of assigning leaves the old keys in the local vector, which is freed
        // after the lock is released.
        paramKeys.swap (keys);
        builtinKind = {};
        hardwareInsert = nullptr;
        sidechainCapable = false;
        classId = pending.classId;
        vendor = pending.vendor;
        version = pending.version;
        loadedPath = pending.file.getFullPathName();
        transition (Transition::load);

        // A device with inputs is tried in stereo, then in mono; if it refuses both, it keeps its
        // own layout. One without inputs is taken as a generator and asked for stereo output only.
        if (totalIns != 0)
        {
            if (applyBusesLayoutLocked (2, 2, 0).isNotEmpty())
                applyBusesLayoutLocked (1, 1, 0);
        }
        else
        {
            applyBusesLayoutLocked (0, 2, 0);
        }

        sizeScratchLocked();
        // Repeated even after a successful layout, because a device that refused the layouts above
        // has not been prepared yet.
        processor->prepareToPlay (sampleRate, blockSize);
        refreshCachedLocked();
        transition (Transition::prepare);
        transition (Transition::layout);
    }
    publishReport (std::move (freshReport));
    if (previous != nullptr)
        previous->removeListener (this);
    retire (std::move (previous));
    return {};
}

// Checks the path, file type and thread before unload, so a request that fails one of them leaves
// the current device in place.
juce::String PluginBridge::loadPlugin (const juce::File& file)
{
    const auto path = file.getFullPathName();
    // Tests for existence only, which fits plug-ins stored as a single file as well as those
    // stored as a bundle directory.
    if (path.isEmpty() || ::access (path.toRawUTF8(), F_OK) != 0)
        return "Plugin not found: " + path;
    if (file.hasFileExtension (".component"))
        return "Audio Unit plug-ins are not available on this platform (VST3 only): " + path;

    if (! juce::MessageManager::existsAndIsCurrentThread())
        return "Plugin instantiation must run on the message thread: " + path;

    // The old device leaves before the new one is created, so the two are not both installed. The
    // unload in installInstance then meets an empty slot.
    unload();
    // The flag does not change how the plug-in is loaded. Its effect is in processBlock, which
    // stops calling a device that has thrown.
    if (sandbox.load())
        std::cerr << "[plugin-bridge] sandbox mode on \xe2\x80\x94 plugin loads in-process with crash fence; "
                     "out-of-process SHM worker is the next hardening step" << std::endl;

    auto pending = instantiate (file);
    return installInstance (pending);
}

juce::String PluginBridge::loadBuiltin (const juce::String& kind)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    return installBuiltin (kind);
}

// A state holds each parameter's normalised value, and a float parameter's plain value comes back from it through
// the range within a step of the float type of where it was: a copy that is to play the same samples takes the
// source's plain values exactly, from the normalised values next to the source's. False when one is out of reach.
static bool takePlainValues (juce::AudioProcessor& source, juce::AudioProcessor& copy)
{
    const auto& from = source.getParameters();
    const auto& into = copy.getParameters();
    // Parameters are paired by index, so lists of different length cannot belong to the same kind
    // of device.
    if (from.size() != into.size())
        return false;
    // Float parameters compare by their plain value, others by the normalised one. A pair of which
    // only one is a float parameter never matches, so the copy fails.
    auto same = [&] (int i) {
        auto* want = dynamic_cast<juce::AudioParameterFloat*> (from[i]);
        auto* have = dynamic_cast<juce::AudioParameterFloat*> (into[i]);
        if (want != nullptr && have != nullptr)
            return have->get() == want->get();
        return want == nullptr && have == nullptr && from[i]->getValue() == into[i]->getValue();
    };
    for (int i = 0; i < from.size(); ++i)
    {
        if (same (i))
            continue;
        // A stepped parameter takes its value exactly; a continuous one from the normalised values next to it.
        float below = from[i]->getValue(), above = below;
        // The first pass tries the source's exact normalised value, later ones the next floats
        // below and above, up to 63 steps each way. Aiming at -1 and 2 lets the search move on
        // even from the ends of the 0 to 1 range.
        for (int step = 0; step < 64 && ! same (i); ++step)
        {
            into[i]->setValueNotifyingHost (below);
            if (! same (i))
                into[i]->setValueNotifyingHost (above);
            below = std::nextafter (below, -1.0f);
            above = std::nextafter (above, 2.0f);
        }
        if (! same (i))
            return false;
    }
    // A parameter that moves another (a mode that rescales a rate) must not have moved one already taken.
    for (int i = 0; i < from.size(); ++i)
        if (! same (i))
            return false;
    return true;
}

// Installs a fresh device of the source's kind and brings it to the same layout, values and state.
// The source's processor is read again after its lock is released, so it must stay installed until
// this returns. A refusal after installBuiltin leaves the fresh device in the slot: go by the
// returned text, not by loaded.
juce::String PluginBridge::loadCopyOf (PluginBridge& source, juce::AudioPlayHead* playHead)
{
    juce::String kind;
    juce::MemoryBlock state;
    juce::AudioProcessor::BusesLayout layout;
    bool sidechain = false;
    {
        const juce::SpinLock::ScopedLockType hold (source.lock);
        if (source.processor == nullptr || source.hostedPlugin || source.builtinKind.isEmpty())
            return "not a built-in device";
        // A device whose state names outside data (a sample file) would load it again: it is not copied.
        if (dynamic_cast<BuiltinStateReport*> (source.processor.get()) != nullptr)
            return "a device with outside data";
        kind = source.builtinKind;
        layout = source.processor->getBusesLayout();
        sidechain = source.sidechainCapable;
        source.processor->getStateInformation (state);
    }
    sampleRate = source.sampleRate;
    blockSize = source.blockSize;
    if (auto error = installBuiltin (kind); error.isNotEmpty())
        return error;
    {
        const juce::SpinLock::ScopedLockType hold (lock);
        // Laid out as the engine lays out the source; a layout that comes out otherwise is no copy.
        applyBusesLayoutLocked (layoutCodeFor (layout.getMainInputChannels()), layoutCodeFor (layout.getMainOutputChannels()),
                                sidechain ? 2 : 0);
        if (processor->getBusesLayout() != layout)
            return "the bus layout differs";
        // The parameters first: a fresh device holds its defaults exactly, and a state would move them by a step.
        // What else the state holds is restored only where the copy's state still differs.
        bool taken = takePlainValues (*source.processor, *processor);
        juce::MemoryBlock copied;
        processor->getStateInformation (copied);
        // When the values were taken and the state bytes already agree, setStateInformation is
        // skipped altogether.
        if (! taken || copied != state)
        {
            processor->setStateInformation (state.getData(), (int) state.getSize());
            // Restoring the state can shift float values by a step, so the exact values are taken
            // once more.
            if (! takePlainValues (*source.processor, *processor))
                return "a parameter value the copy cannot take";
        }
        // An instance that draws noise from a seed of its own: the copy draws the same.
        if (auto* seeded = dynamic_cast<BuiltinSeededInstance*> (source.processor.get()))
            if (auto* mine = dynamic_cast<BuiltinSeededInstance*> (processor.get()))
                mine->instanceRandom().reseed (seeded->instanceRandom().start);
        processor->setPlayHead (playHead);
    }
    // Prepared again after its state, as a render prepares every device before its first pass.
    prepare (sampleRate, blockSize);
    return {};
}

// Creates the device before unloading, so an unknown kind leaves the current one untouched. Rate
// and block size come from the bridge and must be set beforehand.
juce::String PluginBridge::installBuiltin (const juce::String& kind)
{
    auto device = createBuiltinEffect (kind);
    if (device == nullptr)
        return "Unknown builtin effect: " + kind;

    unload();
    const auto k = kind.trim().toLowerCase();
    const auto* row = findBuiltinKind (k);
    const bool sidechainKind = row != nullptr && row->sidechain;

    if (sidechainKind)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::stereo());
        layout.inputBuses.add (juce::AudioChannelSet::stereo());
        layout.outputBuses.add (juce::AudioChannelSet::stereo());
        // The second stereo input is set up only on a device with exactly two input buses and one
        // output that accepts it; any other gets plain stereo in and out.
        if (device->getBusCount (true) == 2 && device->getBusCount (false) == 1 && device->checkBusesLayoutSupported (layout))
            device->setBusesLayout (layout);
        else
            device->setPlayConfigDetails (2, 2, sampleRate, blockSize);
    }
    else
    {
        device->setPlayConfigDetails (2, 2, sampleRate, blockSize);
    }
    device->setRateAndBufferSizeDetails (sampleRate, blockSize);
    // Prepared before the lock is taken, so the audio thread can keep trying the slot meanwhile
    // and finds a ready device after the swap.
    device->prepareToPlay (sampleRate, blockSize);
    auto keys = paramKeysOf (device.get());
    auto freshReport = makeReport (device.get(), {}, {}, {});

    std::unique_ptr<juce::AudioProcessor> previous;
    {
        const juce::SpinLock::ScopedLockType hold (lock);
        sizeScratchLocked();
        previous = std::move (processor);
        // Unlike a hosted plug-in, a built-in device does not get this bridge as a listener;
        // takeBuiltinLatency picks up its latency changes instead.
        processor = std::move (device);
        hostedPlugin = false;
        paramKeys.swap (keys);
        builtinKind = k;
        loadedPath = {};
        classId = {};
        vendor = {};
        version = {};
        sidechainCapable = sidechainKind;
        refreshCachedLocked();
        transition (Transition::load);
        transition (Transition::prepare);
        transition (Transition::layout);
    }
    publishReport (std::move (freshReport));
    retire (std::move (previous));
    return {};
}

// Stores the format even for an empty slot, so a later load uses it. With a device installed, the
// scratch buffers are resized first and the cached latency is read after prepareToPlay, which may
// change it.
void PluginBridge::prepare (double newSampleRate, int newBlockSize)
{
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    const juce::SpinLock::ScopedLockType hold (lock);
    sizeScratchLocked();
    if (processor != nullptr)
    {
        processor->prepareToPlay (sampleRate, blockSize);
        refreshCachedLocked();
        transition (Transition::prepare);
    }
}

// Clears the device's running signal state but not its lifecycle, so it can process again without
// being prepared.
void PluginBridge::reset()
{
    const juce::SpinLock::ScopedLockType hold (lock);
    if (processor != nullptr)
        processor->reset();
}

// After this, processBlock clears its buffer and records a fault until prepare or a layout change
// has run.
void PluginBridge::release()
{
    const juce::SpinLock::ScopedLockType hold (lock);
    if (processor == nullptr)
        return;
    processor->releaseResources();
    transition (Transition::release);
}

// The device keeps the play head as a raw pointer, so the play head must outlive it or be
// replaced. Hosted plug-ins have an empty builtinKind and are skipped.
void PluginBridge::layOutForEngine (int mainIn, int mainOut, juce::AudioPlayHead* playHead)
{
    const juce::SpinLock::ScopedLockType hold (lock);
    applyBusesLayoutLocked (mainIn, mainOut, sidechainCapable ? 2 : 0);
    // Built-in devices that follow the beat read the transport through the engine's play head.
    if (processor != nullptr && builtinKind.isNotEmpty())
        processor->setPlayHead (playHead);
}

// Call with the lock held. Builds a complete layout with the main buses as asked, the sidechain on
// input bus 1 and all other buses off, then applies it and prepares the device again. The
// sidechain code is 0 for none, 1 for mono and anything else for stereo. An empty result means
// success.
juce::String PluginBridge::applyBusesLayoutLocked (int mainIn, int mainOut, int sidechain)
{
    if (processor == nullptr)
        return "no plugin loaded";

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (ChannelLayout::setForCount (mainIn));
    layout.outputBuses.add (ChannelLayout::setForCount (mainOut));

    const int inBuses = processor->getBusCount (true);
    const int outBuses = processor->getBusCount (false);
    if (sidechain != 0)
    {
        // Also guarantees that index 1 exists once the list has been padded to the device's bus
        // count.
        if (inBuses < 2)
            return "plugin has no sidechain input bus";
        while (layout.inputBuses.size() < inBuses)
            layout.inputBuses.add (juce::AudioChannelSet::disabled());
        layout.inputBuses.getReference (1) = sidechain == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    }
    else
    {
        while (layout.inputBuses.size() < inBuses)
            layout.inputBuses.add (juce::AudioChannelSet::disabled());
    }
    while (layout.outputBuses.size() < outBuses)
        layout.outputBuses.add (juce::AudioChannelSet::disabled());

    if (! ChannelLayout::isValidMainBusLayout (layout))
        return "invalid main bus layout";

    if (sidechain != 0)
    {
        bool found = false;
        for (int i = 1; i < layout.inputBuses.size(); ++i)
        {
            const auto n = layout.inputBuses.getReference (i).size();
            found = found || n == 1 || n == 2;
        }
        if (layout.inputBuses.size() < 2 || ! found)
            return "invalid sidechain layout";
    }

    // The layout holds at least one input bus, even if disabled, so a device without input buses
    // fails the size comparison and keeps its own layout.
    if (layout.inputBuses.size() != inBuses || layout.outputBuses.size() != outBuses
        || ! processor->checkBusesLayoutSupported (layout))
        return "plugin rejected bus layout";

    if (! processor->setBusesLayout (layout))
        return "setBusesLayout failed";

    // A new layout changes the channel counts the device works with, so it is prepared again and
    // the cached latency refreshed before the next block.
    processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor->prepareToPlay (sampleRate, blockSize);
    refreshCachedLocked();
    transition (Transition::prepare);
    return {};
}

// Returns false only when another thread holds the slot, and the buffer is then untouched. True
// does not mean the device ran: an empty slot passes the audio through, and a refused or failed
// device gives silence.
bool PluginBridge::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, const juce::AudioBuffer<float>* sidechain)
{
    const juce::SpinLock::ScopedTryLockType hold (lock);
    if (! hold.isLocked())
        return false;
    if (processor == nullptr)
        return true;

    // With the sandbox on, a device that threw once is no longer called. With it off, the fault is
    // only recorded and the next block calls the device again.
    if (sandbox.load (std::memory_order_relaxed) && (faults.load (std::memory_order_relaxed) & faultThrew) != 0)
    {
        buffer.clear();
        midi.clear();
        return true;
    }

    if (! transition (Transition::beginProcess))
    {
        faults.fetch_or (faultNotPrepared);
        buffer.clear();
        return true;
    }
    // Every value the host set before this point reaches the device with this call; one set later raises the flag again.
    if (changesUnprocessed.load (std::memory_order_relaxed))
        changesUnprocessed.exchange (false, std::memory_order_acq_rel);

    const int n = buffer.getNumSamples();
    auto* p = processor.get();
    const auto* sideBus = p->getBusCount (true) >= 2 ? p->getBus (true, 1) : nullptr;
    const auto* mainBus = p->getBusCount (true) >= 1 ? p->getBus (true, 0) : nullptr;
    const int mainIn = mainBus != nullptr ? mainBus->getNumberOfChannels() : 0;
    const int sideChannels = sideBus != nullptr ? sideBus->getNumberOfChannels() : 0;
    // JUCE processes in place, so the buffer needs as many channels as the wider side: two main
    // inputs, two sidechain inputs and two outputs make 4.
    const int w = juce::jmax (p->getTotalNumInputChannels(), p->getTotalNumOutputChannels());

    auto runFenced = [&] (juce::AudioBuffer<float>& audio)
    {
        try
        {
            // Only hosted plug-ins get the split; a built-in device receives its events in one
            // call.
            if (const int head = hostedPlugin ? releaseHeadLength (midi) : 0; head > 0)
                processReleaseFirst (*p, audio, midi, head);
            else
                p->processBlock (audio, midi);
        }
        catch (...)
        {
            // Catching here lets the code below reach endProcess. Otherwise the call would stay
            // counted and unload would be refused from then on.
            faults.fetch_or (faultThrew);
            audio.clear();
            midi.clear();
        }
    };

    // JUCE expects the sidechain channels right behind the main ones in one buffer: with two of
    // each, 0 and 1 are main, 2 and 3 sidechain. They are put together in the scratch buffer
    // because the caller's buffer may be narrower.
    if (sideChannels >= 1 && n >= 1 && mainIn >= 1 && w >= 1)
    {
        // sizeScratchLocked made room for eight channels and a prepared block, so this allocates
        // only for a wider device or a longer block.
        if (sidechainScratch.getNumChannels() < w || sidechainScratch.getNumSamples() < n)
            sidechainScratch.setSize (w, n, false, false, true);
        for (int ch = 0; ch < w; ++ch)
            sidechainScratch.clear (ch, 0, n);
        for (int ch = 0; ch < mainIn && ch < buffer.getNumChannels(); ++ch)
            sidechainScratch.copyFrom (ch, 0, buffer, ch, 0, n);
        // A missing or too short sidechain leaves those channels silent. A mono one feeds both
        // sides of a stereo bus, since its last channel is repeated.
        if (sidechain != nullptr && sidechain->getNumSamples() >= n && sidechain->getNumChannels() >= 1)
            for (int j = 0; j < sideChannels && mainIn + j < w; ++j)
                sidechainScratch.copyFrom (mainIn + j, 0, *sidechain, juce::jmin (j, sidechain->getNumChannels() - 1), 0, n);

        juce::AudioBuffer<float> view (sidechainScratch.getArrayOfWritePointers(), w, n);
        runFenced (view);

        const auto* outBus = p->getBusCount (false) >= 1 ? p->getBus (false, 0) : nullptr;
        const int mainOut = outBus != nullptr ? outBus->getNumberOfChannels() : 0;
        // Only the main output goes back to the caller; channels of other output buses are dropped
        // here.
        for (int ch = 0; ch < juce::jmin (mainOut, buffer.getNumChannels(), w); ++ch)
            buffer.copyFrom (ch, 0, sidechainScratch, ch, 0, n);
    }
    else
    {
        runFenced (buffer);
    }

    transition (Transition::endProcess);
    return true;
}

// Names and ids are converted to std::string in advance, so findParamLocked can compare them on
// the audio thread without allocating. Parameters that are not hosted ones get an empty id and
// match by name only.
std::vector<PluginBridge::ParamKey> PluginBridge::paramKeysOf (juce::AudioProcessor* device)
{
    std::vector<ParamKey> keys;
    if (device == nullptr)
        return keys;
    for (auto* param : device->getParameters())
    {
        ParamKey key;
        key.param = param;
        key.name = param->getName (64).toStdString();
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param))
            key.id = hosted->getParameterID().toStdString();
        keys.push_back (std::move (key));
    }
    return keys;
}

void PluginBridge::refreshParamKeys()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // Only the message thread installs or removes a processor, so it reads the device without the lock; the keys the
    // audio thread matches against are swapped under it, and the old ones freed after.
    auto* device = processor.get();
    auto keys = paramKeysOf (device);
    auto freshReport = makeReport (device, classId, vendor, version);
    {
        const juce::SpinLock::ScopedLockType hold (lock);
        paramKeys.swap (keys);
    }
    publishReport (std::move (freshReport));
}

// Counts the leading events that end with the last release message followed by another event at
// sample 0. Release then note-on gives 1; note-on, release, note-on gives 2; a release with
// nothing after it gives 0, as no split is needed.
int PluginBridge::releaseHeadLength (const juce::MidiBuffer& midi) noexcept
{
    int index = 0, lastRelease = -1, head = 0;
    for (const auto meta : midi)
    {
        if (meta.samplePosition != 0)
            break; // the buffer is in time order: only the block's first instant is looked at
        // The mask drops the channel, so controllers 120 and 123 count on any of the 16 channels.
        const bool release = meta.numBytes >= 2 && (meta.data[0] & 0xf0) == 0xb0 && (meta.data[1] == 120 || meta.data[1] == 123);
        if (release)
            lastRelease = index;
        else if (lastRelease >= 0)
            head = lastRelease + 1;
        ++index;
    }
    return head;
}

// Sends the release messages in a call of zero samples and the rest with the real audio, so the
// device handles the release before a note starting at the same instant. Both calls fall within
// one block, so time does not advance between them.
void PluginBridge::processReleaseFirst (juce::AudioProcessor& device, juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, int head)
{
    releaseHead.clear();
    afterRelease.clear();
    int index = 0;
    for (const auto meta : midi)
        (index++ < head ? releaseHead : afterRelease).addEvent (meta.data, meta.numBytes, meta.samplePosition);

    juce::AudioBuffer<float> noSamples (audio.getArrayOfWritePointers(), audio.getNumChannels(), 0);
    device.processBlock (noSamples, releaseHead);
    device.processBlock (audio, afterRelease);

    // What the device sent back in both calls, the first call's first.
    midi.clear();
    // A length of -1 means all events, whatever their position.
    midi.addEvents (releaseHead, 0, -1, 0);
    midi.addEvents (afterRelease, 0, -1, 0);
}

// False covers a busy slot, an empty one and a device that is no hardware insert. The two output
// arguments are then left as they were.
bool PluginBridge::tryHardwareRouting (HardwareInsert::Routing& routing, HardwareInsert::Kind& kind) noexcept
{
    const juce::SpinLock::ScopedTryLockType hold (lock);
    if (! hold.isLocked() || processor == nullptr || hardwareInsert == nullptr)
        return false;
    routing = hardwareInsert->hardwareRouting();
    kind = hardwareInsert->hardwareKind();
    return true;
}

// A busy slot answers true because the device cannot be looked at; callers must read true as
// "possibly".
bool PluginBridge::maySendToHardware() noexcept
{
    const juce::SpinLock::ScopedTryLockType hold (lock);
    if (! hold.isLocked())
        return true;
    return processor != nullptr && hardwareInsert != nullptr;
}

// Call with the lock held; it does not allocate, so the audio thread may use it. The key is tried
// whole and by its tail: "fx__amp_gain" has the tail "amp_gain", "amp_gain" has "gain", and a key
// without underscores is its own tail.
juce::AudioProcessorParameter* PluginBridge::findParamLocked (const char* key) const
{
    if (key == nullptr || *key == 0 || processor == nullptr)
        return nullptr;

    const char* tail = key;
    if (const char* dd = std::strstr (key, "__"))
        tail = dd + 2;
    else if (const char* u = std::strrchr (key, '_'))
        tail = u + 1;

    // Ids before names: a key that is a parameter's id names that parameter, even where an earlier parameter's name
    // reads the same (the Saturator's switch "Color" and its amount `color`); ids are what sessions and automation
    // address.
    for (const auto& k : paramKeys)
        if (! k.id.empty() && (equalsIgnoreCaseC (k.id.c_str(), key) || equalsIgnoreCaseC (k.id.c_str(), tail)))
            return k.param;
    for (const auto& k : paramKeys)
        if (equalsIgnoreCaseC (k.name.c_str(), key) || equalsIgnoreCaseC (k.name.c_str(), tail))
            return k.param;
    return nullptr;
}

juce::AudioProcessorParameter* PluginBridge::findParamUnlocked (const juce::String& key) const
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (key.isEmpty() || processor == nullptr)
        return nullptr;

    // The order of candidates is the order of preference. "fx__gain" tries the whole key, "gain",
    // "fx", then "OUTPUT", "Gain" and "Output".
    juce::StringArray candidates;
    candidates.add (key);
    if (key.contains ("__"))
    {
        candidates.add (key.fromLastOccurrenceOf ("__", false, false));
        candidates.add (key.upToFirstOccurrenceOf ("__", false, false));
    }
    else if (key.containsChar ('_'))
    {
        candidates.add (key.fromLastOccurrenceOf ("_", false, false));
    }
    // Only a double underscore is cut here, so "fx__gain" gets the aliases for gain while
    // "amp_gain" does not.
    const auto t = (key.contains ("__") ? key.fromLastOccurrenceOf ("__", false, false) : key).toLowerCase();
    if (t == "fatness") candidates.addArray ({ "BULK", "Fatness" });
    if (t == "color") candidates.addArray ({ "BITE", "Color" });
    if (t == "gain" || t == "amt") candidates.addArray ({ "OUTPUT", "Gain", "Output" });
    if (key.equalsIgnoreCase ("bypass")) candidates.addArray ({ "BYPASS", "Bypass" });

    auto idOf = [] (juce::AudioProcessorParameter* param) {
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param))
            return hosted->getParameterID();
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (param))
            return withId->paramID;
        return juce::String();
    };
    // Per candidate, ids before names, as findParamLocked compares them.
    const auto& params = processor->getParameters();
    // Candidate order outranks the kind of match: a name matching an early candidate wins over an
    // id matching a later one.
    for (const auto& candidate : candidates)
    {
        if (candidate.isEmpty())
            continue;
        for (auto* param : params)
            if (idOf (param).equalsIgnoreCase (candidate))
                return param;
        for (auto* param : params)
            if (param->getName (64).equalsIgnoreCase (candidate))
                return param;
    }
    return nullptr;
}

// Values from 0 to 1 are taken as normalised already, even for a choice parameter, so 1 selects
// its last entry. Other whole numbers on a choice are indexes: 2 of five choices gives 2 / 4 =
// 0.5. Everything else is clamped to 0 to 1. Errors are string literals, so nothing is allocated.
PluginBridge::Normalised PluginBridge::plainToNormalised (const juce::AudioProcessorParameter& param, double plain) noexcept
{
    if (! std::isfinite (plain))
        return { 0.0f, "non-finite" };
    if (auto* choice = dynamic_cast<const juce::AudioParameterChoice*> (&param); choice != nullptr && (plain < 0.0 || plain > 1.0))
    {
        const double index = std::round (plain); // halves away from zero
        if (std::abs (plain - index) <= 1e-4)
        {
            const int n = choice->choices.size();
            if (n < 1)
                return { 0.0f, "empty enum" };
            // With five choices the valid indexes are 0 to 4; 5 or -1 is an error rather than
            // being clamped to an end.
            if (index < 0.0 || index >= (double) n)
                return { 0.0f, "unknown enum" };
            // A single choice would divide by zero, so it maps to 0.
            return { n == 1 ? 0.0f : (float) (index / (double) (n - 1)), nullptr };
        }
    }
    return { (float) juce::jlimit (0.0, 1.0, plain), nullptr };
}

// False means the slot was busy and the value was not set, so the caller can try again. True only
// means there is nothing to retry: an empty slot, an unknown key and an unusable value also return
// it.
bool PluginBridge::setParamRealtime (const char* key, float value)
{
    const juce::SpinLock::ScopedTryLockType hold (lock);
    if (! hold.isLocked())
        return false;
    if (processor == nullptr)
        return true;
    auto* param = findParamLocked (key);
    if (param == nullptr)
        return true;
    const auto normalised = plainToNormalised (*param, value);
    if (normalised.error == nullptr)
    {
        // setValueNotifyingHost would take the listeners' lock here; they hear of it from notifyRealtimeValues.
        param->setValue (normalised.value);
        // Two separate duties: the first flag has notifyRealtimeValues tell the listeners, the
        // second marks a value the device has yet to receive with a process call.
        realtimeValuesSet.store (true, std::memory_order_release);
        changesUnprocessed.store (true, std::memory_order_release);
    }
    return true;
}

// Run regularly on the message thread, since setParamRealtime leaves the listeners uninformed. The
// flag is cleared before the values are read, so one set during the walk raises it again for the
// next run.
void PluginBridge::notifyRealtimeValues()
{
    if (! realtimeValuesSet.exchange (false, std::memory_order_acq_rel))
        return;
    // The processor is installed and released on this thread, so it can be read here without the lock, which
    // the audio thread must find free.
    auto* device = processor.get();
    if (device == nullptr)
        return;
    const auto& params = device->getParameters();
    if (notifiedFor != device || notifiedValues.size() != (size_t) params.size())
    {
        notifiedFor = device;
        // NaN differs from every value, itself included, so the first pass after a device change
        // reports all parameters.
        notifiedValues.assign ((size_t) params.size(), std::numeric_limits<float>::quiet_NaN());
    }
    for (int i = 0; i < params.size(); ++i)
    {
        const float v = params[i]->getValue();
        if (v != notifiedValues[(size_t) i])
        {
            notifiedValues[(size_t) i] = v;
            params[i]->sendValueChangedMessageToListeners (v);
        }
    }
}

// Accepts only groups of four from the standard alphabet, without spaces or line breaks. Empty
// text succeeds with an empty block. After a false result the block may hold part of the data and
// must not be used.
bool PluginBridge::decodeBase64Strict (const juce::String& text, juce::MemoryBlock& out)
{
    out.reset();
    const int len = text.length();
    if (len % 4 != 0)
        return false;
    auto p = text.getCharPointer();
    juce::MemoryOutputStream stream (out, false);
    for (int g = 0; g < len; g += 4)
    {
        juce::juce_wchar c[4];
        for (auto& ch : c)
            ch = p.getAndAdvance();
        const int a = base64Value (c[0]), b = base64Value (c[1]);
        if (a < 0 || b < 0)
            return false;
        const bool pad3 = c[2] == '=';
        const bool pad4 = c[3] == '=';
        const int cc = pad3 ? 0 : base64Value (c[2]);
        const int d = (pad3 || pad4) ? 0 : base64Value (c[3]);
        // Refuses foreign characters and a '=' in third place without one in fourth.
        if (cc < 0 || d < 0 || (pad3 && ! pad4))
            return false;
        // Four 6-bit values make three bytes, less one for each padding sign: "TWE=" is 19, 22 and
        // 4, which gives the two bytes of "Ma".
        const juce::uint32 bits = ((juce::uint32) a << 18) | ((juce::uint32) b << 12) | ((juce::uint32) cc << 6) | (juce::uint32) d;
        stream.writeByte ((char) ((bits >> 16) & 0xff));
        if (! pad3)
            stream.writeByte ((char) ((bits >> 8) & 0xff));
        if (! pad3 && ! pad4)
            stream.writeByte ((char) (bits & 0xff));
    }
    // The stream may grow the block beyond what was written; flushing trims it to the real size.
    stream.flush();
    return true;
}

// Holds the lock while the device restores, so blocks that come meanwhile are skipped. Empty text
// changes nothing and counts as success. Decoding and the size limit come before the device sees
// any data.
juce::String PluginBridge::setStateChunkBase64 (const juce::String& text)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const juce::SpinLock::ScopedLockType hold (lock);
    if (processor == nullptr)
        return "No plugin loaded";
    if (activeProcessCalls >= 1)
        return "state op while processing";
    if (text.isEmpty())
        return {};

    juce::MemoryBlock bytes;
    if (! decodeBase64Strict (text, bytes))
    {
        faults.fetch_or (faultStateBase64);
        return "Invalid stateChunk base64";
    }
    if (bytes.getSize() > maxStateBytes)
    {
        faults.fetch_or (faultStateTooLarge);
        return "stateChunk exceeds size limit";
    }
    processor->setStateInformation (bytes.getData(), (int) bytes.getSize());
    // A built-in device that took only part of the state (a named file that did not load) says why.
    if (auto* report = dynamic_cast<BuiltinStateReport*> (processor.get()))
        return report->stateError();
    return {};
}

void PluginBridge::flushParameterChangesLocked()
{
    // A built-in device holds a new value at once. A hosted plug-in's processor takes the values the host set only
    // with a process call, which a slot that is not played never gets. The call has one silent sample: some plug-ins
    // ignore a call of none, and the framework's host hands the pending values over with whatever call comes first,
    // so after an ignored one they would never arrive.
    if (! changesUnprocessed.load (std::memory_order_acquire)
        || dynamic_cast<juce::AudioPluginInstance*> (processor.get()) == nullptr
        || (lifecycle != Lifecycle::Prepared && lifecycle != Lifecycle::LaidOut)
        || (sandbox.load (std::memory_order_relaxed) && (faults.load (std::memory_order_relaxed) & faultThrew) != 0))
        return;
    // Cleared before the call, so a change the device reports during it raises the flag again and
    // is not lost.
    changesUnprocessed.exchange (false, std::memory_order_acq_rel);
    // Wide enough for the larger side of the device, and at least one channel for a device with
    // none.
    juce::AudioBuffer<float> silence (juce::jmax (1, processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels()), 1);
    silence.clear();
    juce::MidiBuffer noEvents;
    try
    {
        processor->processBlock (silence, noEvents);
    }
    catch (...)
    {
        faults.fetch_or (faultThrew);
    }
}

// Makes sure a hosted plug-in has taken the values set so far before its state is read. False
// means a process call is active and the state should not be read now.
bool PluginBridge::handOverParameterChanges()
{
    if (! changesUnprocessed.load (std::memory_order_acquire) || dynamic_cast<juce::AudioPluginInstance*> (processor.get()) == nullptr)
        return true;
    // A device the audio thread plays takes the changes with its next block: that is awaited rather than the slot held
    // while it plays, so the wait ends within one block unless the device is idle.
    const double blockSeconds = juce::jlimit (0.001, 0.05, (double) blockSize / juce::jmax (1.0, sampleRate));
    // 512 samples at 48000 Hz give a wait of about 10.7 ms. The limits of 1 and 50 ms keep odd
    // formats from making it vanish or stall the message thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (blockSeconds);
    while (changesUnprocessed.load (std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::microseconds (250));
    if (! changesUnprocessed.load (std::memory_order_acquire))
        return true;

    const juce::SpinLock::ScopedLockType hold (lock);
    if (activeProcessCalls >= 1)
        return false;
    flushParameterChangesLocked();
    return true;
}

// Leaves chunk empty on every failure. An empty slot, or a device with no state, returns an empty
// chunk without an error, so callers cannot tell those two apart.
juce::String PluginBridge::getStateChunkBase64 (juce::String& chunk)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    chunk = {};
    // Only the message thread installs or removes the device, so its state is read without the slot's lock, as hosts
    // read a device's state while it plays: the audio thread must find the lock free.
    auto* device = processor.get();
    if (device == nullptr || ! loaded.load (std::memory_order_acquire))
        return {};
    // Without this, the state of a hosted plug-in could lack parameter changes it has not yet
    // received.
    if (! handOverParameterChanges())
        return "state op while processing";

    juce::MemoryBlock block;
    try
    {
        device->getStateInformation (block);
    }
    catch (...)
    {
        return "Failed to read plugin state";
    }
    if (block.getSize() > maxStateBytes)
        return "plugin state exceeds size limit";
    if (block.getSize() > 0)
        chunk = juce::Base64::toBase64 (block.getData(), block.getSize());
    return {};
}

// Takes the device out under the lock and lets go of it outside. When refused because a process
// call is active, the device stays installed and a fault is recorded, but the editor window is
// already closed.
void PluginBridge::unload()
{
    closeEditorWindow();

    std::unique_ptr<juce::AudioProcessor> old;
    std::vector<ParamKey> oldKeys;
    {
        const juce::SpinLock::ScopedLockType hold (lock);
        // Last chance for a hosted plug-in to receive values set since its last block.
        if (activeProcessCalls == 0)
            flushParameterChangesLocked();
        if (! transition (Transition::unload))
        {
            faults.fetch_or (faultUnloadRefused);
            return;
        }
        old = std::move (processor);
        // Swapped out so that the strings are freed after the lock is released.
        oldKeys.swap (paramKeys);
        hostedPlugin = false;
        builtinKind = {};
        hardwareInsert = nullptr;
        loadedPath = {};
        classId = {};
        vendor = {};
        version = {};
        sidechainCapable = false;
        // With the processor gone, this clears the cached latency, the MIDI flag and loaded.
        refreshCachedLocked();
    }
    publishReport (makeReport (nullptr, {}, {}, {}));
    // A retired device may outlive this bridge, so it must stop calling back before it is handed
    // over.
    if (old != nullptr)
        old->removeListener (this);
    retire (std::move (old));
}

// May be called from whichever thread changes a parameter, so it does no more than raise an atomic
// flag.
void PluginBridge::audioProcessorParameterChanged (juce::AudioProcessor*, int, float)
{
    changesUnprocessed.store (true, std::memory_order_release);
}

// Reads the latency from the processor passed in rather than the slot's own, so no lock is needed.
// latencyChanged is raised for every change reported, even when the latency is the same.
void PluginBridge::audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details)
{
    if (p == nullptr)
        return;
    latencySamples.store (p->getLatencySamples(), std::memory_order_relaxed);
    latencyChanged.store (true);
    if (details.parameterInfoChanged)
        paramInfoChanged.store (true);
}

void PluginBridge::takeBuiltinLatency()
{
    // Only the message thread installs or removes the device; any other thread holds the slot meanwhile.
    std::optional<juce::SpinLock::ScopedLockType> hold;
    // On the message thread the lock is left free, so the audio thread's try-lock does not fail
    // because of this read.
    if (! juce::MessageManager::existsAndIsCurrentThread())
        hold.emplace (lock);
    const auto* delayed = dynamic_cast<const BuiltinLatencyReport*> (processor.get());
    if (delayed == nullptr)
        return;
    const int latency = delayed->latencyForSettings();
    if (latencySamples.exchange (latency, std::memory_order_acq_rel) != latency)
        latencyChanged.store (true, std::memory_order_release);
}

// Rounds a channel count up to a width isValidMainBusLayout accepts: 3 becomes 4, 5 becomes 6, 7
// becomes 8. Zero, negative counts and counts above eight fall back to stereo.
int PluginBridge::layoutCodeFor (int channels)
{
    if (channels <= 0) return 2;
    if (channels <= 2) return channels;
    if (channels <= 4) return 4;
    if (channels <= 6) return 6;
    if (channels <= 8) return 8;
    return 2;
}
