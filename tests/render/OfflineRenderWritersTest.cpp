// Rendered audio into files: the dither, the tail rule, and both writers, with every file read back by sox.
#include "render/OfflineDither.h"
#include "render/OfflineRenderWriters.h"
#include "render/OfflineTailPolicy.h"
#include "support/ExternalTools.h"
#include "support/FullVolume.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

using namespace OfflineRender;
using namespace orvantix::test;

namespace
{
// The generator written out from its definition, in 64-bit arithmetic masked to 32 bits.
struct XorshiftModel
{
    // The state must start at a value other than 0, since xorshift maps 0 to 0 and would then give
    // the same number for ever.
    uint64_t s = 0xC0FFEE;
    double next()
    {
        // The mask has to come before the next shift: bits pushed above bit 31 would otherwise
        // come back down through the right shift by 17 and change the sequence.
        s = (s ^ (s << 13)) & 0xFFFFFFFFu;
        s = (s ^ (s >> 17)) & 0xFFFFFFFFu;
        s = (s ^ (s << 5)) & 0xFFFFFFFFu;
        // The upper 24 bits divided by 2^24 give a value from 0 up to but not including 1. The
        // first state after the seed is 0xF89B3E70, which gives about 0.9711.
        return (double) (s >> 8) / 16777216.0;
    }
};

// A stereo buffer of `frames` frames, each channel filled by fn(channel, frame).
juce::AudioBuffer<float> made (int frames, const std::function<float (int, int)>& fn, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, fn (c, i));
    return b;
}

juce::MemoryBlock contentsOf (const juce::File& f)
{
    // The result of the load is ignored, so a file that cannot be read compares as an empty block.
    juce::MemoryBlock m;
    f.loadFileAsData (m);
    return m;
}

RenderRequest request (const char* fileType = "wav", int bits = 24)
{
    RenderRequest r;
    r.fileType = juce::String (fileType) == "aiff" ? 1 : 0;
    r.bitDepth = bits;
    // At the 2 beats per second used throughout, 4 beats are 2 s, or 96,000 frames at 48 kHz.
    r.lengthBeats = 4.0;
    return r;
}

// Every test gets its own folder and a cancel flag that starts false. The flag is passed to the
// writers, and a test that sets it has to clear it again before it goes on to a render that should
// succeed.
struct RenderWriters : ::testing::Test
{
    // The files are read back with sox, so without it the tests are skipped, not failed.
    void SetUp() override
    {
        if (! soxAvailable())
            GTEST_SKIP() << "missing prerequisite: sox";
    }
    juce::File file (const char* name) const { return tmp.dir.getChildFile (name); }

    // Streams `blocks` through a StreamRender of this request at 48 kHz and 2 beats per second.
    juce::String stream (const RenderRequest& r, const juce::File& f, const std::vector<juce::AudioBuffer<float>>& blocks,
                         RenderResult& result)
    {
        // Errors travel as strings, with empty meaning success. After the first error no further
        // block is consumed and finish is not called, so the render is destroyed unfinished and
        // the first error is the one returned.
        StreamRender render (r, 48000.0, 2.0, 512, cancel);
        auto error = render.open (f);
        for (const auto& b : blocks)
            if (error.isEmpty())
                error = render.consume (b, b.getNumSamples());
        return error.isNotEmpty() ? error : render.finish (result, "t1", "Bass");
    }

    TempFolder tmp;
    std::atomic<bool> cancel { false };
};
} // namespace

