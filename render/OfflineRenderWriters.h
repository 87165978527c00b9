#pragma once
// Job thread: rendered audio into WAV and AIFF files. The streaming writer takes the render block by block (with
// its tail buffered and trimmed at the end); the buffer writer takes a whole rendered buffer. Both write beside the
// destination and move the finished file over it, so a render that fails or is cancelled leaves whatever stood at
// the path before; both check the closed file, so a write lost on a full disk is a failure, never a short file. The
// file beside the destination is readable up to about a second before the moment a killed render stopped.

#include "render/OfflineDither.h"
#include "render/RenderRequest.h"
#include "render/ReplacingAudioFile.h"

#include <JuceHeader.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace OfflineRender
{

// What a request's files are written as.
struct FileFormat
{
    int fileType = 0;   // 0 WAV, 1 AIFF
    int bits = 24;      // 16, 24, or 32 (floating point, WAV only)
    int channels = 2;
    double rate = 48000.0;
    int dither = 0;     // the request's mode; Dither decides whether the depth takes it
};

FileFormat fileFormatFor (const RenderRequest& request, double renderRate);

// The temporary file a render writes before it replaces `destination`.
juce::File partFileFor (const juce::File& destination);

struct PcmStreamWriter
{
    juce::File file;
    std::unique_ptr<ReplacingAudioFile> writer;   // absent once closed
    float peak = 0.0f;                            // largest magnitude written so far
    int64_t framesWritten = 0;
    int numChannels = 2;
    int bits = 24;
    int errorNumber = 0;   // errno of the failure that stopped the file, once the writer is gone
};

// Creates the folder and opens the temporary file. Errors: "Invalid sample rate", "Could not create bounce file",
// "Could not create audio writer".
juce::String openPcmStream (PcmStreamWriter& writer, const juce::File& file, const FileFormat& format);

// Writes min(buffer frames, n) frames of the writer's channels, integer depths rounded to the nearest step. Errors:
// "Cancelled" (the flag was set; the partial file is gone), "Failed writing audio file" (with its cause in front where
// the file system named one: "Disk full: failed writing audio file <path>"), "Writer not open".
juce::String writePcmStreamBlock (PcmStreamWriter& writer, const juce::AudioBuffer<float>& buffer, int64_t n,
                                  const std::atomic<bool>& cancel);

// Closes the writer and deletes the partial file; zeroes the counts. The destination is untouched.
void abortPcmStream (PcmStreamWriter& writer);

// Finishes the file, checks it and moves it over the destination. Error: "Failed writing audio file" (with its cause, as
// above).
juce::String closePcmStream (PcmStreamWriter& writer);

// The sink the streaming render feeds: folds to mono, applies the normalising gain and the dither (one generator
// for the whole file), writes up to the nominal end, buffers the tail after it.
class StreamRender
{
public:
    // Reads the cancel flag once per written block.
    StreamRender (const RenderRequest& request, double engineRate, double beatsPerSecond, int blockFrames,
                  const std::atomic<bool>& cancelFlag);

    int64_t nominalFrames() const noexcept { return nominal; }
    int64_t maxTailFrames() const noexcept { return maxTail; }
    // The beats the mix runs over: the nominal length plus room for the tail.
    double mixLengthBeats() const noexcept { return mixBeats; }

    void setGain (float g) noexcept { gain = g; }
    juce::String open (const juce::File& file);
    juce::String consume (const juce::AudioBuffer<float>& block, int n);
    // Trims and writes the tail, closes the file, adds it to the result.
    juce::String finish (RenderResult& result, const juce::String& trackId, const juce::String& trackName);
    void abort() { abortPcmStream (writer); }

private:
    juce::String writeProcessed (const juce::AudioBuffer<float>& block, int offset, int n);

    const std::atomic<bool>& cancel;
    FileFormat format;
    Dither dither;
    bool mono;
    float gain = 1.0f;
    int64_t nominal = 0, maxTail = 0, seen = 0;
    double mixBeats = 0.0;
    PcmStreamWriter writer;
    juce::AudioBuffer<float> work, tail;
    int64_t tailFrames = 0;
};

// The peak a normalising pre-pass measures: of the mono fold when the render folds, else of both channels.
class PeakSink
{
public:
    PeakSink (bool convertToMono, const std::atomic<bool>& cancelFlag) : mono (convertToMono), cancel (cancelFlag) {}
    juce::String consume (const juce::AudioBuffer<float>& block, int n);
    // 1 / peak, or 1 for a render that is silent.
    float gain() const noexcept { return peak > 1.0e-12f ? 1.0f / peak : 1.0f; }

private:
    float peak = 0.0f;
    bool mono;
    const std::atomic<bool>& cancel;
};

// The buffer writer: folds, normalises, converts to the render rate, dithers and writes the whole buffer in
// 8192-frame chunks. Errors: "Cancelled", "Empty render buffer", "Invalid sample rate", the converter's, and those
// of the stream writer.
juce::String writeRenderBuffer (juce::AudioBuffer<float>& buffer, const RenderRequest& request, double engineRate,
                                double renderRate, const juce::File& file, const juce::String& trackId,
                                const juce::String& trackName, RenderResult& result, const std::atomic<bool>& cancel);

} // namespace OfflineRender
