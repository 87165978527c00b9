#include "render/RecordLatency.h"

#include "render/RecordingWavBackend.h"
#include "render/ReplacingAudioFile.h"
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <vector>

namespace RecordLatency
{

namespace
{
constexpr int trimChunkFrames = 16384;

bool pwriteAll (int fd, const uint8_t* bytes, size_t count, off_t at)
{
    while (count > 0)
    {
        const auto n = ::pwrite (fd, bytes, count, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= (size_t) n;
        at += n;
    }
    return true;
}

// A take of the program's own layout loses its first frames without a copy: the data chunk's header moves to where
// the kept frames start, and the frames before it become the body of a "JUNK" chunk that every reader skips. Needs no
// room on the volume and takes no longer for a long take. Nothing changes for any other file, or for a cut too short
// to hold a chunk header and a body (the framework's reader stops at an empty chunk), or of an odd count of bytes
// (a reader skips a pad byte after an odd chunk).
TrimOutcome dropInPlace (const juce::File& take, int64_t cutFrames, int64_t& framesLeft)
{
    const int fd = ::open (take.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return TrimOutcome::unreadable;
    struct stat info {};
    uint8_t header[AudioFileLayout::maxHeaderBytes] {};
    AudioFileLayout::Parsed parsed;
    const bool ours = ::fstat (fd, &info) == 0 && ::pread (fd, header, sizeof (header), 0) > 0
                   && AudioFileLayout::parseWav (header, sizeof (header), (uint64_t) info.st_size, parsed)
                   && parsed.framesInHeader <= parsed.framesInFile;
    const uint64_t skip = (uint64_t) std::max<int64_t> (cutFrames, 0) * (uint64_t) parsed.format.bytesPerFrame();
    if (! ours || skip < 16 || (skip & 1) != 0 || skip > AudioFileLayout::maxSkipBytes)
    {
        ::close (fd);
        return TrimOutcome::writeFailed;
    }
    if ((uint64_t) cutFrames >= parsed.framesInHeader)
    {
        ::close (fd);
        return TrimOutcome::nothingLeft;
    }
    const uint64_t kept = parsed.framesInHeader - (uint64_t) cutFrames;
    uint8_t dataHeader[8];
    AudioFileLayout::dataChunkHeader (parsed.format, kept, dataHeader);
    AudioFileLayout::writeHeader (parsed.format, kept, header, skip);
    // The new data header first, inside frames that are dropped anyway; then the header that points past them.
    const bool ok = pwriteAll (fd, dataHeader, sizeof (dataHeader), (off_t) (parsed.dataOffset + skip - 8))
                 && pwriteAll (fd, header, (size_t) AudioFileLayout::headerBytes (parsed.format), 0) && ::fsync (fd) == 0;
    ::close (fd);
    if (! ok)
        return TrimOutcome::writeFailed;
    framesLeft = (int64_t) kept;
    return TrimOutcome::trimmed;
}
} // namespace

Plan plan (const Inputs& in)
{
    Plan p;
    p.startBeat = in.rawStartBeat;
    if (! in.compensate || in.sampleRate <= 0.0 || in.frames == 0)
        return p;

    const double beatsPerSecond = std::fmax (in.bpm, 1.0) / 60.0;
    p.compensated = true;
    p.latencySamples = (double) in.inputLatencySamples + (double) in.outputLatencySamples
                     + in.sampleRate * in.driverErrorCompensationMs / 1000.0;
    p.latencyCompensationMs = p.latencySamples * 1000.0 / in.sampleRate;
    p.startBeat = in.rawStartBeat - beatsPerSecond * p.latencySamples / in.sampleRate;
    if (p.startBeat < 0.0)
    {
        p.cutFrames = (int64_t) std::round (in.sampleRate * (-p.startBeat) / beatsPerSecond);
        p.startBeat = 0.0;
    }
    return p;
}

bool shouldCompensate (const juce::String& monitor, bool armedTrackFound, bool keepRecordLatency)
{
    const auto word = monitor.toLowerCase();
    if (armedTrackFound && (word == "in" || word == "auto"))
        return ! keepRecordLatency;
    return true;
}

TrimOutcome dropLeadingFrames (const juce::File& take, int64_t cutFrames, double sampleRate, int bitDepth, int64_t& framesLeft,
                               std::atomic<uint64_t>* progress)
{
    if (const auto inPlace = dropInPlace (take, cutFrames, framesLeft); inPlace == TrimOutcome::trimmed || inPlace == TrimOutcome::nothingLeft)
        return inPlace;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (take), true));
    if (reader == nullptr)
        return TrimOutcome::unreadable;
    const int64_t first = std::min<int64_t> (std::max<int64_t> (cutFrames, 0), reader->lengthInSamples);
    const int64_t remaining = reader->lengthInSamples - first;
    if (remaining <= 0)
        return TrimOutcome::nothingLeft;

    const int bits = bitDepth == 16 || bitDepth == 32 ? bitDepth : 24;
    ReplacingAudioFile out (take, RecordingDisk::WavBackend::assemblyFileFor (take));
    AudioFileLayout::Format format;
    format.rate = sampleRate;
    format.channels = 2;
    format.bits = bits;
    if (out.open (format) != ReplacingAudioFile::Failure::none)
        return TrimOutcome::writeFailed;

    // The same depth and encoding copy sample for sample; anything else goes through floats.
    const bool sameEncoding = (int) reader->bitsPerSample == bits && reader->usesFloatingPointData == (bits == 32);
    std::vector<int> left (trimChunkFrames), right (trimChunkFrames);
    int* native[] = { left.data(), right.data() };
    juce::AudioBuffer<float> chunk (2, trimChunkFrames);
    for (int64_t done = 0; done < remaining;)
    {
        const int count = (int) std::min<int64_t> (trimChunkFrames, remaining - done);
        bool ok;
        if (sameEncoding)
        {
            // A mono file's one channel is copied to the second.
            ok = reader->read (native, 2, first + done, count, true) && out.writeNative (native, count);
        }
        else
        {
            ok = reader->read (&chunk, 0, count, first + done, true, true);
            if (ok && reader->numChannels == 1)
                chunk.copyFrom (1, 0, chunk, 0, 0, count);
            const float* channels[] = { chunk.getReadPointer (0), chunk.getReadPointer (1) };
            ok = ok && out.write (channels, count);
        }
        if (! ok)
            return TrimOutcome::writeFailed;
        done += count;
        if (progress != nullptr)
            progress->fetch_add ((uint64_t) count, std::memory_order_relaxed);
    }
    if (out.commit() != ReplacingAudioFile::Failure::none)
        return TrimOutcome::writeFailed;
    framesLeft = remaining;
    return TrimOutcome::trimmed;
}

} // namespace RecordLatency