TEST (OfflineDither, TheGeneratorAndItsTwoShapesGiveTheWorkedValues)
{
    XorshiftModel model;
    Dither uniform (1, 16);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR (uniform.uniform(), model.next(), 1e-7) << i;

    // A rectangular value is (u - 0.5) times one step of the depth. At 16 bits a step is 1/32768,
    // about 3.0518e-5, so the first draw of 0.9711 gives 0.4711 * 3.0518e-5 = 1.4377e-5.
    Dither rect (1, 16);
    for (const double v : { 1.4377e-5, -1.1943e-6, 1.1514e-6, 1.0868e-5 })
        EXPECT_NEAR (rect.next(), v, 2e-9);
    // A triangular value is the sum of two rectangular ones and uses up two draws: 1.4377e-5 -
    // 1.1943e-6 = 1.3183e-5, then 1.1514e-6 + 1.0868e-5 = 1.2019e-5. A fresh object starts the
    // sequence again, which is why both shapes can be worked from the same draws.
    Dither tpdf (2, 16);
    for (const double v : { 1.3183e-5, 1.2019e-5, -9.742e-6 })
        EXPECT_NEAR (tpdf.next(), v, 2e-9);

    // A 32-bit depth turns dither off even when a shape is set, and shape 0 turns it off at any
    // depth.
    EXPECT_FALSE (Dither (2, 32).active());
    EXPECT_FALSE (Dither (0, 16).active());
    EXPECT_TRUE (Dither (2, 24).active());
}

TEST (OfflineTailPolicy, TheTailEndsAfterItsQuietFramesOrAtTheLimit)
{
    // Nominal 1000 frames of a 1500-frame buffer, as in the worked cases.
    struct Case
    {
        const char* name;
        std::function<float (int)> level;
        int64_t maxTail;
        int64_t keep;
        bool truncated;
    };
    // The kept length ends just after the last loud frame and never falls below the nominal 1000.
    // In the fifth case frames 1010 to 1072 are 63 quiet ones, too few to end the tail, so the
    // sound up to frame 1079 counts and 1080 are kept. A limit of 0 allows no tail at all and is
    // not reported as a truncation, even though the signal is still loud at the cut.
    const Case cases[] = {
        { "a tail that fades out", [] (int i) { return i < 1000 ? 0.5f : i < 1200 ? 1e-4f : 0.0f; }, 500, 1200, false },
        { "the same tail cut by its limit", [] (int i) { return i < 1000 ? 0.5f : i < 1200 ? 1e-4f : 0.0f; }, 100, 1100, true },
        { "silence", [] (int) { return 0.0f; }, 500, 1000, false },
        { "quiet before the first loud tail frame", [] (int i) { return i >= 1010 && i < 1020 ? 0.1f : 0.0f; }, 500, 1020, false },
        { "63 quiet frames do not end it", [] (int i) { return (i >= 1000 && i < 1010) || (i >= 1073 && i < 1080) ? 0.1f : 0.0f; }, 500, 1080, false },
        { "not finite counts as silence", [] (int i) { return i < 1000 ? 0.5f : std::numeric_limits<float>::quiet_NaN(); }, 500, 1000, false },
        { "just below the threshold", [] (int i) { return i < 1000 ? 0.5f : 0.99e-5f; }, 500, 1000, false },
        { "no limit", [] (int i) { return 0.5f; }, 0, 1000, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Only the first channel carries the level, so one loud channel has to be enough to keep a
        // frame.
        auto b = made (1500, [&] (int ch, int i) { return ch == 0 ? c.level (i) : 0.0f; });
        const auto trim = OfflineTailPolicy::trimToTail (b, 1000, c.maxTail);
        EXPECT_EQ (trim.keep, c.keep);
        EXPECT_EQ (trim.truncated, c.truncated);
        // The buffer itself is shortened, so the caller must not go on using its earlier length.
        EXPECT_EQ (b.getNumSamples(), c.keep);
    }
    juce::AudioBuffer<float> empty;
    EXPECT_EQ (OfflineTailPolicy::trimToTail (empty, 10, 10).keep, 0);
}

TEST_F (RenderWriters, EachFormatIsWrittenAsTheRequestAsks)
{
    struct Case
    {
        const char* fileType;
        int bits;
        bool mono;
        const char* soxBits;
        const char* encoding;
    };
    const Case cases[] = {
        { "wav", 16, false, "16", "Signed Integer PCM" },
        { "wav", 24, true, "24", "Signed Integer PCM" },
        { "wav", 32, false, "32", "Floating Point PCM" },
        { "aiff", 24, false, "24", "Signed Integer PCM" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.fileType) + " " + juce::String (c.bits));
        auto r = request (c.fileType, c.bits);
        r.convertToMono = c.mono;
        // The name comes from a temporary string whose characters live only until the end of this
        // statement, so file() has to be called within it.
        const auto f = file ((juce::String ("f") + c.fileType + juce::String (c.bits) + (c.fileType[0] == 'a' ? ".aiff" : ".wav")).toRawUTF8());
        RenderResult result;
        std::vector<juce::AudioBuffer<float>> blocks;
        // The phase runs on across blocks through b * 512 + i, so the ten blocks form one unbroken
        // sine of 5120 frames.
        for (int b = 0; b < 10; ++b)
            blocks.push_back (made (512, [b] (int, int i) { return 0.25f * std::sin (0.05f * (float) (b * 512 + i)); }));
        ASSERT_EQ (stream (r, f, blocks, result), "");
        EXPECT_EQ (soxi (f, "-b"), c.soxBits);
        EXPECT_EQ (soxi (f, "-e"), c.encoding);
        EXPECT_EQ (soxi (f, "-c"), c.mono ? "1" : "2");
        EXPECT_EQ (soxi (f, "-r"), "48000");
        // Frames per channel, so the count is the same for the mono file. It is far below the
        // nominal 96,000 of the request: a stream that stops early is not padded.
        EXPECT_EQ (soxi (f, "-s"), "5120");
        EXPECT_EQ (result.frames, 5120);
        EXPECT_NEAR (result.files.at (0).durationSec, 5120.0 / 48000.0, 1e-12);
        // sox gives the peak in decibels, so it is turned back into a linear value first; -12.04
        // dB is about 0.25. This also shows that the reported peak belongs to the audio in the
        // file.
        EXPECT_NEAR (std::pow (10.0, soxStats (f)["Pk lev dB"] / 20.0), result.peak, 1e-3);
        EXPECT_FALSE (partFileFor (f).exists());
    }
}

