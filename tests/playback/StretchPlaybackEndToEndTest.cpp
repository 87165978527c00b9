// Stretched clips through the real program over TCP: every warp mode that stretches, played in a session at another
// tempo than the one its audio was laid at, the master recorded through a resampling track (or bounced) and read
// back. The expected figures come from the tempo arithmetic and the generated tones, never from the engine.
#include "support/AudioFileSupport.h"
#include "support/FrequencyProbe.h"

#include <algorithm>
#include <cmath>

using namespace orvantix::test;

namespace
{
constexpr double laidBpm = 120.0;   // the warp markers lay 2 s of audio over 4 beats
constexpr double sessionBpm = 96.0; // the session plays them slower: 4 beats take 2.5 s
constexpr double clipBeats = 4.0;
constexpr double spacingBeats = 4.5;
constexpr double lowTone = 1000.0, highTone = 1500.0; // the low tone over the first 2 beats, the high one after

double secondsOf (double beats) { return beats * 60.0 / sessionBpm; }

struct ModeCase
{
    const char* mode;
    double fileRate;
    float semitones;
    double cents;           // how close the measured pitch must be: the mode's own precision on a pure tone
    const char* extra = ""; // further clip keys
};

// The master as recorded: one channel at the take's rate.
struct Take
{
    std::vector<double> samples;
    double rate = 48000.0;

    std::vector<double> slice (double from, double to) const
    {
        const auto a = (size_t) std::clamp (from * rate, 0.0, (double) samples.size());
        const auto b = (size_t) std::clamp (to * rate, (double) a, (double) samples.size());
        return { samples.begin() + (long) a, samples.begin() + (long) b };
    }

    double peak (double from, double to) const
    {
        double p = 0.0;
        for (double x : slice (from, to))
            p = std::max (p, std::abs (x));
        return p;
    }

    // The first and the last sample within from..to whose level reaches a quarter of the stretch's peak, in seconds.
    std::pair<double, double> soundingSpan (double from, double to) const
    {
        from = std::max (from, 0.0);
        const double threshold = 0.25 * peak (from, to);
        const auto s = slice (from, to);
        double first = -1.0, last = -1.0;
        for (size_t i = 0; i < s.size(); ++i)
            if (std::abs (s[i]) >= threshold && threshold > 0.0)
            {
                if (first < 0.0)
                    first = from + (double) i / rate;
                last = from + (double) i / rate;
            }
        return { first, last };
    }

    // Where the sound turns from tone a to tone b after `from`: the middle of the first of three 10 ms windows in a
    // row (5 ms apart) in which b carries more energy than a. One window alone can be fooled where a slice of the
    // beats mode restarts the tone's phase.
    double switchAfter (double from, double to, double a, double b) const
    {
        const double w = 0.01;
        int inARow = 0;
        for (double at = from; at + w <= to; at += w / 2.0)
        {
            const auto s = slice (at, at + w);
            inARow = builtintest::magnitudeAt (s, b, rate) > builtintest::magnitudeAt (s, a, rate) ? inARow + 1 : 0;
            if (inARow == 3)
                return at - w / 2.0;
        }
        return -1.0;
    }

    double frequency (double from, double to, double guess) const
    {
        return builtintest::peakNear (slice (from, to), guess, rate, 150.0);
    }
};

// The first channel of a WAV file the program wrote, and its rate.
Take readTake (const juce::File& file)
{
    Take take;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    EXPECT_NE (reader, nullptr) << file.getFullPathName();
    if (reader == nullptr)
        return take;
    take.rate = reader->sampleRate;
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    take.samples.assign (audio.getReadPointer (0), audio.getReadPointer (0) + audio.getNumSamples());
    return take;
}

struct StretchOverTcp : ::testing::Test
{
    // The input side opens (which restarts the device, and with it every stretch voice) before anything plays.
    void SetUp() override
    {
        ASSERT_TRUE (host.start());
        auto r = host.send (R"({"cmd":"set_input_armed","armed":true,"trackId":"rec"})");
        ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r).toStdString();
        ASSERT_TRUE (waitUntil ([&] { return (bool) host.send (R"({"cmd":"status_lite"})")["inputOpen"]; }));
    }

