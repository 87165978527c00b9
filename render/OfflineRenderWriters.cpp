#include "render/OfflineRenderWriters.h"
#include "playback/SoxrConvert.h"
#include "render/OfflineTailPolicy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace OfflineRender
{
namespace
{
constexpr int64_t maxFrames = 86400000;
constexpr int bufferChunkFrames = 8192;
const char* const cancelledText = "Cancelled";
const char* const failedWriteText = "Failed writing audio file";

float peakOf (const juce::AudioBuffer<float>& buffer, int channels, int offset, int n)
{
    float peak = 0.0f;
    for (int c = 0; c < std::min (channels, buffer.getNumChannels()); ++c)
        peak = std::max (peak, buffer.getMagnitude (c, offset, n));
    return peak;
}
// Integer files get each sample rounded to the nearest step of the depth, ties to even (the format writer would
// truncate, which shifts everything half a step down and skews the dither), clamped to the depth's range, a sample
// that is not finite written as 0, and left-justified as the writer takes its own layout. Without branches or library
// calls, so that the loop vectorises: the clamp comes first (rounding and clamping to whole steps commute), and
// adding and taking away 1.5 * 2^52 rounds a double of that size to a whole number, ties to even, as nearbyint does.
bool writeRounded (PcmStreamWriter& w, const float* const* channels, int n)
{
    const double scale = (double) (1 << (w.bits - 1));
    const double lo = -(double) (1 << (w.bits - 1)), hi = (double) ((1 << (w.bits - 1)) - 1);
    const int shift = 32 - w.bits;
    constexpr double roundingBias = 6755399441055744.0;
    const int* rows[2] {};
    for (int c = 0; c < w.numChannels; ++c)
    {
        auto& q = w.quantised[c];
        if ((int) q.size() < n)
            q.resize ((size_t) n);
        const float* __restrict in = channels[c];
        int* __restrict out = q.data();
        for (int i = 0; i < n; ++i)
        {
            // A sample whose exponent bits are all set (infinite or NaN) has its bits cleared: it is written as 0.
            uint32_t bitsOf;
            std::memcpy (&bitsOf, in + i, sizeof (bitsOf));
            bitsOf &= (bitsOf & 0x7f800000u) == 0x7f800000u ? 0u : ~0u;
            float x;
            std::memcpy (&x, &bitsOf, sizeof (x));
            const double v = std::min (std::max ((double) x * scale, lo), hi);
            const int code = (int) ((v + roundingBias) - roundingBias);
            out[i] = (int) ((uint32_t) code << shift);
        }
        rows[c] = q.data();
    }
    return w.writer->writeNative (rows, n);
}
} // namespace

FileFormat fileFormatFor (const RenderRequest& request, double renderRate)
{
    FileFormat f;
    f.fileType = request.fileType == 1 ? 1 : 0;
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
    w.file = file;
    w.numChannels = format.channels;
    w.bits = format.bits;
    w.peak = 0.0f;
    w.framesWritten = 0;
    if (! (format.rate > 0.0))
        return "Invalid sample rate";
    if (! file.getParentDirectory().isDirectory() && ! file.getParentDirectory().createDirectory())
        return "Could not create bounce file";

    static juce::WavAudioFormat wav;
    static juce::AiffAudioFormat aiff;
    juce::StringPairArray metadata;
    if (format.fileType == 0 && format.bits == 32)
        metadata.set ("quality", "32");
    w.writer = std::make_unique<ReplacingAudioFile> (file, partFileFor (file));
    const auto failure = w.writer->open (format.fileType == 1 ? (juce::AudioFormat&) aiff : (juce::AudioFormat&) wav,
                                         format.rate, format.channels, format.bits, metadata);
    if (failure == ReplacingAudioFile::Failure::none)
        return {};
    w.writer.reset();
    return failure == ReplacingAudioFile::Failure::createWriter ? "Could not create audio writer" : "Could not create bounce file";
}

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
    const float* channels[2] = { buffer.getReadPointer (0), buffer.getReadPointer (std::min (1, buffer.getNumChannels() - 1)) };
    if (! (w.bits < 32 ? writeRounded (w, channels, c) : w.writer->write (channels, c)))
    {
        abortPcmStream (w);
        return failedWriteText;
    }
    w.peak = std::max (w.peak, peakOf (buffer, w.numChannels, 0, c));
    w.framesWritten += c;
    return {};
}

