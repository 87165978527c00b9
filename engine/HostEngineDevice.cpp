// Message thread (and the device manager's start and stop notifications): the audio device around the blocks.
#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"

#include "mix/BufferSizing.h"
#include "rt/DeferredDeleteQueue.h"

#include <cstdlib>

namespace
{
// Stretch-voice preparation is skipped below this block size floor.
constexpr int minimumVoiceBlock = 32;
constexpr int delayRingExtra = 32776;

// The live workers beside the audio thread: none unless ORVANTIX_LIVE_WORKERS asks for them ("auto": one per core
// but one; a number: that many). The live blocks judge whether the workers pay (mix/LivePace.h), but not late
// wake-ups rarer than the pace sees; on a quiet virtual machine those made more blocks late than the workers saved,
// so the audio thread alone is the default.
int liveWorkerCount()
{
    const char* value = std::getenv ("ORVANTIX_LIVE_WORKERS");
    if (value == nullptr || *value == 0)
        return 0;
    if (juce::String (value).trim().equalsIgnoreCase ("auto"))
        return RtWorkerPool::threadsForThisMachine();
    return juce::jlimit (0, RtWorkerPool::maxThreads, juce::String (value).getIntValue());
}
} // namespace

void HostEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;
    deviceRecovery.starts.fetch_add (1, std::memory_order_acq_rel);
    audioDevice.setOutputChannels (juce::jmax (1, device->getActiveOutputChannels().countNumberOfSetBits()));
    audioDevice.setInputChannels (juce::jmax (0, device->getActiveInputChannels().countNumberOfSetBits()));
    audioDevice.rememberChannelCounts (*device);
    prepareTransport (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
    // The live workers run with the device (TrackChains::release stops them with it); a restart starts them afresh,
    // so that they take the scheduling of the device's new audio thread.
    trackChains.liveWorkers().start (liveWorkerCount());
    refreshLivePlan();
}

void HostEngine::refreshLivePlan()
{
    trackChains.planLiveBlocks (clipScheduler.publishedGraph(), deviceSlots.currentRegistry(), blockScratch.capacity());
}

void HostEngine::audioDeviceStopped()
{
    transportState.setPlaying (false);
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        // The device went away by itself, on a thread of its own: a JACK server that stopped, or that dropped the
        // engine for being late. The take stops taking frames now; the rest of the stop runs on the message thread,
        // which nothing here may race, and the device is opened again once it can be.
        if (takeRecorder.recording())
            takeRecorder.noteTakeEnding ("Audio device stopped", "device_stopped");
        takeRecorder.withdrawTake();
        deviceRecovery.startsAtLoss.store (deviceRecovery.starts.load (std::memory_order_acquire), std::memory_order_release);
        deviceRecovery.lost.store (true, std::memory_order_release);
        deviceRecovery.triggerAsyncUpdate();
        return;
    }
    stopWithDevice (false, false);
}

void HostEngine::stopWithDevice (bool deviceRunsAgain, bool withdrawnTakeToo)
{
    engineAutomation.endAllTouches();
    // The take ends with the device; JUCE may still be stopping it, so the input side is settled later. A take that
    // a record_stop withdrew before its input side closed (which restarts the device) is that stop's to finish.
    if (withdrawnTakeToo ? takeRecorder.holdsTake() : takeRecorder.recording())
        finishRecording (TakeEnd::deviceStopped);
    if (deviceRunsAgain)
        return;   // a later start prepared everything afresh already
    deviceSlots.releaseBridges();
    // The graph and the decoded samples outlive the device: a session apply, set_device, set_channel_config,
    // input arming and recording all restart the device, and the restarted device must play the same session.
    clipScheduler.suspendPlayback();
    trackChains.release();
}

void HostEngine::DeviceRecovery::handleAsyncUpdate() { engine.settleLostDevice(); }

void HostEngine::settleLostDevice()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto& manager = audioDevice.manager();
    deviceRecovery.setup = manager.getAudioDeviceSetup();
    deviceRecovery.typeName = manager.getCurrentAudioDeviceType();
    deviceRecovery.lastAttemptMs = juce::Time::getMillisecondCounter();
    stopWithDevice (deviceRecovery.startedSinceLoss(), true);
}

void HostEngine::reopenLostDevice()
{
    if (! deviceRecovery.lost.load (std::memory_order_acquire) || deviceRecovery.isUpdatePending() || renderJobs.running())
        return;
    const auto now = juce::Time::getMillisecondCounter();
    if (now - deviceRecovery.lastAttemptMs < 1000)
        return;
    deviceRecovery.lastAttemptMs = now;

    // The dead device is dropped and one of the same names made afresh, once its type lists it again.
    auto& manager = audioDevice.manager();
    if (deviceRecovery.startedSinceLoss())
    {
        deviceRecovery.lost.store (false, std::memory_order_release);
        return;
    }
    manager.closeAudioDevice();
    if (deviceRecovery.typeName.isNotEmpty() && manager.getCurrentAudioDeviceType() != deviceRecovery.typeName)
        manager.setCurrentAudioDeviceType (deviceRecovery.typeName, false);
    if (auto* type = audioDevice.currentType())
        type->scanForDevices();
    if (manager.setAudioDeviceSetup (deviceRecovery.setup, true).isNotEmpty())
        return;
    auto* device = manager.getCurrentAudioDevice();
    if (device == nullptr || ! device->isPlaying())
        return;
    deviceRecovery.lost.store (false, std::memory_order_release);
    applyChannelMask (false);
    if (audioDevice.inputOpen())
        applyChannelMask (true);
    settleInputSide();
}