    // The two tones at `rate`, 2 s, amplitude 0.5, phase-continuous across the switch at 1 s.
    juce::File twoTones (double rate)
    {
        auto f = folder.dir.getChildFile ("tones" + juce::String ((int) rate) + ".wav");
        if (f.existsAsFile())
            return f;
        double phase = 0.0;
        std::vector<float> v ((size_t) (2.0 * rate));
        for (size_t i = 0; i < v.size(); ++i)
        {
            v[i] = (float) (0.5 * std::sin (phase));
            phase += 2.0 * juce::MathConstants<double>::pi * ((double) i < rate ? lowTone : highTone) / rate;
        }
        EXPECT_TRUE (writeWav (f, rate, 1, (int64_t) v.size(), [&v] (int, int64_t k) { return v[(size_t) k]; }));
        return f;
    }

    // A clip of the tones laid at laidBpm by two warp markers, in the case's mode and transposition.
    juce::String clip (const ModeCase& c, int index)
    {
        const auto file = twoTones (c.fileRate);
        return "{\"id\":\"c" + juce::String (index) + "\",\"path\":" + juce::JSON::toString (file.getFullPathName())
             + ",\"startBeat\":" + juce::String (index * spacingBeats) + ",\"lengthBeats\":" + juce::String (clipBeats)
             + ",\"warpMode\":\"" + c.mode + "\",\"warped\":true,\"warpMarkers\":[{\"beatTime\":0,\"secTime\":0},{\"beatTime\":4,"
               "\"secTime\":" + juce::String (clipBeats * 60.0 / laidBpm) + "}],\"pitchCoarse\":" + juce::String (c.semitones)
             // Formants kept in place would move a transposed pure tone's energy away from its pitch.
             + ",\"complexProEnvelope\":0,\"transientResolution\":\"1/16\",\"transientLoopMode\":\"forward\"" + c.extra + "}";
    }

