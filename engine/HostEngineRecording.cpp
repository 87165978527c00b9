// Message thread: arming the input, starting a take and finishing it with latency compensation.
// finishRecording also runs from the device's stop notification (audioDeviceStopped).
#include "engine/HostEngine.h"

#include "platform/ThreadContract.h"
#include "render/RecordLatency.h"
#include "render/RecordingWavBackend.h"

#include <mutex>

namespace
{
constexpr int stopTimeoutMs = 2000;

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        o->setProperty (key, value);
    return juce::var (o);
}

juce::var notRecording()
{
    return object ({ { "ok", false }, { "error", "Not recording" }, { "errorCode", "not_recording" } });
}

juce::var emptyTake()
{
    return object ({ { "ok", false },
                     { "error", "No audio captured (check mic permissions / input device)" },
                     { "errorCode", "empty" } });
}

// The failure's text names the raw file when the take's frames were kept there, so the player can
// recover them; the same path is reported as "tempPath".
juce::var stopFailed (const RecordingDisk::StopResult& r, const juce::String& path, double rawStartBeat)
{
    juce::String error = r.errorText.isNotEmpty() ? r.errorText : juce::String ("Recording failed");
    if (r.rawTakeKept)
        error << " (raw take kept at " << r.tempPath << ")";
    auto result = object ({ { "ok", false },
                            { "incomplete", r.incomplete },
                            { "invalid", r.invalid },
                            { "error", error },
                            { "errorCode", r.errorCode.isNotEmpty() ? r.errorCode : juce::String ("record_failed") },
                            { "overrunFrames", (juce::int64) r.overrunFrames },
                            { "overrunEvents", (juce::int64) r.overrunEvents },
                            { "frames", (juce::int64) r.framesWritten },
                            { "path", path },
                            { "rawStartBeat", rawStartBeat },
                            { "timedOutJoiningWriter", r.timedOutJoiningWriter } });
    if (r.rawTakeKept)
        result.getDynamicObject()->setProperty ("tempPath", r.tempPath);
    return result;
}
} // namespace

void HostEngine::DeferredInputSettle::handleAsyncUpdate() { engine.settleInputSide(); }

juce::String HostEngine::settleInputSide()
{
    if (isRecording.load() || inputArmed.load() || inputMonitoring.load())
        return enableInputChannels();
    disableInputChannels();
    return {};
}

juce::String HostEngine::setInputArmed (bool armed, const juce::String& trackId)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    // Opening or closing the input restarts the device, which prepares the devices a render is running.
    const std::lock_guard<std::mutex> renderGate (renderStartGate);
    if (bounceActive.load (std::memory_order_acquire))
        return "Cannot change the audio input while bounce/freeze is in progress";
    inputArmed.store (armed);
    armedTrackId = trackId;
    const int next = 1 - armedTrackIdRt.current.load (std::memory_order_acquire);
    RtFixedId::assign (armedTrackIdRt.slots[next], trackId, 62);
    armedTrackIdRt.current.store (next, std::memory_order_release);
    syncRecordInputChannels();
    return settleInputSide();
}

