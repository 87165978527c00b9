// Where a take starts once the audio path's latency is taken out, and the trim of what falls before beat 0.
#include "render/PcmFileWriter.h"
#include "render/RecordLatency.h"
#include "support/ExternalTools.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <vector>

using namespace orvantix::test;

// Each row feeds plan() one set of inputs and pins all four of its results, so a change to the
// formula, to the clamp at beat 0 or to the cut fails under the name of its row. All rows use a
// take of 96000 frames, far more than the largest cut of 1024, so the cut never swallows the take.
TEST (RecordLatency, CompensationMovesTheStartEarlierByTheWholePath)
{
    struct Case
    {
        const char* name;
        double rate, bpm, raw;
        int in, out;
        // Milliseconds, while in and out are samples, and it may be negative: -50 ms at 48000 Hz
        // is -2400 samples, and 256 + 512 - 2400 gives the -1632 of its row.
        double driverMs;
        double latencySamples, ms, startBeat;
        // Whole frames, although the latency may be fractional: 44.1 samples of latency cut 44
        // frames.
        int64_t cut;
    };
    // latency = in + out + rate x driverMs / 1000; start = raw - (bpm / 60) x latency / rate; below 0 the
    // start is 0 and rate x (-start) / (bpm / 60) frames are cut.
    const Case cases[] = {
        { "device latencies only", 48000, 120, 4.0, 256, 512, 0.0, 768, 16.0, 3.968, 0 },
        { "headless device at beat 0", 48000, 120, 0.0, 512, 512, 0.0, 1024, 1024.0 / 48.0, 0.0, 1024 },
        { "start just after beat 0", 48000, 120, 0.01, 256, 512, 0.0, 768, 16.0, 0.0, 528 },
        { "negative driver error moves it later", 48000, 120, 4.0, 256, 512, -50.0, -1632, -34.0, 4.068, 0 },
        { "90 BPM", 48000, 90, 4.0, 256, 512, 0.0, 768, 16.0, 3.976, 0 },
        { "driver error alone", 44100, 120, 0.0, 0, 0, 1.0, 44.1, 1.0, 0.0, 44 },
        { "tempo below 1 counts as 1", 48000, 0.5, 1.0, 48000, 0, 0.0, 48000, 1000.0, 1.0 - 1.0 / 60.0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordLatency::Inputs in;
        in.sampleRate = c.rate;
        in.bpm = c.bpm;
        in.rawStartBeat = c.raw;
        in.inputLatencySamples = c.in;
        in.outputLatencySamples = c.out;
        in.driverErrorCompensationMs = c.driverMs;
        in.frames = 96000;
        // For the start just after beat 0, 768 samples last 0.016 s, which is 0.032 beats at 120
        // BPM. 0.01 - 0.032 is -0.022, so the start becomes 0 and 48000 x 0.022 / 2 = 528 frames
        // are cut.
        const auto p = RecordLatency::plan (in);
        EXPECT_TRUE (p.compensated);
        EXPECT_NEAR (p.latencySamples, c.latencySamples, 1e-9);
        EXPECT_NEAR (p.latencyCompensationMs, c.ms, 1e-9);
        EXPECT_NEAR (p.startBeat, c.startBeat, 1e-9);
        EXPECT_EQ (p.cutFrames, c.cut);
    }
}

// The 1024 samples of latency would move the start if they were applied, so a start of 2.5 shows
// that the raw position came through. The test above is compensated without setting the flag, so
// compensate is true unless a variant clears it.
TEST (RecordLatency, NothingIsCompensatedWithoutRateFramesOrVerdict)
{
    RecordLatency::Inputs in;
    in.rawStartBeat = 2.5;
    in.inputLatencySamples = 512;
    in.outputLatencySamples = 512;
    in.frames = 1000;
    for (int variant = 0; variant < 3; ++variant)
    {
        // A fresh copy each round, so that one condition alone is missing.
        auto v = in;
        if (variant == 0) v.compensate = false;
        if (variant == 1) v.sampleRate = 0.0;
        if (variant == 2) v.frames = 0;
        const auto p = RecordLatency::plan (v);
        EXPECT_FALSE (p.compensated);
        EXPECT_EQ (p.latencyCompensationMs, 0.0);
        EXPECT_EQ (p.startBeat, 2.5);
        EXPECT_EQ (p.cutFrames, 0);
    }
}

// Compensation is left out only when the monitor mode is auto or in, whatever its case, the lookup
// found it and keep is set. The other rows break one of these conditions each and are compensated.
TEST (RecordLatency, MonitoredTakesKeepTheirLatencyUnlessAskedOtherwise)
{
    struct Case { const char* monitor; bool found; bool keep; bool compensate; };
    for (const auto& c : { Case { "auto", true, true, false }, Case { "In", true, true, false }, Case { "in", true, false, true },
                           Case { "off", true, true, true }, Case { "auto", false, true, true }, Case { "", true, true, true } })
    {
        SCOPED_TRACE (juce::String (c.monitor) + (c.found ? " found" : " missing") + (c.keep ? " keep" : ""));
        EXPECT_EQ (RecordLatency::shouldCompensate (c.monitor, c.found, c.keep), c.compensate);
    }
}

namespace
{
// A stereo take whose frame i holds about (i / 32768, -i / 32768), written by JUCE's writer.
void writeRamp (const juce::File& file, int frames, int bits)
{
    juce::WavAudioFormat wav;
    // The writer owns the stream and completes the WAV header when it is destroyed, so the file
    // may be read only after this function has returned.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    juce::AudioBuffer<float> buffer (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        // The longest ramp has 20000 frames and peaks near 0.61, so nothing clips. The opposite
        // signs would show up swapped channels.
        buffer.setSample (0, i, (float) i / 32768.0f);
        buffer.setSample (1, i, -(float) i / 32768.0f);
    }
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, frames));
}
} // namespace

