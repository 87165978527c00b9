// Message thread: arming, takes and their finishing with latency compensation; control thread: the settings;
// audio thread: the meters and the feed of the running take.
#include "engine/Recorder.h"

#include "render/RecordLatency.h"
#include "render/RecordingWavBackend.h"
#include "rt/RtFixedId.h"

#include <cmath>
#include <mutex>
#include <utility>

namespace
{
constexpr int stopTimeoutMs = 2000;
// Size of each of feed's two scratch buffers, which live on the audio thread's stack: 4096 floats
// of 4 bytes, twice, is 32 KB.
constexpr int recordChunkFrames = 4096;

// The var takes shared ownership of the new object, so callers can go on adding members through
// getDynamicObject without freeing anything.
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

// The failure's text names the file the take was kept in, so the player can recover it; an unfinished take (a WAV
// readable up to its last second) is reported as "tempPath" too.
juce::var stopFailed (const RecordingDisk::StopResult& r, const juce::String& path, double rawStartBeat)
{
    // An unfinished take is named in preference to a finished one, so the text points to one file
    // at most, even if both flags are set.
    juce::String error = r.errorText.isNotEmpty() ? r.errorText : juce::String ("Recording failed");
    if (r.tempTakeKept)
        error << " (unfinished take kept at " << r.tempPath << ")";
    else if (r.takeKept)
        error << " (take kept at " << r.finalPath << ", silent where frames were lost)";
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
    if (r.tempTakeKept)
        result.getDynamicObject()->setProperty ("tempPath", r.tempPath);
    if (r.takeKept)
        result.getDynamicObject()->setProperty ("takeKept", true);
    return result;
}

// What the status shows of a take that ended by itself: why, and where the take is.
juce::var endedReport (const juce::var& result, const juce::String& reason, const juce::String& code)
{
    auto report = object ({ { "reason", reason }, { "code", code } });
    auto* o = report.getDynamicObject();
    if ((bool) result["ok"])
    {
        o->setProperty ("path", result["path"]);
        o->setProperty ("frames", result["frames"]);
        o->setProperty ("durationSec", result["durationSec"]);
    }
    else
    {
        // The unfinished file comes first, then the path of a kept take, then an empty string. A
        // result without "takeKept" yields a void var, which reads as false.
        o->setProperty ("path", result.hasProperty ("tempPath") ? result["tempPath"]
                                : (bool) result["takeKept"]   ? result["path"]
                                                              : juce::var (juce::String()));
        o->setProperty ("error", result["error"]);
    }
    return report;
}

float finiteOr (double value, float fallback) { return std::isfinite (value) ? (float) value : fallback; }
} // namespace

Recorder::~Recorder() { discardTake(); }

void Recorder::arm (bool armed, const juce::String& trackId)
{
    inputArmed.store (armed);
    armedTrackId = trackId;
    // The audio thread's copy names the track only while it is armed: a track that monitors "auto" stops
    // monitoring when it is disarmed, whether or not the request names it.
    const int next = 1 - armedTrackIdRt.current.load (std::memory_order_acquire);
    // The slot that current does not name is filled first, and the release store then switches to
    // it, so a reader that loads the new index sees the finished text. With current at 0, slot 1
    // is written and current becomes 1.
    RtFixedId::assign (armedTrackIdRt.slots[next], armed ? trackId : juce::String(), 62);
    armedTrackIdRt.current.store (next, std::memory_order_release);
}

const char* Recorder::armedTrackRt() const noexcept
{
    // The pointer leads into the slot itself, not to a copy, and a later arm rewrites the slots.
    // Use it within the block and do not keep it.
    return armedTrackIdRt.slots[juce::jlimit (0, 1, (int) armedTrackIdRt.current.load (std::memory_order_acquire))];
}

