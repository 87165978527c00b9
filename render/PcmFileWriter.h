#pragma once
// Any thread but the audio thread, one thread at a time: a WAV or AIFF file written straight through the system's
// file calls, so that every failure keeps its cause (a full volume, a file-size limit) and the header can be brought
// up to date in place while the file grows: the file is readable at every checkpoint.

#include "render/AudioFileLayout.h"

#include <JuceHeader.h>
#include <cstdint>
#include <vector>

class PcmFileWriter
{
public:
    PcmFileWriter() = default;
    // Closes the file as it stands (its header as the last checkpoint left it).
    ~PcmFileWriter();
    PcmFileWriter (const PcmFileWriter&) = delete;
    PcmFileWriter& operator= (const PcmFileWriter&) = delete;

    // Creates the file (an existing one of that name is emptied) and writes the header of an empty file. Samples are
    // gathered up to bufferBytes before they go to the file; 0 writes each call through. With `exclusive` the file
    // holds an advisory lock while it is open (gone with the process however it ends), and a file another writer
    // holds locked is refused (EWOULDBLOCK) and left alone.
    bool create (const juce::File& file, const AudioFileLayout::Format& format, size_t bufferBytes, bool exclusive = false);

    // Samples as floats, one array per channel (or interleaved): written as they are to a float file; to an integer
    // one rounded to the nearest step (ties to even), clamped to the depth's range, a value that is not finite as 0.
    bool writeFloat (const float* const* channels, int numFrames);
    bool writeInterleaved (const float* frames, int numFrames);
    // Samples in the layout an AudioFormatReader of the same depth reads into ints: left-justified integers, or the
    // bits of the floats of a float file. Copied without conversion.
    bool writeNative (const int* const* channels, int numFrames);

    // Writes what is gathered and brings the header up to the frames in the file; with sync the samples reach the
    // disk before the header claims them.
    bool checkpoint (bool sync);
    // Writes what is gathered, the pad byte and the final header, cuts a frame a failed write left half done, syncs and
    // closes. True when the file is whole (a valid file of framesOnDisk() frames), also after an earlier failed write;
    // errorNumber() still tells of that failure.
    bool finish();
    // Closes without writing anything more.
    void close();

    bool isOpen() const noexcept { return fd >= 0; }
    bool failed() const noexcept { return firstError != 0; }
    // errno of the first failure (EFBIG for an AIFF file past its 4 GiB), 0 without one.
    int errorNumber() const noexcept { return firstError; }
    // Frames handed to the writer, and frames that reached the file.
    uint64_t framesAccepted() const noexcept { return accepted; }
    uint64_t framesOnDisk() const noexcept { return fileBytes > headerSize ? (fileBytes - headerSize) / (uint64_t) format.bytesPerFrame() : 0; }
    const AudioFileLayout::Format& fileFormat() const noexcept { return format; }

private:
    bool writeAll (const uint8_t* bytes, size_t count);
    bool flushPending();
    bool writeHeaderInPlace();
    bool fail (int error);
    bool roomFor (int numFrames);
    void encodeChannel (const float* samples, int stride, int numFrames, int channel);
    // Both float writes: one pointer a channel, or (interleaved not null) frames of interleaved samples.
    bool writeFrames (const float* const* channels, const float* interleaved, int numFrames);

    int fd = -1;
    AudioFileLayout::Format format;
    size_t bufferLimit = 0;
    std::vector<uint8_t> pending;
    std::vector<int32_t> codes;
    uint64_t accepted = 0, fileBytes = 0, headerSize = 0;
    int firstError = 0;
};
