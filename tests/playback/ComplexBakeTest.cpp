// The complex bake on generated files and buffers: its length, pitch and timing against the tempo arithmetic,
// every error it reports, the frames it decodes, and the reuse of bakes whose inputs did not change.
#include "StretchTestSupport.h"

#include "playback/ComplexBake.h"
#include "support/AudioFileSupport.h"

#include <gtest/gtest.h>

using namespace stretchtest;
using StretchEngine::BakeParams;

namespace
{
// WAV files whose readers count the frames they decode.
struct CountingReader : juce::AudioFormatReader
{
    // The base class gets no stream, because the wrapped reader already has it and does all the
    // reading.
    CountingReader (juce::AudioFormatReader* wrapped, std::atomic<int64_t>& counter)
        : juce::AudioFormatReader (nullptr, "counting"), inner (wrapped), count (counter)
    {
        // Users of a reader take these values from its public fields, so they are copied from the
        // wrapped reader. Left unset, the file would seem to have no rate, channels or length.
        sampleRate = inner->sampleRate;
        bitsPerSample = inner->bitsPerSample;
        lengthInSamples = inner->lengthInSamples;
        numChannels = inner->numChannels;
        usesFloatingPointData = inner->usesFloatingPointData;
    }

    bool readSamples (int* const* dest, int channels, int offset, juce::int64 start, int frames) override
    {
        // Counts the frames asked for, before the read, whether or not the read succeeds.
        count += frames;
        return inner->readSamples (dest, channels, offset, start, frames);
    }

    // Owns the wrapped reader. The counter below is only referred to, so it must outlive the
    // reader.
    std::unique_ptr<juce::AudioFormatReader> inner;
    std::atomic<int64_t>& count;
};

struct CountingWav : juce::WavAudioFormat
{
    explicit CountingWav (std::atomic<int64_t>& counter) : count (counter) {}

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStream) override
    {
        // Passes on a null from the WAV format, so a file that cannot be opened fails just as it
        // would without the counting.
        auto* reader = juce::WavAudioFormat::createReaderFor (stream, deleteStream);
        return reader != nullptr ? new CountingReader (reader, count) : nullptr;
    }

    std::atomic<int64_t>& count;
};

class ComplexBake : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The manager takes ownership of the format. It is the sole format registered here, so
        // whatever is decoded through this manager is counted.
        formats.registerFormat (new CountingWav (decoded), true);
        // createTempFile only picks an unused name, so the directory has to be made before files
        // are written in it.
        dir = juce::File::createTempFile ("bake");
        dir.createDirectory();
    }
    void TearDown() override { dir.deleteRecursively(); }

    // The tone is 1000 Hz up to switchSeconds and 1500 Hz after it. A switch time equal to the
    // length gives 1000 Hz throughout.
    juce::File writeTwoTones (const char* name, double rate, double seconds, double switchSeconds)
    {
        const auto audio = twoTones (rate, seconds, 1000.0, 1500.0, switchSeconds);
        const auto f = dir.getChildFile (name);
        EXPECT_TRUE (orvantix::test::writeWav (f, rate, 2, audio->getNumSamples(), [&] (int c, int64_t i) {
            return audio->getSample (c, (int) i);
        }));
        return f;
    }

    // Sets a file and no asset, so the audio must be decoded. The result is an error text, empty
    // on success; an empty text with a null buffer means that no bake is needed.
    juce::String bake (const BakeParams& p, const juce::File& file, std::shared_ptr<const juce::AudioBuffer<float>>& out)
    {
        StretchEngine::BakeSource source;
        source.file = file;
        source.formats = &formats;
        return StretchEngine::bakeComplex (p, source, out);
    }

    // Leaves sessionRate at its default. The tests below expect lengths at 48 kHz, such as 96,000
    // frames for 4 beats at 120 BPM.
    static BakeParams params (double lengthBeats, double bpm = 120.0)
    {
        BakeParams p;
        p.lengthBeats = lengthBeats;
        p.bpm = bpm;
        return p;
    }

    // Replaces the markers that were there. The list must fit the fixed array in BakeParams.
    static void warp (BakeParams& p, std::initializer_list<RtWarpMarker> markers)
    {
        p.warped = true;
        p.markerCount = 0;
        for (const auto& m : markers)
            p.markers[p.markerCount++] = m;
    }

    // Copies the left channel alone, which is enough to measure pitch and timing.
    static Render asRender (const juce::AudioBuffer<float>& b)
    {
        Render r;
        for (int i = 0; i < b.getNumSamples(); ++i)
            r.left.push_back (b.getSample (0, i));
        return r;
    }

    // Declared before the format manager so that it is destroyed after it, since the registered
    // format refers to it.
    std::atomic<int64_t> decoded { 0 };
    juce::AudioFormatManager formats;
    juce::File dir;
};
} // namespace

