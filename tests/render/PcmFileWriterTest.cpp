// The WAV and AIFF files the program writes, read back by sox, by libsndfile's reader and by the framework's.
#include "render/AudioFileLayout.h"
#include "render/PcmFileWriter.h"
#include "support/ExternalTools.h"
#include "support/FullVolume.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cmath>
#include <vector>

using namespace orvantix::test;
using AudioFileLayout::Container;

namespace
{
// Fills a layout by value. No field says integer or float, so the tests tell them apart by width:
// 16 and 24 bits come out as signed integers, 32 bits as floats.
AudioFileLayout::Format formatOf (Container container, int bits, int channels, double rate = 48000.0)
{
    AudioFileLayout::Format f;
    f.container = container;
    f.bits = bits;
    f.channels = channels;
    f.rate = rate;
    return f;
}

// Writes `frames` frames of a 0.5 sine (the right channel negated) in blocks of 700.
bool writeSine (PcmFileWriter& writer, int frames)
{
    // The two block buffers are reused for each block, so a short last block overwrites only its
    // first n samples and n must be passed along with the pointers.
    std::vector<float> left (700), right (700);
    for (int start = 0; start < frames; start += 700)
    {
        // For 4801 frames this gives six blocks of 700 and a last one of 601.
        const int n = std::min (700, frames - start);
        for (int i = 0; i < n; ++i)
        {
            // The phase counts from the start of this call, not of the file, so a second call on
            // the same writer starts the sine again from zero.
            left[(size_t) i] = 0.5f * std::sin (0.01f * (float) (start + i));
            right[(size_t) i] = -left[(size_t) i];
        }
        // Both pointers are passed for mono formats too; such a file is expected to hold the left
        // channel alone.
        const float* channels[] = { left.data(), right.data() };
        // Stops at the first block that fails, so nothing more is written after an error and the
        // caller can go on to finish the file.
        if (! writer.writeFloat (channels, n))
            return false;
    }
    return true;
}

// Reads four bytes as a little-endian number whatever the host's byte order. Each byte is widened
// before its shift, since a top byte of 0x80 or more would not fit a signed int shifted by 24.
// There is no bounds check: at + 4 must lie within the block.
uint32_t u32At (const juce::MemoryBlock& bytes, size_t at)
{
    const auto* b = static_cast<const uint8_t*> (bytes.getData()) + at;
    return (uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) | ((uint32_t) b[3] << 24);
}
} // namespace