TEST_F (RenderWriters, StreamedDitherIsNoiseNotARepeatingBlock)
{
    // Silence at 16 bits with triangular dither: values of -1, 0 or +1 step, about a quarter of them not 0, and no
    // block a copy of the one before (restarting the generator per block would make a tone at the block rate).
    auto r = request ("wav", 16);
    r.dither = 2;
    const auto f = file ("dither.wav");
    RenderResult result;
    ASSERT_EQ (stream (r, f, std::vector<juce::AudioBuffer<float>> (8, made (512, [] (int, int) { return 0.0f; })), result), "");
    const auto samples = soxSamples (f);
    // Samples are interleaved, so eight blocks of 512 stereo frames make 8192 values, and the same
    // place in the next block lies 1024 values on.
    ASSERT_EQ (samples.size(), 8u * 512u * 2u);
    int nonZero = 0, repeats = 0;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        // One 16-bit step is 1/32768, so every value read back has to be a whole number after this
        // scaling.
        const double steps = samples[i] * 32768.0;
        EXPECT_NEAR (steps, std::round (steps), 1e-6);
        EXPECT_LE (std::abs (steps), 1.0);
        nonZero += steps != 0.0;
        // Zeros are left out of the count, since about three quarters of the samples are 0 and
        // would match by chance.
        if (i + 1024 < samples.size())
            repeats += samples[i] == samples[i + 1024] && samples[i] != 0.0f;
    }
    // The dither is the sum of two uniform values of up to half a step either way. It rounds to
    // something other than 0 when it exceeds half a step, which happens with probability 2 * (0.5
    // * 0.5 / 2) = 0.25.
    EXPECT_NEAR ((double) nonZero / (double) samples.size(), 0.25, 0.03);
    // In independent noise about one non-zero sample in eight meets the same value a block later.
    // A generator restarted per block would repeat every non-zero sample but those of the last
    // block, well over the half allowed here.
    EXPECT_LT (repeats, nonZero / 2);
}

