// Sessions through the real program: clips on tracks, device chains, groups, returns and the master, read back from
// the master meter and the track lanes over TCP, or from a bounce.
#include "support/AudioFileSupport.h"
#include "support/FrequencyProbe.h"
#include "support/MeterWait.h"

#include <cmath>

using namespace orvantix::test;

namespace
{
// The fader law of every strip: gain x 0.85 x cos(pan x pi/2) on the left.
double faderLeft (double gain, double pan) { return gain * 0.85 * std::cos (pan * juce::MathConstants<double>::halfPi); }

constexpr double defaultMasterGain = 0.85; // a session document without a master mixer
constexpr double defaultEngineGain = 0.85; // the engine's output gain, applied at the outputs and the meters

struct ChainsOverTcp : ::testing::Test
{
    juce::File sine (const juce::String& name, double frequency, double seconds, double amplitude = 1.0)
    {
        auto f = folder.dir.getChildFile (name);
        EXPECT_TRUE (writeWav (f, 48000.0, 1, (int64_t) (seconds * 48000.0),
                               [=] (int, int64_t k) { return sineAt (frequency, 48000.0, k, amplitude); }));
        return f;
    }

    static juce::String clip (const juce::String& id, const juce::File& file, double lengthBeats)
    {
        return "{\"id\":\"" + id + "\",\"path\":" + juce::JSON::toString (file.getFullPathName()) + ",\"startBeat\":0,\"lengthBeats\":"
             + juce::String (lengthBeats) + "}";
    }

    juce::var apply (const juce::String& document)
    {
        auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + document + "}").toStdString());
        EXPECT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
        return reply;
    }

    double lane (const juce::String& id)
    {
        auto lanes = host.send (R"({"cmd":"status_lite"})")["laneMeters"];
        for (int i = 0; lanes.isArray() && i < lanes.size(); ++i)
            if (lanes[i]["id"] == juce::var (id))
                return (double) lanes[i]["l"];
        return -1.0;
    }

    // Waits until the meter has held one value (within 1e-4) over a few readings, and returns it.
    double settledMeter()
    {
        double last = -1.0;
        int same = 0;
        return meterWhen (host, [&] (double m) {
            same = std::abs (m - last) < 1.0e-4 && m > 0.0 ? same + 1 : 0;
            last = m;
            return same >= 4;
        });
    }

    TempFolder folder;
    RunningHost host;
};
} // namespace

// A full-scale mono sine on a gain-1 centred track, through the default master and engine gain: the meter reads
// what the fader laws give, about -11.67 dBFS.
TEST_F (ChainsOverTcp, AFullScaleSineReadsTheMeterTheGainLawsGive)
{
    ASSERT_TRUE (host.start());
    const auto f = sine ("sine.wav", 1000.0, 4.5);
    apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":8,\"arrangementBeats\":8},"
           "\"tracks\":[{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clip ("c", f, 8.0) + "]}]}");
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);

    const double track = faderLeft (1.0, 0.5);
    const double master = faderLeft (defaultMasterGain, 0.5);
    const double expected = track * master * defaultEngineGain;
    EXPECT_NEAR (expected, 0.2610, 5.0e-5);
    EXPECT_NEAR (settledMeter(), expected, 2.0e-3);
    // The lane shows the track after its fader: 0.85 x cos(pi/4).
    EXPECT_TRUE (waitUntil ([&] { return std::abs (lane ("a") - track) < 2.0e-3; })) << lane ("a");
}

