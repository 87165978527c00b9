// The stretch voices driven as clip rendering drives them: voices prepared on the test thread, blocks rendered in
// order, the output read back and compared with what the tempo, the pitch and the clip's settings give.
#include "StretchTestSupport.h"

#include "playback/WarpMap.h"
#include "support/PartAccess.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <set>

using namespace stretchtest;
using Mode = StretchEngine::Mode;

namespace
{
// One bank for the whole program, with stretchers on its first 16 voices (the tests use no more, and free voices
// are taken from the first): building all 128 takes seconds.
StretchEngine::VoiceBank& stretchBank()
{
    static auto* bank = [] {
        auto* b = new StretchEngine::VoiceBank();
        b->prepare (48000.0, 512);
        for (int i = 0; i < 16; ++i)
            VoiceBankTestAccess::voices (*b)[i].buildStretchers();
        return b;
    }();
    bank->releaseAll();
    bank->requestResetAll();
    return *bank;
}

// A bank without stretchers, enough for the beats and grain modes.
std::unique_ptr<StretchEngine::VoiceBank> plainBank (double rate = 48000.0, int block = 512)
{
    auto b = std::make_unique<StretchEngine::VoiceBank>();
    b->prepare (rate, block);
    return b;
}

StretchEngine::Voice* voiceOf (StretchEngine::VoiceBank& bank, const char* id)
{
    for (auto& v : VoiceBankTestAccess::voices (bank))
        if (v.inUse != 0 && std::strcmp (v.clipId, id) == 0)
            return &v;
    return nullptr;
}

// Audio whose value tells the frame it came from: frame / 1e6 on both channels.
constexpr double frameScale = 1.0e6;
std::shared_ptr<juce::AudioBuffer<float>> positionCoded (int frames)
{
    return makeAudio (frames, [] (int i) { return (float) (i / frameScale); });
}

void renderOne (StretchEngine::VoiceBank& bank, const RtClipView& clip, double beat, double tempo = 120.0, int n = 512,
                double rate = 48000.0)
{
    juce::AudioBuffer<float> out (2, n);
    out.clear();
    bank.renderClip (clip, 0, beat, tempo, rate, 0, n, out, nullptr);
}
} // namespace

//==============================================================================================================
// Tempo and pitch, every mode: two tones laid over 8 beats at 120 BPM, played at 96 BPM. The switch between the
// tones comes at beat 4 (2.5 s), and each tone keeps its frequency times the transposition, also when the file's
// rate is not the engine's.

struct TempoCase
{
    const char* name;
    Mode mode;
    double fileRate;
    float semitones;
    double switchTolerance; // seconds: the stretcher's or the grain's smear around the switch
    double cents;
};

void PrintTo (const TempoCase& c, std::ostream* os) { *os << c.name; }

class StretchVoicesFollowTheTempo : public ::testing::TestWithParam<TempoCase>
{
};

TEST_P (StretchVoicesFollowTheTempo, AtTheirOwnPitch)
{
    const auto& c = GetParam();
    auto& bank = stretchBank();
    const auto audio = twoTones (c.fileRate, 4.0, 1000.0, 1500.0, 2.0);
    auto clip = clipOver (*audio, c.fileRate, c.mode, 8.0);
    warpOver (clip, 8.0, 4.0);
    clip.pitchCoarse = c.semitones;
    // Formants kept in place would take a transposed pure tone's energy away with them.
    clip.complexProEnvelope = 0.0f;
    clip.transientResolution = TransientResolution::sixteenth;
    clip.transientLoopMode = TransientLoopMode::forward;

    Render r;
    r.tempo = 96.0;
    r.run (bank, clip, 0.0, 8.0);

    const double ratio = std::exp2 (c.semitones / 12.0);
    EXPECT_NEAR (builtintest::centsBetween (r.frequency (0.5, 2.2, 1000.0 * ratio), 1000.0 * ratio), 0.0, c.cents);
    EXPECT_NEAR (builtintest::centsBetween (r.frequency (2.9, 4.7, 1500.0 * ratio), 1500.0 * ratio), 0.0, c.cents);
    EXPECT_NEAR (r.switchSeconds (1000.0 * ratio, 1500.0 * ratio), 2.5, c.switchTolerance);
    EXPECT_GT (r.rms (0.5, 4.7), 0.1); // a tone of amplitude 0.5 has an RMS of 0.354; grains that slip lose some
}

