#pragma once
// The recording sink of record_start: raw frames into a temporary file while recording, a stereo WAV at
// the end. Threads as for every Backend (RecordingBackend.h).

#include "render/RecordingBackend.h"
#include <memory>

namespace RecordingDisk
{

// While recording, frames go unconverted to "<final name without extension>.recording-tmp.f32" beside
// the final file (no header; per frame the left then the right sample as 32-bit little-endian floats).
// Finalising converts that file in chunks into a 2-channel WAV of the chosen depth, written beside the
// final file as "<name>.recording-tmp.wav", checked, and renamed over the final file; only then is the
// raw file deleted. A failure leaves the final file as it was and keeps the raw file.
class WavBackend final : public Backend
{
public:
    // A rate not above 0 writes 48000; a depth other than 16, 24 or 32 writes 24 (32 is float).
    WavBackend (double sampleRate, int bitDepth);
    ~WavBackend() override;

    bool createTemp (const juce::File& finalFile, juce::String& errorOut) override;
    bool writeFrames (const float* interleavedStereo, int32_t frameCount, juce::String& errorOut) override;
    bool flush (juce::String& errorOut) override;
    bool finalizeRename (juce::String& errorOut) override;
    void cleanupTemp() override;
    bool tempExists() const override;
    bool finalExists() const override;

    // The sibling of a final file under which a finished recording is assembled before the rename.
    static juce::File assemblyFileFor (const juce::File& finalFile);
    // The raw file of a final file.
    static juce::File rawFileFor (const juce::File& finalFile);

    const double sampleRate;
    const int bitDepth;
    // When set, finalisation adds every frame it converts here, so a waiting caller can tell a long take
    // that is still being written from one that is stuck.
    std::atomic<uint64_t>* progress = nullptr;

private:
    void closeStream();
    void noteFullVolume (int64_t bytesWanted);
    bool convertRawToFinal (uint64_t frameCount, juce::String& errorOut);

    std::unique_ptr<juce::FileOutputStream> stream;
    bool open = false;
    std::atomic<bool> tempCreated { false }, finalWritten { false };
};

} // namespace RecordingDisk
