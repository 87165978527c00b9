// The direct clip path renders a block a segment at a time (one warp mapping per segment, reads straight from the
// frames in memory, fades as gain ramps). Each case is checked against the same block computed a sample at a time
// from the warp map's own mapping, read and fades: the segments must give the same samples and count the same misses,
// across chunk edges, loop wraps, warp markers, fade edges, transposition and rates other than the engine's.
#include "support/AudioFileSupport.h"

#include "playback/ClipRendering.h"
#include "playback/SampleStore.h"
#include "playback/WarpMap.h"

#include <cmath>
#include <cstring>
#include <functional>

using namespace orvantix::test;

namespace
{
constexpr double rate = 48000.0;
constexpr double bpm = 120.0;
constexpr int block = 4096;
constexpr int64_t fileFrames = 12 * 48000;   // stereo: more than is decoded whole

float leftAt (int64_t k) { return (float) (0.5 * std::sin ((double) k * 0.01)); }
float rightAt (int64_t k) { return (float) (0.5 * std::cos ((double) k * 0.013)); }

// The block as the clip path computed it a sample at a time, up to the clip's end: the position from the mapping at
// every sample (or, for a clip that neither loops nor bends, stepped on from the first), the frame through the clip
// reader, the fades at the sample's beat.
void referenceBlock (const RtClipView& clip, double beat, juce::AudioBuffer<float>& out, std::atomic<unsigned long long>* misses)
{
    const double samplesPerBeat = rate / (bpm / 60.0);
    const double ratio = clip.pitchCoarse == 0.0f ? 1.0 : std::pow (2.0, clip.pitchCoarse / 12.0);
    const double step = ratio * WarpMap::rateOf (clip) / rate;
    const bool linear = ! clip.loopOn && ! (clip.warped && clip.markerCount >= 2);
    float* left = out.getWritePointer (0);
    float* right = out.getWritePointer (out.getNumChannels() > 1 ? 1 : 0);
    WarpMap::ClipReader reader (clip, misses);
    double position = 0.0;
    const int end = juce::jmin (out.getNumSamples(), (int) std::ceil ((clip.startBeat + clip.lengthBeats - beat) * samplesPerBeat - 1.0e-9));
    for (int k = 0; k < end; ++k)
    {
        const double at = beat + k / samplesPerBeat;
        if (linear && k > 0)
            position += step;
        else
            position = ClipRendering::directReadPosition (clip, at - clip.startBeat, bpm);
        float l = 0.0f, r = 0.0f;
        if (! reader.read (position, l, r))
            continue;
        const float g = (float) WarpMap::fadeGain (clip, at) * clip.gain;
        if (left == right)
            left[k] += (l + r) * g;
        else
        {
            left[k] += l * g;
            right[k] += r * g;
        }
    }
}

struct ClipBlocks : ::testing::Test
{
    void SetUp() override
    {
        formats.registerBasicFormats();
        const auto file = folder.dir.getChildFile ("long.wav");
        ASSERT_TRUE (writeWav (file, rate, 2, fileFrames, [] (int c, int64_t k) { return c == 0 ? leftAt (k) : rightAt (k); }));
        ASSERT_EQ (store.open (file, formats, asset), juce::String());
        ASSERT_FALSE (asset->wholeResident);
        ASSERT_EQ (store.ensureRange (*asset, 0, fileFrames, formats), juce::String());
        whole[0].resize ((size_t) fileFrames);
        whole[1].resize ((size_t) fileFrames);
        for (int64_t k = 0; k < fileFrames; ++k)
        {
            whole[0][(size_t) k] = leftAt (k);
            whole[1][(size_t) k] = rightAt (k);
        }
    }

    RtClipView view (bool inMemory) const
    {
        RtClipView c;
        c.trackIndex = 0;
        c.asset = asset.get();
        c.bakedLength = (int32_t) fileFrames;
        c.fileRate = rate;
        c.lengthBeats = 16.0;
        c.gain = 0.8f;
        if (inMemory)
        {
            c.bakedL = whole[0].data();
            c.bakedR = whole[1].data();
        }
        return c;
    }