    // A session at sessionBpm with the clips on track "a" and an empty track "rec" that records the master.
    juce::String document (const juce::String& clips, double beats, const juce::String& extraTracks = {})
    {
        return "{\"version\":2,\"transport\":{\"bpm\":" + juce::String (sessionBpm) + ",\"looping\":false,\"arrangementBeats\":"
             + juce::String (beats) + "},\"tracks\":[{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clips + "]},"
             + "{\"id\":\"rec\",\"routing\":{\"inputType\":\"resampling\"}}" + extraTracks + "]}";
    }

    void apply (const juce::String& doc)
    {
        auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + doc + "}").toStdString());
        ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
    }

    // Starts recording the master (the transport starts with the take), waits until the transport has passed
    // `beats`, calling `during` at every status reading, and reads the take back.
    Take record (double beats, const std::function<void (double beat)>& during = {})
    {
        const auto file = folder.dir.getChildFile ("take.wav");
        auto r = host.send (("{\"cmd\":\"record_start\",\"bitDepth\":32,\"path\":" + juce::JSON::toString (file.getFullPathName()) + "}").toStdString());
        EXPECT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r).toStdString();
        double beat = 0.0;
        EXPECT_TRUE (waitUntil ([&] {
            beat = (double) host.send (R"({"cmd":"status_lite"})")["beats"];
            if (during)
                during (beat);
            return beat >= beats;
        }, std::chrono::seconds (120)));
        r = host.send (R"({"cmd":"record_stop"})");
        EXPECT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r).toStdString();
        return readTake (file);
    }

    // Plays the cases one after another (clip i at beat i x spacingBeats) and checks every clip in the take: it
    // lasts its 4 beats at the session tempo, the tones switch after 2 of them, and each tone sounds at its own
    // frequency times the transposition.
    void playAndCheck (const std::vector<ModeCase>& cases)
    {
        juce::String clips;
        for (size_t i = 0; i < cases.size(); ++i)
            clips << (i > 0 ? "," : "") << clip (cases[i], (int) i);
        const double beats = (double) cases.size() * spacingBeats;
        apply (document (clips, beats + 1.0));
        const auto take = record (beats);
        ASSERT_GT (take.samples.size(), (size_t) (secondsOf (beats) * take.rate * 0.9));

        // The take starts where the first clip does, up to the recording's latency compensation.
        const double origin = take.soundingSpan (0.0, secondsOf (clipBeats + 0.25)).first;
        ASSERT_GE (origin, 0.0);
        for (size_t i = 0; i < cases.size(); ++i)
        {
            const auto& c = cases[i];
            SCOPED_TRACE (std::string (c.mode) + " at " + std::to_string ((int) c.fileRate) + " Hz, " + std::to_string (c.semitones) + " semitones");
            const double ratio = std::exp2 (c.semitones / 12.0);
            const double from = origin + secondsOf ((double) i * spacingBeats - 0.25);
            const auto [start, end] = take.soundingSpan (from, from + secondsOf (clipBeats + 0.4));
            ASSERT_GE (start, 0.0);
            // The clip's 4 beats at 96 BPM, within what a stretcher's start and a tone's last cycle take.
            EXPECT_NEAR (end - start, secondsOf (clipBeats), 0.04);
            EXPECT_NEAR (start - origin, secondsOf ((double) i * spacingBeats), 0.04);
            EXPECT_NEAR (take.switchAfter (start, end, lowTone * ratio, highTone * ratio) - start, secondsOf (2.0), 0.06);
            const double low = take.frequency (start + 0.2, start + secondsOf (2.0) - 0.15, lowTone * ratio);
            const double high = take.frequency (start + secondsOf (2.0) + 0.15, end - 0.2, highTone * ratio);
            EXPECT_NEAR (builtintest::centsBetween (low, lowTone * ratio), 0.0, c.cents) << low;
            EXPECT_NEAR (builtintest::centsBetween (high, highTone * ratio), 0.0, c.cents) << high;
        }
    }

    TempFolder folder;
    RunningHost host;
};
} // namespace

// Every stretching mode follows the session tempo at the tones' own pitch, also from a 44.1 kHz file in the 48 kHz
// session (read at the engine's rate it would sound 147 cents sharp, and beats slices would run 8.8 % fast).
TEST_F (StretchOverTcp, EveryModeFollowsTheSessionTempoAtItsOwnPitch)
{
    playAndCheck ({ { "complex", 48000.0, 0.0f, 10.0 },
                    { "complex-pro", 44100.0, 0.0f, 10.0 },
                    { "complex-bake", 44100.0, 0.0f, 10.0 },
                    { "beats", 44100.0, 0.0f, 10.0 },
                    { "tones", 48000.0, 0.0f, 25.0 },
                    { "texture", 44100.0, 0.0f, 25.0 } });
}

// Transposition moves the pitch by its interval and leaves the length and the tempo alone.
TEST_F (StretchOverTcp, TranspositionShiftsThePitchWithoutChangingTheLength)
{
    playAndCheck ({ { "complex", 44100.0, 7.0f, 10.0 },
                    { "complex-bake", 48000.0, -5.0f, 10.0 },
                    { "tones", 48000.0, 7.0f, 25.0 },
                    { "beats", 48000.0, 7.0f, 20.0 },
                    { "complex-pro", 48000.0, -5.0f, 10.0 } });
}