TEST_F (RenderWriters, TheStreamedTailIsTrimmedAndItsLimitReported)
{
    auto r = request();
    r.maxTailSeconds = 2.0;   // 96,000 frames of room after the nominal 96,000 (4 beats at 2 per second)
    struct Case
    {
        const char* name;
        std::function<float (int64_t)> level;
        int64_t frames;
        bool truncated;
    };
    const Case cases[] = {
        { "silence after the end", [] (int64_t i) { return i < 96000 ? 0.1f : 0.0f; }, 96000, false },
        { "a tail of 1000 frames", [] (int64_t i) { return i < 97000 ? 0.1f : 0.0f; }, 97000, false },
        { "a tail that outlasts the limit", [] (int64_t) { return 0.1f; }, 192000, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StreamRender render (r, 48000.0, 2.0, 512, cancel);
        EXPECT_EQ (render.nominalFrames(), 96000);
        EXPECT_EQ (render.maxTailFrames(), 96000);
        // The mix has to run for the nominal length plus the full tail: 192,000 frames are 4 s, or
        // 8 beats.
        EXPECT_DOUBLE_EQ (render.mixLengthBeats(), 8.0);
        const auto f = file ("tail.wav");
        ASSERT_EQ (render.open (f), "");
        // Feeds 391 blocks, 200,192 frames, which is more than the 192,000 the render has room
        // for. The surplus must be accepted without an error and must not reach the file.
        for (int64_t at = 0; at < 200000; at += 512)
            ASSERT_EQ (render.consume (made (512, [&] (int, int i) { return c.level (at + i); }), 512), "");
        RenderResult result;
        ASSERT_EQ (render.finish (result, "t1", "Bass"), "");
        EXPECT_EQ (soxi (f, "-s"), juce::String (c.frames));
        EXPECT_EQ (result.frames, c.frames);
        EXPECT_EQ (result.tailTruncated, c.truncated);
    }
}

TEST_F (RenderWriters, TheBufferWriterFoldsNormalisesAndConverts)
{
    // Two seconds at 48 kHz, peak 0.5, written at 44.1 kHz normalised: 88,200 frames peaking at 0 dBFS.
    auto r = request ("wav", 24);
    r.normalize = true;
    // The channels peak at different levels. The gain comes from the louder one and applies to
    // both, so the balance between them stays.
    auto b = made (96000, [] (int c, int i) { return (c == 0 ? 0.5f : 0.25f) * std::sin (0.01f * (float) i); });
    const auto f = file ("buffer.wav");
    RenderResult result;
    ASSERT_EQ (writeRenderBuffer (b, r, 48000.0, 44100.0, f, "t1", "Bass", result, cancel), "");
    // 96,000 frames * 44,100 / 48,000 = 88,200, so the duration stays at 2 s once it is counted at
    // the new rate.
    EXPECT_EQ (soxi (f, "-s"), "88200");
    EXPECT_EQ (soxi (f, "-r"), "44100");
    EXPECT_NEAR (result.files.at (0).durationSec, 2.0, 1e-9);
    EXPECT_NEAR (soxStats (f)["Pk lev dB"], 0.0, 0.05);

    // Opposite channels fold to silence: the peak reported is that of the silence written.
    r = request();
    r.convertToMono = true;
    auto opposite = made (4800, [] (int c, int i) { return (c == 0 ? 0.8f : -0.8f) * std::sin (0.01f * (float) i); });
    const auto g = file ("folded.wav");
    RenderResult folded;
    ASSERT_EQ (writeRenderBuffer (opposite, r, 48000.0, 48000.0, g, "t1", "Bass", folded, cancel), "");
    EXPECT_EQ (soxi (g, "-c"), "1");
    // The peak is measured after the fold; taken before it, this would be about 0.8 for a silent
    // file.
    EXPECT_EQ (folded.peak, 0.0f);

    // Channels without frames are refused by name, and so is an output rate of 0 further down;
    // neither ends as an empty file.
    juce::AudioBuffer<float> empty (2, 0);
    EXPECT_EQ (writeRenderBuffer (empty, r, 48000.0, 48000.0, g, "t1", "Bass", folded, cancel), "Empty render buffer");
    auto one = made (10, [] (int, int) { return 0.1f; });
    EXPECT_EQ (writeRenderBuffer (one, r, 48000.0, 0.0, g, "t1", "Bass", folded, cancel), "Invalid sample rate");
}

TEST_F (RenderWriters, NormalisedIntegerFilesHoldFullScaleOnTheLargestPositiveCode)
{
    // The loudest sample is positive: normalised it is exactly +1.0, which an integer file holds as its largest
    // positive code, one step below 1.0 (one code more is the most negative one, -1.0). The trough of -0.25 becomes
    // -0.5, which the file holds exactly.
    const auto signal = made (4800, [] (int, int i) { return i == 1000 ? 0.5f : i == 2000 ? -0.25f : 0.2f * std::sin (0.01f * (float) i); });
    for (const int bits : { 16, 24 })
        for (const bool streamed : { true, false })
        {
            SCOPED_TRACE (juce::String (bits) + (streamed ? " bits, streamed" : " bits, from a buffer"));
            auto r = request ("wav", bits);
            r.normalize = true;
            const auto f = file ("full-scale.wav");
            RenderResult result;
            if (streamed)
            {
                // As the renderer does: a peak pass, then the stream at the gain it gives.
                PeakSink peaks (false, cancel);
                ASSERT_EQ (peaks.consume (signal, signal.getNumSamples()), "");
                StreamRender render (r, 48000.0, 2.0, 512, cancel);
                // The gain is set before the file is opened and any block is consumed, since
                // samples already written cannot be scaled afterwards.
                render.setGain (peaks.gain());
                ASSERT_EQ (render.open (f), "");
                ASSERT_EQ (render.consume (signal, signal.getNumSamples()), "");
                ASSERT_EQ (render.finish (result, "t1", "Bass"), "");
            }
            else
            {
                // The buffer writer works on a copy, so the signal stays the same for all four
                // runs.
                auto copy = signal;
                ASSERT_EQ (writeRenderBuffer (copy, r, 48000.0, 48000.0, f, "t1", "Bass", result, cancel), "");
            }
            // The peak reported is that of the normalised signal, not of the code stored: 1.0,
            // although the integer file ends one step below.
            EXPECT_EQ (result.peak, 1.0f);
            const auto samples = soxSamples (f);
            ASSERT_EQ (samples.size(), 2u * 4800u);
            // One step is 2^(1 - bits): at 16 bits the largest code is 1 - 1/32768, about 0.99997.
            const float largestCode = 1.0f - std::ldexp (1.0f, 1 - bits);
            // Frame 1000 sits at index 2000 for the left channel and 2001 for the right.
            EXPECT_EQ (samples[2 * 1000], largestCode);
            EXPECT_EQ (samples[2 * 1000 + 1], largestCode);
            EXPECT_EQ (*std::max_element (samples.begin(), samples.end()), largestCode);
            EXPECT_EQ (*std::min_element (samples.begin(), samples.end()), -0.5f) << "nothing wrapped to -1.0";
        }
}

TEST_F (RenderWriters, AFailedOrCancelledRenderLeavesTheEarlierFile)
{
    const auto f = file ("keep.wav");
    RenderResult first;
    auto r = request();
    ASSERT_EQ (stream (r, f, { made (4800, [] (int, int) { return 0.3f; }) }, first), "");
    const auto before = contentsOf (f);

    // Cancelled in the middle of a streamed render.
    {
        // The inner scope matters: the render is destroyed at its end with neither finish nor
        // abort called, and the checks after it expect the part file to be gone by then.
        StreamRender render (r, 48000.0, 2.0, 512, cancel);
        ASSERT_EQ (render.open (f), "");
        ASSERT_EQ (render.consume (made (512, [] (int, int) { return 0.9f; }), 512), "");
        cancel = true;
        // Setting the flag between two blocks is enough, as the next consume reads it and gives up
        // with this text.
        EXPECT_EQ (render.consume (made (512, [] (int, int) { return 0.9f; }), 512), "Cancelled");
        cancel = false;
    }
    EXPECT_EQ (contentsOf (f), before);
    EXPECT_FALSE (partFileFor (f).exists());

    // Cancelled before the buffer writer's first chunk.
    auto big = made (20000, [] (int, int) { return 0.9f; });
    cancel = true;
    RenderResult second;
    EXPECT_EQ (writeRenderBuffer (big, r, 48000.0, 48000.0, f, "t1", "Bass", second, cancel), "Cancelled");
    cancel = false;
    EXPECT_EQ (contentsOf (f), before);
    // A cancelled render must not list a file, or a caller would take the earlier file for the new
    // result.
    EXPECT_TRUE (second.files.empty());
}

TEST_F (RenderWriters, AFullDiskIsAFailureAndNeverAShortFile)
{
    // 256 KiB hold the first render of 0.5 s but not the second of 2 s; the first stays as it was.
    FullVolume volume (256 * 1024);
    const auto outcome = volume.run ([] (const juce::File& dir) {
        // The lambda captures nothing, so it brings its own flag and hands its findings back in
        // one object; the expectations on them follow outside.
        std::atomic<bool> never { false };
        const auto f = dir.getChildFile ("mix.wav");
        auto r = request ("wav", 16);
        auto small = made (24000, [] (int, int i) { return 0.2f * std::sin (0.02f * (float) i); });
        RenderResult a, b;
        auto* o = new juce::DynamicObject();
        o->setProperty ("first", writeRenderBuffer (small, r, 48000.0, 48000.0, f, "t1", "Bass", a, never));
        const auto size = f.getSize();
        auto large = made (96000, [] (int, int i) { return 0.2f * std::sin (0.02f * (float) i); });
        o->setProperty ("second", writeRenderBuffer (large, r, 48000.0, 48000.0, f, "t1", "Bass", b, never));
        // Only the size is compared here. Together with the absent part file it shows that the
        // failed render neither replaced nor shortened the first one.
        o->setProperty ("kept", f.getSize() == size);
        o->setProperty ("files", (int) b.files.size());
        o->setProperty ("partLeft", partFileFor (f).exists());
        return juce::var (o);
    });
    // Stops the test if the run gave no object, since every check below reads a property from it.
    ASSERT_TRUE (outcome.isObject());
    EXPECT_EQ (outcome["first"].toString(), "");
    // The cause comes first: a full volume as such, a file-size limit as such.
    EXPECT_EQ (outcome["second"].toString(), juce::String (volume.mounted ? "Disk full" : "File size limit reached")
                                                 + ": failed writing audio file " + volume.dir.getChildFile ("mix.wav").getFullPathName());
    EXPECT_TRUE ((bool) outcome["kept"]);
    EXPECT_EQ ((int) outcome["files"], 0);
    EXPECT_FALSE ((bool) outcome["partLeft"]);
}

TEST_F (RenderWriters, ThePartFileOfARenderStillRunningIsReadableUpToAboutASecondBefore)
{
    const auto f = file ("long.wav");
    // Plain text in place of audio makes any early write to the destination show up at once.
    f.replaceWithText ("the earlier mix");
    auto r = request ("wav", 32);
    StreamRender render (r, 48000.0, 2.0, 512, cancel);
    ASSERT_EQ (render.open (f), "");
    // The left channel is constant and the request asks for 32-bit floats, so 0.25 can be compared
    // exactly when it is read back.
    const auto block = made (4800, [] (int c, int i) { return c == 0 ? 0.25f : -0.001f * (float) (i % 100); });
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ (render.consume (block, 4800), "");
    // A write more than a second after the file was opened brings its header up to date.
    juce::Thread::sleep ((int) ReplacingAudioFile::checkpointIntervalMs + 100);
    // Time alone does not update the header: it takes a write after the interval has passed, and
    // this block provides it.
    ASSERT_EQ (render.consume (block, 4800), "");
    const auto part = partFileFor (f);
    ASSERT_TRUE (part.existsAsFile());
    // The type is given explicitly, so that sox does not have to work it out from the name of the
    // part file.
    const auto samples = soxSamples (part, { "-t", "wav" });
    // The checkpoint comes with the first write after the second is up: the first slice of the last block.
    EXPECT_GT (samples.size(), 2u * 10 * 4800) << "every frame written until the checkpoint";
    EXPECT_LE (samples.size(), 2u * 11 * 4800);
    EXPECT_TRUE (soxComplaints (part, { "-t", "wav" }).isEmpty()) << soxComplaints (part, { "-t", "wav" }).joinIntoString (" | ");
    if (samples.size() > 1)
        EXPECT_EQ (samples[0], 0.25f);
    EXPECT_EQ (f.loadFileAsString(), "the earlier mix") << "the destination is untouched until the render is done";
    // Aborting has to remove the part file at once, while the render object still exists.
    render.abort();
    EXPECT_FALSE (part.exists());
    EXPECT_EQ (f.loadFileAsString(), "the earlier mix");
}

// Integer files hold each sample rounded to the nearest step, ties to even, clamped to the depth's range, and 0 for a
// sample that is not finite.
TEST (RenderWriterRounding, EachSampleIsRoundedTiesToEvenClampedAndNotFiniteIsZero)
{
    // This test reads the file back with JUCE's own WAV reader and does not use the fixture, so it
    // also runs where sox is absent.
    TempFolder tmp;
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        double steps;       // the sample, in steps of the depth; 0: `value` instead
        float value;
        int64_t code;       // the step the file holds; INT64_MIN / MAX: the depth's lowest / highest
    };
    constexpr int64_t lowest = INT64_MIN, highest = INT64_MAX;
    // 2.5 goes down to 2 and 3.5 up to 4, as both ties go to the even step. +1.0 has no code of
    // its own and takes the highest, while -1.0 is exactly the lowest. Infinities give 0 and are
    // not clamped, although a large finite value such as 1e30 is.
    const Case cases[] = {
        { 0.0, 0.0f, 0 },         { 0.0, -0.0f, 0 },   { 2.5, 0, 2 },      { 3.5, 0, 4 },       { -2.5, 0, -2 },
        { -3.5, 0, -4 },          { 2.4999, 0, 2 },    { 2.5001, 0, 3 },   { -0.5, 0, 0 },      { 0.0, 1.0f, highest },
        { 0.0, -1.0f, lowest },   { 0.0, 2.0f, highest }, { 0.0, -2.0f, lowest }, { 0.0, 1.0e30f, highest },
        { 0.0, std::numeric_limits<float>::quiet_NaN(), 0 }, { 0.0, inf, 0 }, { 0.0, -inf, 0 },
    };
    for (const int bits : { 16, 24 })
    {
        SCOPED_TRACE (bits);
        // A power of two, so dividing steps such as 2.5 by it is exact in a float and the ties
        // remain true ties.
        const double scale = (double) (1 << (bits - 1));
        const int n = (int) std::size (cases);
        juce::AudioBuffer<float> block (2, n);
        for (int i = 0; i < n; ++i)
        {
            // Zero steps selects `value`, which is how the rows for signed zero, full scale and
            // values that are not finite get in.
            const float x = cases[i].steps == 0.0 ? cases[i].value : (float) (cases[i].steps / scale);
            block.setSample (0, i, x);
            block.setSample (1, i, -x);
        }
        const auto f = tmp.dir.getChildFile ("rounding" + juce::String (bits) + ".wav");
        FileFormat format;
        format.bits = bits;
        PcmStreamWriter writer;
        std::atomic<bool> cancel { false };
        ASSERT_EQ (openPcmStream (writer, f, format), "");
        ASSERT_EQ (writePcmStreamBlock (writer, block, n, cancel), "");
        // The stream is closed before the file is opened for reading, so that the reader meets a
        // completed file.
        ASSERT_EQ (closePcmStream (writer), "");

        juce::WavAudioFormat wav;
        // The reader takes over the released stream, and the last argument has it deleted even if
        // no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (f.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        std::vector<int> left ((size_t) n), right ((size_t) n);
        int* rows[2] = { left.data(), right.data() };
        // The integer read returns samples aligned to the top of 32 bits, so the checks shift them
        // down by 32 - bits: by 16 for a 16-bit file and by 8 for a 24-bit one.
        ASSERT_TRUE (reader->read (rows, 2, 0, n, false));
        // The range is not symmetric: at 16 bits it runs from -32768 to 32767.
        const int64_t lo = -(int64_t) scale, hi = (int64_t) scale - 1;
        const auto expected = [&] (int64_t code) { return code == lowest ? lo : code == highest ? hi : code; };
        for (int i = 0; i < n; ++i)
        {
            EXPECT_EQ (left[(size_t) i] >> (32 - bits), expected (cases[i].code)) << "case " << i;
            // The negated sample: a mirrored tie still goes to even, and what clamps at one end clamps at the other.
            const int64_t mirrored = cases[i].code == lowest ? hi : cases[i].code == highest ? lo : -cases[i].code;
            EXPECT_EQ (right[(size_t) i] >> (32 - bits), mirrored) << "case " << i << " negated";
        }
    }
}