// Two tracks, a group, a reverb return fed by sends, a compressor keyed from another track and EQ Eight on the master
// play together; muting, soloing and set_mixer change the meters as the faders say.
TEST_F (ChainsOverTcp, AMixedSessionPlaysAndTheMixerChangesWhatIsHeard)
{
    ASSERT_TRUE (host.start());
    const auto a = sine ("a.wav", 440.0, 4.5, 0.5);
    const auto b = sine ("b.wav", 660.0, 4.5, 0.5);
    const juce::String document =
        "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":8,\"arrangementBeats\":8},"
        "\"groups\":[{\"id\":\"g\",\"mixer\":{\"gain\":1,\"pan\":0.5}}],"
        "\"tracks\":["
        "{\"id\":\"a\",\"groupId\":\"g\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"sends\":[0.5],\"clips\":[" + clip ("ca", a, 8.0) + "],"
        " \"devices\":[{\"instanceId\":\"comp\",\"path\":\"builtin:compressor\",\"sidechainTrackId\":\"b\"}]},"
        "{\"id\":\"b\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"sends\":[0.5],\"clips\":[" + clip ("cb", b, 8.0) + "]},"
        "{\"id\":\"r\",\"kind\":\"return\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"devices\":[{\"instanceId\":\"verb\",\"path\":\"builtin:reverb\"}]}"
        "],"
        "\"master\":{\"devices\":[{\"instanceId\":\"eq\",\"path\":\"builtin:eq-eight\"}]}}";
    apply (document);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);

    // Every strip moves: both tracks, the return with its reverb, and the master.
    EXPECT_TRUE (waitUntil ([&] { return lane ("a") > 0.05 && lane ("b") > 0.05 && lane ("r") > 0.001; }))
        << lane ("a") << " " << lane ("b") << " " << lane ("r");
    const double full = settledMeter();
    EXPECT_GT (full, 0.05);
    auto status = host.send (R"({"cmd":"status"})");
    EXPECT_TRUE (status["deviceLoadErrors"].isVoid() || status["deviceLoadErrors"].size() == 0)
        << juce::JSON::toString (status["deviceLoadErrors"]).toStdString();

    // Muting both tracks leaves only the reverb's tail, which dies away to silence.
    auto mixer = [&] (const char* edit) {
        auto reply = host.send (std::string (R"({"cmd":"set_mixer",)") + edit + "}");
        EXPECT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
    };
    mixer (R"("tracks":[{"id":"a","muted":true},{"id":"b","muted":true}])");
    EXPECT_LT (meterWhen (host, [] (double m) { return m < 1.0e-4; }), 1.0e-4);

    // Soloing b (a unmuted again) lets b alone through, at the level b alone gives.
    mixer (R"("tracks":[{"id":"a","muted":false},{"id":"b","muted":false,"solo":true}])");
    EXPECT_TRUE (waitUntil ([&] { return lane ("b") > 0.05; }));
    const double soloB = settledMeter();
    EXPECT_GT (soloB, 0.01);
    EXPECT_LT (soloB, full);

    // Halving b's fader halves the dry signal at the master; its send to the return is taken before the fader, and
    // a return whose own track is not soloed is silent under solo, so the master follows the fader exactly.
    mixer (R"("tracks":[{"id":"b","gain":0.5}])");
    const double halved = meterWhen (host, [&] (double m) { return std::abs (m - soloB * 0.5) < 0.01 * soloB; });
    EXPECT_NEAR (halved, soloB * 0.5, 0.01 * soloB);

    // The master fader at 0 silences everything.
    mixer (R"("master":{"gain":0})");
    EXPECT_LT (meterWhen (host, [] (double m) { return m < 1.0e-6; }), 1.0e-6);
}

// load_sample puts the file on the insert track and it plays.
TEST_F (ChainsOverTcp, LoadSamplePlaysTheFile)
{
    ASSERT_TRUE (host.start());
    const auto f = sine ("loaded.wav", 1000.0, 9.0);
    auto reply = host.send ("{\"cmd\":\"load_sample\",\"path\":" + juce::JSON::toString (f.getFullPathName()).toStdString() + "}");
    ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    // The insert track has the default gain of 0.78.
    const double expected = faderLeft (0.78, 0.5) * faderLeft (defaultMasterGain, 0.5) * defaultEngineGain;
    EXPECT_NEAR (settledMeter(), expected, 2.0e-3);
}

// A file too long to be decoded whole plays anywhere in it: the prefetcher reads ahead of the play position, so after
// a jump deep into the file the clip sounds at its level and the read misses stop growing.
TEST_F (ChainsOverTcp, ALongFileIsReadAheadOfThePlayPosition)
{
    ASSERT_TRUE (host.start());
    const auto f = sine ("long.wav", 1000.0, 40.0); // 40 s of mono float: far more than is decoded whole
    apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":80,\"arrangementBeats\":80},"
           "\"tracks\":[{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clip ("c", f, 80.0) + "]}]}");
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"seek","beats":50})")["ok"]);

    const double expected = faderLeft (1.0, 0.5) * faderLeft (defaultMasterGain, 0.5) * defaultEngineGain;
    EXPECT_NEAR (settledMeter(), expected, 2.0e-3);
    // Once it plays, it keeps playing: a read that misses counts once a sample, so a few blocks' worth at most.
    const auto misses = (juce::int64) host.send (R"({"cmd":"status"})")["streamUnderruns"];
    const auto position = (double) host.send (R"({"cmd":"status_lite"})")["beats"];
    EXPECT_TRUE (waitUntil ([&] { return (double) host.send (R"({"cmd":"status_lite"})")["beats"] > position + 4.0; }, std::chrono::seconds (30)));
    EXPECT_LT ((juce::int64) host.send (R"({"cmd":"status"})")["streamUnderruns"] - misses, 2048);
}