// Both complex stretchers (the finer engine, with its short window or its full one) land within a thousandth of a
// cent on a pure tone; the faster engine that `complex` once ran was up to 50 cents out. The grain modes place
// each grain where it continues the grains before it, which keeps a pure tone within a cent or so; over windows as
// long as these the probe's 4-cent grid can land beside the peak's narrow lobe, which reads up to about 8 cents.
// Beats slices restart their phase at every slice and loop. The file-rate fault these cases guard against is
// 147 cents, a transposition 700.
INSTANTIATE_TEST_SUITE_P (
    Modes, StretchVoicesFollowTheTempo,
    ::testing::Values (TempoCase { "complex", Mode::complex, 48000.0, 0.0f, 0.06, 1.0 },
                       TempoCase { "complex44k", Mode::complex, 44100.0, 0.0f, 0.06, 1.0 },
                       TempoCase { "complexUp7", Mode::complex, 48000.0, 7.0f, 0.06, 1.0 },
                       TempoCase { "complexProUp7", Mode::complexPro, 48000.0, 7.0f, 0.08, 1.0 },
                       TempoCase { "complexPro44k", Mode::complexPro, 44100.0, 0.0f, 0.08, 1.0 },
                       TempoCase { "tones", Mode::tones, 48000.0, 0.0f, 0.06, 10.0 },
                       TempoCase { "tones44kUp7", Mode::tones, 44100.0, 7.0f, 0.06, 10.0 },
                       TempoCase { "texture44k", Mode::texture, 44100.0, 0.0f, 0.06, 10.0 },
                       TempoCase { "beats", Mode::beats, 48000.0, 0.0f, 0.02, 8.0 },
                       TempoCase { "beats44k", Mode::beats, 44100.0, 0.0f, 0.02, 8.0 },
                       TempoCase { "beatsUp7", Mode::beats, 48000.0, 7.0f, 0.02, 20.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================================================
// Beats: which frame every output sample reads, from the closed form of the slice rules. Slices of a quarter beat
// over audio laid at 120 BPM (6000 frames per slice at 48 kHz).

struct BeatsCase
{
    const char* name;
    double tempo;
    double fileRate;
    float semitones;
    TransientLoopMode loop;
};

void PrintTo (const BeatsCase& c, std::ostream* os) { *os << c.name; }

class BeatsSlices : public ::testing::TestWithParam<BeatsCase>
{
};

TEST_P (BeatsSlices, ReadTheirOwnSliceAtTheirOwnSpeed)
{
    const auto& c = GetParam();
    auto bank = plainBank();
    const auto audio = positionCoded ((int) (c.fileRate * 2.5));
    auto clip = clipOver (*audio, c.fileRate, Mode::beats, 4.0);
    warpOver (clip, 4.0, 2.0);
    clip.transientResolution = TransientResolution::sixteenth;
    clip.transientLoopMode = c.loop;
    clip.pitchCoarse = c.semitones;

    Render r;
    r.tempo = c.tempo;
    r.run (*bank, clip, 0.0, 4.0);

    const double spb = 48000.0 * 60.0 / c.tempo;
    const double slot = spb * 0.25;              // output samples per slice
    const double audioFrames = c.fileRate * 0.125; // file frames per slice
    // Never faster than the slice's own speed: a slice longer than its slot is cut at the slot's end, fading out over
    // the last 2 ms (96 samples).
    const double speed = std::exp2 (c.semitones / 12.0) * c.fileRate / 48000.0;
    const bool cut = audioFrames > slot * speed + 0.5;
    int checked = 0, faded = 0;
    for (size_t i = 0; i < r.left.size(); ++i)
    {
        const int k = (int) std::floor ((double) i / slot);
        const double played = ((double) i - k * slot) * speed;
        double expected = played;
        if (played >= audioFrames)
        {
            const double half = audioFrames / 2.0, d = played - audioFrames;
            if (c.loop == TransientLoopMode::off)
                expected = -1.0;
            else if (c.loop == TransientLoopMode::forward)
                expected = half + std::fmod (d, audioFrames - half);
            else
            {
                const double m = std::fmod (d, 2.0 * (audioFrames - half));
                expected = half + (m < audioFrames - half ? m : 2.0 * (audioFrames - half) - m);
            }
        }
        // A sample on the very boundary where a slice's audio ends may fall on either side of it.
        if (std::abs (played - audioFrames) < 1.0e-6 || std::abs (played) < 1.0e-6)
            continue;
        const double got = r.left[i] * frameScale;
        if (expected < 0.0)
        {
            ASSERT_EQ (r.left[i], 0.0) << "sample " << i;
            continue;
        }
        // Every read stays inside its own slice.
        const double left = (k + 1) * slot - (double) i;
        const double gain = cut && left < 96.0 ? left / 96.0 : 1.0;
        ASSERT_NEAR (got, (k * audioFrames + expected) * gain, 0.05) << "sample " << i;
        ASSERT_LT (got, (k + 1) * audioFrames);
        ++checked;
        faded += gain < 0.05 ? 1 : 0;
    }
    EXPECT_GT (checked, (int) r.left.size() / 3);
    // Every cut slice ends at (nearly) nothing.
    EXPECT_EQ (faded > 0, cut);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, BeatsSlices,
    ::testing::Values (BeatsCase { "slowerGaps", 96.0, 48000.0, 0.0f, TransientLoopMode::off },
                       BeatsCase { "slowerForward", 96.0, 48000.0, 0.0f, TransientLoopMode::forward },
                       BeatsCase { "slowerBackAndForth", 80.0, 48000.0, 0.0f, TransientLoopMode::backAndForth },
                       BeatsCase { "fasterCut", 150.0, 48000.0, 0.0f, TransientLoopMode::off },
                       BeatsCase { "fasterCutWithALoopMode", 150.0, 48000.0, 0.0f, TransientLoopMode::forward },
                       BeatsCase { "octaveUpReadsOwnSlice", 96.0, 48000.0, 12.0f, TransientLoopMode::off },
                       BeatsCase { "octaveDownReadsOwnSlice", 120.0, 48000.0, -12.0f, TransientLoopMode::off },
                       BeatsCase { "file44k", 96.0, 44100.0, 0.0f, TransientLoopMode::off }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (BeatsSlices, LongClipsPlayToTheirEnd)
{
    // 20 beats at 1/16 are 80 slices; 16 beats cut by 60 markers are 60 slices: both past the 48 a block once held.
    auto bank = plainBank();
    const auto audio = positionCoded (48000 * 11);
    auto regular = clipOver (*audio, 48000.0, Mode::beats, 20.0, "regular");
    warpOver (regular, 20.0, 10.0);
    regular.transientResolution = TransientResolution::sixteenth;

    auto marked = clipOver (*audio, 48000.0, Mode::beats, 16.0, "marked");
    marked.warped = true;
    marked.markerCount = 60;
    for (int i = 0; i < 60; ++i)
        marked.markers[i] = { i * 0.25, i * 0.125 };

    for (const auto* clip : { &regular, &marked })
    {
        Render r;
        r.run (*bank, *clip, 0.0, clip->lengthBeats);
        // At the audio's own tempo each slice fills its slot exactly: every sample reads its own frame.
        for (size_t i = (size_t) (r.left.size() * 0.7); i < r.left.size(); i += 97)
            ASSERT_NEAR (r.left[i] * frameScale, (double) i, 0.5) << clip->id << " sample " << i;
    }
}

TEST (BeatsSlices, TransientEnvelopeShapesEverySlice)
{
    auto bank = plainBank();
    const auto audio = makeAudio (48000 * 3, [] (int) { return 1.0f; });
    struct Case
    {
        float envelope;
        std::function<double (double x)> gain;
    };
    const Case cases[] = { { 100.0f, [] (double) { return 1.0; } },
                           { 99.5f, [] (double) { return 1.0; } },
                           { 0.0f, [] (double x) { return 1.0 - x; } },
                           { 50.0f, [] (double x) { return x <= 0.5 ? 1.0 : 1.0 - (x - 0.5) / 0.5; } } };
    for (const auto& c : cases)
    {
        auto clip = clipOver (*audio, 48000.0, Mode::beats, 4.0);
        warpOver (clip, 4.0, 2.0);
        clip.transientResolution = TransientResolution::sixteenth;
        clip.transientEnvelope = c.envelope;
        Render r;
        r.run (*bank, clip, 0.0, 4.0);
        const double slot = 6000.0;
        for (size_t i = 0; i < r.left.size(); i += 37)
        {
            const double x = std::fmod ((double) i, slot) / slot;
            const double g = c.gain (x);
            if (g > 1.0e-5)
                ASSERT_NEAR (r.left[i], g, 1.0e-4) << "envelope " << c.envelope << " sample " << i;
        }
    }
}

//==============================================================================================================
// Grains

TEST (GrainVoices, GrainLengthFollowsTheModeAndTheRate)
{
    struct Case
    {
        double rate;
        Mode mode;
        float grainMs;
        int64_t latency; // half the grain length before it is made even
    };
    const Case cases[] = {
        { 48000.0, Mode::tones, 0.0f, 2048 },  // 4320 clamped to 4096
        { 22050.0, Mode::tones, 0.0f, 992 },   // round (1984.5) = 1985
        { 48000.0, Mode::texture, 0.0f, 840 }, // 35 ms
        { 48000.0, Mode::tones, 2.0f, 128 },   // 96 samples raised to 256
        { 48000.0, Mode::texture, 20.0f, 480 },
    };
    for (const auto& c : cases)
    {
        auto bank = plainBank (c.rate);
        const auto audio = makeAudio ((int) c.rate, [] (int) { return 0.5f; });
        auto clip = clipOver (*audio, c.rate, c.mode, 2.0);
        clip.stretchGrainMs = c.grainMs;
        renderOne (*bank, clip, 0.0, 120.0, 512, c.rate);
        const auto* v = voiceOf (*bank, "clip");
        ASSERT_NE (v, nullptr);
        EXPECT_EQ (v->latencySamples, c.latency) << c.rate << " " << c.grainMs;
    }
}

TEST (GrainVoices, TextureJittersByUpToAFractionOfAGrain)
{
    // Audio at its own tempo: without jitter every output sample reads its own frame; with the default texture
    // jitter grains move by up to ±0.175 grain (840 ... 1680 samples at 35 ms).
    const auto audio = positionCoded (48000 * 3);
    struct Case
    {
        float fluctuation;
        double minDeviation, maxDeviation;
    };
    const Case cases[] = { { 0.0f, 0.0, 0.05 }, { -1.0f, 20.0, 0.175 * 1680.0 + 1.0 } };
    for (const auto& c : cases)
    {
        auto bank = plainBank();
        auto clip = clipOver (*audio, 48000.0, Mode::texture, 4.0);
        clip.stretchFluctuation = c.fluctuation;
        Render r;
        r.run (*bank, clip, 0.0, 4.0);
        double worst = 0.0;
        for (size_t i = 4800; i < r.left.size() - 4800; ++i)
            worst = std::max (worst, std::abs (r.left[i] * frameScale - (double) i));
        EXPECT_GE (worst, c.minDeviation) << c.fluctuation;
        EXPECT_LE (worst, c.maxDeviation) << c.fluctuation;
    }
}

TEST (GrainVoices, TransposedGrainsReadAroundTheFrameTheirCentreMapsTo)
{
    // Audio laid at 120 BPM played at 96: output sample i maps to file frame 0.8 x i x fileRate / 48,000. A grain
    // read at the clip's pitch spans more or fewer frames than it has samples, centred on the frame its centre maps
    // to. Position-coded audio fits a grain equally well at any offset, so the grains stay at their nominal places
    // and the output reads back where they were read: around the mapped frame, not half a grain off (a grain read
    // from its centre as if it were untransposed lands 17 to 21 ms away).
    struct Case
    {
        const char* name;
        Mode mode;
        double fileRate;
        float semitones;
    };
    for (const auto& c : { Case { "tones up 7", Mode::tones, 48000.0, 7.0f }, Case { "tones 44k", Mode::tones, 44100.0, 0.0f },
                           Case { "tones 44k up 7", Mode::tones, 44100.0, 7.0f },
                           Case { "texture 44k down 5", Mode::texture, 44100.0, -5.0f },
                           Case { "texture up 12", Mode::texture, 48000.0, 12.0f } })
    {
        auto bank = plainBank();
        const auto audio = positionCoded ((int) (c.fileRate * 4.0));
        auto clip = clipOver (*audio, c.fileRate, c.mode, 8.0);
        warpOver (clip, 8.0, 4.0);
        clip.pitchCoarse = c.semitones;
        clip.stretchFluctuation = 0.0f;
        Render r;
        r.tempo = 96.0;
        r.run (*bank, clip, 0.0, 8.0);
        double worst = 0.0;
        for (size_t i = 9600; i + 9600 < r.left.size(); ++i)
            worst = std::max (worst, std::abs (r.left[i] * frameScale - 0.8 * (double) i * c.fileRate / 48000.0));
        EXPECT_LT (worst, 40.0) << c.name;
    }
}

TEST (GrainVoices, TextureKeepsItsJitterWhereTheSearchCouldUndoIt)
{
    // Noise at its own tempo matches itself only at the very frame it came from, which the search finds whenever it
    // lies within reach. Without jitter every grain already sits there: the output is the input. With the default
    // jitter the grains keep their random places: the lag at which the output matches the input keeps changing
    // along the clip, by up to the jitter (0.175 grain: 294 samples) and the search (half a hop: 208).
    juce::Random random (3);
    const auto audio = makeAudio (48000 * 3, [&] (int) { return random.nextFloat() - 0.5f; });
    auto lagAt = [&] (const Render& r, size_t at) {
        int best = 0;
        double bestValue = -1.0;
        for (int lag = -600; lag <= 600; ++lag)
        {
            double sum = 0.0;
            for (size_t i = at; i < at + 480; ++i)
                sum += r.left[i] * audio->getSample (0, (int) i + lag);
            if (sum > bestValue)
            {
                bestValue = sum;
                best = lag;
            }
        }
        return best;
    };
    for (const float fluctuation : { 0.0f, -1.0f })
    {
        auto bank = plainBank();
        auto clip = clipOver (*audio, 48000.0, Mode::texture, 4.0);
        clip.stretchFluctuation = fluctuation;
        Render r;
        r.run (*bank, clip, 0.0, 4.0);
        std::set<int> lags;
        double difference = 0.0, level = 0.0;
        for (size_t at = 4800; at + 4800 < r.left.size(); at += 4800)
        {
            const int lag = lagAt (r, at);
            lags.insert (lag);
            EXPECT_LE (std::abs (lag), 294 + 208) << fluctuation;
        }
        for (size_t i = 4800; i + 4800 < r.left.size(); ++i)
        {
            difference += std::pow (r.left[i] - audio->getSample (0, (int) i), 2.0);
            level += std::pow (audio->getSample (0, (int) i), 2.0);
        }
        if (fluctuation == 0.0f)
        {
            EXPECT_EQ (lags, std::set<int> { 0 });
            EXPECT_LT (difference, 1.0e-8 * level);
        }
        else
        {
            EXPECT_GE (lags.size(), 8u) << "of " << (r.left.size() - 9600) / 4800 << " stretches";
        }
    }
}

//==============================================================================================================
// Complex

TEST (ComplexVoices, FormantsAwayFromTheMiddleUseTheFormantStretcher)
{
    auto& bank = stretchBank();
    const auto audio = twoTones (48000.0, 2.0, 440.0, 440.0, 1.0);
    struct Case
    {
        Mode mode;
        float formants;
        bool pro;
    };
    for (const auto& c : { Case { Mode::complex, 0.5f, false }, Case { Mode::complex, 0.7f, true },
                           Case { Mode::complexPro, 0.5f, true } })
    {
        bank.requestResetAll();
        auto clip = clipOver (*audio, 48000.0, c.mode, 4.0);
        clip.complexProFormants = c.formants;
        renderOne (bank, clip, 0.0);
        const auto* v = voiceOf (bank, "clip");
        ASSERT_NE (v, nullptr);
        EXPECT_EQ (v->proActive, c.pro);
        EXPECT_EQ (v->latencySamples, (int64_t) (c.pro ? v->stretcherFormant : v->stretcherShort)->getStartDelay());
    }
}

TEST (ComplexVoices, TimeRatioIsClampedToTheInputArrays)
{
    // A block of 512 samples whose mapping spans 20,000 frames feeds 24 x 512 = 12,288 frames and asks for
    // 512 / 12,288, held at 0.05.
    auto& bank = stretchBank();
    const auto audio = makeAudio (48000, [] (int i) { return 0.1f * (float) std::sin (i * 0.05); });
    auto clip = clipOver (*audio, 48000.0, Mode::complex, 4.0);
    const double beatsPerBlock = 512.0 / 24000.0;
    warpOver (clip, 1.0, 20000.0 / 48000.0 / beatsPerBlock);
    renderOne (bank, clip, 0.0);
    EXPECT_DOUBLE_EQ (voiceOf (bank, "clip")->lastTimeRatio, 0.05);
}

TEST (ComplexVoices, ALoopWrapInsideABlockFeedsTheAudioPlayedAroundIt)
{
    // A clip looping over its first 2 beats, at its own tempo: the wrap at 48,000 samples falls inside a block.
    // Every block plays 512 frames of audio, so the time ratio stays 1 and the level steady across the wrap.
    auto& bank = stretchBank();
    const auto audio = twoTones (48000.0, 2.0, 1000.0, 1000.0, 1.0);
    auto clip = clipOver (*audio, 48000.0, Mode::complex, 16.0);
    clip.complexProEnvelope = 0.0f; // no formant tracking, whose envelope makes a pure tone's level wobble
    clip.loopOn = true;
    clip.loopStartBeat = 0.0;
    clip.loopEndBeat = 2.0;

    juce::AudioBuffer<float> out (2, 512);
    std::vector<double> left;
    for (int block = 0; block < 200; ++block)
    {
        out.clear();
        bank.renderClip (clip, 0, block * 512.0 / 24000.0, 120.0, 48000.0, 0, 512, out, nullptr);
        ASSERT_NEAR (voiceOf (bank, "clip")->lastTimeRatio, 1.0, 1.0e-3) << "block " << block;
        for (int i = 0; i < 512; ++i)
            left.push_back (out.getSample (0, i));
    }
    Render r;
    r.left = left;
    // No burst and no gap around the wrap: every 10 ms stays within half and one and a half times the level
    // before it (the stretcher's own wobble on a pure tone stays well inside that).
    const double steady = r.rms (0.5, 0.9);
    EXPECT_GT (steady, 0.25);
    for (double t = 0.9; t < 1.5; t += 0.01)
    {
        EXPECT_GT (r.rms (t, t + 0.01), 0.5 * steady) << "at " << t << " s";
        EXPECT_LT (r.rms (t, t + 0.01), 1.5 * steady) << "at " << t << " s";
    }
    EXPECT_NEAR (builtintest::centsBetween (r.frequency (1.05, 1.9, 1000.0), 1000.0), 0.0, 8.0);
}

//==============================================================================================================
// Voice choice, stamps and resets. A tones voice shows a reset through its grain clock: it counts the samples
// rendered since the last one.

TEST (VoicePath, SixtyFourClipsKeepTheirVoicesAndASixtyFifthStealsTheLeastRecentlyUsed)
{
    auto bank = plainBank();
    const auto audio = makeAudio (48000, [] (int) { return 0.25f; });
    std::vector<RtClipView> clips;
    for (int i = 0; i < 65; ++i)
        clips.push_back (clipOver (*audio, 48000.0, Mode::tones, 16.0, ("c" + std::to_string (i)).c_str()));

    std::vector<StretchEngine::Voice*> owner (64);
    for (int i = 0; i < 64; ++i)
    {
        renderOne (*bank, clips[(size_t) i], 0.0);
        owner[(size_t) i] = voiceOf (*bank, clips[(size_t) i].id);
    }
    EXPECT_EQ (std::set<StretchEngine::Voice*> (owner.begin(), owner.end()).size(), 64u);

    // The next block plays every clip but c0: each keeps its voice and runs on.
    for (int i = 1; i < 64; ++i)
    {
        renderOne (*bank, clips[(size_t) i], 512.0 / 24000.0);
        ASSERT_EQ (voiceOf (*bank, clips[(size_t) i].id), owner[(size_t) i]);
        ASSERT_EQ (owner[(size_t) i]->grainClock, 1024);
    }
    // c64 takes c0's voice, the least recently used, which restarts for it.
    renderOne (*bank, clips[64], 1024.0 / 24000.0);
    EXPECT_EQ (voiceOf (*bank, "c64"), owner[0]);
    EXPECT_EQ (voiceOf (*bank, "c0"), nullptr);
    EXPECT_EQ (owner[0]->grainClock, 512);
    // c0 comes back on c1's voice, now the least recently used.
    renderOne (*bank, clips[0], 1024.0 / 24000.0);
    EXPECT_EQ (voiceOf (*bank, "c0"), owner[1]);
    EXPECT_EQ (owner[1]->grainClock, 512);

    // A clip without an id plays on the voice of its index.
    auto anonymous = clipOver (*audio, 48000.0, Mode::tones, 16.0, "");
    anonymous.clipIndex = 5;
    renderOne (*bank, anonymous, 0.0);
    EXPECT_EQ (VoiceBankTestAccess::voices (*bank)[5].clipId[0], 0);
    EXPECT_EQ (VoiceBankTestAccess::voices (*bank)[5].grainClock, 512);

    // A seek frees every voice.
    bank->requestResetAll();
    renderOne (*bank, clips[3], 0.0);
    EXPECT_EQ (voiceOf (*bank, "c3"), &VoiceBankTestAccess::voices (*bank)[0]);
    EXPECT_EQ (voiceOf (*bank, "c4"), nullptr);
}

TEST (VoicePath, JumpsResetButLoopWrapsAndUnchangedRepublicationsDoNot)
{
    const auto audio = makeAudio (48000 * 4, [] (int) { return 0.25f; });
    const auto other = makeAudio (48000 * 4, [] (int) { return 0.25f; });
    const double block = 512.0 / 24000.0;
    struct Case
    {
        const char* name;
        double secondBeat;                      // where the second block starts (the first starts at 8 - block)
        std::function<void (RtClipView&)> edit; // the second block's view, as a republication may give it
        bool wrap;                              // the transport wrapped from 8 to 0 between the blocks
        bool resets;
    };
    const Case cases[] = {
        { "continuous", 8.0, {}, false, false },
        { "underAQuarterBeat", 8.24, {}, false, false },
        { "longerJump", 8.26, {}, false, true },
        { "backwardJump", 7.5, {}, false, true },
        { "loopWrap", 0.0, {}, true, false },
        { "wrapNotAnnounced", 0.0, {}, false, true },
        { "sameClipNewGraph", 8.0, [] (RtClipView&) {}, false, false },
        { "gainAndPitchChanged", 8.0, [] (RtClipView& v) { v.gain = 0.5f; v.pitchCoarse = 3.0f; v.fadeOutBeats = 1.0; }, false, false },
        { "grainChanged", 8.0, [] (RtClipView& v) { v.stretchGrainMs = 60.0f; }, false, true },
        { "loopChanged", 8.0, [] (RtClipView& v) { v.loopOn = true; v.loopEndBeat = 2.0; }, false, true },
        { "otherAudio", 8.0, [&other] (RtClipView& v) { v.bakedL = other->getReadPointer (0); }, false, true },
        { "movedClip", 8.0, [] (RtClipView& v) { v.startBeat = 1.0; }, false, true },
    };
    for (const auto& c : cases)
    {
        auto bank = plainBank();
        auto clip = clipOver (*audio, 48000.0, Mode::tones, 16.0);
        renderOne (*bank, clip, 8.0 - block);
        if (c.wrap)
            bank->noteTransportWrap (8.0, 0.0);
        auto next = clip;
        if (c.edit)
            c.edit (next);
        renderOne (*bank, next, c.secondBeat);
        EXPECT_EQ (voiceOf (*bank, "clip")->grainClock, c.resets ? 512 : 1024) << c.name;
    }
}

//==============================================================================================================
// The real-time rule: after the voices are prepared, rendering allocates nothing and takes no lock.

TEST (VoicePath, RenderingAllocatesNothingAndTakesNoLock)
{
    auto& bank = stretchBank();
    const auto audio = twoTones (48000.0, 4.0, 500.0, 700.0, 2.0);
    std::vector<RtClipView> clips;
    for (auto [mode, id] : { std::pair { Mode::complex, "complex" }, std::pair { Mode::complexPro, "pro" },
                             std::pair { Mode::beats, "beats" }, std::pair { Mode::tones, "tones" },
                             std::pair { Mode::texture, "texture" } })
    {
        auto clip = clipOver (*audio, 48000.0, mode, 16.0, id);
        warpOver (clip, 8.0, 4.0);
        clip.pitchCoarse = 2.0f;
        clip.transientLoopMode = TransientLoopMode::forward;
        clips.push_back (clip);
    }
    clips[0].loopOn = true;
    clips[0].loopEndBeat = 1.0;
    // The extremes a stretcher can be asked for: far transpositions, a file at another rate, and the clamped
    // time ratios.
    auto high = clipOver (*audio, 44100.0, Mode::complex, 16.0, "high");
    high.pitchCoarse = 48.0f;
    auto low = clipOver (*audio, 96000.0, Mode::complexPro, 16.0, "low");
    low.pitchCoarse = -48.0f;
    auto squeezed = clipOver (*audio, 48000.0, Mode::complex, 16.0, "squeezed");
    warpOver (squeezed, 1.0, 4.0);
    auto spread = clipOver (*audio, 48000.0, Mode::complexPro, 16.0, "spread");
    warpOver (spread, 16.0, 0.1);
    clips.insert (clips.end(), { high, low, squeezed, spread });

    juce::AudioBuffer<float> out (2, 512);
    std::atomic<unsigned long long> misses { 0 };
    int allocations = 0, locks = 0;
    // The transport wraps back to 0 before block 60 and jumps to beat 6 (every voice restarts) at block 90.
    const double beatsPerBlock = 512.0 / 22400.0;
    for (int block = 0; block < 120; ++block)
    {
        out.clear();
        orvantix::test::RealtimeCounter counter;
        if (block == 60)
            bank.noteTransportWrap (60 * beatsPerBlock, 0.0);
        const double beat = block < 60 ? block * beatsPerBlock : block < 90 ? (block - 60) * beatsPerBlock
                                                                            : 6.0 + (block - 90) * beatsPerBlock;
        for (size_t i = 0; i < clips.size(); ++i)
            bank.renderClip (clips[i], (int32_t) i, beat, 112.0, 48000.0, 0, 512, out, &misses);
        allocations += counter.allocations();
        locks += counter.locks();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);
    EXPECT_GT (out.getMagnitude (0, 0, 512), 0.1f);
}

//==============================================================================================================
// The offline stretch

TEST (OfflineStretch, StretchesToTheRatioAtThePitchScale)
{
    const auto audio = twoTones (48000.0, 1.0, 1000.0, 1000.0, 0.5);
    juce::AudioBuffer<float> out;
    juce::String error;
    ASSERT_TRUE (StretchEngine::runRubberBandOffline (*audio, 48000.0, 1.5, 2.0, 0.5f, 1.0f, {}, out, error)) << error;
    EXPECT_NEAR (out.getNumSamples(), 72000, 64);
    Render r;
    for (int i = 0; i < out.getNumSamples(); ++i)
        r.left.push_back (out.getSample (0, i));
    EXPECT_NEAR (builtintest::centsBetween (r.frequency (0.2, 1.3, 2000.0), 2000.0), 0.0, 5.0);
}

TEST (OfflineStretch, RefusesWhatItCannotStretch)
{
    const auto audio = twoTones (48000.0, 0.1, 1000.0, 1000.0, 0.05);
    const juce::AudioBuffer<float> empty;
    struct Case
    {
        const juce::AudioBuffer<float>* source;
        double ratio;
        const char* error;
    };
    for (const auto& c : { Case { &empty, 1.0, "stretch: empty input" },
                           Case { audio.get(), 0.0, "stretch: invalid time ratio" },
                           Case { audio.get(), -1.5, "stretch: invalid time ratio" },
                           Case { audio.get(), std::nan (""), "stretch: invalid time ratio" } })
    {
        juce::AudioBuffer<float> out;
        juce::String error;
        EXPECT_FALSE (StretchEngine::runRubberBandOffline (*c.source, 48000.0, c.ratio, 1.0, 0.5f, 1.0f, {}, out, error));
        EXPECT_EQ (error, c.error);
    }
}

TEST (StretchMapping, PitchRatioAndKeys)
{
    EXPECT_DOUBLE_EQ (StretchEngine::pitchRatio (0.0f, 0.0f), 1.0);
    EXPECT_DOUBLE_EQ (StretchEngine::pitchRatio (12.0f, 0.0f), 2.0);
    EXPECT_DOUBLE_EQ (StretchEngine::pitchRatio (0.0f, 150.0f), std::exp2 (1.0 / 12.0));
    EXPECT_DOUBLE_EQ (StretchEngine::pitchRatio (60.0f, 0.0f), 16.0);
    EXPECT_DOUBLE_EQ (StretchEngine::pitchRatio (std::nanf (""), -250.0f), std::exp2 (-1.0 / 12.0));

    // Markers (0 b, 0 s) and (4 b, 2 s) at 48 kHz: beat 6 extrapolates to 144,000; offset -2 starts at -48,000.
    RtClipView v;
    v.fileRate = 48000.0;
    v.lengthBeats = 8.0;
    warpOver (v, 4.0, 2.0);
    EXPECT_DOUBLE_EQ (WarpMap::arrangementBeatToFilePos (v, 6.0, 120.0), 144000.0);
    EXPECT_DOUBLE_EQ (WarpMap::arrangementBeatToFilePos (v, 8.0, 120.0), -1.0);
    v.offsetBeats = -2.0;
    EXPECT_DOUBLE_EQ (WarpMap::arrangementBeatToFilePos (v, 0.0, 120.0), -48000.0);
    // A loop shorter than 1/32 beat loops over 1/32 beat; a wrap inside a span adds the audio on both sides.
    RtClipView loop;
    loop.fileRate = 48000.0;
    loop.lengthBeats = 8.0;
    loop.loopOn = true;
    loop.loopStartBeat = 1.0;
    loop.loopEndBeat = 1.001;
    EXPECT_DOUBLE_EQ (WarpMap::foldIntoLoop (loop, 1.0 + 1.0 / 32.0 + 0.01), 1.01);
    loop.loopEndBeat = 2.0;
    EXPECT_NEAR (WarpMap::framesBetween (loop, 1.9, 2.1, 2.0), 0.2 / 2.0 * 48000.0, 1.0e-6);
}

// A steady tone stays steady through a complex voice: fed its audio resampled by the block's rounded frame count (409.6
// frames a block here, fed as 410), the faster engine `complex` then ran dipped to half the level every few hundred
// milliseconds. Every 5 ms of the output keeps at least 80 % of the tone's peak. (A file at another rate than the
// engine's is not among the cases: both engines themselves dip about as deep when they also shift the pitch.)
TEST (ComplexVoices, ASteadyToneStaysSteady)
{
    struct Case { Mode mode; double fileRate; };
    for (const auto c : { Case { Mode::complex, 48000.0 }, Case { Mode::complexPro, 48000.0 } })
    {
        auto& bank = stretchBank();
        const auto audio = makeAudio ((int) (4 * c.fileRate), [&] (int i) { return (float) (0.5 * std::sin (2 * M_PI * 1000.0 * i / c.fileRate)); });
        auto clip = clipOver (*audio, c.fileRate, c.mode, 8.0);
        warpOver (clip, 8.0, 4.0);
        Render r;
        r.tempo = 96.0;
        r.run (bank, clip, 0.0, 8.0);
        double lowest = 1.0;
        for (size_t at = 4800; at + 240 < r.left.size() - 4800; at += 240)
        {
            double peak = 0.0;
            for (size_t i = at; i < at + 240; ++i)
                peak = std::max (peak, std::abs (r.left[i]));
            lowest = std::min (lowest, peak);
        }
        EXPECT_GT (lowest, 0.4) << (int) c.mode << " at " << c.fileRate;
    }
}