TEST_F (ComplexBake, BakesToExactlyTheClipLengthAtTheTempoAndKeepsPitchAndTiming)
{
    // Two tones laid over 8 beats at 120 BPM (switch at beat 4), baked at 96 BPM: 8 beats are 5 s = 240,000
    // frames, the switch falls at 2.5 s, and both tones keep their frequency, also from a 44.1 kHz file.
    struct Case
    {
        double fileRate;
        float semitones, cents;
        double bpm;
    };
    // The first two cases test the stretch and the last two the pitch. Seven semitones move 1000
    // Hz to about 1498 Hz. The 150 cents count as 100, so 1000 Hz is expected at about 1059.5 Hz.
    for (const auto& c : { Case { 48000.0, 0.0f, 0.0f, 96.0 }, Case { 44100.0, 0.0f, 0.0f, 96.0 },
                           Case { 44100.0, 7.0f, 0.0f, 120.0 }, Case { 48000.0, 0.0f, 150.0f, 120.0 } })
    {
        const auto file = writeTwoTones ("tones.wav", c.fileRate, 4.0, 2.0);
        auto p = params (8.0, c.bpm);
        // Ties 8 beats to 4 s of the file. At 96 BPM that is a stretch by 1.25; at 120 BPM 8 beats
        // already last 4 s, so only the pitch changes.
        warp (p, { { 0.0, 0.0 }, { 8.0, 4.0 } });
        p.pitchCoarse = c.semitones;
        p.pitchFine = c.cents;
        p.complexProEnvelope = 0.0f; // kept formants would take a transposed pure tone's energy away
        std::shared_ptr<const juce::AudioBuffer<float>> out;
        ASSERT_EQ (bake (p, file, out), "");
        ASSERT_NE (out, nullptr);
        const double seconds = 8.0 * 60.0 / c.bpm;
        EXPECT_EQ (out->getNumSamples(), (int) std::lround (seconds * 48000.0));
        // Fine pitch is held at 100 cents.
        const double ratio = std::exp2 ((c.semitones + std::min (c.cents, 100.0f) / 100.0) / 12.0);
        const auto r = asRender (*out);
        // The windows keep clear of the switch at half the length. For a 5 s bake they cover 1.0
        // to 2.25 s here and 2.75 to 4.0 s for the second tone.
        EXPECT_NEAR (builtintest::centsBetween (r.frequency (0.2 * seconds, 0.45 * seconds, 1000.0 * ratio), 1000.0 * ratio), 0.0, 5.0)
            << c.fileRate << " " << c.semitones;
        EXPECT_NEAR (builtintest::centsBetween (r.frequency (0.55 * seconds, 0.8 * seconds, 1500.0 * ratio), 1500.0 * ratio), 0.0, 5.0);
        EXPECT_NEAR (r.switchSeconds (1000.0 * ratio, 1500.0 * ratio), seconds / 2.0, 0.03);
    }
}