TEST (PcmFiles, EveryFormatIsAFileEveryReaderTakesWithoutComplaint)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    if (! sndfileInfoAvailable())
        ORVANTIX_SKIP_WITHOUT ("sndfile-info");
    struct Case { Container container; int bits, channels; const char* name; const char* encoding; };
    const Case cases[] = {
        { Container::wav, 16, 2, "a.wav", "Signed Integer PCM" },
        { Container::wav, 24, 2, "b.wav", "Signed Integer PCM" },
        { Container::wav, 24, 1, "c.wav", "Signed Integer PCM" },   // an odd count of data bytes: a pad byte follows
        { Container::wav, 32, 2, "d.wav", "Floating Point PCM" },
        { Container::wav, 32, 1, "e.wav", "Floating Point PCM" },
        { Container::aiff, 16, 2, "f.aiff", "Signed Integer PCM" },
        { Container::aiff, 24, 1, "g.aiff", "Signed Integer PCM" },
    };
    // An odd count that is no multiple of 700, so the last block is short and 24-bit mono gives
    // 4801 * 3 = 14403 data bytes, which is odd.
    constexpr int frames = 4801;
    TempFolder tmp;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = tmp.dir.getChildFile (c.name);
        // The rate differs from the helper's default of 48000, so the rate read back below has to
        // come from this format.
        const auto format = formatOf (c.container, c.bits, c.channels, 44100.0);
        PcmFileWriter writer;
        ASSERT_TRUE (writer.create (file, format, 4096));
        ASSERT_TRUE (writeSine (writer, frames));
        ASSERT_TRUE (writer.finish());
        EXPECT_EQ (writer.framesOnDisk(), (uint64_t) frames);

        // The count is per channel: a stereo file gives 4801 here, not 9602.
        EXPECT_EQ (soxi (file, "-s"), juce::String (frames));
        EXPECT_EQ (soxi (file, "-b"), juce::String (c.bits));
        EXPECT_EQ (soxi (file, "-c"), juce::String (c.channels));
        EXPECT_EQ (soxi (file, "-r"), "44100");
        EXPECT_EQ (soxi (file, "-e"), c.encoding);
        EXPECT_EQ (soxComplaints (file).joinIntoString (" | "), "");

        const auto report = sndfileInfo (file);
        EXPECT_FALSE (report.failed) << report.text;
        EXPECT_EQ (report.complaints.joinIntoString (" | "), "") << report.text;
        EXPECT_FALSE (report.chunks.contains ("smpl")) << "no empty sampler chunk";
        if (c.container == Container::wav)
        {
            // Float samples: an 18-byte fmt chunk with a cbSize of 0, and the frame count in a fact chunk.
            juce::MemoryBlock bytes;
            file.loadFileAsData (bytes);
            const bool isFloat = c.bits == 32;
            // The fmt chunk starts at byte 48, after the 12-byte RIFF header and a reserved chunk
            // of 8 + 28 bytes, so its size field is at 52 and its body at 56.
            EXPECT_EQ (u32At (bytes, 52), isFloat ? 18u : 16u);
            EXPECT_EQ (report.chunks.contains ("fact"), isFloat) << report.text;
            if (isFloat)
            {
                // The 16 common bytes of the fmt body end at 72, where the two bytes of cbSize
                // follow.
                EXPECT_EQ (bytes[72], 0);
                EXPECT_EQ (bytes[73], 0);
                // The fact chunk starts at 74, after the 18-byte fmt body; its id and size take 8
                // bytes, which puts the frame count at 82.
                EXPECT_EQ (u32At (bytes, 82), (uint32_t) frames);
            }
            EXPECT_EQ ((int64_t) bytes.getSize() % 2, 0);
        }

        // The samples as the framework reads them: floats exactly, integers within half a step.
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        // The manager hands over ownership of the reader, and gives null when no registered format
        // takes the file.
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->lengthInSamples, (juce::int64) frames);
        juce::AudioBuffer<float> read ((int) reader->numChannels, frames);
        ASSERT_TRUE (reader->read (&read, 0, frames, 0, true, true));
        // The distance between neighbouring integer values at full scale 1.0: for 16 bits 2^-15,
        // so a sample may be off by 2^-16. The extra 1e-9 leaves room for float rounding.
        const float step = std::ldexp (1.0f, 1 - c.bits);
        const float within = c.bits == 32 ? 0.0f : 0.5f * step + 1e-9f;
        // The same expression as writeSine's, so that the float case compares the very values written.
        for (int start : { 0, 700 * 3 })
            for (int i : { 0, 1, 299, 699 })
            {
                const float expected = 0.5f * std::sin (0.01f * (float) (start + i));
                EXPECT_NEAR (read.getSample (0, start + i), expected, within) << start + i;
                if (c.channels == 2)
                    EXPECT_NEAR (read.getSample (1, start + i), -expected, within) << start + i;
            }
    }
}

TEST (PcmFiles, TheHeaderClaimsWhatTheLastCheckpointFoundInTheFile)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    TempFolder tmp;
    const auto file = tmp.dir.getChildFile ("growing.wav");
    PcmFileWriter writer;
    ASSERT_TRUE (writer.create (file, formatOf (Container::wav, 24, 2), 0));
    EXPECT_EQ (soxi (file, "-s"), "0") << "a file of no frames yet is a valid WAV";
    ASSERT_TRUE (writeSine (writer, 1000));
    ASSERT_TRUE (writer.checkpoint (true));
    EXPECT_EQ (soxi (file, "-s"), "1000");
    // Frames written since then are in the file; the header has not caught up with them.
    ASSERT_TRUE (writeSine (writer, 500));
    // A 24-bit stereo frame takes 2 * 3 = 6 bytes, so all 1500 frames are in the file before the
    // header counts the last 500.
    EXPECT_EQ (file.getSize(), AudioFileLayout::headerBytes (writer.fileFormat()) + 1500 * 6);
    EXPECT_EQ (soxi (file, "-s"), "1000");
    EXPECT_TRUE (soxComplaints (file).isEmpty()) << soxComplaints (file).joinIntoString (" | ");
    ASSERT_TRUE (writer.finish());
    EXPECT_EQ (soxi (file, "-s"), "1500");
}

