/*
 * Acts as a recording sink in memory, with flags standing in for the temporary and the final file.
 * createTemp() opens a take, writeFrames() appends to it, and finalizeRename() or cleanupTemp()
 * ends it. Faults forced through the base class are tested before the normal work of each step.
 * The buffer is shared with copyFrames() under a lock.
 */
#include "render/RecordingFakeBackend.h"


namespace RecordingDisk
{

bool FakeBackend::createTemp (const juce::File& file, juce::String& errorOut)
{
    finalFile = file.getFullPathName();
    // "take.wav" gives "take.recording-tmp.wav" in the same folder. Both paths are set even when
    // the create is then refused.
    tempFile = finalFile.getParentDirectory().getChildFile (finalFile.getFileNameWithoutExtension() + ".recording-tmp.wav");
    if (forcedCreateFault (errorOut))
    {
        open = false;
        return false;
    }
    {
        const std::lock_guard<std::mutex> hold (bufferLock);
        buffer.clear();
    }
    frames.store (0);
    open = true;
    tempPresent.store (true);
    finalPresent.store (false);
    return true;
}

bool FakeBackend::writeFrames (const float* data, int32_t count, juce::String& errorOut)
{
    if (! open)
    {
        errorOut = "Writer not open";
        return false;
    }
    if (! checkPreWrite (errorOut))
    {
        open = false;
        return false;
    }
    // One frame is two floats, so n frames append 2n values; the count grows under the same lock.
    auto append = [this, data] (int32_t n) {
        const std::lock_guard<std::mutex> hold (bufferLock);
        buffer.insert (buffer.end(), data, data + (size_t) n * 2);
        frames.fetch_add ((uint64_t) n);
    };
    int32_t keep = 0;
    // A forced fault can still let the first keep frames through, like a partial write. The sink
    // then refuses writes until the next createTemp().
    if (forcedWriteFault (count, keep, errorOut))
    {
        if (data != nullptr && keep > 0)
            append (keep);
        open = false;
        return false;
    }
    if (data != nullptr && count > 0)
        append (count);
    return true;
}

bool FakeBackend::flush (juce::String& errorOut)
{
    return ! forcedFault (RecordingErrorKind::flushFailure, errorOut) && checkPreWrite (errorOut);
}

bool FakeBackend::finalizeRename (juce::String& errorOut)
{
    // open is not required here, so a take whose write failed can still be finalised. A forced
    // rename fault leaves tempPresent set.
    if (forcedFault (RecordingErrorKind::renameFailure, errorOut))
    {
        open = false;
        return false;
    }
    if (! checkPreWrite (errorOut))
        return false;
    if (! tempPresent.load())
    {
        errorOut = "Temp missing";
        return false;
    }
    tempPresent.store (false);
    finalPresent.store (true);
    open = false;
    return true;
}

void FakeBackend::cleanupTemp()
{
    tempPresent.store (false);
    {
        const std::lock_guard<std::mutex> hold (bufferLock);
        buffer.clear();
    }
    open = false;
}

std::vector<float> FakeBackend::copyFrames() const
{
    const std::lock_guard<std::mutex> hold (bufferLock);
    return buffer;
}

} // namespace RecordingDisk