void Recorder::chooseInputs (const SessionIR& session)
{
    // These defaults (channels 0 and 1 as a pair, no resampling, not all inputs) stand for no
    // armed track, a MIDI track and a track fed by another track. Every way out goes through
    // store(), so no choice from an earlier call lingers.
    bool resampling = false, allInputs = false;
    int first = 0, count = 2;
    auto store = [&] {
        recordFirstInput.store (first, std::memory_order_release);
        recordInputCount.store (count, std::memory_order_release);
        recordAllInputs.store (allInputs, std::memory_order_release);
        recordResampling.store (resampling, std::memory_order_release);
    };

    // The id decides here, not inputArmed: arm keeps the id it was given even when it disarms.
    const int index = armedTrackId.isNotEmpty() ? session.findTrack (armedTrackId) : -1;
    if (index < 0)
        return store();
    const auto& track = session.tracks.getReference (index);
    const auto& inputType = track.routing.inputType;
    if (track.kind.equalsIgnoreCase ("midi") || inputType.startsWith ("track:"))
        return store();
    if (inputType.equalsIgnoreCase ("resampling"))
    {
        resampling = true;
        return store();
    }
    if (inputType.equalsIgnoreCase ("allIns"))
    {
        allInputs = true;
        return store();
    }

    const auto& channel = track.routing.inputChannel;
    const int slash = channel.indexOfChar ('/');
    if (channel.isNotEmpty() && slash < 0 && channel.containsOnly ("0123456789"))
    {
        // A plain number is a channel counted from 1 and recorded as mono: "3" gives first 2 and
        // count 1. "0" is held at index 0.
        first = juce::jmax (channel.getIntValue() - 1, 0);
        count = 1;
    }
    else if (slash >= 1)
    {
        // Only the part before the slash is read: "3/4" gives first 2 and count 2, and feed takes
        // the channel after first as the right side. Text in neither form keeps the default pair.
        first = juce::jmax (channel.substring (0, slash).getIntValue() - 1, 0);
        count = 2;
    }
    store();
}

juce::String Recorder::startTake (const juce::File& file, double rate, int bitDepth, double startBeat)
{
    recordBitDepth = bitDepth == 16 || bitDepth == 32 ? bitDepth : 24;
    // A new take answers for itself: what an earlier one left to tell is dropped.
    endedResult = juce::var();
    {
        const std::lock_guard<std::mutex> hold (reportLock);
        endedTake = juce::var();
    }
    recoveredTake = juce::File();
    {
        const std::lock_guard<Mutex> hold (recordingMutex);
        recordFilePath = file.getFullPathName();
        if (! file.getParentDirectory().isDirectory())
            file.getParentDirectory().createDirectory();
    }

    // The session is built and started without recordingMutex and is published only after start
    // succeeds, so a failed start never reaches the audio thread.
    auto next = std::make_unique<RecordingDisk::Session> (RecordingFifo::capacityForRate (rate));
    auto backend = std::make_unique<RecordingDisk::WavBackend> (rate, recordBitDepth);
    // Ownership moves to the session on the next line; this pointer remains for asking, after
    // start, what was recovered.
    auto* sink = backend.get();
    next->setBackend (std::move (backend));
    const auto error = next->start (file, rate);
    // Read before the error check, so a recovered take is known even when the new one fails to
    // start.
    recoveredTake = sink->recoveredTake();
    if (error.isNotEmpty())
        return error;

    std::unique_ptr<RecordingDisk::Session> previous;
    {
        const std::lock_guard<Mutex> hold (recordingMutex);
        previous = std::move (take);
        take = std::move (next);
        rtTake.publish (take.get());
    }
    // A session left in the slot was never published (a finish withdraws before it takes the slot), so it can go
    // at once.
    previous.reset();

    recordDroppedFrames.store (0);
    recordStartBeat.store (startBeat);
    inputMeterL.store (0.0f);
    inputMeterR.store (0.0f);
    // Set last, with release: a block that sees true in feed also sees the published take and the
    // zeroed drop count.
    isRecording.store (true, std::memory_order_release);
    return {};
}

