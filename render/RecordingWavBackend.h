#pragma once
// The recording sink of record_start: the take written as a WAV of its final depth while it is recorded, renamed over
// the take's path when it ends. Threads as for every Backend (RecordingBackend.h).

#include "render/PcmFileWriter.h"
#include "render/RecordingBackend.h"

namespace RecordingDisk
{

// While recording, frames go to "<final name without extension>.recording.wav" beside the final file: a stereo WAV
// at the take's rate and depth (16 or 24-bit integer, rounded to the nearest step, or 32-bit float) whose header is
// brought up to date four times a second of audio, and once a second after the samples before it have reached the
// disk. So the file is a readable take at every moment, up to well within a second before a crash or a kill, and up
// to about a second before a power loss. Finalising writes its
// last header and renames it over the final file in one step: nothing is converted, and finalising needs no room on
// the volume. A failure keeps the file (and leaves the final file as it was).
//
// A take such a file holds when a take to the same path starts (its process ended in the middle of it) is recovered
// first: its header is made to cover every whole frame in it and it moves to "<name>.recovered.wav" beside the take
// (then "<name>.recovered-2.wav" and so on: never over another file). It is never deleted. A file another take holds
// open (it keeps an advisory lock on it) is left alone, and the new take refused.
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

    // The file a take to finalFile grows in.
    static juce::File growingFileFor (const juce::File& finalFile);
    // The sibling of a final file under which a rewritten take is assembled before its rename.
    static juce::File assemblyFileFor (const juce::File& finalFile);
    // Recovers the take left in the growing file of finalFile, as above. Gives the file it now is in, or none when
    // there was nothing to recover; errorOut tells why a take could not be recovered (it then stays where it is).
    static juce::File recoverLeftover (const juce::File& finalFile, juce::String& errorOut);

    // The take createTemp recovered before it started, if any. Message thread.
    const juce::File& recoveredTake() const noexcept { return recovered; }

private:
    const double sampleRate;
    const int bitDepth;

    bool noteFailure (juce::String& errorOut);

    PcmFileWriter writer;
    uint64_t framesSinceCheckpoint = 0;
    int checkpointsSinceSync = 0;
    juce::File recovered;
    bool open = false;
    std::atomic<bool> tempCreated { false }, finalWritten { false };
};

} // namespace RecordingDisk