juce::String closePcmStream (PcmStreamWriter& w)
{
    if (w.writer == nullptr)
        return "Writer not open";
    const auto failure = w.writer->commit();
    w.writer.reset();
    if (failure == ReplacingAudioFile::Failure::none)
        return {};
    w.framesWritten = 0;
    w.peak = 0.0f;
    return failedWriteText;
}

//==============================================================================
StreamRender::StreamRender (const RenderRequest& request, double engineRate, double beatsPerSecond, int blockFrames,
                            const std::atomic<bool>& cancelFlag)
    : cancel (cancelFlag),
      format (fileFormatFor (request, engineRate)),
      dither (request.dither, format.bits),
      mono (request.convertToMono)
{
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
        for (int c = 0; c < 2; ++c)
            work.copyFrom (c, 0, block, std::min (c, block.getNumChannels() - 1), offset + done, m);
        if (mono)
        {
            work.addFrom (0, 0, work, 1, 0, m);
            work.applyGain (0, 0, m, 0.5f);
        }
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
    if (toWrite > 0)
    {
        const auto error = writeProcessed (block, 0, toWrite);
        if (error.isNotEmpty())
            return error;
    }
    else if (cancel.load (std::memory_order_acquire))
    {
        abortPcmStream (writer);
        return cancelledText;
    }
    seen += n;
    const int toTail = (int) std::min<int64_t> (n - toWrite, maxTail - tailFrames);
    if (toTail > 0)
    {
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
        tail.setSize (2, (int) tailFrames, true, false, true);
        const auto trim = OfflineTailPolicy::trimToTail (tail, 0, maxTail);
        if (trim.truncated)
            result.tailTruncated = true;
        const auto error = writeProcessed (tail, 0, (int) trim.keep);
        if (error.isNotEmpty())
        {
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
    result.peak = std::max (result.peak, peak);
    return {};
}

//==============================================================================
juce::String PeakSink::consume (const juce::AudioBuffer<float>& block, int n)
{
    if (cancel.load (std::memory_order_acquire))
        return cancelledText;
    n = std::min (n, block.getNumSamples());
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
    if (request.convertToMono && buffer.getNumChannels() >= 2)
    {
        buffer.addFrom (0, 0, buffer, 1, 0, buffer.getNumSamples());
        buffer.applyGain (0, 0, buffer.getNumSamples(), 0.5f);
        buffer.setSize (1, buffer.getNumSamples(), true, false, true);
    }
    if (request.normalize && buffer.getNumSamples() > 0)
    {
        const float peak = peakOf (buffer, buffer.getNumChannels(), 0, buffer.getNumSamples());
        if (peak > 1.0e-12f && peak != 1.0f)
            buffer.applyGain (1.0f / peak);
    }
    juce::AudioBuffer<float>* out = &buffer;
    std::shared_ptr<juce::AudioBuffer<float>> converted;
    if (engineRate > 0.0 && renderRate > 0.0 && std::abs (engineRate - renderRate) > 0.5)
    {
        juce::String error;
        converted = SoxrConvert::resamplePlanar (buffer, engineRate, renderRate, &error, true);
        if (converted == nullptr)
            return error.isNotEmpty() ? error : juce::String ("Sample-rate convert failed");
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
    format.channels = std::min (out->getNumChannels(), 2);
    Dither dither (format.dither, format.bits);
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