// A complex clip plays on while the session is edited around it, four times: set_mixer (another track's fader) and a
// full apply of the same session republish it without restarting the clip's stretcher, so the take is the same, sample
// for sample, as a take without the edits. An apply that renames the clip restarts the stretcher, and the same
// comparison shows it.
TEST_F (StretchOverTcp, EditsAroundAStretchedClipDoNotRestartIt)
{
    const auto file = folder.dir.getChildFile ("tone.wav");
    ASSERT_TRUE (writeWav (file, 48000.0, 1, 4 * 48000, [] (int, int64_t k) { return sineAt (lowTone, 48000.0, k, 0.5); }));
    const auto clips = "{\"id\":\"c\",\"path\":" + juce::JSON::toString (file.getFullPathName())
                     + ",\"startBeat\":0,\"lengthBeats\":8,\"warpMode\":\"complex\",\"warped\":true,\"warpMarkers\":"
                       "[{\"beatTime\":0,\"secTime\":0},{\"beatTime\":8,\"secTime\":4}]}";
    const auto doc = document (clips, 9.0, ",{\"id\":\"b\",\"mixer\":{\"gain\":1,\"pan\":0.5}}");
    auto renamed = clips;
    const auto renamedDoc = document (renamed.replace ("\"id\":\"c\"", "\"id\":\"renamed\""), 9.0,
                                      ",{\"id\":\"b\",\"mixer\":{\"gain\":1,\"pan\":0.5}}");

    // The clip's 8 beats in a take, from its first sounding sample.
    auto clipIn = [] (const Take& take) {
        const auto [start, end] = take.soundingSpan (0.0, secondsOf (8.5));
        EXPECT_GE (start, 0.0);
        return take.slice (start, start + secondsOf (8.0) - 0.05);
    };
    enum class Edit { none, mixer, fullApply, renamingApply };
    auto play = [&] (Edit edit) {
        host.send (R"({"cmd":"stop"})");
        apply (doc);
        host.send (R"({"cmd":"seek","beats":0})");
        int edits = 0;
        const auto take = record (8.0, [&] (double beat) {
            if (edit == Edit::none || edits >= 4 || beat < 2.0 + edits)
                return;
            ++edits;
            const auto& applied = edit == Edit::renamingApply && edits % 2 == 1 ? renamedDoc : doc;
            auto reply = edit != Edit::mixer ? host.send (("{\"cmd\":\"set_session\",\"session\":" + applied + "}").toStdString())
                                             : host.send ("{\"cmd\":\"set_mixer\",\"tracks\":[{\"id\":\"b\",\"gain\":"
                                                          + std::to_string (0.2 * edits) + "}]}");
            EXPECT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
        });
        EXPECT_EQ (edits, edit == Edit::none ? 0 : 4);
        return clipIn (take);
    };
    auto largestDifference = [] (const std::vector<double>& a, const std::vector<double>& b) {
        double largest = a.size() == b.size() ? 0.0 : 1.0;
        for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
            largest = std::max (largest, std::abs (a[i] - b[i]));
        return largest;
    };

    // The program's very first take of the clip differs a little from every later one (its stretchers run for the
    // first time since they were built): it only warms up. From the second on, the same clip played again from its
    // start gives the same take.
    play (Edit::none);
    const auto plain = play (Edit::none);
    ASSERT_GT (plain.size(), (size_t) 48000);
    EXPECT_LT (largestDifference (play (Edit::mixer), plain), 1.0e-6);
    EXPECT_LT (largestDifference (play (Edit::fullApply), plain), 1.0e-6);
    EXPECT_GT (largestDifference (play (Edit::renamingApply), plain), 0.01);
}

namespace
{
// Bounces of sessions whose clips play generated audio in several warp modes, one clip after another.
struct BouncedModes : ::testing::Test
{
    void SetUp() override { ASSERT_TRUE (host.start()); }

    // Applies a session whose one track "a" (fader 1, centred) holds `clips`, at `bpm`, bounces its first `beats`
    // beats at 32 bits and reads the first channel back.
    Take bounce (const juce::String& clips, double bpm, double beats)
    {
        const auto doc = "{\"version\":2,\"transport\":{\"bpm\":" + juce::String (bpm, 6) + ",\"looping\":false,\"arrangementBeats\":"
                         + juce::String (beats) + "},\"tracks\":[{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clips + "]}]}";
        auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + doc + "}").toStdString());
        EXPECT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
        const auto out = folder.dir.getChildFile ("bounce" + juce::String (++bounces) + ".wav");
        reply = host.send ("{\"cmd\":\"bounce\",\"bitDepth\":32,\"lengthBeats\":" + std::to_string (beats)
                           + ",\"path\":" + juce::JSON::toString (out.getFullPathName()).toStdString() + "}");
        EXPECT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
        auto take = readTake (out);
        EXPECT_EQ (take.rate, 48000.0);
        return take;
    }

    int bounces = 0;
    TempFolder folder;
    RunningHost host;
};