bool Recorder::holdsTake() const
{
    const std::lock_guard<Mutex> hold (recordingMutex);
    // The second test keeps this true after withdrawTake has cleared isRecording, until finishTake
    // or discardTake empties the slot.
    return isRecording.load() || take != nullptr;
}

bool Recorder::takeEndedItself() const
{
    const std::lock_guard<Mutex> hold (recordingMutex);
    return take != nullptr && take->endedItself();
}

void Recorder::keepEndedTake (const juce::var& result, const juce::String& reason, const juce::String& code)
{
    endedResult = result;
    // Built before reportLock is taken, so a status reader waits only for the assignment. It
    // replaces the report of noteTakeEnding, and the "finishing" mark goes with it.
    const auto report = endedReport (result, reason, code);
    const std::lock_guard<std::mutex> hold (reportLock);
    endedTake = report;
}

void Recorder::noteTakeEnding (const juce::String& reason, const juce::String& code)
{
    // The caller's reason wins. Without one, both text and code come from the take, and a code
    // passed alone is overwritten. The two locks are taken one after the other, not nested.
    juce::String why = reason, whyCode = code;
    {
        const std::lock_guard<Mutex> hold (recordingMutex);
        if (why.isEmpty() && take != nullptr)
        {
            why = take->failureText();
            whyCode = take->failureCode();
        }
    }
    const auto report = object ({ { "reason", why }, { "code", whyCode }, { "finishing", true } });
    const std::lock_guard<std::mutex> hold (reportLock);
    endedTake = report;
}

juce::var Recorder::takeEndedResult()
{
    // The exchange hands the result out once; a second call gets void. With nothing kept, the
    // report is left alone, so a take still being finished goes on showing why it ended.
    auto result = std::exchange (endedResult, juce::var());
    if (! result.isVoid())
    {
        const std::lock_guard<std::mutex> hold (reportLock);
        endedTake = juce::var();
    }
    return result;
}

juce::var Recorder::endedTakeReport() const
{
    const std::lock_guard<std::mutex> hold (reportLock);
    return endedTake;
}

void Recorder::withdrawTake() noexcept
{
    // The flag goes first so that new blocks turn back at feed's first check; the withdrawal then
    // deals with a block already past it. The session itself stays in the slot for finishTake.
    isRecording.store (false, std::memory_order_release);
    rtTake.withdraw();
}

void Recorder::discardTake()
{
    // Withdrawn before the reset, since a block may still be pushing into the session that is
    // about to be destroyed.
    rtTake.withdraw();
    const std::lock_guard<Mutex> hold (recordingMutex);
    take.reset();
}