TEST (RecordLatency, TheTrimDropsExactlyTheLeadingFrames)
{
    if (findProgram ("sox") == juce::File())
        ORVANTIX_SKIP_WITHOUT ("sox");
    TempFolder tmp;
    const auto take = tmp.dir.getChildFile ("take.wav");
    writeRamp (take, 20000, 16);
    const auto original = soxSamples (take);
    ASSERT_EQ (original.size(), 40000u);
    int64_t left = 0;
    ASSERT_EQ (RecordLatency::dropLeadingFrames (take, 1024, 48000.0, 16, left), RecordLatency::TrimOutcome::trimmed);
    EXPECT_EQ (left, 20000 - 1024);
    EXPECT_EQ (soxi (take, "-s"), "18976");
    EXPECT_EQ (soxi (take, "-b"), "16");
    // Samples are interleaved, so old frame 1024 starts at sample 2048, which is the offset in the
    // comparison below.
    const auto samples = soxSamples (take);
    ASSERT_EQ (samples.size(), 2u * 18976);
    // Sample for sample the old frames from 1024 on: nothing is converted on the way.
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ (samples[i], original[i + 2048]) << i;
    // The rewrite goes through this sibling file, which must be gone once the trim has succeeded.
    EXPECT_FALSE (tmp.dir.getChildFile ("take.recording-tmp.wav").exists());
}

// Provokes three different failures and compares the bytes of the take once at the end, which
// covers both attempts made on it. The third attempt works on a file of its own.
TEST (RecordLatency, AFailedTrimLeavesTheTakeAsItWas)
{
    TempFolder tmp;
    const auto take = tmp.dir.getChildFile ("take.wav");
    writeRamp (take, 4000, 24);
    juce::MemoryBlock before;
    take.loadFileAsData (before);
    int64_t left = 0;

    // Every frame lies before the cut.
    EXPECT_EQ (RecordLatency::dropLeadingFrames (take, 4000, 48000.0, 24, left), RecordLatency::TrimOutcome::nothingLeft);
    // The rewritten file cannot be assembled beside the take.
    tmp.dir.getChildFile ("take.recording-tmp.wav").createDirectory();
    // The directory occupies the name of the temporary file, so that file cannot be created and
    // the write fails without any change of permissions.
    EXPECT_EQ (RecordLatency::dropLeadingFrames (take, 100, 48000.0, 24, left), RecordLatency::TrimOutcome::writeFailed);
    // Not a WAV file at all.
    const auto text = tmp.dir.getChildFile ("notes.wav");
    text.replaceWithText ("not audio");
    EXPECT_EQ (RecordLatency::dropLeadingFrames (text, 100, 48000.0, 24, left), RecordLatency::TrimOutcome::unreadable);

    juce::MemoryBlock after;
    take.loadFileAsData (after);
    EXPECT_EQ (before, after);
}