TEST (PcmFiles, PastFourGibibytesAWavBecomesRf64AndReadsBackTheSameFrames)
{
    // Headers only: the file itself would be too large for a test.
    for (const auto& f : { formatOf (Container::wav, 24, 2), formatOf (Container::wav, 32, 2) })
    {
        SCOPED_TRACE (f.bits);
        // At 6 bytes a frame the larger count makes 4.8 billion data bytes, at 8 bytes 6.4
        // billion; both pass the 32-bit limit of 4294967295, and 1000 frames stay far below it.
        for (const uint64_t frames : { (uint64_t) 1000, (uint64_t) 800000000 })
        {
            std::vector<uint8_t> header ((size_t) AudioFileLayout::headerBytes (f));
            AudioFileLayout::writeHeader (f, frames, header.data());
            const bool rf64 = frames * (uint64_t) f.bytesPerFrame() > 0xFFFFFFFFull;
            EXPECT_EQ (std::string ((const char*) header.data(), 4), rf64 ? "RF64" : "RIFF");
            // The JUNK chunk holds the place that ds64 takes over, so the header keeps its size
            // and the samples their offset when a file outgrows RIFF.
            EXPECT_EQ (std::string ((const char*) header.data() + 12, 4), rf64 ? "ds64" : "JUNK");
            AudioFileLayout::Parsed parsed;
            // The parser gets the header bytes alone and is told the length the whole file would
            // have, from which the frames in the file can be worked out.
            const uint64_t length = (uint64_t) header.size() + frames * (uint64_t) f.bytesPerFrame();
            ASSERT_TRUE (AudioFileLayout::parseWav (header.data(), header.size(), length, parsed));
            EXPECT_EQ (parsed.framesInHeader, frames);
            EXPECT_EQ (parsed.framesInFile, frames);
            EXPECT_EQ (parsed.format.bits, f.bits);
            EXPECT_EQ (parsed.dataOffset, header.size());
        }
    }
}

TEST (PcmFiles, AWriteThatFailsLeavesAWholeFileOfEveryFrameThatArrived)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    FullVolume volume (64 * 1024);
    const auto r = volume.run ([] (const juce::File& dir) {
        const auto file = dir.getChildFile ("full.wav");
        PcmFileWriter writer;
        auto* o = new juce::DynamicObject();
        // An empty var is not an object, so a failed create is caught by the isObject check
        // outside.
        if (! writer.create (file, formatOf (Container::wav, 24, 2), 0))
            return juce::var();
        o->setProperty ("wroteAll", writeSine (writer, 48000));   // 288,000 bytes: far more than the volume holds
        // Taken before finish, so that it is the number the failed write left.
        o->setProperty ("error", writer.errorNumber());
        o->setProperty ("whole", writer.finish());
        o->setProperty ("frames", (juce::int64) writer.framesOnDisk());
        o->setProperty ("size", file.getSize());
        return juce::var (o);
    });
    ASSERT_TRUE (r.isObject()) << "the case did not run";
    EXPECT_FALSE ((bool) r["wroteAll"]);
    // A full mounted volume fails with ENOSPC; a write past a file size limit fails with EFBIG.
    EXPECT_EQ ((int) r["error"], volume.mounted ? ENOSPC : EFBIG);
    EXPECT_TRUE ((bool) r["whole"]);
    const auto frames = (juce::int64) r["frames"];
    EXPECT_GT (frames, 0);
    // An exact match means that no part of a frame is left at the end, even when the failing write
    // stopped inside one.
    EXPECT_EQ ((juce::int64) r["size"], AudioFileLayout::headerBytes (formatOf (Container::wav, 24, 2)) + frames * 6);
    EXPECT_EQ (soxi (volume.dir.getChildFile ("full.wav"), "-s"), juce::String (frames));
}