TEST_F (ComplexBake, NeedsNoBakeForAnUnchangedClipAndBakesATransposedOne)
{
    const auto file = writeTwoTones ("sine.wav", 48000.0, 2.0, 2.0);
    std::shared_ptr<const juce::AudioBuffer<float>> out;
    // 4 beats at 120 BPM over a 2 s file: the span is within 0.2 % of the 96,000 output frames.
    EXPECT_EQ (bake (params (4.0), file, out), "");
    EXPECT_EQ (out, nullptr);
    // The file's length and rate are enough to decide this, so no audio is read.
    EXPECT_EQ (decoded.load(), 0);

    auto up = params (4.0);
    // An octave up turns 1000 Hz into 2000 Hz. The span still matches the output length, so the
    // transposition alone calls for the bake.
    up.pitchCoarse = 12.0f;
    ASSERT_EQ (bake (up, file, out), "");
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (out->getNumSamples(), 96000);
    EXPECT_NEAR (builtintest::centsBetween (asRender (*out).frequency (0.3, 1.7, 2000.0), 2000.0), 0.0, 5.0);
}

TEST_F (ComplexBake, MarkersThatRunBackwardsGiveAUniformStretch)
{
    // Markers at (0 b, 0 s), (2 b, 1.5 s), (4 b, 1 s): the span is 0 .. 1.5 s, stretched evenly over 2 s, so the
    // switch at 0.75 s of the file lands at 1 s.
    const auto file = writeTwoTones ("tones.wav", 48000.0, 2.0, 0.75);
    auto p = params (4.0);
    warp (p, { { 0.0, 0.0 }, { 2.0, 1.5 }, { 4.0, 1.0 } });
    std::shared_ptr<const juce::AudioBuffer<float>> out;
    ASSERT_EQ (bake (p, file, out), "");
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (out->getNumSamples(), 96000);
    // An even stretch of 2 / 1.5 takes 0.75 s to 1.0 s. Had the first two markers been followed as
    // they stand, 1.5 s played in 1 s, the switch would fall at 0.5 s instead.
    EXPECT_NEAR (asRender (*out).switchSeconds (1000.0, 1500.0), 1.0, 0.03);
}

TEST_F (ComplexBake, DecodesOnlyTheSpanItStretches)
{
    // 4 beats from 4 s into a 10 s file: 96,001 frames of 480,000 are decoded.
    const auto file = writeTwoTones ("long.wav", 48000.0, 10.0, 5.0);
    auto p = params (4.0);
    p.offsetBeats = 8.0;
    // Without a transposition this unwarped clip would need no bake, and nothing would be decoded.
    p.pitchCoarse = 1.0f;
    std::shared_ptr<const juce::AudioBuffer<float>> out;
    ASSERT_EQ (bake (p, file, out), "");
    ASSERT_NE (out, nullptr);
    // 2 s at 48 kHz are 96,000 frames. The upper bound leaves two frames for rounding at the
    // span's ends.
    EXPECT_GE (decoded.load(), 96000);
    EXPECT_LE (decoded.load(), 96002);

    // A span past the limit at the session rate (3.9 M frames at 8 kHz are 23.4 M at 48 kHz) fails before any
    // frame is decoded.
    decoded = 0;
    const auto huge = dir.getChildFile ("huge.wav");
    ASSERT_TRUE (orvantix::test::writeWav (huge, 8000.0, 1, 3900000, [] (int, int64_t) { return 0.0f; }, 16));
    // 3,900,000 frames at 8 kHz last 487.5 s, which is 975 beats at 120 BPM, so the clip covers
    // the whole file.
    auto whole = params (3900000.0 / 8000.0 * 2.0);
    whole.pitchCoarse = 1.0f;
    EXPECT_EQ (bake (whole, huge, out), "stretch: source too long for offline bake");
    EXPECT_EQ (decoded.load(), 0);
}