struct GrainModesOverTcp : BouncedModes
{
};
} // namespace

// `tones` and `texture` (without jitter) keep a steady tone at its level and its pitch whatever the stretch: a
// 440 Hz tone in a 44.1 kHz file, laid at 120 BPM (8 beats over 4 s), played in the 48 kHz session at 60, 100 and
// 180 BPM, sounds as loud as through `beats` (which plays it at its own speed, cut at the clip's end at 180) and at 440 Hz.
// Grains laid at their nominal places met at whatever phase the stretch left: at 100 BPM `tones` came out 23 dB
// quieter with its energy at 413 and 460 Hz, and at 60 and 180 BPM half a semitone off.
TEST_F (GrainModesOverTcp, TonesAndTextureKeepASteadyToneAtItsLevelAndPitch)
{
    constexpr double fileRate = 44100.0, tone = 440.0, clipBeats = 8.0, spacing = 9.0;
    const auto file = folder.dir.getChildFile ("a440.wav");
    ASSERT_TRUE (writeWav (file, fileRate, 1, (int64_t) (4.0 * fileRate), [] (int, int64_t k) { return sineAt (tone, fileRate, k, 0.5); }));
    const char* modes[] = { "beats", "tones", "texture" };

    for (const double bpm : { 60.0, 100.0, 180.0 })
    {
        SCOPED_TRACE (std::to_string ((int) bpm) + " BPM");
        juce::String clips;
        for (int i = 0; i < 3; ++i)
            clips << (i > 0 ? "," : "") << "{\"id\":\"" << modes[i] << "\",\"path\":" << juce::JSON::toString (file.getFullPathName())
                  << ",\"startBeat\":" << i * spacing << ",\"lengthBeats\":" << clipBeats << ",\"warpMode\":\"" << modes[i]
                  << "\",\"stretchFluctuation\":0,\"warped\":true,\"warpMarkers\":[{\"beatTime\":0,\"secTime\":0},"
                     "{\"beatTime\":8,\"secTime\":4}]}";
        const auto take = bounce (clips, bpm, 3 * spacing);
        ASSERT_GT (take.samples.size(), (size_t) 0);

        // Each clip from 0.3 s in to 0.3 s before the end of its tone: `beats` at 60 BPM plays the 4 s of audio and
        // then falls silent for the rest of its 8 s.
        const double secondsPerBeat = 60.0 / bpm;
        const double playing = std::min (clipBeats * secondsPerBeat, 4.0) - 0.3;
        auto rmsOf = [&] (int clip) {
            const auto s = take.slice (clip * spacing * secondsPerBeat + 0.3, clip * spacing * secondsPerBeat + playing);
            double sum = 0.0;
            for (double x : s)
                sum += x * x;
            return std::sqrt (sum / (double) std::max<size_t> (s.size(), 1));
        };
        const double reference = rmsOf (0);
        ASSERT_GT (reference, 0.05);
        for (int clip = 1; clip < 3; ++clip)
        {
            SCOPED_TRACE (modes[clip]);
            EXPECT_NEAR (20.0 * std::log10 (rmsOf (clip) / reference), 0.0, 1.0);
            // Quarter-second stretches, each short enough for the probe's grid to sit inside the tone's peak.
            const double from = clip * spacing * secondsPerBeat;
            for (double at = from + 0.3; at + 0.25 <= from + playing; at += 0.5)
                EXPECT_NEAR (builtintest::centsBetween (take.frequency (at, at + 0.25, tone), tone), 0.0, 5.0) << "at " << at - from << " s";
        }
    }
}

namespace
{
struct WarpModesOverTcp : BouncedModes
{
};
} // namespace