TEST (RecordLatency, ATakeOfTheRecordersOwnLosesItsFirstFramesInPlace)
{
    if (findProgram ("sox") == juce::File())
        ORVANTIX_SKIP_WITHOUT ("sox");
    if (! sndfileInfoAvailable())
        ORVANTIX_SKIP_WITHOUT ("sndfile-info");
    // A stereo frame takes 2 x bits / 8 bytes and a RIFF chunk header takes 8. Two 32-bit frames
    // give 16 bytes, a header and 8 bytes of content; three 24-bit frames give 18. One 16-bit
    // frame gives only 4, and one 32-bit frame exactly 8, with no content.
    struct Case { int bits; int64_t cut; bool inPlace; };
    // A cut of one 16-bit frame is too short to hold a chunk header, and one 32-bit frame would leave an empty chunk
    // (where the framework's reader stops): those takes are rewritten instead.
    for (const auto& c : { Case { 16, 1024, true }, Case { 24, 3, true }, Case { 32, 2, true }, Case { 32, 1, false },
                           Case { 16, 1, false } })
    {
        SCOPED_TRACE (juce::String (c.bits) + " bits, cut " + juce::String (c.cut));
        TempFolder tmp;
        const auto take = tmp.dir.getChildFile ("take.wav");
        AudioFileLayout::Format format;
        format.bits = c.bits;
        {
            // The writer lives in its own scope, so the file is finished and released before
            // anything reads or trims it.
            PcmFileWriter writer;
            ASSERT_TRUE (writer.create (take, format, 0));
            std::vector<float> frames (2 * 20000);
            for (size_t i = 0; i < 20000; ++i)
            {
                frames[2 * i] = (float) i / 32768.0f;
                frames[2 * i + 1] = -(float) i / 32768.0f;
            }
            ASSERT_TRUE (writer.writeInterleaved (frames.data(), 20000));
            ASSERT_TRUE (writer.finish());
        }
        const auto original = soxSamples (take);
        // Taken before the trim, because an unchanged size is what tells the in-place path from a
        // rewrite.
        const auto size = take.getSize();
        int64_t left = 0;
        ASSERT_EQ (RecordLatency::dropLeadingFrames (take, c.cut, 48000.0, c.bits, left), RecordLatency::TrimOutcome::trimmed);
        EXPECT_EQ (left, 20000 - c.cut);
        EXPECT_EQ (take.getSize() == size, c.inPlace) << "in place the file keeps its size: nothing was copied";
        EXPECT_EQ (soxi (take, "-s"), juce::String (20000 - c.cut));
        EXPECT_EQ (soxi (take, "-b"), juce::String (c.bits));
        EXPECT_TRUE (soxComplaints (take).isEmpty()) << soxComplaints (take).joinIntoString (" | ");
        const auto report = sndfileInfo (take);
        EXPECT_TRUE (report.complaints.isEmpty()) << report.text;
        const auto samples = soxSamples (take);
        ASSERT_EQ (samples.size(), (size_t) (2 * (20000 - c.cut)));
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ (samples[i], original[i + (size_t) (2 * c.cut)]) << i;
        juce::WavAudioFormat wav;
        // JUCE reads the file as well as sox and sndfile-info because, as noted above, its reader
        // stops at an empty chunk. The true flag makes it delete the stream if opening fails, so
        // the stream is owned either way.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (take), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, 20000 - c.cut);
    }
}