juce::String HostEngine::enableInputChannels()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (audioDevice.inputOpen())
        return {};

    auto setup = audioDevice.manager().getAudioDeviceSetup();
    auto* type = audioDevice.currentType();
    if (setup.inputDeviceName.isEmpty() && type != nullptr)
    {
        const auto names = type->getDeviceNames (true);
        if (names.isEmpty())
            return "No input device available";
        setup.inputDeviceName = names[juce::jlimit (0, names.size() - 1, type->getDefaultDeviceIndex (true))];
    }

    const auto error = audioDevice.manager().setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
        return error;

    audioDevice.setInputOpen (true);
    const auto maskError = applyChannelMask (true);
    if (maskError.isNotEmpty())
        return maskError;

    if (auto* device = audioDevice.manager().getCurrentAudioDevice())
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
    auto setup = audioDevice.manager().getAudioDeviceSetup();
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
        audioDevice.forgetChoice (false);
    if (inputChanges)
        audioDevice.forgetChoice (true);

    // The client's choice replaces a device the engine was waiting to open again.
    deviceRecovery.lost.store (false, std::memory_order_release);
    if (auto error = audioDevice.manager().setAudioDeviceSetup (setup, true); error.isNotEmpty())
    {
        transportState.setPlaying (false);
        engineAutomation.endAllTouches();
        if (takeRecorder.holdsTake())
            finishRecording (TakeEnd::deviceStopped);   // the take ended with the device; record_stop tells of it
        return error;
    }
    auto error = applyChannelMask (false);
    if (error.isEmpty() && audioDevice.inputOpen())
        error = applyChannelMask (true);
    return error;
}

juce::String HostEngine::setChannelConfig (bool inputSide, const juce::BigInteger& channels)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto renderGate = renderJobs.holdStarts();
    if (renderJobs.running())
        return "Cannot change the audio device while bounce/freeze is in progress";
    audioDevice.choose (inputSide, channels);
    if (! inputSide)
        return applyChannelMask (false);
    return audioDevice.inputOpen() ? applyChannelMask (true) : juce::String();
}

juce::var HostEngine::listDevices()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    return audioDevice.listDevices();
}

void HostEngine::disableInputChannels()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    if (! audioDevice.inputOpen())
        return;
    auto setup = audioDevice.manager().getAudioDeviceSetup();
    setup.inputDeviceName = {};
    setup.inputChannels.clear();
    setup.useDefaultInputChannels = false;
    if (audioDevice.manager().setAudioDeviceSetup (setup, true).isNotEmpty())
        return;
    audioDevice.setInputOpen (false);
    audioDevice.setInputChannels (0);
    takeRecorder.setInputMeters (0.0f, 0.0f);
    if (auto* device = audioDevice.manager().getCurrentAudioDevice())
        prepareTransport (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
}

juce::String HostEngine::applyChannelMask (bool inputs)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto setup = audioDevice.manager().getAudioDeviceSetup();
    const auto oldInputs = setup.inputChannels;
    const auto oldOutputs = setup.outputChannels;
    const bool oldDefaultIn = setup.useDefaultInputChannels;
    const bool oldDefaultOut = setup.useDefaultOutputChannels;

    auto* device = audioDevice.manager().getCurrentAudioDevice();
    const int n = device != nullptr ? (inputs ? device->getInputChannelNames().size() : device->getOutputChannelNames().size())
                                    : 16;
    const auto chosen = audioDevice.channelsToOpen (inputs, n);
    if (inputs)
    {
        setup.inputChannels = chosen;
        setup.useDefaultInputChannels = false;
    }
    else
    {
        setup.outputChannels = chosen;
        setup.useDefaultOutputChannels = false;
    }

    const bool unchanged = inputs ? (chosen == oldInputs && ! oldDefaultIn) : (chosen == oldOutputs && ! oldDefaultOut);
    if (! unchanged)
    {
        const auto error = audioDevice.manager().setAudioDeviceSetup (setup, true);
        if (error.isNotEmpty())
            return error;
    }

    if (auto* running = audioDevice.manager().getCurrentAudioDevice())
    {
        if (inputs)
            audioDevice.setInputChannels (running->getActiveInputChannels().countNumberOfSetBits());
        else
            audioDevice.setOutputChannels (running->getActiveOutputChannels().countNumberOfSetBits());
        prepareTransport (running->getCurrentSampleRate(), running->getCurrentBufferSizeSamples());
    }
    return {};
}

void HostEngine::syncRecordInputChannels()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    takeRecorder.chooseInputs (sessionState.current());
}

void HostEngine::prepareTransport (double newSampleRate, int newBlockSize)
{
    transportState.setSampleRate (newSampleRate);
    transportState.setBlockSize (newBlockSize);
    const int capacity = juce::jmax (newBlockSize, minimumCapacity);

    deviceSlots.prepareBridges (newSampleRate, newBlockSize);

    const double rate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    const int k = juce::jmax (newBlockSize, minimumVoiceBlock);
    clipScheduler.prepareForDevice (rate, k);

    // The device may already be running (an input opened on a running device prepares again): what the audio
    // thread owns is reset by request, carried out at the top of its next block. Only a change of size, which
    // happens while no block runs, reallocates here.
    trackChains.prepare (capacity, k + delayRingExtra);

    sizeBuffer (audioDevice.inputBlock(), outputChannels, capacity);
    // The block's buffers, whose capacity is published last: a block that sees it finds every buffer already sized.
    blockScratch.prepare (capacity);

    if (juce::MessageManager::existsAndIsCurrentThread())
        refreshCachedLatency();
}
