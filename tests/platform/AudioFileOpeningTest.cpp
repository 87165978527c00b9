// The rules every audio file is opened by: rates no audio file has, and headers the framework's readers
// mishandle, are refused; ordinary files open.
#include "support/AudioFileSupport.h"

#include "platform/AudioFileOpening.h"

#include <cstring>

using namespace orvantix::test;

namespace
{
struct AudioFileOpeningTest : ::testing::Test
{
    void SetUp() override { formats.registerBasicFormats(); }

    bool opens (const juce::File& f) { return AudioFileOpening::openReader (f, formats) != nullptr; }

    TempFolder folder;
    juce::AudioFormatManager formats;
};
} // namespace

// A header may name a rate no audio file has; converting a 1 KB file claiming 101 Hz to 48 kHz would multiply its
// frames 475 times (found by fuzzing the readers). Such files are refused like undecodable ones; the rates at
// either end of the range still open.
TEST_F (AudioFileOpeningTest, FilesAtRatesNoAudioFileHasAreRefused)
{
    struct Case
    {
        double rate;
        bool opens;
    };
    for (const auto& c : { Case { 101.0, false }, Case { 7999.0, false }, Case { 8000.0, true }, Case { 768000.0, true },
                           Case { 1000000.0, false } })
    {
        SCOPED_TRACE (c.rate);
        const auto f = folder.dir.getChildFile ("rate" + juce::String ((int) c.rate) + ".wav");
        ASSERT_TRUE (writeWav (f, c.rate, 1, 100, [] (int, int64_t) { return 0.25f; }));
        EXPECT_EQ (opens (f), c.opens);
    }
}

// An AIFF comment or marker chunk that claims more entries than its bytes hold (found by fuzzing the readers:
// 616 bytes claiming 65,535 comments took seconds to open) is refused before the framework's reader reads
// them past the end of the file; honest chunks open as before.
TEST_F (AudioFileOpeningTest, AnAiffChunkThatClaimsMoreEntriesThanItHoldsIsRefused)
{
    juce::MemoryBlock plain;
    {
        juce::AudioBuffer<float> tone (1, 100);
        for (int i = 0; i < 100; ++i)
            tone.setSample (0, i, 0.25f);
        auto* sink = new juce::MemoryOutputStream (plain, false);
        juce::AiffAudioFormat aiff;
        std::unique_ptr<juce::AudioFormatWriter> writer (aiff.createWriterFor (sink, 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, 100));
    }
    // The file with one more chunk at its end, the FORM size grown to hold it.
    const auto withChunk = [&] (const char* id, uint16_t entries, int payloadBytes, const char* name) {
        juce::MemoryOutputStream out;
        out.write (plain.getData(), plain.getSize());
        out.write (id, 4);
        out.writeIntBigEndian (2 + payloadBytes);
        out.writeShortBigEndian ((short) entries);
        for (int i = 0; i < payloadBytes; ++i)
            out.writeByte (i == 7 ? 2 : 0); // a comment of two characters
        juce::MemoryBlock bytes (out.getData(), out.getDataSize());
        const auto formSize = (uint32_t) bytes.getSize() - 8;
        for (int i = 0; i < 4; ++i)
            static_cast<uint8_t*> (bytes.getData())[4 + i] = (uint8_t) (formSize >> (24 - 8 * i));
        const auto f = folder.dir.getChildFile (name);
        EXPECT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
        return f;
    };

    const struct { const char* id; uint16_t entries; int payload; bool opens; } cases[] = {
        { "COMT", 1, 10, true },      // one comment "\0\0" of two characters
        { "COMT", 0, 0, true },
        { "COMT", 65535, 8, false },  // the fuzzer's file: 65,535 comments in 10 bytes
        { "COMT", 2, 10, false },
        { "MARK", 1, 8, true },
        { "MARK", 40000, 8, false },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const auto f = withChunk (c.id, c.entries, c.payload, ("chunk" + juce::String (n++) + ".aif").toRawUTF8());
        EXPECT_EQ (opens (f), c.opens) << c.id << " " << c.entries;
    }

    // A header whose frame holds no whole byte made the AIFF reader divide by zero, and one whose frame is larger
    // than the reader's buffer made it read nothing for ever. Both are refused; an ordinary header opens.
    const struct { uint16_t channels; uint16_t bits; bool opens; } headers[] = {
        { 1, 16, true }, { 2, 8, true }, { 1, 4, false }, { 7, 1, false }, { 2881, 16, false }, { 65535, 65286, false },
    };
    for (const auto& h : headers)
    {
        juce::MemoryBlock bytes (plain);
        auto* b = static_cast<uint8_t*> (bytes.getData());
        ASSERT_EQ (std::memcmp (b + 12, "COMM", 4), 0);
        b[20] = (uint8_t) (h.channels >> 8), b[21] = (uint8_t) h.channels;
        b[26] = (uint8_t) (h.bits >> 8), b[27] = (uint8_t) h.bits;
        const auto f = folder.dir.getChildFile ("header" + juce::String (n++) + ".aif");
        ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
        EXPECT_EQ (opens (f), h.opens) << h.channels << " channels of " << h.bits << " bits";
    }
}