juce::String HostEngine::recordStart (const juce::String& pathText, bool startTransport, int bitDepth)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    try
    {
        const auto file = pathText.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile (pathText) : juce::File();
        if (isRecording.load())
            return "Already recording";
        // A render holds the callback, so a take started now would miss every block until it ends.
        const std::lock_guard<std::mutex> renderGate (renderStartGate);
        if (bounceActive.load (std::memory_order_acquire))
            return "Cannot record while bounce/freeze is in progress";
        if (pathText.isEmpty())
            return "record_start requires path";

        if (const auto inputError = enableInputChannels(); inputError.isNotEmpty())
            return "Could not open microphone/input: " + inputError;

        recordBitDepth = bitDepth == 16 || bitDepth == 32 ? bitDepth : 24;
        {
            const std::lock_guard<Mutex> hold (recordingMutex);
            recordFilePath = file.getFullPathName();
            if (! file.getParentDirectory().isDirectory())
                file.getParentDirectory().createDirectory();
        }

        const double engineRate = transportState.sampleRate();
        const double rate = engineRate > 0.0 ? engineRate : 48000.0;
        auto take = std::make_unique<RecordingDisk::Session> (RecordingFifo::capacityForRate (rate));
        auto backend = std::make_unique<RecordingDisk::WavBackend> (rate, recordBitDepth);
        backend->progress = &recordFinishProgress;
        take->setBackend (std::move (backend));
        if (const auto error = take->start (file, rate); error.isNotEmpty())
            return error;

        std::unique_ptr<RecordingDisk::Session> previous;
        {
            const std::lock_guard<Mutex> hold (recordingMutex);
            previous = std::move (recording);
            recording = std::move (take);
            rtRecording.publish (recording.get());
        }
        // A session left in the slot was never published (recordStop withdraws before it takes the
        // slot), so it can go at once.
        previous.reset();

        recordDroppedFrames.store (0);
        recordStartBeat.store (transportState.position());
        inputMeterL.store (0.0f);
        inputMeterR.store (0.0f);
        isRecording.store (true, std::memory_order_release);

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
    {
        const std::lock_guard<Mutex> hold (recordingMutex);
        if (! isRecording.load() && recording == nullptr)
            return notRecording();
    }

    // The audio thread lets go of the take before anything stops it: from here on no block pushes into it.
    isRecording.store (false, std::memory_order_release);
    rtRecording.withdraw();
    if (deviceStopping)
        deferredInputSettle.triggerAsyncUpdate();
    else
        settleInputSide();

    std::unique_ptr<RecordingDisk::Session> take;
    juce::String path;
    {
        const std::lock_guard<Mutex> hold (recordingMutex);
        take = std::move (recording);
        path = recordFilePath;
    }
    if (take == nullptr)
        return notRecording();

    const double engineRate = transportState.sampleRate();
    const double rate = engineRate > 0.0 ? engineRate : 48000.0;
    const double rawStartBeat = recordStartBeat.load();
    const double tempo = transportState.tempo();
    const int bits = recordBitDepth;

    const auto stopped = take->stop (stopTimeoutMs);
    recordDroppedFrames.store (stopped.overrunFrames);
    if (! stopped.ok)
        return stopped.errorCode == "empty" ? emptyTake() : stopFailed (stopped, path, rawStartBeat);

    RecordLatency::Inputs in;
    in.sampleRate = rate;
    in.bpm = tempo;
    in.rawStartBeat = rawStartBeat;
    in.frames = stopped.framesWritten;
    in.driverErrorCompensationMs = driverErrorCompensationMs.load();
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        in.inputLatencySamples = device->getInputLatencyInSamples();
        in.outputLatencySamples = device->getOutputLatencyInSamples();
    }
    const int armedIndex = inputArmed.load() && armedTrackId.isNotEmpty() ? session.findTrack (armedTrackId) : -1;
    in.compensate = RecordLatency::shouldCompensate (armedIndex >= 0 ? session.tracks.getReference (armedIndex).routing.monitor
                                                                     : juce::String(),
                                                     armedIndex >= 0, keepRecordLatency.load());
    const auto plan = RecordLatency::plan (in);

    auto frames = (int64_t) stopped.framesWritten;
    if (plan.cutFrames > 0)
    {
        int64_t left = 0;
        switch (RecordLatency::dropLeadingFrames (juce::File (path), plan.cutFrames, rate, bits, left, &recordFinishProgress))
        {
            case RecordLatency::TrimOutcome::trimmed: frames = left; break;
            // All of the take lies before beat 0: nothing of it belongs in the arrangement.
            case RecordLatency::TrimOutcome::nothingLeft: return emptyTake();
            default:
                return object ({ { "ok", false },
                                 { "error", "Failed trimming recording for latency compensation" },
                                 { "errorCode", "trim_failed" },
                                 { "path", path } });
        }
    }

    const double beatsPerSecond = std::fmax (tempo, 1.0) / 60.0;
    const double durationSec = (double) frames / rate;
    if (frames < 1)
        return emptyTake();
    return object ({ { "ok", true },
                     { "incomplete", false },
                     { "path", path },
                     { "startBeat", plan.startBeat },
                     { "rawStartBeat", rawStartBeat },
                     { "durationSec", durationSec },
                     { "lengthBeats", beatsPerSecond * durationSec },
                     { "sampleRate", rate },
                     { "frames", (juce::int64) frames },
                     { "overrunFrames", (juce::int64) stopped.overrunFrames },
                     { "latencyCompensated", plan.compensated },
                     { "latencyCompensationMs", plan.latencyCompensationMs } });
}