// Call withdrawTake first. The session is moved out under the lock but stopped outside it, so
// holdsTake and the like need not wait for the writer. A second call finds the slot empty and
// answers "not_recording".
juce::var Recorder::finishTake (const FinishContext& context, const juce::String& endReason, const juce::String& endCode)
{
    std::unique_ptr<RecordingDisk::Session> stopping;
    juce::String path;
    {
        const std::lock_guard<Mutex> hold (recordingMutex);
        stopping = std::move (take);
        path = recordFilePath;
    }
    if (stopping == nullptr)
        return notRecording();

    // The rate divides the frame count below, so zero or a negative value falls back to 48000.
    const double rate = context.sampleRate > 0.0 ? context.sampleRate : 48000.0;
    const double rawStartBeat = recordStartBeat.load();
    const double tempo = context.bpm;
    const int bits = recordBitDepth;

    const auto stopped = stopping->stop (stopTimeoutMs);
    // The session's own total replaces the count feed added up while the take ran.
    recordDroppedFrames.store (stopped.overrunFrames);
    // Why the take ended before a stop was asked for: its sink failed (the session says so), or the caller's reason.
    const auto reason = stopped.endedEarly ? stopped.endReason : endReason;
    const auto reasonCode = stopped.endedEarly ? stopped.endCode : endCode;
    // Every result from here on passes through this, so the reason for an early end is not lost on
    // any path. It needs a var that holds an object, which object() provides; without a reason the
    // result is returned unchanged.
    auto early = [&] (juce::var result) {
        if (reason.isNotEmpty())
        {
            auto* o = result.getDynamicObject();
            if ((bool) o->getProperty ("ok"))
            {
                o->setProperty ("endedEarly", true);
                o->setProperty ("endReason", reason);
                o->setProperty ("endCode", reasonCode);
            }
            else
            {
                o->setProperty ("error", o->getProperty ("error").toString() + " (the take ended early: " + reason + ")");
            }
        }
        return result;
    };
    // A stop that captured nothing gives the same "empty" answer as a take trimmed away below, so
    // callers handle one case.
    if (! stopped.ok)
        return early (stopped.errorCode == "empty" ? emptyTake() : stopFailed (stopped, path, rawStartBeat));

    RecordLatency::Inputs in;
    in.sampleRate = rate;
    in.bpm = tempo;
    in.rawStartBeat = rawStartBeat;
    in.frames = stopped.framesWritten;
    in.driverErrorCompensationMs = driverErrorCompensationMs.load();
    in.inputLatencySamples = context.inputLatencySamples;
    in.outputLatencySamples = context.outputLatencySamples;
    in.compensate = RecordLatency::shouldCompensate (context.armedTrackMonitor, context.armedTrackFound, keepRecordLatency.load());
    const auto plan = RecordLatency::plan (in);

    auto frames = (int64_t) stopped.framesWritten;
    // The cut is made in the file itself, and frames follows it so that the reported length
    // matches the disk: 96000 frames less 4800 leaves 91200, or 1.9 s at 48000 Hz. The progress
    // counter is passed along because rewriting a long take takes time.
    if (plan.cutFrames > 0)
    {
        int64_t left = 0;
        switch (RecordLatency::dropLeadingFrames (juce::File (path), plan.cutFrames, rate, bits, left, &recordFinishProgress))
        {
            case RecordLatency::TrimOutcome::trimmed: frames = left; break;
            // All of the take lies before beat 0: nothing of it belongs in the arrangement.
            case RecordLatency::TrimOutcome::nothingLeft: return early (emptyTake());
            default:
                return early (object ({ { "ok", false },
                                        { "error", "Failed trimming recording for latency compensation (the untrimmed take stays at "
                                                       + path + ")" },
                                        { "errorCode", "trim_failed" },
                                        { "path", path } }));
        }
    }

    // The take's length uses the one tempo given in the context: at 120 bpm, 96000 frames at 48000
    // Hz last 2 s, or 4 beats. fmax holds the tempo at 1 or more and also turns NaN into 1.
    const double beatsPerSecond = std::fmax (tempo, 1.0) / 60.0;
    const double durationSec = (double) frames / rate;
    // Catches a zero count from the stop or the trim, so an "ok" result has at least one frame.
    if (frames < 1)
        return early (emptyTake());
    return early (object ({ { "ok", true },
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
                     { "latencyCompensationMs", plan.latencyCompensationMs } }));
}

void Recorder::setDriverErrorCompensation (double ms)
{
    // The finite check has to come before the clamp, because NaN fails both of jlimit's
    // comparisons and would be stored. 80 becomes 50, and NaN becomes 0.
    driverErrorCompensationMs.store (juce::jlimit (-50.0f, 50.0f, finiteOr (ms, 0.0f)), std::memory_order_relaxed);
}

void Recorder::setInputMeters (float left, float right) noexcept
{
    inputMeterL.store (left, std::memory_order_release);
    inputMeterR.store (right, std::memory_order_release);
}

