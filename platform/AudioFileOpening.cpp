// Any thread but the audio thread: opening a file reads its header.
#include "platform/AudioFileOpening.h"

#include <cstring>
#include <sys/stat.h>

namespace AudioFileOpening
{

namespace
{
// An AIFF file's marker and comment chunks say how many entries they hold, and the framework's reader reads
// that many whatever the chunk's size, past the end of the file if need be, building metadata for each: a
// file of a few hundred bytes that claims 65,535 comments takes seconds to open. True unless such a chunk
// claims more entries than its bytes can hold (each marker or comment takes at least 8) or runs past the
// end of the file; files that are not AIFF pass.
bool aiffEntriesFitTheirChunks (const juce::File& file)
{
    // Only a regular file is looked at first: a pipe gives its bytes to one reader.
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return true;
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return true;
    char form[4] = {};
    if (in.read (form, 4) != 4 || std::memcmp (form, "FORM", 4) != 0)
        return true;
    in.readIntBigEndian();
    char kind[4] = {};
    if (in.read (kind, 4) != 4 || (std::memcmp (kind, "AIFF", 4) != 0 && std::memcmp (kind, "AIFC", 4) != 0))
        return true;
    const int64_t fileBytes = in.getTotalLength();
    while (in.getPosition() + 8 <= fileBytes)
    {
        char id[4] = {};
        in.read (id, 4);
        const int64_t size = (int64_t) (uint32_t) in.readIntBigEndian();
        const int64_t start = in.getPosition();
        if (std::memcmp (id, "COMT", 4) == 0 || std::memcmp (id, "MARK", 4) == 0)
        {
            const int64_t entries = (uint16_t) in.readShortBigEndian();
            if (start + size > fileBytes || 2 + entries * 8 > size)
                return false;
        }
        if (! in.setPosition (start + size + (size & 1)))
            break;
    }
    return true;
}
} // namespace

std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, juce::AudioFormatManager& formats)
{
    constexpr int readBufferBytes = 65536;
    if (! aiffEntriesFitTheirChunks (file))
        return nullptr;
    // As the format manager picks a format for a file (by its name), but reading through a buffer: the readers ask
    // for a few kilobytes at a time, a system call each when read straight from the file.
    std::unique_ptr<juce::AudioFormatReader> reader;
    for (int f = 0; f < formats.getNumKnownFormats() && reader == nullptr; ++f)
    {
        auto* format = formats.getKnownFormat (f);
        if (! format->canHandleFile (file))
            continue;
        if (auto in = file.createInputStream())
            reader.reset (format->createReaderFor (new juce::BufferedInputStream (in.release(), readBufferBytes, true), true));
    }
    if (reader == nullptr)
        return nullptr;
    const auto name = reader->getFormatName();
    const bool plain = name == "WAV file" || name == "AIFF file";
    // JUCE's AIFF reader divides its 5760-byte read buffer by the bytes of a frame: a header of fewer than 8 bits a
    // sample divides by zero, and a frame larger than the buffer reads nothing, for ever.
    // Both counts come from the header, up to 2^32 - 1 each; their product fits in 64 unsigned bits.
    const uint64_t headerFrameBytes = (uint64_t) reader->numChannels * (uint64_t) reader->bitsPerSample / 8;
    if (plain && (headerFrameBytes < 1 || (name == "AIFF file" && headerFrameBytes > 5760)))
        return nullptr;
    // A rate no audio file has: converting from it would multiply the frames without bound.
    if (reader->sampleRate > 0.0 && (reader->sampleRate < lowestFileRate || reader->sampleRate > highestFileRate))
        return nullptr;
    // An uncompressed file holds at most its size in frames; a compressed one, by its smallest frame, far less
    // than 4096 samples of each channel a byte.
    const int64_t bytes = juce::jmax<int64_t> (file.getSize(), 0);
    const int64_t channels = (int64_t) juce::jmax (1u, reader->numChannels);
    const int64_t frameBytes = channels * juce::jmax (1u, reader->bitsPerSample / 8);
    const int64_t mostFrames = plain ? bytes / frameBytes : bytes * 4096 / channels;
    reader->lengthInSamples = juce::jlimit<juce::int64> (0, mostFrames, reader->lengthInSamples);
    return reader;
}

} // namespace AudioFileOpening
