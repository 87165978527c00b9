#pragma once
// Where a recording's frames go. createTemp runs on the message thread before the writer starts,
// writeFrames on the writer thread, the rest on the message thread once the writer has ended (or on the
// writer thread after its own failure); the getters may be called from any thread.

#include "render/RecordingErrors.h"
#include <JuceHeader.h>
#include <atomic>
#include <cstdint>

struct RecordingBackendTestAccess;

namespace RecordingDisk
{

class Backend
{
public:
    virtual ~Backend() = default;

    // Remembers the final file, derives and creates the temporary one and opens it for writing.
    virtual bool createTemp (const juce::File& finalFile, juce::String& errorOut) = 0;
    // Appends frameCount stereo frames (2 floats each).
    virtual bool writeFrames (const float* interleavedStereo, int32_t frameCount, juce::String& errorOut) = 0;
    // Makes everything written so far durable and checks that it all arrived.
    virtual bool flush (juce::String& errorOut) = 0;
    // Turns the temporary data into the final file. On failure the temporary data is kept whenever it
    // still holds frames, so the take can be recovered from it.
    virtual bool finalizeRename (juce::String& errorOut) = 0;
    // Closes and deletes the temporary data.
    virtual void cleanupTemp() = 0;
    juce::String tempPath() const { return tempFile.getFullPathName(); }
    juce::String finalPath() const { return finalFile.getFullPathName(); }
    // Frames the sink has accepted.
    uint64_t framesWritten() const noexcept { return frames.load (std::memory_order_acquire); }
    virtual bool tempExists() const = 0;
    virtual bool finalExists() const = 0;

    // Fails with the matching message when the temporary file is known to be gone or a fault kind of
    // 3, 4 or 8 is forced; true otherwise, leaving errorOut untouched.
    bool checkPreWrite (juce::String& errorOut) const;

    // The kind the session reports: the forced one, else a fault found while writing (a full volume).
    int reportedKind() const noexcept
    {
        const int forced = faultKind.load (std::memory_order_acquire);
        return forced != 0 ? forced : observedKind.load (std::memory_order_acquire);
    }

    // The owning session's stop request, given when the session starts (before the writer thread exists).
    void watchStopRequest (std::atomic<bool>& stopRequested) noexcept { stopFlag = &stopRequested; }

protected:
    // The forced faults that each operation honours, the same for every backend. Each gives true, with the
    // kind's message in errorOut, when its fault is forced.
    // createTemp: kinds 1, 2, 4 and 8.
    bool forcedCreateFault (juce::String& errorOut) const;
    // writeFrames: kind 5 (keepFrames = half a count above 1, else 0) and kind 1 (keepFrames = 0).
    bool forcedWriteFault (int32_t frameCount, int32_t& keepFrames, juce::String& errorOut) const;
    // One kind, for flush (6) and finalizeRename (7).
    bool forcedFault (RecordingErrorKind kind, juce::String& errorOut) const;

    bool stopRequested() const noexcept { return stopFlag != nullptr && stopFlag->load (std::memory_order_acquire); }

    // Set in createTemp, before the writer thread exists, and only read afterwards.
    juce::File finalFile, tempFile;
    // Frames accepted: reset by createTemp, counted by writeFrames.
    std::atomic<uint64_t> frames { 0 };
    std::atomic<uint8_t> observedKind { 0 };

private:
    friend struct ::RecordingBackendTestAccess;

    // Forced fault (a RecordingErrorKind), set only by tests; 0 lets every operation do its real work.
    std::atomic<uint8_t> faultKind { 0 };
    // The temporary file is known to be gone (set only by tests).
    std::atomic<bool> tempDeleted { false };
    std::atomic<bool>* stopFlag = nullptr;
};

} // namespace RecordingDisk
