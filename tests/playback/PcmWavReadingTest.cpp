// The store's reader of plain PCM WAV files: the very values JUCE's WAV reader gives, for every depth and channel count
// it reads straight, whatever chunks stand around the audio, and through JUCE's reader where it cannot.
#include "support/AudioFileSupport.h"

#include "playback/PcmWavReading.h"
#include "playback/SampleStore.h"

#include <cstring>
#include <vector>

using namespace orvantix::test;

namespace
{
// Noise over the whole range, with the extremes, from a fixed seed.
float noise (int channel, int64_t frame)
{
    if (frame < 4)
        return frame % 2 == 0 ? 1.0f : -1.0f;
    uint32_t x = (uint32_t) (frame * 2654435761u) ^ (uint32_t) (channel * 40503u);
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return (float) ((double) x / 2147483648.0 - 1.0);
}

// A WAV file built by hand: a format chunk, the chunks given before the data, the data (claiming `claimedFrames`,
// holding `frames`).
juce::File handMade (const juce::File& f, int channels, int bits, int frames, int claimedFrames, const std::vector<juce::String>& before)
{
    juce::MemoryOutputStream body;
    body.write ("WAVEfmt ", 8);
    body.writeInt (16);
    body.writeShort (1);
    body.writeShort ((short) channels);
    body.writeInt (48000);
    body.writeInt (48000 * channels * bits / 8);
    body.writeShort ((short) (channels * bits / 8));
    body.writeShort ((short) bits);
    for (const auto& id : before)
    {
        body.write (id.toRawUTF8(), 4);
        body.writeInt (3);   // odd: padded to 4
        body.write ("abc\0", 4);
    }
    body.write ("data", 4);
    body.writeInt (claimedFrames * channels * bits / 8);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const auto v = (int32_t) (noise (c, i) * (bits == 16 ? 32767.0f : 8388607.0f));
            for (int b = 0; b < bits / 8; ++b)
                body.writeByte ((char) ((v >> (8 * b)) & 0xff));
        }
    juce::MemoryOutputStream bytes;
    bytes.write ("RIFF", 4);
    bytes.writeInt ((int) body.getDataSize());
    bytes.write (body.getData(), body.getDataSize());
    EXPECT_TRUE (f.replaceWithData (bytes.getData(), bytes.getDataSize()));
    return f;
}

struct PcmWavReadingTest : ::testing::Test
{
    void SetUp() override { formats.registerBasicFormats(); }

    // Reads the same frames through JUCE's reader and through the store's, as the store decodes (the one-pass float
    // read where it applies), and expects the same bits; returns whether the store's read went straight.
    bool expectSameFrames (const juce::File& f, int64_t from, int count)
    {
        std::unique_ptr<juce::AudioFormatReader> reference (formats.createReaderFor (f));
        auto direct = SampleStore::openReader (f, formats);
        EXPECT_NE (reference, nullptr);
        EXPECT_NE (direct, nullptr);
        if (reference == nullptr || direct == nullptr)
            return false;
        const int channels = (int) reference->numChannels;
        juce::AudioBuffer<float> want (channels, count), got (channels, count), gotInts (channels, count);
        want.clear();
        got.clear();
        gotInts.clear();
        EXPECT_TRUE (reference->read (want.getArrayOfWritePointers(), channels, from, count));
        const bool straight = PcmWavReading::readFloats (*direct, got.getArrayOfWritePointers(), channels, from, count);
        if (! straight)
            EXPECT_TRUE (direct->read (got.getArrayOfWritePointers(), channels, from, count));
        // The integer read (what reads of other shapes go through) agrees as well.
        EXPECT_TRUE (direct->read (gotInts.getArrayOfWritePointers(), channels, from, count));
        for (int c = 0; c < channels; ++c)
        {
            EXPECT_EQ (std::memcmp (want.getReadPointer (c), got.getReadPointer (c), sizeof (float) * (size_t) count), 0)
                << f.getFileName() << " channel " << c << " from " << from;
            EXPECT_EQ (std::memcmp (want.getReadPointer (c), gotInts.getReadPointer (c), sizeof (float) * (size_t) count), 0)
                << f.getFileName() << " channel " << c << " from " << from;
        }
        return straight;
    }

    TempFolder folder;
    juce::AudioFormatManager formats;
};
} // namespace

TEST_F (PcmWavReadingTest, EveryDepthAndChannelCountReadsAsJuceReadsIt)
{
    constexpr int frames = 70000;
    struct Case { int channels, bits; };
    for (const auto c : { Case { 1, 16 }, Case { 2, 16 }, Case { 2, 24 }, Case { 3, 24 }, Case { 6, 16 } })
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, " + juce::String (c.bits) + " bits");
        const auto f = folder.dir.getChildFile ("w" + juce::String (c.channels) + "x" + juce::String (c.bits) + ".wav");
        ASSERT_TRUE (writeWav (f, 48000.0, c.channels, frames, noise, c.bits));
        EXPECT_TRUE (expectSameFrames (f, 0, frames));
        EXPECT_TRUE (expectSameFrames (f, 12345, 40000));
        // Past the end JUCE's reader gives silence: the straight read leaves those frames to it.
        EXPECT_FALSE (expectSameFrames (f, frames - 100, 300));
    }
}

TEST_F (PcmWavReadingTest, ChunksAroundTheAudioAndAFileThatEndsEarly)
{
    // Odd-sized chunks before the data, padded to even: the data is found where JUCE finds it.
    const auto padded = handMade (folder.dir.getChildFile ("padded.wav"), 2, 24, 5000, 5000, { "LIST", "junk" });
    EXPECT_TRUE (expectSameFrames (padded, 0, 5000));
    EXPECT_TRUE (expectSameFrames (padded, 17, 4000));

    // A header that claims more frames than the file holds: held to what it holds, the rest read through JUCE.
    const auto shortFile = handMade (folder.dir.getChildFile ("short.wav"), 2, 16, 3000, 9000, {});
    expectSameFrames (shortFile, 0, 3000);
    expectSameFrames (shortFile, 2500, 1000);

    // Float files and other formats are left to their own readers.
    const auto floats = folder.dir.getChildFile ("float.wav");
    ASSERT_TRUE (writeWav (floats, 48000.0, 2, 1000, noise, 32));
    EXPECT_FALSE (expectSameFrames (floats, 0, 1000));
}
