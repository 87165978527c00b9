#include "render/RecordingWavBackend.h"

#include "render/ReplacingAudioFile.h"
#include <vector>

namespace RecordingDisk
{

namespace
{
constexpr int streamBufferBytes = 32768;
constexpr int bytesPerFrame = 8;
// Frames converted per step at finalisation: memory stays small whatever the take's length.
constexpr int conversionChunkFrames = 16384;

void deleteIfFile (const juce::File& f)
{
    if (f.existsAsFile())
        f.deleteFile();
}

juce::File siblingWithSuffix (const juce::File& finalFile, const char* suffix)
{
    return finalFile.getParentDirectory().getChildFile (finalFile.getFileNameWithoutExtension() + suffix);
}
} // namespace

WavBackend::WavBackend (double rate, int depth)
    : sampleRate (rate > 0.0 ? rate : 48000.0), bitDepth (depth == 16 || depth == 32 ? depth : 24)
{
}

WavBackend::~WavBackend() { closeStream(); }

juce::File WavBackend::rawFileFor (const juce::File& final) { return siblingWithSuffix (final, ".recording-tmp.f32"); }
juce::File WavBackend::assemblyFileFor (const juce::File& final) { return siblingWithSuffix (final, ".recording-tmp.wav"); }

bool WavBackend::createTemp (const juce::File& file, juce::String& errorOut)
{
    finalFile = file.getFullPathName();
    tempFile = rawFileFor (finalFile);

    if (forcedCreateFault (errorOut))
    {
        open = false;
        return false;
    }

    const auto folder = finalFile.getParentDirectory();
    if (! folder.isDirectory())
        folder.createDirectory();
    // The stream appends: an old raw file would put its frames in front of this take.
    deleteIfFile (tempFile);

    stream = std::make_unique<juce::FileOutputStream> (tempFile, streamBufferBytes);
    if (! stream->openedOk())
    {
        stream.reset();
        errorOut = "Could not create recording temp file";
        open = false;
        return false;
    }
    frames.store (0);
    open = true;
    tempCreated.store (true);
    finalWritten.store (false);
    return true;
}

bool WavBackend::writeFrames (const float* data, int32_t count, juce::String& errorOut)
{
    if (! open || stream == nullptr)
    {
        errorOut = "Writer not open";
        return false;
    }
    if (! checkPreWrite (errorOut))
    {
        open = false;
        return false;
    }
    int32_t keep = 0;
    if (forcedWriteFault (count, keep, errorOut))
    {
        if (data != nullptr && keep > 0 && stream->write (data, (size_t) keep * bytesPerFrame))
            frames.fetch_add ((uint64_t) keep);
        open = false;
        return false;
    }
    if (data == nullptr || count < 1)
        return true;

   #if JUCE_BIG_ENDIAN
    std::vector<float> swapped (data, data + (size_t) count * 2);
    for (auto& v : swapped)
        v = juce::ByteOrder::swapIfBigEndian (v);
    data = swapped.data();
   #endif
    if (stream->write (data, (size_t) count * bytesPerFrame) && stream->getStatus().wasOk())
    {
        frames.fetch_add ((uint64_t) count);
        return true;
    }
    noteFullVolume ((int64_t) count * bytesPerFrame);
    errorOut = reportedKind() == (int) RecordingErrorKind::diskFull ? messageForKind ((int) RecordingErrorKind::diskFull)
                                                                   : juce::String ("Short write");
    open = false;
    return false;
}

bool WavBackend::flush (juce::String& errorOut)
{
    if (forcedFault (RecordingErrorKind::flushFailure, errorOut) || ! checkPreWrite (errorOut))
        return false;
    if (stream != nullptr)
    {
        stream->flush();
        // The buffered stream reports a short write only through its status and the file's length.
        if (stream->getStatus().failed() || tempFile.getSize() < (juce::int64) (framesWritten() * bytesPerFrame))
        {
            noteFullVolume (streamBufferBytes);
            errorOut = messageForKind ((int) RecordingErrorKind::flushFailure);
            return false;
        }
    }
    return true;
}

bool WavBackend::finalizeRename (juce::String& errorOut)
{
    closeStream();
    if (forcedFault (RecordingErrorKind::renameFailure, errorOut) || ! checkPreWrite (errorOut))
        return false;

    const uint64_t n = framesWritten();
    if (n == 0)
    {
        errorOut = "No audio captured";
        cleanupTemp();
        return false;
    }
    if (! convertRawToFinal (n, errorOut))
        return false;

    finalWritten.store (true);
    cleanupTemp();
    return true;
}

bool WavBackend::convertRawToFinal (uint64_t n, juce::String& errorOut)
{
    juce::FileInputStream raw (tempFile);
    if (! raw.openedOk() || (uint64_t) raw.getTotalLength() < n * bytesPerFrame)
    {
        errorOut = "Could not read recording temp";
        return false;
    }

    ReplacingAudioFile out (finalFile, assemblyFileFor (finalFile));
    juce::WavAudioFormat wav;
    switch (out.open (wav, sampleRate, 2, bitDepth))
    {
        case ReplacingAudioFile::Failure::none: break;
        case ReplacingAudioFile::Failure::createWriter: errorOut = "Could not create WAV writer"; return false;
        default: errorOut = "Could not create recording file"; return false;
    }

    std::vector<float> interleaved ((size_t) conversionChunkFrames * 2), left (conversionChunkFrames), right (conversionChunkFrames);
    for (uint64_t done = 0; done < n;)
    {
        const int count = (int) std::min<uint64_t> (conversionChunkFrames, n - done);
        const auto bytes = (size_t) count * bytesPerFrame;
        if (raw.read (interleaved.data(), (int) bytes) != (int) bytes)
        {
            errorOut = "Could not read recording temp";
            return false;
        }
        for (int i = 0; i < count; ++i)
        {
            left[(size_t) i] = juce::ByteOrder::swapIfBigEndian (interleaved[(size_t) (2 * i)]);
            right[(size_t) i] = juce::ByteOrder::swapIfBigEndian (interleaved[(size_t) (2 * i + 1)]);
        }
        const float* channels[] = { left.data(), right.data() };
        if (! out.write (channels, count))
        {
            noteFullVolume ((int64_t) bytes);
            errorOut = "Failed writing audio file";
            return false;
        }
        done += (uint64_t) count;
        if (progress != nullptr)
            progress->fetch_add ((uint64_t) count, std::memory_order_relaxed);
    }

    switch (out.commit())
    {
        case ReplacingAudioFile::Failure::none: return true;
        case ReplacingAudioFile::Failure::rename:
            observedKind.store ((uint8_t) RecordingErrorKind::renameFailure);
            errorOut = messageForKind ((int) RecordingErrorKind::renameFailure);
            return false;
        default:
            noteFullVolume (streamBufferBytes);
            errorOut = "Failed writing audio file";
            return false;
    }
}

void WavBackend::cleanupTemp()
{
    closeStream();
    open = false;
    if (tempFile != juce::File())
        deleteIfFile (tempFile);
    tempCreated.store (false);
}

bool WavBackend::tempExists() const
{
    return tempCreated.load() && tempFile.existsAsFile();
}

bool WavBackend::finalExists() const
{
    return finalWritten.load() && finalFile.existsAsFile();
}

void WavBackend::closeStream()
{
    if (stream != nullptr)
        stream->flush();
    stream.reset();
    open = false;
}

void WavBackend::noteFullVolume (int64_t bytesWanted)
{
    const auto folder = tempFile.getParentDirectory();
    if (folder.isDirectory() && folder.getBytesFreeOnVolume() < std::max<int64_t> (bytesWanted, streamBufferBytes))
        observedKind.store ((uint8_t) RecordingErrorKind::diskFull);
}

} // namespace RecordingDisk
