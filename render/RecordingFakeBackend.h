#pragma once
// A recording sink that keeps the frames in memory and creates no file: what a session uses when it is
// started without a backend, and what tests force faults on. Threads as for every Backend.

#include "render/RecordingBackend.h"
#include <mutex>
#include <vector>

namespace RecordingDisk
{

class FakeBackend final : public Backend
{
public:
    bool createTemp (const juce::File& finalFile, juce::String& errorOut) override;
    bool writeFrames (const float* interleavedStereo, int32_t frameCount, juce::String& errorOut) override;
    bool flush (juce::String& errorOut) override;
    bool finalizeRename (juce::String& errorOut) override;
    void cleanupTemp() override;
    bool tempExists() const override { return tempPresent.load (std::memory_order_acquire); }
    bool finalExists() const override { return finalPresent.load (std::memory_order_acquire); }

    // A copy of the frames appended so far (interleaved). Any thread.
    std::vector<float> copyFrames() const;

private:
    mutable std::mutex bufferLock;   // the writer appends while a test may copy
    std::vector<float> buffer;
    bool open = false;
    std::atomic<bool> tempPresent { false }, finalPresent { false };
};

} // namespace RecordingDisk