// `beats` plays every slice at its own speed from its own beat, whatever the tempo: a 100 BPM loop of four hits
// (a beat of audio each, starting at its peak: partials at 220 and 550 Hz on beats 0 and 2, 190 and 760 Hz on beats
// 1 and 3), sliced by a
// warp marker on every beat (the default resolution) and by "1/4" over two markers, played at 120 and at 80 BPM.
// Each partial keeps its frequency, each hit starts on its beat, and a hit longer than its slot (at 120 BPM) is cut
// at the slot's end with a fade. Squeezed into its slot, every slice came out as "repitch" plays it, 316 cents
// sharp at 120 BPM.
TEST_F (WarpModesOverTcp, BeatsSlicesKeepTheirPitchAndTheirBeat)
{
    constexpr double rate = 48000.0, loopBpm = 100.0, hitSeconds = 60.0 / loopBpm, clipBeats = 4.0, spacing = 5.0;
    const double partials[2][2] = { { 220.0, 550.0 }, { 190.0, 760.0 } };
    const auto file = folder.dir.getChildFile ("loop100.wav");
    ASSERT_TRUE (writeWav (file, rate, 1, (int64_t) (clipBeats * hitSeconds * rate), [&] (int, int64_t k) {
        const auto hit = (int) (k / (int64_t) (hitSeconds * rate));
        const double t = (double) (k - (int64_t) (hit * hitSeconds * rate)) / rate;
        // Decaying, with a 5 ms release at the hit's end so that no hit sounds into the next.
        const double envelope = std::exp (-t / 0.5) * std::clamp ((hitSeconds - t) / 0.005, 0.0, 1.0);
        double v = 0.0;
        for (double f : partials[hit % 2])
            v += 0.3 * std::cos (2.0 * juce::MathConstants<double>::pi * f * t);
        return (float) (v * envelope);
    }));
    const auto path = juce::JSON::toString (file.getFullPathName());
    juce::String everyBeat;
    for (int b = 0; b <= 4; ++b)
        everyBeat << (b > 0 ? "," : "") << "{\"beatTime\":" << b << ",\"secTime\":" << b * hitSeconds << "}";
    const auto clips = "{\"id\":\"markers\",\"path\":" + path + ",\"startBeat\":0,\"lengthBeats\":4,\"warpMode\":\"beats\","
                       "\"warped\":true,\"warpMarkers\":[" + everyBeat + "]},"
                       "{\"id\":\"quarters\",\"path\":" + path + ",\"startBeat\":" + juce::String (spacing) + ",\"lengthBeats\":4,"
                       "\"warpMode\":\"beats\",\"transientResolution\":\"1/4\",\"warped\":true,\"warpMarkers\":[{\"beatTime\":0,"
                       "\"secTime\":0},{\"beatTime\":4,\"secTime\":" + juce::String (4 * hitSeconds) + "}]}";

    for (const double bpm : { 120.0, 80.0 })
    {
        SCOPED_TRACE (std::to_string ((int) bpm) + " BPM");
        const auto take = bounce (clips, bpm, 2 * spacing);
        ASSERT_GT (take.samples.size(), (size_t) (2 * spacing * 60.0 / bpm * rate * 0.9));
        const double slot = 60.0 / bpm, sounding = std::min (slot, hitSeconds);
        // Half a hit's first sample: above anything the hit before it still sounds.
        const double threshold = 0.5 * take.peak (0.0, 2 * spacing * slot);
        ASSERT_GT (threshold, 0.05);
        for (int clip = 0; clip < 2; ++clip)
            for (int hit = 0; hit < 4; ++hit)
            {
                SCOPED_TRACE ((clip == 0 ? "markers, hit " : "quarters, hit ") + std::to_string (hit));
                const double beatAt = (clip * spacing + hit) * slot;
                // The hit's first sample, searched from 5 ms before its beat.
                double onset = -1.0;
                for (auto i = (size_t) (std::max (beatAt - 0.005, 0.0) * rate); i < (size_t) ((beatAt + 0.05) * rate) && i < take.samples.size(); ++i)
                    if (std::abs (take.samples[i]) >= threshold)
                    {
                        onset = (double) i / rate;
                        break;
                    }
                EXPECT_NEAR ((onset - beatAt) * 1000.0, 0.0, 1.0) << "onset in ms after the beat";
                for (double f : partials[hit % 2])
                {
                    const double got = builtintest::peakNear (take.slice (beatAt + 0.01, beatAt + sounding - 0.01), f, rate, 400.0);
                    EXPECT_NEAR (builtintest::centsBetween (got, f), 0.0, 5.0) << f << " Hz came out at " << got;
                }
                // At 120 BPM the hit outlasts its slot: it fades out over its last moments instead of stopping dead.
                if (slot < hitSeconds && hit < 3)
                {
                    const double end = beatAt + slot;
                    EXPECT_LT (take.peak (end - 0.0002, end - 1.0 / rate), 0.15 * take.peak (end - 0.012, end - 0.004));
                }
            }
    }
}