    TempFolder folder;
    juce::AudioFormatManager formats;
    SampleStore::Store store;
    std::shared_ptr<SampleStore::Asset> asset;
    std::vector<float> whole[2];
};
} // namespace

TEST_F (ClipBlocks, SegmentsGiveTheSamplesTheMappingGivesSampleBySample)
{
    struct Case
    {
        const char* name;
        double beat;                              // the block's first beat
        std::function<void (RtClipView&)> setup;
        bool inMemory = false;
        int channels = 2;
        int64_t onlyChunk = -1;                   // when >= 0, the only chunk left resident
    };
    const Case cases[] = {
        { "plain across a chunk edge", 2.6, [] (RtClipView&) {} },
        { "plain in memory", 2.6, [] (RtClipView&) {}, true },
        { "a 44.1 kHz file", 2.6, [] (RtClipView& c) { c.fileRate = 44100.0; } },
        { "transposed up a fifth", 1.3, [] (RtClipView& c) { c.pitchCoarse = 7.0f; } },
        { "offset and transposed down", 1.3, [] (RtClipView& c) { c.offsetBeats = 0.7; c.pitchCoarse = -5.0f; } },
        { "a loop wrap inside the block", 2.0, [] (RtClipView& c) { c.loopOn = true; c.loopStartBeat = 1.0; c.loopEndBeat = 2.05; } },
        { "a loop of 1/32 beat, in memory and transposed", 3.0,
          [] (RtClipView& c) { c.loopOn = true; c.loopStartBeat = 3.0; c.loopEndBeat = 3.0; c.pitchCoarse = 3.0f; }, true },
        { "warp markers inside the block", 1.98,
          [] (RtClipView& c) {
              c.warped = true;
              c.markerCount = 4;
              c.markers[0] = { 0.0, 0.0 };
              c.markers[1] = { 2.0, 0.9 };
              c.markers[2] = { 2.1, 1.05 };
              c.markers[3] = { 4.0, 2.0 };
          } },
        { "warped, looping and transposed", 2.0,
          [] (RtClipView& c) {
              c.warped = true;
              c.markerCount = 2;
              c.markers[0] = { 0.0, 0.1 };
              c.markers[1] = { 4.0, 2.3 };
              c.loopOn = true;
              c.loopStartBeat = 0.5;
              c.loopEndBeat = 2.1;
              c.pitchCoarse = 2.0f;
          } },
        { "overlapping fades with edges inside the block", 1.98,
          [] (RtClipView& c) { c.lengthBeats = 4.0; c.fadeInBeats = 2.05; c.fadeOutBeats = 2.0; } },
        { "a fade-out to the clip end", 3.9, [] (RtClipView& c) { c.lengthBeats = 4.0; c.fadeOutBeats = 0.5; } },
        { "into a frame that is not resident", 2.6, [] (RtClipView&) {}, false, 2, 0 },
        { "a mono track", 2.0, [] (RtClipView& c) { c.loopOn = true; c.loopStartBeat = 1.0; c.loopEndBeat = 2.05; }, false, 1 },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE (t.name);
        if (t.onlyChunk >= 0)
        {
            const int64_t inside = t.onlyChunk * SampleStore::chunkFrames + 100;
            asset->playFrame = asset->prefetchLo = asset->prefetchHi = inside;
            store.trim (*asset, 0);
            ASSERT_EQ (asset->chunks.size(), 1u);
        }
        RtGraph graph;
        std::atomic<unsigned long long> misses { 0 }, referenceMisses { 0 };
        graph.sampleMissCounter = &misses;
        graph.tracks.resize (1);
        graph.tracks[0].firstClip = 0;
        graph.tracks[0].clipCount = 1;
        graph.clips.push_back (view (t.inMemory));
        t.setup (graph.clips[0]);

        juce::AudioBuffer<float> out (t.channels, block), expected (t.channels, block);
        out.clear();
        expected.clear();
        ASSERT_TRUE (ClipRendering::renderTrackClips (graph, graph.tracks[0], { t.beat, 0, block }, bpm, rate, out, {}));
        referenceBlock (graph.clips[0], t.beat, expected, &referenceMisses);

        EXPECT_EQ (misses.load(), referenceMisses.load());
        if (t.onlyChunk >= 0)
            EXPECT_GT (misses.load(), 0u);
        double worst = 0.0;
        for (int c = 0; c < t.channels; ++c)
            for (int k = 0; k < block; ++k)
                worst = std::max (worst, (double) std::abs (out.getSample (c, k) - expected.getSample (c, k)));
        EXPECT_LT (worst, 1.0e-6);
        EXPECT_GT (expected.getMagnitude (0, block), 0.01f);

        // Replacing what the buffer held gives the very samples adding into silence gave.
        juce::AudioBuffer<float> replaced (t.channels, block);
        for (int c = 0; c < t.channels; ++c)
            juce::FloatVectorOperations::fill (replaced.getWritePointer (c), 7.0f, block);
        ClipRendering::renderTrackClips (graph, graph.tracks[0], { t.beat, 0, block }, bpm, rate, replaced, {}, nullptr,
                                         ClipRendering::Into::replace);
        for (int c = 0; c < t.channels; ++c)
            EXPECT_EQ (std::memcmp (replaced.getReadPointer (c), out.getReadPointer (c), sizeof (float) * block), 0) << "channel " << c;
    }
}