void Recorder::feed (const float* const* inputs, int numIn, int n, const juce::AudioBuffer<float>& master) noexcept
{
    if (! isRecording.load (std::memory_order_acquire))
        return;
    // Held for the whole feed: a finish waits for it before the take can be destroyed.
    const RtPointerHandoff<RecordingDisk::Session>::Use use (rtTake);
    auto* session = use.get();
    if (session == nullptr)
        return;
    // The take is still published but takes no more audio, so the whole block counts as dropped.
    if (! session->isAcceptingFrames())
    {
        recordDroppedFrames.fetch_add ((uint64_t) n, std::memory_order_relaxed);
        return;
    }

    auto& ring = session->fifo();
    // The ring may accept only part of a slice. The rest is counted and not retried, so the audio
    // thread does not wait for the disk: 256 frames offered and 200 taken adds 56.
    auto push = [&] (const float* l, const float* r, int frames)
    {
        const auto written = ring.tryPush (l, r, frames);
        if (written > 0)
            session->wakeWriter();
        if (written < frames)
            recordDroppedFrames.fetch_add ((uint64_t) (frames - written), std::memory_order_relaxed);
    };

    // Device input goes in slices of at most one scratch buffer, so every source pushes alike.
    float scratchL[recordChunkFrames];
    float scratchR[recordChunkFrames];
    // Calls fill with a start offset and a length; a block of 10000 frames gives slices of 4096,
    // 4096 and 1808.
    auto pushSlices = [&] (auto&& fill)
    {
        for (int start = 0; start < n; start += recordChunkFrames)
        {
            const int frames = juce::jmin (recordChunkFrames, n - start);
            fill (start, frames);
        }
    };
    // Puts one channel on both sides. A null source is recorded as silence, so the take keeps its
    // length in step with the blocks.
    auto pushMono = [&] (const float* source)
    {
        pushSlices ([&] (int start, int frames) {
            if (source != nullptr)
                juce::FloatVectorOperations::copy (scratchL, source + start, frames);
            else
                juce::FloatVectorOperations::clear (scratchL, frames);
            push (scratchL, scratchL, frames);
        });
    };

    // The master is pushed whole, without scratch buffers, and a mono master goes to both sides.
    // If it has no channels or fewer than n frames, the block is taken from the device inputs
    // instead.
    if (recordsResampling() && master.getNumSamples() >= n && master.getNumChannels() > 0)
    {
        const float* l = master.getReadPointer (0);
        const float* r = master.getReadPointer (master.getNumChannels() > 1 ? 1 : 0);
        push (l, r, n);
    }
    else if (recordsAllInputs())
    {
        // Channels with an even index are summed on the left and odd ones on the right, without
        // scaling, so several loud inputs can exceed full scale. A single input goes to both
        // sides.
        pushSlices ([&] (int start, int frames) {
            juce::FloatVectorOperations::clear (scratchL, frames);
            juce::FloatVectorOperations::clear (scratchR, frames);
            for (int ch = 0; ch < numIn; ++ch)
                if (const float* source = inputs[ch])
                    juce::FloatVectorOperations::add (ch % 2 == 0 ? scratchL : scratchR, source + start, frames);
            push (scratchL, numIn == 1 ? scratchL : scratchR, frames);
        });
    }
    else
    {
        const int first = juce::jlimit (0, numIn - 1, firstInput());
        const int second = juce::jmin (first + 1, numIn - 1);
        // Null means mono: one channel was chosen, the first is already the last input, or the
        // device gives no buffer for the second. With 2 inputs and firstInput at 5, first and
        // second both become 1.
        const float* secondSource = inputCount() == 1 || second == first ? nullptr : inputs[second];
        if (secondSource != nullptr)
        {
            // When only the left buffer is missing, the right one serves both sides.
            const float* firstSource = inputs[first] != nullptr ? inputs[first] : secondSource;
            pushSlices ([&] (int start, int frames) { push (firstSource + start, secondSource + start, frames); });
        }
        else
        {
            pushMono (inputs[first]);
        }
    }
}
