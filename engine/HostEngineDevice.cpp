// Message thread (and the device manager's start and stop notifications): the audio device around the blocks.
#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"

#include "engine/BufferSizing.h"
#include "engine/DeferredDeleteQueue.h"

namespace
{
// Stretch-voice preparation is skipped below this block size floor.
constexpr int minimumVoiceBlock = 32;
constexpr int delayRingExtra = 32776;

bool customMaskHasBits (const juce::BigInteger& mask, int below)
{
    for (int i = 0; i < below; ++i)
        if (mask[i])
            return true;
    return false;
}
} // namespace

juce::AudioIODeviceType* HostEngine::currentDeviceType()
{
    const auto& types = deviceManager.getAvailableDeviceTypes();
    for (auto* t : types)
        if (t->getTypeName() == deviceManager.getCurrentAudioDeviceType())
            return t;
    return types.isEmpty() ? nullptr : types.getFirst();
}

void HostEngine::rememberChannelCounts (juce::AudioIODevice& device)
{
    const auto setup = deviceManager.getAudioDeviceSetup();
    const std::pair<int, int> counts { juce::jmax (0, device.getInputChannelNames().size()),
                                       juce::jmax (0, device.getOutputChannelNames().size()) };
    std::lock_guard<Mutex> guard (deviceChannelCacheLock);
    deviceChannelCache[setup.outputDeviceName.isNotEmpty() ? setup.outputDeviceName : device.getName()] = counts;
    if (setup.inputDeviceName.isNotEmpty())
        deviceChannelCache[setup.inputDeviceName] = counts;
}

void HostEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;
    outputChannelCount = juce::jmax (1, device->getActiveOutputChannels().countNumberOfSetBits());
    inputChannelCount = juce::jmax (0, device->getActiveInputChannels().countNumberOfSetBits());
    rememberChannelCounts (*device);
    prepareTransport (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
}

void HostEngine::audioDeviceStopped()
{
    transportState.setPlaying (false);
    automationRecorder.endAllTouches();
    // The take ends with the device; JUCE is still stopping it, so the input side is settled later.
    if (takeRecorder.recording())
        finishRecording (true);
    releaseBridges();
    // The graph and the decoded samples outlive the device: a session apply, set_device, set_channel_config,
    // input arming and recording all restart the device, and the restarted device must play the same session.
    clipScheduler.suspendPlayback();
    trackChains.release();
}

juce::String HostEngine::enableInputChannels()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (inputOpen.load())
        return {};

    auto setup = deviceManager.getAudioDeviceSetup();
    auto* type = currentDeviceType();
    if (setup.inputDeviceName.isEmpty() && type != nullptr)
    {
        const auto names = type->getDeviceNames (true);
        if (names.isEmpty())
            return "No input device available";
        setup.inputDeviceName = names[juce::jlimit (0, names.size() - 1, type->getDefaultDeviceIndex (true))];
    }

    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
        return error;

    inputOpen.store (true);
    const auto maskError = applyChannelMask (true);
    if (maskError.isNotEmpty())
        return maskError;

    if (auto* device = deviceManager.getCurrentAudioDevice())
        prepareTransport (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
    return {};
}

