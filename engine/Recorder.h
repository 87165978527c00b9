#pragma once
// Recording to disk: the armed track and the input channels a take records, the take itself with its hand-over to
// the audio thread, the input meters and the recording settings.
//
// Threads: the message thread arms, chooses the channels, starts and finishes takes (the device's stop
// notification finishes one too); the control thread sets the latency settings; the audio thread meters the input
// and feeds the running take (no lock but the hand-over's, which recordStop waits on; no allocation); any thread
// reads the atomics.

#include "engine/TakeControl.h"
#include "platform/RecursivePriorityMutex.h"
#include "render/RecordingDisk.h"
#include "rt/RtPointerHandoff.h"
#include "session/SessionIR.h"

#include <JuceHeader.h>
#include <atomic>
#include <memory>
#include <mutex>

class Recorder final : public TakeControl
{
public:
    using Mutex = orvantix::platform::RecursivePriorityMutex;

    ~Recorder();

    // ---- Message thread.
    // Arms or disarms the input for a track (while armed, its id also goes to the audio thread's copy).
    void arm (bool armed, const juce::String& trackId);
    // The recording input of the armed track, from the session: its channel, the resampled master, or every input.
    void chooseInputs (const SessionIR& session);
    // Whether a track of the session monitors its input ("in").
    void setMonitoring (bool monitors) noexcept { inputMonitoring.store (monitors, std::memory_order_release); }
    // Whether a take, the armed track or a monitoring track needs the device's input side open.
    bool wantsInput() const noexcept { return recording() || armed() || inputMonitoring.load (std::memory_order_acquire); }
    // Starts a take into `file` (its folder made when missing) at this rate and bit depth (16, 32, else 24) from
    // this beat; empty on success, else the take's error.
    juce::String startTake (const juce::File& file, double rate, int bitDepth, double startBeat);
    // Whether a take runs or waits to be finished.
    bool holdsTake() const;
    // The take's sink failed and its writer finalised what it held: the take has ended and waits to be finished.
    bool takeEndedItself() const;
    // The audio thread lets go of the take: from here on no block pushes into it.
    void withdrawTake() noexcept;
    // What finishing a take needs to know of the rest of the engine.
    struct FinishContext
    {
        double sampleRate = 48000.0;
        double bpm = 120.0;
        int inputLatencySamples = 0, outputLatencySamples = 0;
        juce::String armedTrackMonitor;   // the armed track's monitor mode, when the session has that track
        bool armedTrackFound = false;
    };
    // Stops and finalises the withdrawn take, compensates the audio path's latency and reports the result object
    // ("ok", "path", "startBeat", ... or "ok" false with "error" and "errorCode"). A take that ended before it was
    // stopped (its sink failed, or the caller's endReason, such as the device stopping) carries "endedEarly" true,
    // "endReason" and "endCode" on success, and names the reason in its error otherwise.
    juce::var finishTake (const FinishContext& context, const juce::String& endReason = {}, const juce::String& endCode = {});
    // A take that ended by itself: its result waits for the next record_stop, and the status shows why it ended and
    // where it is until then (or until the next take starts).
    void keepEndedTake (const juce::var& result, const juce::String& reason, const juce::String& code);
    // The take is ending by itself and is being finished: the status says so, and why, from now until the result is
    // kept. Without a reason the failure of the take's sink is the reason. Not the audio thread.
    void noteTakeEnding (const juce::String& reason, const juce::String& code);
    // The kept result, once (void when none).
    juce::var takeEndedResult();
    // The take a start recovered (a take an earlier process left unfinished at the same path), if any.
    const juce::File& recoveredTakeFile() const noexcept override { return recoveredTake; }
    // Drops a take left in place (engine destruction).
    void discardTake();

    // ---- Control thread: the driver's error compensation clamped to -50..50 ms (0 when not finite), and whether
    // takes keep the input latency.
    void setDriverErrorCompensation (double ms) override;
    void setKeepLatency (bool keep) noexcept override { keepRecordLatency.store (keep, std::memory_order_relaxed); }

    // ---- Any thread.
    bool recording() const noexcept { return isRecording.load (std::memory_order_acquire); }
    bool armed() const noexcept { return inputArmed.load (std::memory_order_acquire); }
    // The armed track's id. Message thread.
    const juce::String& armedTrack() const noexcept { return armedTrackId; }
    double startBeat() const noexcept { return recordStartBeat.load (std::memory_order_acquire); }
    // Why the last take ended by itself and where it is ("reason", "code", "path", "frames", "durationSec"), until
    // record_stop reports it or a take starts; void otherwise.
    juce::var endedTakeReport() const;
    uint64_t droppedFrames() const noexcept { return recordDroppedFrames.load (std::memory_order_acquire); }
    // Frames the current or last take's finishing has converted or rewritten: grows while a long take is still
    // being written after its stop.
    uint64_t finishProgress() const noexcept override { return recordFinishProgress.load (std::memory_order_acquire); }
    float inputMeterLeft() const noexcept { return inputMeterL.load (std::memory_order_acquire); }
    float inputMeterRight() const noexcept { return inputMeterR.load (std::memory_order_acquire); }
    double driverErrorCompensation() const noexcept { return driverErrorCompensationMs.load (std::memory_order_relaxed); }
    bool keepsLatency() const noexcept { return keepRecordLatency.load (std::memory_order_relaxed); }
    bool recordsResampling() const noexcept { return recordResampling.load (std::memory_order_acquire); }
    bool recordsAllInputs() const noexcept { return recordAllInputs.load (std::memory_order_acquire); }
    int firstInput() const noexcept { return recordFirstInput.load (std::memory_order_acquire); }
    int inputCount() const noexcept { return recordInputCount.load (std::memory_order_acquire); }

    // ---- Audio thread.
    // The armed track's id as the audio thread reads it (63 characters at most, zero-terminated; empty while disarmed).
    const char* armedTrackRt() const noexcept;
    void setInputMeters (float left, float right) noexcept;
    // Pushes the block's input (or the resampled master) into the running take; frames it cannot take are counted.
    void feed (const float* const* inputs, int numInputs, int numSamples, const juce::AudioBuffer<float>& master) noexcept;

private:
    friend struct RecorderTestAccess;

    juce::String recordFilePath;                        // under recordingMutex
    mutable Mutex recordingMutex;
    std::unique_ptr<RecordingDisk::Session> take;       // under recordingMutex
    RtPointerHandoff<RecordingDisk::Session> rtTake;    // the running take as the audio thread sees it
    std::atomic<bool> isRecording { false }, inputArmed { false }, inputMonitoring { false };
    std::atomic<uint64_t> recordDroppedFrames { 0 };
    std::atomic<double> recordStartBeat { 0.0 };
    std::atomic<uint64_t> recordFinishProgress { 0 };
    std::atomic<float> inputMeterL { 0.0f }, inputMeterR { 0.0f };
    struct ArmedTrackSlots
    {
        char slots[2][64] {};
        std::atomic<int32_t> current { 0 };
    } armedTrackIdRt;
    juce::String armedTrackId;
    std::atomic<int32_t> recordFirstInput { 0 }, recordInputCount { 2 };
    std::atomic<bool> recordResampling { false }, recordAllInputs { false };
    std::atomic<float> driverErrorCompensationMs { 0.0f };
    std::atomic<bool> keepRecordLatency { true };
    int32_t recordBitDepth = 24;
    juce::var endedResult;                              // message thread
    juce::File recoveredTake;                           // message thread
    mutable std::mutex reportLock;                      // guards endedTake, read by the status on any thread
    juce::var endedTake;
};
