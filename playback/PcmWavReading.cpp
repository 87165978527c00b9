/*
 * Reads 16- and 24-bit integer WAV samples straight from the file and widens them to 32-bit
 * integers or floats. direct() compares the file's chunk layout with the given reader and, when
 * they agree, wraps that reader in a DirectReader with a file stream of its own. Both read paths
 * meet in readDirect, which seeks, fills the slice buffer and widens one channel at a time;
 * readSamples falls back to the wrapped reader when that fails, while readFloats leaves the
 * fallback to its caller. Reads share the stream position and the slice, so one reader can serve
 * only one read at a time.
 */
#include "playback/PcmWavReading.h"

#include <cstring>
#include <type_traits>
#include <vector>

namespace PcmWavReading
{
namespace
{
constexpr int sliceBytes = 65536;   // read from the file at a time (whole frames)
constexpr int maxChunks = 4096;     // chunk headers looked at before giving up on a file

// Each byte is cast before the shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would overflow.
uint32_t le32 (const uint8_t* p) noexcept { return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24; }
uint16_t le16 (const uint8_t* p) noexcept { return (uint16_t) (p[0] | p[1] << 8); }

// Where the samples lie: found only when the file holds one format chunk, before one data chunk.
struct Layout
{
    int formatTag = 0, channels = 0, bits = 0;
    int64_t dataStart = -1, dataBytes = 0;
};

bool findLayout (juce::FileInputStream& in, Layout& layout)
{
    uint8_t header[12];
    if (in.read (header, 12) != 12 || std::memcmp (header, "RIFF", 4) != 0 || std::memcmp (header + 8, "WAVE", 4) != 0)
        return false;
    const int64_t end = 8 + (int64_t) le32 (header + 4);
    int formats = 0, datas = 0;
    for (int i = 0; i < maxChunks && in.getPosition() < end && ! in.isExhausted(); ++i)
    {
        uint8_t chunk[8];
        if (in.read (chunk, 8) != 8)
            break;
        const uint32_t length = le32 (chunk + 4);
        // Chunks are padded to an even length, so a chunk of 5 bytes is followed by the next one
        // after 6.
        const int64_t chunkEnd = in.getPosition() + length + (length & 1);
        if (std::memcmp (chunk, "fmt ", 4) == 0)
        {
            uint8_t fmt[16];
            if (length < 16 || in.read (fmt, 16) != 16 || datas > 0)
                return false;
            layout.formatTag = le16 (fmt);
            layout.channels = le16 (fmt + 2);
            layout.bits = le16 (fmt + 14);
            ++formats;
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            layout.dataStart = in.getPosition();
            layout.dataBytes = length;
            ++datas;
        }
        if (! in.setPosition (chunkEnd))
            break;
    }
    // A second data chunk would have overwritten dataStart, so the counts decide whether the
    // layout can be used.
    return formats == 1 && datas == 1;
}

// One channel of a slice of interleaved frames as the format's reader gives it: a left-justified 32-bit integer, and
// that integer scaled by 1 / (2^31 - 1) where floats are asked for.
template <int bytes>
int32_t widened (const uint8_t* s) noexcept
{
    if constexpr (bytes == 2)
        return (int32_t) ((uint32_t) s[0] << 16 | (uint32_t) s[1] << 24);
    else
        return (int32_t) ((uint32_t) s[0] << 8 | (uint32_t) s[1] << 16 | (uint32_t) s[2] << 24);
}

template <int bytes, typename Sample>
void widenChannel (const uint8_t* frames, int stride, int n, Sample* out) noexcept
{
    // As a float 0x7fffffff rounds up to 2^31, so the scale is exactly 2^-31: the 16-bit sample
    // bytes 00 40 widen to 0x40000000 and give 0.5, and 00 80 give -1.
    constexpr float scale = 1.0f / static_cast<float> (0x7fffffff);
    for (int i = 0; i < n; ++i)
    {
        const int32_t v = widened<bytes> (frames + (size_t) i * (size_t) stride);
        if constexpr (std::is_same_v<Sample, float>)
            out[i] = (float) v * scale;
        else
            out[i] = v;
    }
}

class DirectReader final : public juce::AudioFormatReader
{
public:
    // The base is initialised first, so getFormatName() is called before inner takes over
    // formatReader. The base gets a null stream because this class owns the file stream itself.
    DirectReader (std::unique_ptr<juce::AudioFormatReader> formatReader, std::unique_ptr<juce::FileInputStream> file, const Layout& layout)
        : juce::AudioFormatReader (nullptr, formatReader->getFormatName()), inner (std::move (formatReader)), stream (std::move (file)),
          dataStart (layout.dataStart), bytes (layout.bits / 8), frameBytes (layout.channels * (layout.bits / 8))
    {
        sampleRate = inner->sampleRate;
        bitsPerSample = inner->bitsPerSample;
        lengthInSamples = inner->lengthInSamples;
        numChannels = inner->numChannels;
        usesFloatingPointData = inner->usesFloatingPointData;
        metadataValues = inner->metadataValues;
        // Holds whole frames only, so no sample is split between slices: 24-bit stereo has 6 bytes
        // a frame, which makes 10922 frames or 65532 bytes.
        slice.resize ((size_t) juce::jmax (1, sliceBytes / frameBytes) * (size_t) frameBytes);
    }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                      int numSamples) override
    {
        if (startSampleInFile >= 0 && startSampleInFile + numSamples <= lengthInSamples && readDirect (destChannels, numDestChannels,
                                                                                                    startOffsetInDestBuffer, startSampleInFile, numSamples))
            return true;
        // The read() call below takes no destination offset, so the pointers are moved instead. It
        // reads the whole range again, over anything a failed direct read had written.
        int* shifted[64] {};
        const int channels = juce::jmin (numDestChannels, 64);
        for (int c = 0; c < channels; ++c)
            shifted[c] = destChannels[c] != nullptr ? destChannels[c] + startOffsetInDestBuffer : nullptr;
        return inner->read (shifted, channels, startSampleInFile, numSamples, false);
    }