// Replacing writes every sample of the span as adding into a cleared buffer would, whichever clips cover which part
// of it (or none), and leaves the samples outside the span as they were.
TEST_F (ClipBlocks, ReplacingWritesTheSpanAsAddingIntoSilenceDoes)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<double, double>> clips; // start and length in beats; a negative length has no audio
    };
    const Case cases[] = {
        { "a clip that starts and ends inside the span", { { 2.05, 0.05 } } },
        { "two overlapping clips, the later one listed first", { { 2.06, 1.0 }, { 1.0, 1.1 } } },
        { "a clip without audio before one with", { { 1.0, -2.0 }, { 2.03, 1.0 } } },
        { "no clip over the span", { { 5.0, 1.0 } } },
        { "no clips", {} },
    };
    constexpr int first = 100, count = 3000;
    constexpr double beat = 2.0;
    for (const auto& t : cases)
    {
        SCOPED_TRACE (t.name);
        RtGraph graph;
        graph.tracks.resize (1);
        graph.tracks[0].clipCount = (int32_t) t.clips.size();
        for (const auto& [start, length] : t.clips)
        {
            auto c = view (true);
            c.startBeat = start;
            c.lengthBeats = std::abs (length);
            if (length < 0.0)
                c.asset = nullptr;
            graph.clips.push_back (c);
        }
        const ClipRendering::Span span { beat, first, count };
        juce::AudioBuffer<float> added (2, block), replaced (2, block);
        added.clear();
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (replaced.getWritePointer (c), 7.0f, block);
        const bool addedActive = ClipRendering::renderTrackClips (graph, graph.tracks[0], span, bpm, rate, added, {});
        const bool replacedActive = ClipRendering::renderTrackClips (graph, graph.tracks[0], span, bpm, rate, replaced, {}, nullptr,
                                                                     ClipRendering::Into::replace);
        EXPECT_EQ (replacedActive, addedActive);
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ (std::memcmp (replaced.getReadPointer (c, first), added.getReadPointer (c, first), sizeof (float) * count), 0);
            EXPECT_EQ (replaced.getSample (c, first - 1), 7.0f);
            EXPECT_EQ (replaced.getSample (c, first + count), 7.0f);
        }
    }
}
