#pragma once
// Message or job thread (never the audio thread): an audio file written beside its destination and moved
// over it only when complete.

#include "render/PcmFileWriter.h"

#include <JuceHeader.h>
#include <cstdint>

// Writes an audio file under a temporary name in the destination's folder. While it is written its header is brought
// up to date about once a second, so the temporary file of a process killed midway is readable up to about a second
// before the kill. commit() finishes and closes it, checks that the closed file holds every frame written (read back
// by the framework's reader of its format), and then renames it over the destination in one step. Until then the
// destination keeps whatever it held, and a failure never leaves a partial file under either name.
class ReplacingAudioFile
{
public:
    enum class Failure
    {
        none,
        createFile,    // the temporary file could not be opened
        createWriter,  // the format cannot be written (a depth or channel count the containers do not take)
        write,         // a write, the final flush or the check of the closed file failed
        rename         // the finished file could not be moved over the destination
    };

    // How often the header of the growing file is brought up to date.
    static constexpr juce::uint32 checkpointIntervalMs = 1000;

    ReplacingAudioFile (juce::File destination, juce::File temporary);
    // Abandons a file that was not committed.
    ~ReplacingAudioFile();

    // 1 or 2 channels; 16 or 24 bits, or 32 (float) in WAV.
    Failure open (const AudioFileLayout::Format& format);

    // Appends frames (one pointer per channel), rounded to the file's depth. False once any write has failed.
    bool write (const float* const* channelData, int numFrames);
    // Appends frames in the layout an AudioFormatReader of the same format and depth reads them into ints
    // (left-justified integers, or the float bits of a floating-point file): a copy that converts nothing.
    bool writeNative (const int* const* channelData, int numFrames);

    Failure commit();

    // Closes and deletes the temporary file; the destination is not touched.
    void abandon();

    int64_t framesWritten() const noexcept { return frames; }
    const juce::File& temporaryFile() const noexcept { return temporary; }
    // The errno of the failure that stopped the file (ENOSPC on a full volume), 0 when none is known.
    int errorNumber() const noexcept { return error; }

private:
    bool closedFileIsComplete() const;
    bool afterWrite (bool ok, int numFrames);

    juce::File destination, temporary;
    AudioFileLayout::Format format;
    PcmFileWriter writer;
    juce::uint32 lastCheckpoint = 0;
    int64_t frames = 0;
    int error = 0;
    bool failed = false, committed = false;
};