TEST_F (ComplexBake, ReportsWhatItCannotBake)
{
    const auto file = writeTwoTones ("sine.wav", 48000.0, 2.0, 2.0);
    const auto empty = dir.getChildFile ("empty.wav");
    ASSERT_TRUE (orvantix::test::writeWav (empty, 48000.0, 1, 0, [] (int, int64_t) { return 0.0f; }));
    const auto missing = dir.getChildFile ("missing.wav");

    struct Case
    {
        const char* name;
        std::function<void (BakeParams&)> edit;
        juce::File file;
        juce::String error;
    };
    // Time ratio is output time over source time. In the first case 4 beats, or 2 s, are made from
    // 0.08 s, a ratio of 25; in the second 0.1 beat, or 0.05 s, from 2 s, a ratio of 0.025. The
    // offset of 100 beats lies 50 s into a 2 s file.
    const Case cases[] = {
        { "ratio25", [] (BakeParams& p) { warp (p, { { 0.0, 0.0 }, { 4.0, 0.08 } }); }, file, "stretch: time ratio out of range" },
        { "ratioBelow005", [] (BakeParams& p) { p.lengthBeats = 0.1; warp (p, { { 0.0, 0.0 }, { 0.1, 2.0 } }); }, file, "stretch: time ratio out of range" },
        { "noLength", [] (BakeParams& p) { p.lengthBeats = 0.0; }, file, "stretch: invalid source/length" },
        { "noRate", [] (BakeParams& p) { p.sessionRate = 0.0; }, file, "stretch: invalid sample rate" },
        { "pastTheFile", [] (BakeParams& p) { p.offsetBeats = 100.0; }, file, "stretch: empty source span" },
        { "emptyFile", [] (BakeParams&) {}, empty, "stretch: empty sample" },
        { "missingFile", [] (BakeParams&) {}, missing, "stretch: could not decode " + missing.getFullPathName() },
    };
    for (const auto& c : cases)
    {
        // Each case starts from valid parameters, so its one edit, or its file, is what causes the
        // error.
        auto p = params (4.0);
        c.edit (p);
        std::shared_ptr<const juce::AudioBuffer<float>> out;
        EXPECT_EQ (bake (p, c.file, out), c.error) << c.name;
        EXPECT_EQ (out, nullptr) << c.name;
    }

    // A source of one frame; a span that starts before the file starts at frame 0.
    const juce::AudioBuffer<float> one (1, 1);
    std::shared_ptr<const juce::AudioBuffer<float>> out;
    // This overload takes the audio itself with its rate, so no file or decoder has a part in the
    // error.
    EXPECT_EQ (StretchEngine::bakeComplex (params (4.0), one, 48000.0, false, out), "stretch: invalid source/length");
    const auto audio = twoTones (48000.0, 2.0, 1000.0, 1000.0, 1.0);
    EXPECT_EQ (StretchEngine::bakeComplex (params (4.0), *audio, 0.0, false, out), "stretch: invalid sample rate");
    auto early = params (4.0);
    // One beat at 120 BPM puts the start 0.5 s before the audio. The bake still has the full
    // length of 4 beats.
    early.offsetBeats = -1.0;
    ASSERT_EQ (StretchEngine::bakeComplex (early, *audio, 48000.0, false, out), "");
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (out->getNumSamples(), 96000);
}

TEST_F (ComplexBake, AResidentAssetIsBakedFromMemoryAtItsPlayRate)
{
    auto asset = std::make_shared<SampleStore::Asset>();
    // No file is written at this path, so the bake can succeed only from the samples in memory.
    asset->path = dir.getChildFile ("not-on-disk.wav").getFullPathName();
    asset->fileRate = asset->playRate = 44100.0;
    asset->whole = twoTones (44100.0, 4.0, 1000.0, 1500.0, 2.0);
    // Taken from the buffer, so the length the asset states agrees with the audio it holds.
    asset->lengthFrames = asset->whole->getNumSamples();
    asset->channels = 2;
    asset->wholeResident = true;

    auto p = params (8.0, 96.0);
    warp (p, { { 0.0, 0.0 }, { 8.0, 4.0 } });
    StretchEngine::BakeSource source;
    source.asset = asset;
    source.formats = &formats;
    std::shared_ptr<const juce::AudioBuffer<float>> out;
    ASSERT_EQ (StretchEngine::bakeComplex (p, source, out), "");
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (out->getNumSamples(), 240000);
    // The switch at 2 s of the 4 s source falls halfway through the 5 s bake.
    EXPECT_NEAR (asRender (*out).switchSeconds (1000.0, 1500.0), 2.5, 0.03);
}