    // As read (float* const*, ...) gives them, in one pass: false, with nothing read, for frames outside the length.
    bool readFloats (float* const* dest, int channels, juce::int64 from, int count)
    {
        // More channels than the file has would make readDirect take bytes of the following frame.
        return from >= 0 && from + count <= lengthInSamples && channels <= (int) numChannels && readDirect (dest, channels, 0, from, count);
    }

private:
    template <typename Sample>
    bool readDirect (Sample* const* dest, int channels, int offset, juce::int64 from, int count)
    {
        // Seeks from the start of the data on each call, so reads may come in any order: with data
        // at byte 44 and 4-byte frames, frame 100 lies at byte 444.
        if (! stream->setPosition (dataStart + from * frameBytes))
            return false;
        const int sliceFrames = (int) slice.size() / frameBytes;
        for (int done = 0; done < count;)
        {
            const int n = juce::jmin (sliceFrames, count - done);
            if (stream->read (slice.data(), n * frameBytes) != n * frameBytes)
                return false;
            for (int c = 0; c < channels; ++c)
            {
                if (dest[c] == nullptr)
                    continue;
                if (bytes == 2)
                    widenChannel<2> (slice.data() + c * bytes, frameBytes, n, dest[c] + offset + done);
                else
                    widenChannel<3> (slice.data() + c * bytes, frameBytes, n, dest[c] + offset + done);
            }
            done += n;
        }
        return true;
    }

    std::unique_ptr<juce::AudioFormatReader> inner;
    std::unique_ptr<juce::FileInputStream> stream;
    const juce::int64 dataStart;
    const int bytes, frameBytes;
    std::vector<uint8_t> slice;
};
} // namespace

bool readFloats (juce::AudioFormatReader& reader, float* const* out, int channels, int64_t from, int count)
{
    auto* directReader = dynamic_cast<DirectReader*> (&reader);
    return directReader != nullptr && directReader->readFloats (out, channels, from, count);
}

std::unique_ptr<juce::AudioFormatReader> direct (const juce::File& file, std::unique_ptr<juce::AudioFormatReader> reader)
{
    // Refusing more than 64 channels keeps every wrapped reader within the 64 pointers of the
    // fallback in readSamples.
    if (reader == nullptr || reader->usesFloatingPointData || reader->getFormatName() != "WAV file"
        || (reader->bitsPerSample != 16 && reader->bitsPerSample != 24) || reader->numChannels < 1 || reader->numChannels > 64)
        return reader;
    auto stream = std::make_unique<juce::FileInputStream> (file);
    Layout layout;
    // The order of the tests matters: once channels and bits match the reader, the frame size is
    // known to be non-zero and can divide dataBytes. A data chunk with fewer frames than the
    // reader reports is refused; 4000 bytes of 16-bit stereo hold 1000.
    if (stream->failedToOpen() || ! findLayout (*stream, layout) || (layout.formatTag != 1 && layout.formatTag != 0xfffe)
        || layout.channels != (int) reader->numChannels || layout.bits != (int) reader->bitsPerSample
        || layout.dataBytes / (layout.channels * (layout.bits / 8)) < reader->lengthInSamples)
        return reader;
    return std::make_unique<DirectReader> (std::move (reader), std::move (stream), layout);
}

} // namespace PcmWavReading
