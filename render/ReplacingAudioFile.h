#pragma once
// Message or job thread (never the audio thread): an audio file written beside its destination and moved
// over it only when complete.

#include <JuceHeader.h>
#include <cstdint>
#include <memory>

// Writes an audio file under a temporary name in the destination's folder. commit() flushes and closes it,
// checks that the closed file holds every frame written (a full disk shows up only there: the format
// writer and the buffered stream write their last bytes in their destructors and report nothing), and
// then renames it over the destination in one step. Until then the destination keeps whatever it held,
// and a failure never leaves a partial file under either name.
class ReplacingAudioFile
{
public:
    enum class Failure
    {
        none,
        createFile,    // the temporary file could not be opened
        createWriter,  // the format refused the stream or the layout
        write,         // a write, the final flush or the check of the closed file failed
        rename         // the finished file could not be moved over the destination
    };

    ReplacingAudioFile (juce::File destination, juce::File temporary);
    // Abandons a file that was not committed.
    ~ReplacingAudioFile();

    Failure open (juce::AudioFormat& format, double sampleRate, int numChannels, int bitsPerSample,
                  const juce::StringPairArray& metadata = {});

    // Appends frames (one pointer per channel). False once any write has failed.
    bool write (const float* const* channelData, int numFrames);
    // Appends frames in the writer's own layout, as an AudioFormatReader of the same format and depth reads
    // them into ints (left-justified integers, or the float bits of a floating-point file): a copy that
    // converts nothing.
    bool writeNative (const int* const* channelData, int numFrames);

    Failure commit();

    // Closes and deletes the temporary file; the destination is not touched.
    void abandon();

    int64_t framesWritten() const noexcept { return frames; }
    const juce::File& temporaryFile() const noexcept { return temporary; }

private:
    bool closedFileIsComplete() const;

    juce::File destination, temporary;
    class CheckedStream;

    juce::AudioFormat* format = nullptr;
    std::unique_ptr<juce::FileOutputStream> file;
    std::unique_ptr<juce::AudioFormatWriter> writer;   // writes through a CheckedStream onto file
    bool streamFailed = false;
    juce::int64 furthestByte = 0;   // the file's length once every byte the writer wrote has arrived
    double rate = 0.0;
    int channels = 0, bits = 0;
    int64_t frames = 0;
    bool failed = false, committed = false;
};