TEST_F (ComplexBake, ARepublicationWithUnchangedInputsReusesTheBake)
{
    const auto file = writeTwoTones ("sine.wav", 48000.0, 2.0, 2.0);
    StretchEngine::BakeSource source;
    source.file = file;
    source.formats = &formats;
    auto p = params (4.0);
    p.pitchCoarse = 3.0f;
    StretchEngine::BakeCache cache;

    std::shared_ptr<const juce::AudioBuffer<float>> first, again, changed;
    // Each publication is a round of the cache: begin, the bakes it needs, then commit to keep
    // them or abandon to give them up.
    cache.begin();
    ASSERT_EQ (cache.bake (p, source, first), "");
    cache.commit();
    EXPECT_EQ (cache.bakesRun(), 1);

    // A mixer edit republishes the same clip: the same audio, nothing stretched again.
    cache.begin();
    ASSERT_EQ (cache.bake (p, source, again), "");
    cache.commit();
    // The same buffer must come back, not an equal one, and the count of bakes run must stand
    // still.
    EXPECT_EQ (again, first);
    EXPECT_EQ (cache.bakesRun(), 1);

    // A transposition edit bakes anew, and the old bake is gone once that publication is in.
    auto q = p;
    q.pitchCoarse = 4.0f;
    cache.begin();
    ASSERT_EQ (cache.bake (q, source, changed), "");
    cache.commit();
    EXPECT_NE (changed, first);
    EXPECT_EQ (cache.bakesRun(), 2);
    // The commit drops what its round did not use, here the bake at pitch 3.
    EXPECT_EQ (cache.size(), 1u);

    // A failed publication keeps the published bakes.
    cache.begin();
    // This round asked for no bake, so a commit here would have dropped the published one. After
    // abandon the next round still finds it.
    cache.abandon();
    cache.begin();
    ASSERT_EQ (cache.bake (q, source, again), "");
    EXPECT_EQ (again, changed);
    EXPECT_EQ (cache.bakesRun(), 2);
}

TEST_F (ComplexBake, TheViewPlaysTheBakeFromItsStartAtTheSessionRate)
{
    const auto audio = twoTones (44100.0, 2.0, 1000.0, 1000.0, 1.0);
    RtClipView view = clipOver (*audio, 44100.0, StretchEngine::Mode::complexBake, 4.0);
    view.usesVoice = false;
    // Not zero, so the check after adoptBake shows that it was cleared.
    view.offsetBeats = 0.5;
    warpOver (view, 4.0, 1.5);
    view.pitchFine = 30.0f;
    const auto p = StretchEngine::bakeParamsOf (view, true, 100.0, 48000.0);
    EXPECT_TRUE (p.warped);
    EXPECT_EQ (p.markerCount, 2);
    EXPECT_EQ (p.markers[1].seconds, 1.5);
    EXPECT_EQ (p.offsetBeats, 0.5);
    EXPECT_EQ (p.pitchFine, 30.0f);

    std::shared_ptr<const juce::AudioBuffer<float>> out;
    ASSERT_EQ (StretchEngine::bakeComplex (p, *audio, 44100.0, p.hiQ, out), "");
    ASSERT_NE (out, nullptr);
    RtGraph graph;
    // Offset and warp are already worked into the baked audio, so the view must lose them or they
    // would be applied twice. The view's rate becomes that of the bake.
    StretchEngine::adoptBake (view, graph, out, 48000.0);
    EXPECT_TRUE (view.baked);
    EXPECT_FALSE (view.warped);
    EXPECT_EQ (view.markerCount, 0);
    EXPECT_EQ (view.offsetBeats, 0.0);
    EXPECT_EQ (view.fileRate, 48000.0);
    EXPECT_EQ (view.bakedLength, 115200); // 4 beats at 100 BPM
    // The view keeps a bare pointer into the bake. The share added to graph.buffers keeps that
    // memory alive for as long as the graph exists.
    EXPECT_EQ (view.bakedL, out->getReadPointer (0));
    ASSERT_EQ (graph.buffers.size(), 1u);
    EXPECT_EQ (graph.buffers[0], out);
}