// Every stretching mode but `beats` holds a steady tone at its pitch over the whole range of stretches: a 220 Hz
// tone laid at 100 BPM, played at 62.5 to 166.7 BPM (the time stretched by 1.6 to 0.6), is at 220 Hz within 2 cents
// in the clip's first and in its last stretch. The faster engine's short window that `complex` ran reset its phases
// at what it took for transients and was out by -28.9 cents at 62.5 BPM, +38.6 at 80, +34.6 at 120, -23.3 at 150
// and -50.2 at 166.7; at 100 BPM a time ratio that flickered by rounding around 1 put it out by +3.2. The finer
// engine's short window then ran 91 samples early for half a second at 100 BPM after a bounce at another tempo
// (a reset kept the last ratio's timing), which read -3.9 cents here.
TEST_F (WarpModesOverTcp, EveryStretchingModeHoldsASteadyToneAtEveryRatio)
{
    constexpr double rate = 48000.0, tone = 220.0, loopBpm = 100.0, clipBeats = 4.0, spacing = 4.5;
    const auto file = folder.dir.getChildFile ("a220.wav");
    ASSERT_TRUE (writeWav (file, rate, 1, (int64_t) (3.0 * rate), [] (int, int64_t k) { return sineAt (tone, rate, k, 0.5); }));
    const char* modes[] = { "complex", "complex-pro", "tones", "texture", "complex-bake" };
    constexpr int modeCount = (int) std::size (modes);

    for (const double bpm : { 62.5, 80.0, 100.0, 120.0, 150.0, 500.0 / 3.0 })
    {
        SCOPED_TRACE ("time ratio " + std::to_string (loopBpm / bpm));
        juce::String clips;
        for (int i = 0; i < modeCount; ++i)
            clips << (i > 0 ? "," : "") << "{\"id\":\"" << modes[i] << "\",\"path\":" << juce::JSON::toString (file.getFullPathName())
                  << ",\"startBeat\":" << i * spacing << ",\"lengthBeats\":" << clipBeats << ",\"warpMode\":\"" << modes[i]
                  << "\",\"warped\":true,\"warpMarkers\":[{\"beatTime\":0,\"secTime\":0},{\"beatTime\":4,\"secTime\":"
                  << clipBeats * 60.0 / loopBpm << "}]}";
        const auto take = bounce (clips, bpm, modeCount * spacing);
        ASSERT_GT (take.samples.size(), (size_t) 0);
        const double secondsPerBeat = 60.0 / bpm;
        for (int i = 0; i < modeCount; ++i)
        {
            SCOPED_TRACE (modes[i]);
            const double start = i * spacing * secondsPerBeat, end = start + clipBeats * secondsPerBeat;
            EXPECT_NEAR (builtintest::centsBetween (take.frequency (start + 0.2, start + 1.0, tone), tone), 0.0, 2.0) << "first";
            EXPECT_NEAR (builtintest::centsBetween (take.frequency (end - 1.0, end - 0.2, tone), tone), 0.0, 2.0) << "last";
        }
    }
}
