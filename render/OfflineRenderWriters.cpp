/*
 * Writes rendered audio to files by two routes over one PcmStreamWriter. StreamRender takes blocks
 * as they are rendered, at the engine's rate, and holds back the tail until finish can trim it;
 * writeRenderBuffer takes a whole buffer, which it can normalize and convert to another rate
 * first. PeakSink only measures. Calls go open, blocks, then close or finish, and they report by
 * text: an empty string is success, and after an error from a block the writer is already
 * abandoned. The cancel flag is polled per block, so a cancelled render ends through the same
 * error path.
 */
#include "render/OfflineRenderWriters.h"
#include "playback/SoxrConvert.h"
#include "render/OfflineTailPolicy.h"
#include "render/RecordingErrors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace OfflineRender
{
namespace
{
// Caps the tail held in memory: at 48000 Hz this is 1800 seconds. It also keeps tail lengths
// within an int, which the casts in StreamRender count on.
constexpr int64_t maxFrames = 86400000;
constexpr int bufferChunkFrames = 8192;
const char* const cancelledText = "Cancelled";
const char* const failedWriteMessage = "Failed writing audio file";

float peakOf (const juce::AudioBuffer<float>& buffer, int channels, int offset, int n)
{
    float peak = 0.0f;
    for (int c = 0; c < std::min (channels, buffer.getNumChannels()); ++c)
        peak = std::max (peak, buffer.getMagnitude (c, offset, n));
    return peak;
}
// The text of a write that failed: its cause first where the file system told it ("Disk full: failed writing audio
// file <path>").
juce::String failedWriteText (const PcmStreamWriter& w)
{
    // Once the writer has been dropped, the number saved in w is the one left to ask, so callers
    // store it before they reset the writer.
    const auto cause = RecordingDisk::causeOfErrno (w.writer != nullptr ? w.writer->errorNumber() : w.errorNumber);
    if (cause.isEmpty())
        return failedWriteMessage;
    return cause + ": failed writing audio file " + w.file.getFullPathName();
}
} // namespace

FileFormat fileFormatFor (const RenderRequest& request, double renderRate)
{
    FileFormat f;
    f.fileType = request.fileType == 1 ? 1 : 0;
    // AIFF at 32 bits and any depth other than 16 or 32 end up as 24.
    f.bits = request.bitDepth == 32 && f.fileType == 0 ? 32 : request.bitDepth == 16 ? 16 : 24;
    f.channels = request.convertToMono ? 1 : 2;
    f.rate = renderRate;
    f.dither = request.dither;
    return f;
}

juce::File partFileFor (const juce::File& destination)
{
    return juce::File (destination.getFullPathName() + ".part");
}

juce::String openPcmStream (PcmStreamWriter& w, const juce::File& file, const FileFormat& format)
{
    // Set before the checks below, so that a failed open leaves no counts from an earlier file.
    w.file = file;
    w.numChannels = format.channels;
    w.bits = format.bits;
    w.peak = 0.0f;
    w.framesWritten = 0;
    w.errorNumber = 0;
    if (! (format.rate > 0.0))
        return "Invalid sample rate";
    if (! file.getParentDirectory().isDirectory() && ! file.getParentDirectory().createDirectory())
        return "Could not create bounce file";

    AudioFileLayout::Format layout;
    layout.container = format.fileType == 1 ? AudioFileLayout::Container::aiff : AudioFileLayout::Container::wav;
    layout.rate = format.rate;
    layout.channels = format.channels;
    layout.bits = format.bits;
    w.writer = std::make_unique<ReplacingAudioFile> (file, partFileFor (file));
    const auto failure = w.writer->open (layout);
    if (failure == ReplacingAudioFile::Failure::none)
        return {};
    // Has to be read before the reset, which destroys the object that holds it.
    const auto cause = RecordingDisk::causeOfErrno (w.writer->errorNumber());
    w.writer.reset();
    if (failure == ReplacingAudioFile::Failure::createWriter)
        return "Could not create audio writer";
    return cause.isEmpty() ? juce::String ("Could not create bounce file") : cause + ": could not create bounce file " + file.getFullPathName();
}

// Can be called again after the writer is gone. It leaves file and errorNumber alone, because
// failedWriteText still reads them afterwards.
void abortPcmStream (PcmStreamWriter& w)
{
    if (w.writer != nullptr)
        w.writer->abandon();
    w.writer.reset();
    w.framesWritten = 0;
    w.peak = 0.0f;
}

juce::String writePcmStreamBlock (PcmStreamWriter& w, const juce::AudioBuffer<float>& buffer, int64_t n,
                                  const std::atomic<bool>& cancel)
{
    // Tested before the writer, so a cancelled render reports "Cancelled" even when no writer is
    // open.
    if (cancel.load (std::memory_order_acquire))
    {
        abortPcmStream (w);
        return cancelledText;
    }
    if (w.writer == nullptr)
        return "Writer not open";
    const int c = (int) std::min<int64_t> (buffer.getNumSamples(), std::max<int64_t> (n, 0));
    if (c <= 0)
        return {};
    // A buffer with one channel gives its pointer twice, so both entries are valid.
    const float* channels[2] = { buffer.getReadPointer (0), buffer.getReadPointer (std::min (1, buffer.getNumChannels() - 1)) };
    if (! w.writer->write (channels, c))
    {
        w.errorNumber = w.writer->errorNumber();
        abortPcmStream (w);
        return failedWriteText (w);
    }
    // Measures what went to the file, after gain and dither, and only once the write has
    // succeeded.
    w.peak = std::max (w.peak, peakOf (buffer, w.numChannels, 0, c));
    w.framesWritten += c;
    return {};
}

juce::String closePcmStream (PcmStreamWriter& w)
{
    if (w.writer == nullptr)
        return "Writer not open";
    // The samples written so far become the finished file only through this commit; a failure
    // clears the counts, while success leaves them readable.
    const auto failure = w.writer->commit();
    w.errorNumber = w.writer->errorNumber();
    w.writer.reset();
    if (failure == ReplacingAudioFile::Failure::none)
        return {};
    w.framesWritten = 0;
    w.peak = 0.0f;
    return failedWriteText (w);
}

//==============================================================================
StreamRender::StreamRender (const RenderRequest& request, double engineRate, double beatsPerSecond, int blockFrames,
                            const std::atomic<bool>& cancelFlag)
    : cancel (cancelFlag),
      format (fileFormatFor (request, engineRate)),
      dither (request.dither, format.bits),
      mono (request.convertToMono)
{
    // 8 beats at 2 beats per second are 4 seconds, so nominal is 192000 frames at 48000 Hz. A tail
    // limit of 3 seconds makes mixBeats 8 + 3 x 2 = 14, which covers the tail as well. A tempo of
    // 0 gives a nominal length of 0 instead of a division by zero.
    const double seconds = beatsPerSecond > 0.0 ? request.lengthBeats / beatsPerSecond : 0.0;
    nominal = (int64_t) std::ceil (seconds * engineRate);
    maxTail = engineRate > 0.0 && request.maxTailSeconds > 0.0
                  ? std::min<int64_t> ((int64_t) std::ceil (request.maxTailSeconds * engineRate), maxFrames)
                  : 0;
    mixBeats = maxTail >= 1 ? request.lengthBeats + request.maxTailSeconds * beatsPerSecond : request.lengthBeats;
    work.setSize (2, std::max (blockFrames, 64));
}

juce::String StreamRender::open (const juce::File& file)
{
    seen = 0;
    tailFrames = 0;
    return openPcmStream (writer, file, format);
}

juce::String StreamRender::writeProcessed (const juce::AudioBuffer<float>& block, int offset, int n)
{
    for (int done = 0; done < n;)
    {
        const int m = std::min (n - done, work.getNumSamples());
        // Works on a copy, so the caller's block stays unchanged. A block with one channel fills
        // both sides, and the mono average below then returns the same samples.
        for (int c = 0; c < 2; ++c)
            work.copyFrom (c, 0, block, std::min (c, block.getNumChannels() - 1), offset + done, m);
        if (mono)
        {
            work.addFrom (0, 0, work, 1, 0, m);
            work.applyGain (0, 0, m, 0.5f);
        }
        // Comes before the dither, whose size is fixed by the bit depth and must not be scaled.
        if (gain != 1.0f)
            work.applyGain (0, m, gain);
        // One generator runs through the whole file, channel by channel within each block, so that equal blocks
        // get different noise: restarting it per block would add a tone at the block rate.
        for (int c = 0; c < format.channels; ++c)
            dither.apply (work.getWritePointer (c), m);
        const auto error = writePcmStreamBlock (writer, work, m, cancel);
        if (error.isNotEmpty())
            return error;
        done += m;
    }
    return {};
}

juce::String StreamRender::consume (const juce::AudioBuffer<float>& block, int n)
{
    n = std::min (n, block.getNumSamples());
    if (n <= 0)
        return {};
    if (maxTail <= 0)
    {
        seen += n;
        return writeProcessed (block, 0, n);
    }
    // Up to the nominal end the frames are written as they come; after it they wait in the tail buffer, which
    // grows as the tail does, up to its limit.
    const int toWrite = (int) std::clamp<int64_t> (nominal - seen, 0, n);
    // With nominal 1000, seen 900 and a block of 256, 100 frames are written now and the other 156
    // go to the tail.
    if (toWrite > 0)
    {
        const auto error = writeProcessed (block, 0, toWrite);
        if (error.isNotEmpty())
            return error;
    }
    else if (cancel.load (std::memory_order_acquire))
    {
        // Writing polls the flag by itself; a block that lies wholly in the tail writes nothing,
        // so it is polled here.
        abortPcmStream (writer);
        return cancelledText;
    }
    // Counts the whole block, tail frames included, and must follow the use of seen above.
    seen += n;
    // Frames beyond maxTail are dropped.
    const int toTail = (int) std::min<int64_t> (n - toWrite, maxTail - tailFrames);
    if (toTail > 0)
    {
        // Doubling keeps the number of reallocations low: with room for 4096 frames and 4512
        // needed, the buffer grows to 8192, or to maxTail if that is less. The frames already held
        // are kept.
        if (tailFrames + toTail > tail.getNumSamples())
            tail.setSize (2, (int) std::min<int64_t> (maxTail, std::max<int64_t> (tailFrames + toTail, 2 * (int64_t) tail.getNumSamples())),
                          true, true, false);
        for (int c = 0; c < 2; ++c)
            tail.copyFrom (c, (int) tailFrames, block, std::min (c, block.getNumChannels() - 1), toWrite, toTail);
        tailFrames += toTail;
    }
    return {};
}

juce::String StreamRender::finish (RenderResult& result, const juce::String& trackId, const juce::String& trackName)
{
    if (tailFrames > 0)
    {
        // Cuts off the unused room left by doubling, so that the trim looks at real tail frames
        // only.
        tail.setSize (2, (int) tailFrames, true, false, true);
        const auto trim = OfflineTailPolicy::trimToTail (tail, 0, maxTail);
        if (trim.truncated)
            result.tailTruncated = true;
        const auto error = writeProcessed (tail, 0, (int) trim.keep);
        if (error.isNotEmpty())
        {
            // The failed write has already abandoned the writer; this second call changes nothing.
            abortPcmStream (writer);
            return error;
        }
    }
    const auto frames = writer.framesWritten;
    const auto peak = writer.peak;
    const auto error = closePcmStream (writer);
    if (error.isNotEmpty())
        return error;
    result.files.push_back ({ trackId, trackName, writer.file.getFullPathName(), format.rate > 0.0 ? (double) frames / format.rate : 0.0 });
    result.frames = frames;
    result.channels = format.channels;
    // The peak is the highest over all files added to this result, while frames and channels are
    // those of the latest one.
    result.peak = std::max (result.peak, peak);
    return {};
}

//==============================================================================
juce::String PeakSink::consume (const juce::AudioBuffer<float>& block, int n)
{
    if (cancel.load (std::memory_order_acquire))
        return cancelledText;
    n = std::min (n, block.getNumSamples());
    // Measures the average that a mono file would hold: samples of 0.8 and -0.6 count as 0.1, not
    // 0.8.
    if (mono && block.getNumChannels() >= 2)
    {
        const float* l = block.getReadPointer (0);
        const float* r = block.getReadPointer (1);
        for (int i = 0; i < n; ++i)
            peak = std::max (peak, std::abs ((l[i] + r[i]) * 0.5f));
    }
    else
        peak = std::max (peak, peakOf (block, 2, 0, n));
    return {};
}

//==============================================================================
juce::String writeRenderBuffer (juce::AudioBuffer<float>& buffer, const RenderRequest& request, double engineRate,
                                double renderRate, const juce::File& file, const juce::String& trackId,
                                const juce::String& trackName, RenderResult& result, const std::atomic<bool>& cancel)
{
    if (cancel.load (std::memory_order_acquire))
        return cancelledText;
    // Changes the caller's buffer in place, down to its channel count, so its earlier content is
    // gone after this call.
    if (request.convertToMono && buffer.getNumChannels() >= 2)
    {
        buffer.addFrom (0, 0, buffer, 1, 0, buffer.getNumSamples());
        buffer.applyGain (0, 0, buffer.getNumSamples(), 0.5f);
        buffer.setSize (1, buffer.getNumSamples(), true, false, true);
    }
    if (request.normalize && buffer.getNumSamples() > 0)
    {
        // Measured after the mono mix, which can lower the peak. A peak of 0.25 gives a gain of 4;
        // near silence is left alone, since its gain would be huge or infinite.
        const float peak = peakOf (buffer, buffer.getNumChannels(), 0, buffer.getNumSamples());
        if (peak > 1.0e-12f && peak != 1.0f)
            buffer.applyGain (1.0f / peak);
    }
    juce::AudioBuffer<float>* out = &buffer;
    std::shared_ptr<juce::AudioBuffer<float>> converted;
    // Rates within half a hertz count as equal. A render rate of 0 skips the conversion and is
    // refused further down.
    if (engineRate > 0.0 && renderRate > 0.0 && std::abs (engineRate - renderRate) > 0.5)
    {
        juce::String error;
        converted = SoxrConvert::resamplePlanar (buffer, engineRate, renderRate, &error, true);
        if (converted == nullptr)
            return error.isNotEmpty() ? error : juce::String ("Sample-rate convert failed");
        // converted owns these samples and has to live until the last chunk is written.
        out = converted.get();
    }
    const int frames = out->getNumSamples();
    if (frames <= 0 || out->getNumChannels() <= 0)
        return "Empty render buffer";
    if (! (renderRate > 0.0))
        return "Invalid sample rate";
    if (cancel.load (std::memory_order_acquire))
        return cancelledText;

    auto format = fileFormatFor (request, renderRate);
    // The channels at hand decide, so a mono buffer gives a mono file even when the request does
    // not ask for one.
    format.channels = std::min (out->getNumChannels(), 2);
    Dither dither (format.dither, format.bits);
    // Comes after normalizing and conversion, so the noise keeps the size that fits the file's bit
    // depth. Here one channel is finished before the next begins, unlike the block-wise order of
    // StreamRender.
    for (int c = 0; c < format.channels; ++c)
        dither.apply (out->getWritePointer (c), frames);

    PcmStreamWriter writer;
    auto error = openPcmStream (writer, file, format);
    if (error.isNotEmpty())
        return error;
    juce::AudioBuffer<float> chunk;
    for (int at = 0; at < frames; at += bufferChunkFrames)
    {
        const int n = std::min (bufferChunkFrames, frames - at);
        // Refers to the samples without copying them. 20000 frames go out as 8192, 8192 and 3616,
        // and cancel is polled before each.
        chunk.setDataToReferTo (out->getArrayOfWritePointers(), out->getNumChannels(), at, n);
        error = writePcmStreamBlock (writer, chunk, n, cancel);
        if (error.isNotEmpty())
            return error;
    }
    const auto peak = writer.peak;
    error = closePcmStream (writer);
    if (error.isNotEmpty())
        return error;
    result.files.push_back ({ trackId, trackName, file.getFullPathName(), (double) frames / renderRate });
    result.frames = frames;
    result.channels = format.channels;
    result.peak = std::max (result.peak, peak);
    return {};
}

} // namespace OfflineRender
