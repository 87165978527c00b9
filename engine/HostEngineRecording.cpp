// Message thread: arming the input, starting a take and finishing it; the take itself is the recorder's
// (engine/Recorder.cpp). finishRecording also runs from the device's stop notification (audioDeviceStopped) and from
// the engine timer once a take's sink failed.
#include "engine/HostEngine.h"
#include "engine/OutOfMemory.h"

#include "platform/ThreadContract.h"

#include <mutex>

void HostEngine::DeferredInputSettle::handleAsyncUpdate() { engine.settleInputSide(); }

juce::String HostEngine::settleInputSide()
{
    // A device that went away is opened again as it was, and settled then.
    if (deviceRecovery.lost.load (std::memory_order_acquire))
        return {};
    if (takeRecorder.wantsInput())
        return enableInputChannels();
    disableInputChannels();
    return {};
}

juce::String HostEngine::setInputArmed (bool armed, const juce::String& trackId)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // Opening or closing the input restarts the device, which prepares the devices a render is running.
    const auto renderGate = renderJobs.holdStarts();
    if (renderJobs.running())
        return "Cannot change the audio input while bounce/freeze is in progress";
    takeRecorder.arm (armed, trackId);
    takeRecorder.chooseInputs (sessionState.current());
    return settleInputSide();
}

juce::String HostEngine::recordStart (const juce::String& pathText, bool startTransport, int bitDepth)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    try
    {
        const auto file = pathText.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile (pathText) : juce::File();
        if (takeRecorder.recording())
            return "Already recording";
        // A render holds the callback, so a take started now would miss every block until it ends.
        const auto renderGate = renderJobs.holdStarts();
        if (renderJobs.running())
            return "Cannot record while bounce/freeze is in progress";
        if (pathText.isEmpty())
            return "record_start requires path";

        if (const auto inputError = enableInputChannels(); inputError.isNotEmpty())
            return "Could not open microphone/input: " + inputError;

        if (auto error = takeRecorder.startTake (file, transportState.rateOr48k(), bitDepth, transportState.position()); error.isNotEmpty())
            return error;
        if (auto* device = audioDevice.manager().getCurrentAudioDevice())
        {
            deviceRecovery.takeInputLatency = device->getInputLatencyInSamples();
            deviceRecovery.takeOutputLatency = device->getOutputLatencyInSamples();
        }

        if (startTransport)
        {
            if (! transportState.playing())
                play();
            transportState.setPlaying (true);
        }
        return {};
    }
    catch (const std::bad_alloc&)
    {
        return oomMessage ("record_start");
    }
}

juce::var HostEngine::recordStop()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // A take that ended by itself answers the first stop after it; so does one whose device went away a moment ago
    // and that the message thread has not finished yet.
    if (takeRecorder.holdsTake() && deviceRecovery.lost.load (std::memory_order_acquire))
        finishRecording (TakeEnd::deviceStopped);
    if (! takeRecorder.holdsTake())
        if (auto ended = takeRecorder.takeEndedResult(); ! ended.isVoid())
            return ended;
    return finishRecording (TakeEnd::stopped);
}

juce::var HostEngine::finishRecording (TakeEnd end)
{
    if (! takeRecorder.holdsTake())
        return takeRecorder.finishTake ({});   // "Not recording"

    // A take that ends by itself shows so in the status from the moment it stops recording.
    const bool deviceGone = end == TakeEnd::deviceStopped;
    const juce::String reason = deviceGone ? "Audio device stopped" : juce::String();
    const juce::String code = deviceGone ? "device_stopped" : juce::String();
    if (end != TakeEnd::stopped)
        takeRecorder.noteTakeEnding (reason, code);
    // The audio thread lets go of the take before anything stops it: from here on no block pushes into it.
    takeRecorder.withdrawTake();
    if (end == TakeEnd::deviceStopped)
        deferredInputSettle.triggerAsyncUpdate();
    else
        settleInputSide();

    Recorder::FinishContext context;
    context.sampleRate = transportState.rateOr48k();
    context.bpm = transportState.tempo();
    if (deviceRecovery.lost.load (std::memory_order_acquire))
    {
        context.inputLatencySamples = deviceRecovery.takeInputLatency;
        context.outputLatencySamples = deviceRecovery.takeOutputLatency;
    }
    else if (auto* device = audioDevice.manager().getCurrentAudioDevice())
    {
        context.inputLatencySamples = device->getInputLatencyInSamples();
        context.outputLatencySamples = device->getOutputLatencyInSamples();
    }
    const int armedIndex = takeRecorder.armed() && takeRecorder.armedTrack().isNotEmpty() ? sessionState.current().findTrack (takeRecorder.armedTrack()) : -1;
    context.armedTrackFound = armedIndex >= 0;
    if (context.armedTrackFound)
        context.armedTrackMonitor = sessionState.current().tracks.getReference (armedIndex).routing.monitor;
    if (end == TakeEnd::stopped)
        return takeRecorder.finishTake (context);

    // The take ended by itself: its result waits for the next record_stop, and the status shows it meanwhile.
    auto result = takeRecorder.finishTake (context, reason, code);
    // Why it ended: the caller's reason, the sink's failure on a finalised take, else the failure's own text.
    const auto pick = [&result] (const char* key, const char* fallbackKey, const juce::String& given) {
        if (given.isNotEmpty())
            return given;
        const auto value = result.getProperty (key, {}).toString();
        return value.isNotEmpty() ? value : result.getProperty (fallbackKey, {}).toString();
    };
    takeRecorder.keepEndedTake (result, pick ("endReason", "error", reason), pick ("endCode", "errorCode", code));
    return result;
}

void HostEngine::finishTakeThatEnded()
{
    if (takeRecorder.takeEndedItself())
        finishRecording (TakeEnd::failed);
}