juce::String HostEngine::setDevice (double newSampleRate, int newBufferSize, const juce::String& outputDeviceName,
                                   const juce::String& inputDeviceName)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // A device restart prepares and releases the devices and buffers a render is running.
    const auto renderGate = renderJobs.holdStarts();
    if (renderJobs.running())
        return "Cannot change the audio device while bounce/freeze is in progress";
    auto setup = deviceManager.getAudioDeviceSetup();
    const bool outputChanges = outputDeviceName.isNotEmpty() && outputDeviceName != setup.outputDeviceName;
    const bool inputChanges = inputDeviceName.isNotEmpty() && inputDeviceName != setup.inputDeviceName;
    if (newSampleRate > 0.0)
        setup.sampleRate = newSampleRate;
    if (newBufferSize >= 1)
        setup.bufferSize = newBufferSize;
    if (outputDeviceName.isNotEmpty())
        setup.outputDeviceName = outputDeviceName;
    if (inputDeviceName.isNotEmpty())
        setup.inputDeviceName = inputDeviceName;

    // A channel choice belongs to the device it was made for.
    if (outputChanges)
    {
        useCustomOutputChannels = false;
        customOutputChannels.clear();
    }
    if (inputChanges)
    {
        useCustomInputChannels = false;
        customInputChannels.clear();
        inputChannelMaskSet = false;
        inputChannelMask = 0xFFFFFFFFu;
    }

    if (auto error = deviceManager.setAudioDeviceSetup (setup, true); error.isNotEmpty())
    {
        transportState.setPlaying (false);
        automationRecorder.endAllTouches();
        if (takeRecorder.recording())
            recordStop();   // finished as any take is; the reply is the device's error
        return error;
    }
    auto error = applyChannelMask (false);
    if (error.isEmpty() && inputOpen.load())
        error = applyChannelMask (true);
    return error;
}

juce::String HostEngine::setChannelConfig (bool inputSide, const juce::BigInteger& channels)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto renderGate = renderJobs.holdStarts();
    if (renderJobs.running())
        return "Cannot change the audio device while bounce/freeze is in progress";
    if (! inputSide)
    {
        customOutputChannels = channels;
        useCustomOutputChannels = true;
        return applyChannelMask (false);
    }

    customInputChannels = channels;
    useCustomInputChannels = true;
    // The status reports the first 32 inputs from this mask; an empty choice keeps input 1.
    const auto mask = (uint32_t) channels.getBitRangeAsInt (0, 32);
    inputChannelMask = mask > 1 ? mask : 1u;
    inputChannelMaskSet = true;
    return inputOpen.load() ? applyChannelMask (true) : juce::String();
}

juce::var HostEngine::listDevices()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (auto* device = deviceManager.getCurrentAudioDevice())
        rememberChannelCounts (*device);

    juce::Array<juce::var> entries;
    auto* type = currentDeviceType();
    if (type == nullptr)
        return entries;

    const std::lock_guard<Mutex> hold (deviceChannelCacheLock);
    for (const bool isInput : { false, true })
    {
        for (auto& name : type->getDeviceNames (isInput))
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("name", name);
            entry->setProperty ("isInput", isInput);
            auto cached = deviceChannelCache.find (name);
            if (cached != deviceChannelCache.end())
            {
                entry->setProperty ("inputChannels", cached->second.first);
                entry->setProperty ("outputChannels", cached->second.second);
                entry->setProperty ("label", name + " (" + juce::String (cached->second.first) + " In, "
                                                 + juce::String (cached->second.second) + " Out)");
            }
            else
            {
                entry->setProperty ("label", name);
            }
            entries.add (juce::var (entry));
        }
    }
    return entries;
}

void HostEngine::disableInputChannels()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (! inputOpen.load())
        return;
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.inputDeviceName = {};
    setup.inputChannels.clear();
    setup.useDefaultInputChannels = false;
    if (deviceManager.setAudioDeviceSetup (setup, true).isNotEmpty())
        return;
    inputOpen.store (false);
    inputChannelCount = 0;
    takeRecorder.setInputMeters (0.0f, 0.0f);
    if (auto* device = deviceManager.getCurrentAudioDevice())
        prepareTransport (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
}