// The primary device ("editor", here a Utility at -20 dB, normalised (-20 + 35) / 70 of its -35..35 dB range) runs on the master as its insert only while the session's
// insert track has no chain of its own: naming a track with devices as the insert track takes it off the master.
TEST_F (ChainsOverTcp, TheInsertTrackDecidesWhetherThePrimaryDeviceRunsOnTheMaster)
{
    ASSERT_TRUE (host.start());
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"load_plugin","path":"builtin:utility","instanceId":"editor"})")["ok"]);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"set_param","instanceId":"editor","id":"gain","value":0.21428571})")["ok"]);
    const auto f = sine ("sine.wav", 1000.0, 4.5);
    auto document = [&] (const char* insertTrack) {
        return "{\"version\":2,\"insertTrackId\":\"" + juce::String (insertTrack) + "\","
               "\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":8,\"arrangementBeats\":8},"
               "\"tracks\":[{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clip ("c", f, 8.0) + "]},"
               "{\"id\":\"b\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"devices\":[{\"instanceId\":\"u\",\"path\":\"builtin:utility\"}]}]}";
    };
    const double plain = faderLeft (1.0, 0.5) * faderLeft (defaultMasterGain, 0.5) * defaultEngineGain;
    // The Utility's gain, and its pan law at the centre: cos(pi/4).
    const double insertGain = std::pow (10.0, -20.0 / 20.0) * std::cos (juce::MathConstants<double>::pi / 4.0);

    struct Case { const char* insertTrack; double expected; };
    for (const auto& c : { Case { "a", plain * insertGain }, Case { "b", plain }, Case { "a", plain * insertGain } })
    {
        SCOPED_TRACE (c.insertTrack);
        apply (document (c.insertTrack));
        ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
        EXPECT_NEAR (meterWhen (host, [&] (double m) { return std::abs (m - c.expected) < 0.01 * c.expected; }), c.expected,
                     0.01 * c.expected);
    }
}

// A plain clip that starts at beat 4 fades out over the last 2 beats of its own length, measured from its own start,
// and takes its fine pitch in cents: +50 cents play a 440 Hz file at 452.9 Hz. Bounced and read back.
TEST_F (ChainsOverTcp, APlainClipFadesOutAtItsOwnEndAndTakesItsFinePitchInCents)
{
    ASSERT_TRUE (host.start());
    const auto f = sine ("a440.wav", 440.0, 4.0, 0.5);
    apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":10},\"tracks\":[{\"id\":\"a\","
           "\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[{\"id\":\"c\",\"path\":" + juce::JSON::toString (f.getFullPathName())
           + ",\"startBeat\":4,\"lengthBeats\":4,\"fadeOutBeats\":2,\"pitchFine\":50}]}]}");
    const auto out = folder.dir.getChildFile ("bounce.wav");
    auto reply = host.send ("{\"cmd\":\"bounce\",\"bitDepth\":32,\"lengthBeats\":10,\"path\":"
                            + juce::JSON::toString (out.getFullPathName()).toStdString() + "}");
    ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (out));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->sampleRate, 48000.0);
    juce::AudioBuffer<float> audio (1, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, false);
    ASSERT_GE (audio.getNumSamples(), 10 * 24000);
    const auto beats = [&] (double from, double to) {
        const float* x = audio.getReadPointer (0);
        return std::vector<double> (x + (int) (from * 24000.0), x + (int) (to * 24000.0));
    };
    const auto rms = [] (const std::vector<double>& s) {
        double sum = 0.0;
        for (double x : s)
            sum += x * x;
        return std::sqrt (sum / (double) s.size());
    };

    EXPECT_LT (audio.getMagnitude (0, 0, 4 * 24000), 1.0e-6f);
    const auto steady = beats (4.25, 5.75);
    const double full = rms (steady);
    EXPECT_GT (full, 0.05);
    EXPECT_NEAR (builtintest::centsBetween (builtintest::peakNear (steady, 452.893, 48000.0), 452.893), 0.0, 2.0);
    // Full level until beat 6, then a linear ramp down to beat 8: each eighth of a beat at the RMS of its ramp.
    for (double b = 4.5; b < 7.99; b += 0.125)
    {
        double sum = 0.0;
        for (int k = 0; k < 100; ++k)
        {
            const double at = b + 0.125 * (k + 0.5) / 100.0;
            const double g = at < 6.0 ? 1.0 : (8.0 - at) / 2.0;
            sum += g * g;
        }
        EXPECT_NEAR (rms (beats (b, b + 0.125)) / full, std::sqrt (sum / 100.0), 0.03) << "at beat " << b;
    }
    EXPECT_LT (audio.getMagnitude (0, 8 * 24000 + 8, 2 * 24000 - 8), 1.0e-6f);
}
