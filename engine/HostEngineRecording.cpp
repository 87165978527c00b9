// Message thread: arming the input, starting a take and finishing it; the take itself is the recorder's
// (engine/Recorder.cpp). finishRecording also runs from the device's stop notification (audioDeviceStopped).
#include "engine/HostEngine.h"

#include "platform/ThreadContract.h"

#include <mutex>

void HostEngine::DeferredInputSettle::handleAsyncUpdate() { engine.settleInputSide(); }

juce::String HostEngine::settleInputSide()
{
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
    return finishRecording (false);
}

juce::var HostEngine::finishRecording (bool deviceStopping)
{
    if (! takeRecorder.holdsTake())
        return takeRecorder.finishTake ({});   // "Not recording"

    // The audio thread lets go of the take before anything stops it: from here on no block pushes into it.
    takeRecorder.withdrawTake();
    if (deviceStopping)
        deferredInputSettle.triggerAsyncUpdate();
    else
        settleInputSide();

    Recorder::FinishContext context;
    context.sampleRate = transportState.rateOr48k();
    context.bpm = transportState.tempo();
    if (auto* device = audioDevice.manager().getCurrentAudioDevice())
    {
        context.inputLatencySamples = device->getInputLatencyInSamples();
        context.outputLatencySamples = device->getOutputLatencyInSamples();
    }
    const int armedIndex = takeRecorder.armed() && takeRecorder.armedTrack().isNotEmpty() ? sessionState.current().findTrack (takeRecorder.armedTrack()) : -1;
    context.armedTrackFound = armedIndex >= 0;
    if (context.armedTrackFound)
        context.armedTrackMonitor = sessionState.current().tracks.getReference (armedIndex).routing.monitor;
    return takeRecorder.finishTake (context);
}