juce::String HostEngine::applyChannelMask (bool inputs)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto setup = deviceManager.getAudioDeviceSetup();
    const auto oldInputs = setup.inputChannels;
    const auto oldOutputs = setup.outputChannels;
    const bool oldDefaultIn = setup.useDefaultInputChannels;
    const bool oldDefaultOut = setup.useDefaultOutputChannels;

    auto* device = deviceManager.getCurrentAudioDevice();
    const int n = device != nullptr ? (inputs ? device->getInputChannelNames().size() : device->getOutputChannelNames().size())
                                    : 16;
    juce::BigInteger chosen;
    if (inputs)
    {
        const int limit = juce::jmax (n, 1);
        if (useCustomInputChannels && customMaskHasBits (customInputChannels, limit))
            for (int i = 0; i < limit; ++i)
                chosen.setBit (i, customInputChannels[i]);
        else if (useCustomInputChannels)
            chosen.setBit (0);
        else
            chosen.setRange (0, limit, true);
        setup.inputChannels = chosen;
        setup.useDefaultInputChannels = false;
    }
    else
    {
        const int limit = juce::jmax (n, 2);
        if (useCustomOutputChannels && customMaskHasBits (customOutputChannels, limit))
            for (int i = 0; i < limit; ++i)
                chosen.setBit (i, customOutputChannels[i]);
        else if (useCustomOutputChannels)
            chosen.setRange (0, 2, true);
        else
            chosen.setRange (0, limit, true);
        setup.outputChannels = chosen;
        setup.useDefaultOutputChannels = false;
    }

    const bool unchanged = inputs ? (chosen == oldInputs && ! oldDefaultIn) : (chosen == oldOutputs && ! oldDefaultOut);
    if (! unchanged)
    {
        const auto error = deviceManager.setAudioDeviceSetup (setup, true);
        if (error.isNotEmpty())
            return error;
    }

    if (auto* running = deviceManager.getCurrentAudioDevice())
    {
        if (inputs)
            inputChannelCount = running->getActiveInputChannels().countNumberOfSetBits();
        else
            outputChannelCount = running->getActiveOutputChannels().countNumberOfSetBits();
        prepareTransport (running->getCurrentSampleRate(), running->getCurrentBufferSizeSamples());
    }
    return {};
}

void HostEngine::syncRecordInputChannels()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    takeRecorder.chooseInputs (session);
}

void HostEngine::prepareTransport (double newSampleRate, int newBlockSize)
{
    transportState.setSampleRate (newSampleRate);
    transportState.setBlockSize (newBlockSize);
    const int capacity = juce::jmax (newBlockSize, minimumCapacity);

    prepareBridges (newSampleRate, newBlockSize);

    const double rate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    const int k = juce::jmax (newBlockSize, minimumVoiceBlock);
    clipScheduler.sampleRate.store (rate, std::memory_order_release);
    clipScheduler.blockSize.store (k, std::memory_order_release);
    const double previousRate = clipScheduler.voiceBank.prepare (rate, k);
    clipScheduler.maxVoiceLatencySamples = (int64_t) clipScheduler.voiceBank.largestStartDelay;

    if (! clipScheduler.prefetch.isThreadRunning())
        clipScheduler.prefetch.startThread (juce::Thread::Priority::normal);

    if (previousRate > 0.0 && std::abs (previousRate - rate) > 0.5)
    {
        // The assets kept across the device restart settle their play rate for the new device rate; a failure
        // leaves the remaining ones at their old rate.
        auto& store = clipScheduler.sampleStore;
        for (auto& asset : store.snapshotAssets())
            if (asset != nullptr && store.ensurePlaybackRate (*asset, rate, clipScheduler.formatManager, false).isNotEmpty())
                break;
    }

    // The device may already be running (an input opened on a running device prepares again): what the audio
    // thread owns is reset by request, carried out at the top of its next block. Only a change of size, which
    // happens while no block runs, reallocates here.
    clipScheduler.voiceBank.resetAll.store (true, std::memory_order_release);
    trackChains.prepare (capacity, k + delayRingExtra);

    sizeBuffer (mixBuffer, 2, capacity);
    sizeBuffer (clipScratch, 2, capacity);
    sizeBuffer (outputMapBuffer, outputChannels, capacity);
    sizeBuffer (inputBuffer, outputChannels, capacity);

    // Published last: a block that sees the new capacity finds every buffer already sized.
    preparedCapacity.store (capacity, std::memory_order_release);

    if (juce::MessageManager::existsAndIsCurrentThread())
        refreshCachedLatency();
}
