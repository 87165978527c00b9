// The render commands over TCP against the real program: bounce, stems, freeze_track and bounce_track_in_place of
// sessions with clips and devices, read back with soxi and sox. Expected levels come from the fader law (gain x 0.85
// x cos or sin of pan x pi/2 at every strip), the master strip of a document without a master mixer (gain 0.85,
// centred), the engine's output gain 0.85, and lengths from 120 BPM at 48 kHz (2 beats a second).
#include "support/AudioFileSupport.h"
#include "support/FullVolume.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <regex>

using namespace orvantix::test;

namespace
{
constexpr double rate = 48000.0;
constexpr double engineGain = 0.85;

double faderLeft (double gain, double pan) { return gain * 0.85 * std::cos (pan * juce::MathConstants<double>::halfPi); }
double faderRight (double gain, double pan) { return gain * 0.85 * std::sin (pan * juce::MathConstants<double>::halfPi); }
const double masterLeft = faderLeft (0.85, 0.5);
double dB (double x) { return 20.0 * std::log10 (x); }

juce::String json (const juce::String& s) { return juce::JSON::toString (s); }

struct RenderOverTcp : ::testing::Test
{
    void SetUp() override
    {
        ORVANTIX_REQUIRE_SOX();
        ASSERT_TRUE (host.start());
        ASSERT_TRUE ((bool) host.statusAfterStartUp()["ok"]);
    }

    juce::File sine (const juce::String& name, double frequency, double seconds, double amplitude)
    {
        auto f = folder.dir.getChildFile (name);
        EXPECT_TRUE (writeWav (f, rate, 1, (int64_t) (seconds * rate), [=] (int, int64_t k) { return sineAt (frequency, rate, k, amplitude); }));
        return f;
    }

    static juce::String clip (const juce::String& id, const juce::File& file, double lengthBeats, const juce::String& extra = {})
    {
        return "{\"id\":\"" + id + "\",\"path\":" + json (file.getFullPathName()) + ",\"startBeat\":0,\"lengthBeats\":"
             + juce::String (lengthBeats) + extra + "}";
    }

    static juce::String document (const juce::String& tracks, const juce::String& extra = {})
    {
        return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":4,\"arrangementBeats\":8},"
               "\"tracks\":[" + tracks + "]" + extra + "}";
    }

    void apply (const juce::String& doc)
    {
        auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + doc + "}").toStdString());
        ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
    }

    // A return track "r" with a reverb.
    const juce::String reverbReturn = R"({"id":"r","kind":"return","devices":[{"instanceId":"verb","path":"builtin:reverb"}]})";

    juce::var render (const juce::String& request) { return host.send (request.toStdString()); }

    juce::File out (const juce::String& name) const { return folder.dir.getChildFile (name); }
    juce::String at (const juce::String& name) const { return json (out (name).getFullPathName()); }

    static int64_t frames (const juce::File& f) { return soxi (f, "-s").getLargeIntValue(); }
    static std::vector<float> samples (const juce::File& f) { return soxSamples (f); }

    TempFolder folder;
    RunningHost host;
};

std::string text (const juce::var& v) { return juce::JSON::toString (v).toStdString(); }
} // namespace

// Two tracks of plain clips, one panned, no devices: every sample of the bounce is the mix the fader laws give from
// the source files, exactly in 32-bit float and within the dither at 16 bits.
TEST_F (RenderOverTcp, APlainGainAndPanMixMatchesTheMixComputedFromTheSources)
{
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    const auto b = sine ("b.wav", 660.0, 2.5, 0.5);
    apply (document ("{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clip ("ca", a, 4.0) + "]},"
                     "{\"id\":\"b\",\"mixer\":{\"gain\":0.5,\"pan\":0.25},\"clips\":[" + clip ("cb", b, 4.0) + "]}"));
    const auto sa = samples (a), sb = samples (b);
    ASSERT_GE (sa.size(), 96000u);

    struct Case { const char* request; const char* file; double tolerance; };
    const double lsb16 = 1.0 / 32768.0;
    for (const auto& c : { Case { ",\"bitDepth\":32", "mix32.wav", 2.0e-6 },
                           Case { ",\"bitDepth\":16,\"dither\":\"tpdf\"", "mix16.wav", 1.5 * lsb16 + 1.0e-7 } })
    {
        SCOPED_TRACE (c.file);
        auto reply = render ("{\"cmd\":\"bounce\",\"path\":" + at (c.file) + ",\"lengthBeats\":4" + c.request + "}");
        ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
        EXPECT_EQ ((juce::int64) reply["frames"], 96000);
        const auto got = samples (out (c.file));
        ASSERT_EQ (got.size(), 2u * 96000u);
        double worst = 0.0, peak = 0.0;
        for (size_t i = 0; i < 96000; ++i)
        {
            const double l = (sa[i] * faderLeft (1.0, 0.5) + sb[i] * faderLeft (0.5, 0.25)) * masterLeft * engineGain;
            const double r = (sa[i] * faderRight (1.0, 0.5) + sb[i] * faderRight (0.5, 0.25)) * masterLeft * engineGain;
            worst = std::max ({ worst, std::abs (got[2 * i] - l), std::abs (got[2 * i + 1] - r) });
            peak = std::max ({ peak, std::abs (l), std::abs (r) });
        }
        EXPECT_LT (worst, c.tolerance);
        EXPECT_NEAR ((double) reply["peak"], peak, c.tolerance + 1.0e-6);
    }

    // A render runs straight through the transport loop's end (beat 4 here): from beat 2, the clips end a second in
    // and nothing of the loop's start comes back in the block that crosses it.
    auto reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("across.wav") + ",\"startBeats\":2,\"lengthBeats\":4,\"bitDepth\":32}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    const auto across = samples (out ("across.wav"));
    ASSERT_EQ (across.size(), 2u * 96000u);
    float before = 0.0f, after = 0.0f;
    for (size_t frame = 0; frame < 96000; ++frame)
    {
        const float level = std::max (std::abs (across[2 * frame]), std::abs (across[2 * frame + 1]));
        if (frame < 47990)
            before = std::max (before, level);
        else if (frame >= 48002)
            after = std::max (after, level);
    }
    EXPECT_GT (before, 0.1f);
    EXPECT_EQ (after, 0.0f);
}

// The file's format, length and name follow the request, read back by soxi.
TEST_F (RenderOverTcp, FormatsRatesAndNamesFollowTheRequest)
{
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    apply (document ("{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clip ("ca", a, 4.0) + "]}"));

    // The length 0 (or less) renders the session's loop length, its 8 arrangement beats.
    struct Case { const char* request; const char* written; const char* rateText; const char* channels; const char* bits;
                  const char* encoding; int64_t frames; };
    const Case cases[] = {
        { R"("path":"%/d.wav")", "d.wav", "48000", "2", "24", "Signed Integer PCM", 96000 },
        { R"("path":"%/s16.wav","bitDepth":16)", "s16.wav", "48000", "2", "16", "Signed Integer PCM", 96000 },
        { R"("path":"%/f32.wav","bitDepth":32,"dither":"tpdf")", "f32.wav", "48000", "2", "32", "Floating Point PCM", 96000 },
        { R"("path":"%/x.aif","fileType":"AIF","bitDepth":32)", "x.aiff", "48000", "2", "24", "Signed Integer PCM", 96000 },
        { R"("path":"%/mix.mp3","fileType":"aiff")", "mix.aiff", "48000", "2", "24", "Signed Integer PCM", 96000 },
        { R"("path":"%/r44.wav","sampleRate":44100)", "r44.wav", "44100", "2", "24", "Signed Integer PCM", 88200 },
        { R"("path":"%/m.wav","convertToMono":true)", "m.wav", "48000", "1", "24", "Signed Integer PCM", 96000 },
        { R"("path":"%/near.wav","sampleRate":48000.4)", "near.wav", "48000", "2", "24", "Signed Integer PCM", 96000 },
        { R"("path":"%/loop.wav","lengthBeats":0)", "loop.wav", "48000", "2", "24", "Signed Integer PCM", 192000 },
        { R"("path":"%/q.wav","lengthBeats":0.1)", "q.wav", "48000", "2", "24", "Signed Integer PCM", 6000 },
        { R"("path":"%/neg.wav","lengthBeats":-4)", "neg.wav", "48000", "2", "24", "Signed Integer PCM", 192000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        auto request = juce::String (c.request).replace ("%", folder.dir.getFullPathName());
        if (! request.contains ("lengthBeats"))
            request << ",\"lengthBeats\":4";
        auto reply = render ("{\"cmd\":\"bounce\"," + request + "}");
        ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
        const auto f = out (c.written);
        ASSERT_TRUE (f.existsAsFile());
        EXPECT_EQ (reply["path"].toString(), f.getFullPathName());
        EXPECT_EQ (soxi (f, "-r"), c.rateText);
        EXPECT_EQ (soxi (f, "-c"), c.channels);
        EXPECT_EQ (soxi (f, "-b"), c.bits);
        EXPECT_EQ (soxi (f, "-e"), c.encoding);
        EXPECT_EQ (frames (f), c.frames);
        EXPECT_EQ ((juce::int64) reply["frames"], c.frames);
        EXPECT_NEAR ((double) reply["durationSec"], (double) c.frames / juce::String (c.rateText).getDoubleValue(), 1.0e-9);
        EXPECT_FALSE (out (juce::String (c.written) + ".part").exists());
    }
    // The mono fold of a centred track is the track itself: sox sees the one channel at the level of each side.
    EXPECT_NEAR (soxStat (out ("m.wav"), "Pk lev dB"), dB (0.5 * faderLeft (1.0, 0.5) * masterLeft * engineGain), 0.01);
}

// What a request cannot render fails with the engine's text and writes nothing; a render with no session says so.
TEST_F (RenderOverTcp, RequestsThatCannotRenderFailWithTheirReason)
{
    auto reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("none.wav") + ",\"target\":\"stems\"}");
    EXPECT_EQ (reply["error"].toString(), "No session graph to bounce");

    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    apply (document ("{\"id\":\"a\",\"clips\":[" + clip ("ca", a, 4.0) + "]}," + reverbReturn));
    out ("dir.wav").createDirectory();
    struct Case { juce::String request, error; };
    const Case cases[] = {
        { "{\"cmd\":\"bounce\",\"path\":" + at ("t.wav") + ",\"target\":\"track:zz\"}", "Unknown track: zz" },
        { "{\"cmd\":\"bounce\",\"path\":" + at ("t.wav") + ",\"target\":\"TRACK\"}", "track target requires trackId" },
        { "{\"cmd\":\"bounce\",\"path\":" + at ("t.wav") + ",\"target\":\"track\",\"trackId\":\"r\"}", "Cannot export return track: r" },
        { "{\"cmd\":\"bounce\"}", "Missing output path" },
        { "{\"cmd\":\"bounce\",\"path\":" + at ("dir.wav") + "}", "Output path is a directory" },
        { "{\"cmd\":\"freeze_track\"}", "track target requires trackId" },
        { "{\"cmd\":\"bounce_track_in_place\",\"trackId\":\"r\"}", "Cannot export return track: r" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request.toStdString());
        reply = render (c.request);
        EXPECT_FALSE ((bool) reply["ok"]);
        EXPECT_EQ (reply["error"].toString(), c.error);
        EXPECT_FALSE (reply.hasProperty ("code"));
    }
    EXPECT_FALSE (out ("t.wav").exists());
}

// Stems: one file per track that is not a return, named from the track names, each the track alone through the
// returns and the master. The reverb tail of one stem never starts the next: the second track is silent, and so is
// its stem.
TEST_F (RenderOverTcp, StemsAreOneCleanFilePerTrack)
{
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    apply (document ("{\"id\":\"a\",\"name\":\"Bass\",\"sends\":[1],\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[" + clip ("ca", a, 4.0) + "]},"
                     "{\"id\":\"b2\",\"name\":\"Bass\",\"mixer\":{\"gain\":1,\"pan\":0.5}},"
                     "{\"id\":\"c\",\"name\":\"\",\"mixer\":{\"gain\":0.5,\"pan\":0.5},\"clips\":[" + clip ("cc", a, 4.0) + "]}," + reverbReturn));
    const auto dir = folder.dir.getChildFile ("stems");
    auto reply = render ("{\"cmd\":\"bounce\",\"target\":\"STEMS\",\"stemDirectory\":" + json (dir.getFullPathName())
                         + ",\"stemBaseName\":\" a/b \",\"lengthBeats\":4}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    EXPECT_FALSE (reply.hasProperty ("path"));
    ASSERT_EQ (reply["files"].size(), 3);
    const char* names[] = { "a_b_Bass.wav", "a_b_Bass_b2.wav", "a_b_Track.wav" };
    const char* ids[] = { "a", "b2", "c" };
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (reply["files"][i]["path"].toString(), dir.getChildFile (names[i]).getFullPathName());
        EXPECT_EQ (reply["files"][i]["trackId"].toString(), ids[i]);
        EXPECT_EQ (frames (dir.getChildFile (names[i])), 96000);
    }
    // The silent track's stem holds nothing of the reverb the first stem left ringing.
    float loudest = 0.0f;
    for (float x : samples (dir.getChildFile (names[1])))
        loudest = std::max (loudest, std::abs (x));
    EXPECT_LT (loudest, 1.0e-6f);
    // The third stem is its track alone at half gain through the master (no send, so no reverb).
    EXPECT_NEAR (soxStat (dir.getChildFile (names[2]), "Pk lev dB"), dB (0.5 * faderLeft (0.5, 0.5) * masterLeft * engineGain), 0.01);
    // The first carries its reverb on top of the dry track.
    EXPECT_GT (soxStat (dir.getChildFile (names[0]), "RMS lev dB"), soxStat (dir.getChildFile (names[2]), "RMS lev dB") + 5.0);
}

// Stems of tracks with files of their own, devices, a group with a compressor, sends into a reverb return and a limiter
// on the master render on the render workers side by side: each stem holds to the byte what a bounce of that one
// track alone renders on the render thread, and together they carry every track.
TEST_F (RenderOverTcp, StemsSideBySideAreEachTracksOwnBounce)
{
    juce::String tracks;
    const char* ids[] = { "s0", "s1", "s2", "s3" };
    for (int i = 0; i < 4; ++i)
    {
        const auto f = sine (juce::String ("s") + juce::String (i) + ".wav", 220.0 * (i + 1), 2.5, 0.4);
        tracks << "{\"id\":\"" << ids[i] << "\",\"sends\":[" << juce::String (0.2 * i) << "],"
               << (i >= 2 ? "\"groupId\":\"g\"," : "") << "\"clips\":[" << clip ("c" + juce::String (i), f, 4.0) << "],"
               << "\"devices\":[{\"instanceId\":\"eq" << i << "\",\"path\":\"builtin:eq-eight\",\"params\":{\"b1Gain\":0.7,\"b4Gain\":0.6}},"
               << "{\"instanceId\":\"cmp" << i << "\",\"path\":\"builtin:compressor\"}]},";
    }
    apply (document (tracks + reverbReturn,
                     R"(,"groups":[{"id":"g","devices":[{"instanceId":"gcmp","path":"builtin:glue"}]}],)"
                     R"("master":{"devices":[{"instanceId":"lim","path":"builtin:limiter"}]})"));
    const auto dir = folder.dir.getChildFile ("stems");
    auto reply = render ("{\"cmd\":\"bounce\",\"target\":\"stems\",\"stemDirectory\":" + json (dir.getFullPathName())
                         + ",\"stemBaseName\":\"m\",\"lengthBeats\":4,\"bitDepth\":32}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    ASSERT_EQ (reply["files"].size(), 4);
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE (ids[i]);
        const juce::File stem (reply["files"][i]["path"].toString());
        EXPECT_EQ (reply["files"][i]["trackId"].toString(), ids[i]);
        const auto alone = out (juce::String ("alone-") + ids[i] + ".wav");
        auto single = render ("{\"cmd\":\"bounce\",\"target\":\"track:" + juce::String (ids[i]) + "\",\"path\":"
                              + json (alone.getFullPathName()) + ",\"lengthBeats\":4,\"bitDepth\":32}");
        ASSERT_TRUE ((bool) single["ok"]) << text (single);
        juce::MemoryBlock a, b;
        ASSERT_TRUE (stem.loadFileAsData (a));
        ASSERT_TRUE (alone.loadFileAsData (b));
        EXPECT_EQ (frames (stem), 96000);
        EXPECT_GT (soxStat (stem, "RMS lev dB"), -40.0);
        EXPECT_TRUE (a == b) << "the stem differs from the track's own bounce";
    }
}

// Stems sum to the mix: a pad ducked by a compressor keyed from a kick, a modulated Reverb return and a Delay return
// fed by sends, a group with a modulated Reverb of its own holding the kick and a quiet bass, the bass through a
// device with latency (an External Audio Effect half wet, whose return is silent offline; delay compensation lines
// the others up with it) and an Auto Pan (its swing runs freely, block by block), a lead routed into the bass that
// starts halfway, and a master fader off centre, without master devices. With `includeReturnAndMasterFx` true and
// false, the stems (rendered side by side) add up to the mix within -80 dB of its peak: the pad's stem plays the kick
// for its key alone, the returns, the group and the bass run their chains in the same blocks in every pass (the
// kick's first sound comes a second in, the lead's two seconds), the lead's stem is the lead through the bass's chain
// and the group, while the bass's own stem holds none of the lead, and the dry stems keep the master fader as the dry
// mix does. The device's latency is reported and compensated from the session as applied. The reply's peak is the
// loudest stem's. A frozen and a bounced-in-place pad duck as in the mix and leave the master fader and the output
// gain to the master they play through again.
TEST_F (RenderOverTcp, StemsSumToTheMix)
{
    const auto pad = sine ("pad.wav", 220.0, 4.0, 0.5);
    const auto bass = sine ("bass.wav", 110.0, 4.0, 0.05);
    const auto lead = sine ("lead.wav", 330.0, 2.0, 0.3);
    const auto kick = out ("kick.wav");
    ASSERT_TRUE (writeWav (kick, rate, 1, (int64_t) (3.0 * rate), [] (int, int64_t k) {
        const double t = (double) (k % 24000) / rate;   // a hit on every beat
        return (float) (0.7 * std::exp (-25.0 * t) * std::sin (2.0 * juce::MathConstants<double>::pi * 60.0 * t));
    }));
    const juce::String tracks =
        "{\"id\":\"pad\",\"name\":\"Pad\",\"sends\":[0.4,0.3],\"clips\":[" + clip ("cp", pad, 8.0) + "],"
        "\"devices\":[{\"instanceId\":\"duck\",\"path\":\"builtin:compressor\",\"sidechainTrackId\":\"kick\","
        "\"params\":{\"sidechainOn\":1,\"threshold\":0.2}}]},"
        "{\"id\":\"kick\",\"name\":\"Kick\",\"groupId\":\"g\",\"sends\":[0.3,0],\"mixer\":{\"gain\":0.9,\"pan\":0.6},"
        "\"clips\":[{\"id\":\"ck\",\"path\":" + json (kick.getFullPathName()) + ",\"startBeat\":2,\"lengthBeats\":6}],"
        "\"devices\":[{\"instanceId\":\"keq\",\"path\":\"builtin:eq-eight\",\"params\":{\"b1Gain\":0.8}}]},"
        "{\"id\":\"bass\",\"name\":\"Bass\",\"groupId\":\"g\",\"sends\":[0,0.5],\"clips\":[" + clip ("cb", bass, 8.0) + "],"
        "\"devices\":[{\"instanceId\":\"hw\",\"path\":\"builtin:external-audio-effect\",\"params\":{\"latency\":0.3,\"mix\":0.5}},"
        "{\"instanceId\":\"basspan\",\"path\":\"builtin:auto-pan\"}]},"
        "{\"id\":\"lead\",\"name\":\"Lead\",\"routing\":{\"outputType\":\"track:bass\"},"
        "\"clips\":[{\"id\":\"cl\",\"path\":" + json (lead.getFullPathName()) + ",\"startBeat\":4,\"lengthBeats\":3}]},"
        "{\"id\":\"verb\",\"kind\":\"return\",\"devices\":[{\"instanceId\":\"verbfx\",\"path\":\"builtin:reverb\"}]},"
        "{\"id\":\"echo\",\"kind\":\"return\",\"devices\":[{\"instanceId\":\"echofx\",\"path\":\"builtin:delay\"}]}";
    apply (document (tracks, R"(,"groups":[{"id":"g","sends":[0.2,0],"devices":[{"instanceId":"gverb","path":"builtin:reverb"}]}],)"
                             R"("master":{"mixer":{"gain":0.9,"pan":0.45}})"));
    // The device's latency as the session set it, reported at once.
    EXPECT_GT ((int) host.send (R"({"cmd":"status"})")["latencySamples"], 100);

    for (const bool withFx : { true, false })
    {
        SCOPED_TRACE (withFx ? "with returns and master" : "dry");
        const juce::String fx = withFx ? "true" : "false";
        const auto mixFile = out (withFx ? "mix.wav" : "dry.wav");
        auto mix = render ("{\"cmd\":\"bounce\",\"path\":" + json (mixFile.getFullPathName()) + ",\"lengthBeats\":8,\"bitDepth\":32,"
                           "\"includeReturnAndMasterFx\":" + fx + "}");
        ASSERT_TRUE ((bool) mix["ok"]) << text (mix);
        const auto dir = folder.dir.getChildFile (withFx ? "stems" : "dry-stems");
        auto stems = render ("{\"cmd\":\"bounce\",\"target\":\"stems\",\"stemDirectory\":" + json (dir.getFullPathName())
                             + ",\"lengthBeats\":8,\"bitDepth\":32,\"includeReturnAndMasterFx\":" + fx + "}");
        ASSERT_TRUE ((bool) stems["ok"]) << text (stems);
        ASSERT_EQ (stems["files"].size(), 4);

        const auto expected = samples (mixFile);
        ASSERT_EQ (expected.size(), 2u * 192000u);
        std::vector<double> sum (expected.size(), 0.0);
        float loudestStem = 0.0f, lastStem = 0.0f;
        for (int k = 0; k < 4; ++k)
        {
            const auto stem = samples (juce::File (stems["files"][k]["path"].toString()));
            ASSERT_EQ (stem.size(), expected.size());
            lastStem = 0.0f;
            for (size_t i = 0; i < stem.size(); ++i)
            {
                sum[i] += stem[i];
                lastStem = std::max (lastStem, std::abs (stem[i]));
            }
            loudestStem = std::max (loudestStem, lastStem);
        }
        float peak = 0.0f;
        double worst = 0.0;
        for (size_t i = 0; i < expected.size(); ++i)
        {
            peak = std::max (peak, std::abs (expected[i]));
            worst = std::max (worst, std::abs (sum[i] - expected[i]));
        }
        ASSERT_GT (peak, 0.05f);
        EXPECT_LT (dB (worst / peak), -80.0) << "the stems differ from the mix by " << worst << " (" << dB (worst / peak) << " dB)";
        // The lead's stem, the last, sounds, and is quieter than the loudest.
        EXPECT_GT (lastStem, 0.005f);
        EXPECT_LT (lastStem, 0.5f * loudestStem);
        EXPECT_NEAR ((double) stems["peak"], loudestStem, 1.0e-6);
    }

    // The pad's dry stem is its frozen or bounced-in-place file through the master fader and the output gain.
    const auto dryPad = samples (folder.dir.getChildFile ("dry-stems").getChildFile ("Export_Pad.wav"));
    ASSERT_EQ (dryPad.size(), 2u * 192000u);
    // Delay compensation holds the pad back by the bass's latency.
    const auto firstSound = (size_t) (std::find_if (dryPad.begin(), dryPad.end(), [] (float x) { return x != 0.0f; }) - dryPad.begin());
    EXPECT_GT (firstSound / 2, 100u);
    const double sides[] = { faderLeft (0.9, 0.45) * engineGain, faderRight (0.9, 0.45) * engineGain };
    for (const char* command : { "freeze_track", "bounce_track_in_place" })
    {
        SCOPED_TRACE (command);
        auto reply = render (juce::String ("{\"cmd\":\"") + command + "\",\"trackId\":\"pad\",\"path\":" + at ("placed.wav") + "}");
        ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
        const auto placed = samples (out ("placed.wav"));
        ASSERT_EQ (placed.size(), dryPad.size());
        double worst = 0.0;
        float padPeak = 0.0f;
        for (size_t i = 0; i < placed.size(); ++i)
        {
            worst = std::max (worst, std::abs (placed[i] * sides[i % 2] - dryPad[i]));
            padPeak = std::max (padPeak, std::abs (dryPad[i]));
        }
        ASSERT_GT (padPeak, 0.05f);
        EXPECT_LT (dB (worst / padPeak), -80.0) << "differs by " << worst;
    }
}

// freeze_track and bounce_track_in_place: the track alone after its fader and devices, without the returns, the
// master and the engine's output gain (playback applies those again). Default files stay in their folder whatever
// the track id holds, and a start before beat 0 is reported as where the audio really starts.
TEST_F (RenderOverTcp, FreezeAndBounceInPlaceWriteTheTrackAsPlaybackWillAddIt)
{
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    apply (document ("{\"id\":\"t1\",\"sends\":[1],\"mixer\":{\"gain\":0.8,\"pan\":0.5},\"clips\":[" + clip ("ca", a, 4.0) + "],"
                     "\"devices\":[{\"instanceId\":\"eq\",\"path\":\"builtin:eq-eight\"}]},"
                     "{\"id\":\"../../x\",\"clips\":[" + clip ("cx", a, 4.0) + "]}," + reverbReturn));
    const double trackPeak = 0.5 * faderLeft (0.8, 0.5);

    auto reply = render (R"({"cmd":"freeze_track","trackId":"t1","requestId":"f"})");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    EXPECT_EQ (reply["destination"].toString(), "freeze");
    EXPECT_EQ (reply["sessionMutator"].toString(), "ui");
    EXPECT_EQ (reply["trackId"].toString(), "t1");
    EXPECT_EQ ((int) reply["latencySamplesAtRender"], 0);
    EXPECT_EQ (reply["requestId"].toString(), "f");
    const juce::File frozen (reply["path"].toString());
    EXPECT_TRUE (std::regex_match (frozen.getFileName().toStdString(), std::regex ("freeze_t1_[0-9]{13}\\.wav")));
    EXPECT_EQ (frozen.getParentDirectory().getFileName(), "orvantix-freeze");
    EXPECT_EQ (soxi (frozen, "-b"), "24");
    EXPECT_EQ (frames (frozen), 192000);   // the loop length, the 8 beats of the arrangement
    EXPECT_NEAR (soxStat (frozen, "Pk lev dB"), dB (trackPeak), 0.01);
    EXPECT_NEAR ((double) reply["peak"], trackPeak, 1.0e-4);

    reply = render (R"({"cmd":"freeze_track","trackId":"../../x"})");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    const juce::File cleaned (reply["path"].toString());
    EXPECT_EQ (cleaned.getParentDirectory().getFileName(), "orvantix-freeze");
    EXPECT_TRUE (cleaned.getFileName().startsWith ("freeze_")) << cleaned.getFullPathName();
    EXPECT_FALSE (cleaned.getFileName().contains ("..")) << cleaned.getFullPathName();
    cleaned.deleteFile();

    reply = render (R"({"cmd":"bounce_track_in_place","trackId":"t1","startBeats":-2,"lengthBeats":4})");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    EXPECT_EQ (reply["destination"].toString(), "bounce_in_place");
    EXPECT_EQ ((double) reply["startBeats"], 0.0);
    EXPECT_EQ ((double) reply["lengthBeats"], 2.0);
    const juce::File placed (reply["path"].toString());
    EXPECT_EQ (placed.getParentDirectory().getFileName(), "orvantix-bounce");
    EXPECT_EQ (frames (placed), 48000);
    EXPECT_NEAR (soxStat (placed, "Pk lev dB"), dB (trackPeak), 0.01);

    reply = render ("{\"cmd\":\"bounce_track_in_place\",\"trackId\":\"t1\",\"startBeats\":1,\"lengthBeats\":1,\"path\":" + at ("bip.wav") + "}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    EXPECT_EQ ((double) reply["startBeats"], 1.0);
    EXPECT_EQ (frames (out ("bip.wav")), 24000);
    frozen.deleteFile();
    placed.deleteFile();
}

// Tails: a clip that stops early through a delay. The file ends where the echoes fall below 1e-5, or at the limit
// with tailTruncated when they still sound there; a silent render ends at its nominal length. Normalising brings
// the peak to full scale on both writers.
TEST_F (RenderOverTcp, TailsEndWhereTheSoundEndsAndNormalisingReachesFullScale)
{
    const auto a = sine ("a.wav", 440.0, 0.5, 0.5);
    apply (document ("{\"id\":\"a\",\"clips\":[" + clip ("ca", a, 1.0) + "],"
                     "\"devices\":[{\"instanceId\":\"dly\",\"path\":\"builtin:delay\"}]},"
                     "{\"id\":\"q\",\"name\":\"quiet\"}"));
    struct Case { const char* request; int64_t minFrames, maxFrames; bool truncated; };
    const Case cases[] = {
        { R"("lengthBeats":2,"maxTailSeconds":30)", 48001, 48000 + 30 * 48000 - 1, false },
        { R"("lengthBeats":2,"maxTailSeconds":0.05)", 48000 + 2400, 48000 + 2400, true },
        { R"("lengthBeats":2,"maxTailSeconds":0.05,"normalize":true)", 48000 + 2400, 48000 + 2400, true },
        { R"("lengthBeats":2,"maxTailSeconds":2,"target":"track:q")", 48000, 48000, false },
        { R"("lengthBeats":2,"maxTailSeconds":2,"target":"track:q","convertToMono":true)", 48000, 48000, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        auto reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("tail.wav") + "," + c.request + "}");
        ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
        const auto n = frames (out ("tail.wav"));
        EXPECT_GE (n, c.minFrames);
        EXPECT_LE (n, c.maxFrames);
        EXPECT_EQ ((juce::int64) reply["frames"], n);
        EXPECT_EQ ((bool) reply["tailTruncated"], c.truncated);
    }
    // Stems on the buffer path (normalising with a tail): the first track's echoes still sound at the limit, the
    // quiet track's stem has none; the result shows that a stem was cut although the last one was not.
    {
        auto reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("s.wav") + ",\"target\":\"stems\",\"lengthBeats\":2,"
                             "\"maxTailSeconds\":0.05,\"normalize\":true}");
        ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
        ASSERT_EQ (reply["files"].size(), 2);
        EXPECT_EQ (frames (juce::File (reply["files"][0]["path"].toString())), 48000 + 2400);
        EXPECT_EQ (frames (juce::File (reply["files"][1]["path"].toString())), 48000);
        EXPECT_TRUE ((bool) reply["tailTruncated"]);
    }
    // A tail that ends.
    auto reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("end.wav") + ",\"lengthBeats\":2,\"maxTailSeconds\":30,\"bitDepth\":32}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    const auto s = samples (out ("end.wav"));
    ASSERT_GT (s.size(), 2u * 48000u + 128u);
    // The file ends on the tail's last frame at or above the threshold.
    EXPECT_GE (std::max (std::abs (s[s.size() - 1]), std::abs (s[s.size() - 2])), 1.0e-5f);

    for (const char* request : { R"("lengthBeats":2,"normalize":true)", R"("lengthBeats":2,"normalize":true,"maxTailSeconds":0.2)",
                                 R"("lengthBeats":2,"normalize":true,"sampleRate":44100)" })
    {
        SCOPED_TRACE (request);
        reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("n.wav") + ",\"bitDepth\":32," + request + "}");
        ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
        EXPECT_NEAR (soxStat (out ("n.wav"), "Pk lev dB"), 0.0, 0.05);
        EXPECT_NEAR ((double) reply["peak"], 1.0, 0.006);
    }
}

// cancel_bounce stops a long render: the reply is a failure with code "cancelled", the file that stood at the path
// is left as it was and no partial file remains. While the render runs, a second render, a take and a session
// change are refused. A cancel with no render running has no effect on the next render.
TEST_F (RenderOverTcp, CancelStopsALongRenderAndKeepsTheEarlierFile)
{
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    apply (document ("{\"id\":\"a\",\"clips\":[" + clip ("ca", a, 3600.0, ",\"loop\":{\"on\":true,\"startBeat\":0,\"endBeat\":4}") + "],"
                     "\"devices\":[{\"instanceId\":\"verb\",\"path\":\"builtin:reverb\"},{\"instanceId\":\"eq\",\"path\":\"builtin:eq-eight\"}]}"));
    // A stale cancel: nothing runs, so the next render completes.
    EXPECT_TRUE ((bool) host.send (R"({"cmd":"cancel_bounce"})")["ok"]);
    auto reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("keep.wav") + ",\"lengthBeats\":4}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    EXPECT_FALSE ((bool) reply["cancelled"]);
    juce::MemoryBlock before;
    ASSERT_TRUE (out ("keep.wav").loadFileAsData (before));

    LineClient renderer;
    ASSERT_TRUE (renderer.connect (host.port));
    ASSERT_TRUE (renderer.sendLine (("{\"cmd\":\"bounce\",\"path\":" + at ("keep.wav") + ",\"lengthBeats\":3600,\"requestId\":\"long\"}").toStdString()));
    ASSERT_TRUE (waitUntil ([&] { return out ("keep.wav.part").existsAsFile(); }));

    auto second = render ("{\"cmd\":\"bounce\",\"path\":" + at ("other.wav") + ",\"lengthBeats\":4}");
    EXPECT_EQ (second["error"].toString(), "bounce in progress");
    EXPECT_FALSE (second.hasProperty ("code"));
    auto take = host.send ("{\"cmd\":\"record_start\",\"path\":" + at ("take.wav").toStdString() + ",\"startTransport\":false}");
    EXPECT_EQ (take["error"].toString(), "Cannot record while bounce/freeze is in progress");
    auto session = host.send (("{\"cmd\":\"set_session\",\"session\":" + document ("") + "}").toStdString());
    EXPECT_FALSE ((bool) session["ok"]);

    EXPECT_TRUE ((bool) host.send (R"({"cmd":"cancel_bounce"})")["ok"]);
    std::string line;
    ASSERT_TRUE (renderer.readLine (line, std::chrono::seconds (60)));
    reply = parseJson (line);
    EXPECT_FALSE ((bool) reply["ok"]);
    EXPECT_EQ (reply["error"].toString(), "Cancelled");
    EXPECT_EQ (reply["code"].toString(), "cancelled");
    EXPECT_EQ (reply["requestId"].toString(), "long");

    juce::MemoryBlock after;
    ASSERT_TRUE (out ("keep.wav").loadFileAsData (after));
    EXPECT_TRUE (before == after);
    EXPECT_FALSE (out ("keep.wav.part").exists());
    EXPECT_FALSE (out ("other.wav").exists());
    EXPECT_EQ (frames (out ("keep.wav")), 96000);

    // The cancel ended with that render: the next one runs to its end.
    reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("next.wav") + ",\"lengthBeats\":4}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    EXPECT_EQ (frames (out ("next.wav")), 96000);
}

// Stems render side by side, so a cancel keeps the stems that were finished, whole, whichever they are: here the
// second, a plain track, while the first renders through a pile of reverbs. Nothing is left of the first.
TEST_F (RenderOverTcp, ACancelledStemsRenderKeepsTheStemsThatFinished)
{
    if (juce::SystemStats::getNumCpus() < 2)
        GTEST_SKIP() << "stems render side by side on two cores or more";
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    juce::String reverbs;
    for (int i = 0; i < 12; ++i)
        reverbs << (i > 0 ? "," : "") << "{\"instanceId\":\"v" << i << "\",\"path\":\"builtin:reverb\"}";
    const juce::String loop = ",\"loop\":{\"on\":true,\"startBeat\":0,\"endBeat\":4}";
    apply (document ("{\"id\":\"slow\",\"name\":\"Slow\",\"clips\":[" + clip ("cs", a, 240.0, loop) + "],\"devices\":[" + reverbs + "]},"
                     "{\"id\":\"fast\",\"name\":\"Fast\",\"clips\":[" + clip ("cf", a, 240.0, loop) + "]}"));
    const auto dir = folder.dir.getChildFile ("stems");
    LineClient renderer;
    ASSERT_TRUE (renderer.connect (host.port));
    ASSERT_TRUE (renderer.sendLine (("{\"cmd\":\"bounce\",\"target\":\"stems\",\"stemDirectory\":" + json (dir.getFullPathName())
                                     + ",\"lengthBeats\":240,\"bitDepth\":16,\"requestId\":\"stems\"}").toStdString()));
    const auto fast = dir.getChildFile ("Export_Fast.wav");
    ASSERT_TRUE (waitUntil ([&] { return fast.existsAsFile(); }, std::chrono::seconds (40)));
    EXPECT_TRUE ((bool) host.send (R"({"cmd":"cancel_bounce"})")["ok"]);
    std::string line;
    ASSERT_TRUE (renderer.readLine (line, std::chrono::seconds (40)));
    const auto reply = parseJson (line);
    EXPECT_EQ (reply["error"].toString(), "Cancelled");
    EXPECT_EQ (reply["code"].toString(), "cancelled");
    EXPECT_EQ (frames (fast), 240 * 24000);
    juce::StringArray left;
    for (const auto& entry : juce::RangedDirectoryIterator (dir, false, "*", juce::File::findFiles))
        left.add (entry.getFile().getFileName());
    EXPECT_EQ (left.joinIntoString (" "), "Export_Fast.wav");
}

// A render while a take is recording is refused (the pause would cut blocks out of the take); the take goes on and
// ends with all its frames.
TEST_F (RenderOverTcp, ARenderWhileRecordingIsRefused)
{
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    apply (document ("{\"id\":\"a\",\"clips\":[" + clip ("ca", a, 4.0) + "]}"));
    auto take = host.send ("{\"cmd\":\"record_start\",\"path\":" + at ("take.wav").toStdString() + "}");
    ASSERT_TRUE ((bool) take["ok"]) << text (take);
    // The take runs past the device's latency, which its finishing cuts off.
    ASSERT_TRUE (waitUntil ([&] { return (double) host.send (R"({"cmd":"status_lite"})")["beats"] > 1.0; }));
    for (const auto* request : { "{\"cmd\":\"bounce\",\"lengthBeats\":4,\"path\":", "{\"cmd\":\"freeze_track\",\"trackId\":\"a\",\"path\":" })
    {
        auto reply = render (juce::String (request) + at ("r.wav") + "}");
        EXPECT_EQ (reply["error"].toString(), "bounce: recording in progress");
    }
    EXPECT_FALSE (out ("r.wav").exists());
    auto stopped = host.send (R"({"cmd":"record_stop"})");
    ASSERT_TRUE ((bool) stopped["ok"]) << text (stopped);
    EXPECT_EQ ((juce::int64) stopped["overrunFrames"], 0);
    EXPECT_EQ (frames (out ("take.wav")), (juce::int64) stopped["frames"]);
    // With the take finished, the same render runs.
    auto reply = render ("{\"cmd\":\"bounce\",\"lengthBeats\":4,\"path\":" + at ("r.wav") + "}");
    EXPECT_TRUE ((bool) reply["ok"]) << text (reply);
}

// Automation plays in renders as in live play: a gain lane of 1 over a mixer gain of 0.1 gives the file the level of a
// gain of 1.
TEST_F (RenderOverTcp, AutomationPlaysInARender)
{
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    const juce::String lane = R"({"targetId":1,"target":{"kind":"mixerGain","owner":{"type":"track","id":"a"}},"events":[{"time":0,"value":1}]})";
    apply (document ("{\"id\":\"a\",\"mixer\":{\"gain\":0.1,\"pan\":0.5},\"automationEnvelopes\":[" + lane + "],\"clips\":[" + clip ("ca", a, 4.0) + "]}"));
    auto reply = render ("{\"cmd\":\"bounce\",\"path\":" + at ("auto.wav") + ",\"lengthBeats\":4,\"bitDepth\":32}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    EXPECT_NEAR (soxStat (out ("auto.wav"), "Pk lev dB"), dB (0.5 * faderLeft (1.0, 0.5) * masterLeft * engineGain), 0.01);
}

// A render killed in the middle leaves its ".part" file readable up to about a second before the kill, and the file
// that stood at the path before untouched.
TEST_F (RenderOverTcp, AKilledRenderLeavesItsPartFileReadableToAboutASecondBefore)
{
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    apply (document ("{\"id\":\"a\",\"clips\":[" + clip ("ca", a, 3600.0, ",\"loop\":{\"on\":true,\"startBeat\":0,\"endBeat\":4}") + "],"
                     "\"devices\":[{\"instanceId\":\"verb\",\"path\":\"builtin:reverb\"},{\"instanceId\":\"eq\",\"path\":\"builtin:eq-eight\"}]}"));
    out ("long.wav").replaceWithText ("the earlier mix");
    LineClient renderer;
    ASSERT_TRUE (renderer.connect (host.port));
    ASSERT_TRUE (renderer.sendLine (("{\"cmd\":\"bounce\",\"path\":" + at ("long.wav") + ",\"lengthBeats\":3600}").toStdString()));
    const auto part = out ("long.wav.part");
    ASSERT_TRUE (waitUntil ([&] { return part.existsAsFile(); }));

    // The file's size as the render grows it, until it has run for three seconds.
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, juce::int64>> sizes;
    const auto first = Clock::now();
    while (Clock::now() - first < std::chrono::seconds (3))
    {
        sizes.emplace_back (Clock::now(), part.getSize());
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    const auto killedAt = Clock::now();
    host.process.sendSignal (SIGKILL);
    host.process.waitForExit();

    juce::int64 sizeBefore = 0;
    for (const auto& [when, size] : sizes)
        if (killedAt - when >= std::chrono::seconds (2))
            sizeBefore = size;
    ASSERT_GT (sizeBefore, 100000) << "the render wrote for a while before the kill";
    const auto readBack = soxSamples (part, { "-t", "wav" });
    EXPECT_GE ((juce::int64) readBack.size() / 2 * 6 + 80, sizeBefore) << "readable up to two seconds before the kill at the latest";
    EXPECT_TRUE (soxComplaints (part, { "-t", "wav" }).isEmpty()) << soxComplaints (part, { "-t", "wav" }).joinIntoString (" | ");
    EXPECT_EQ (out ("long.wav").loadFileAsString(), "the earlier mix");
}

// Stems onto a disk that fills: the reply names the cause, the stem it could not finish and the stems it completed,
// lists those in "files" (each whole), and leaves no partial file. A small tmpfs where the test may mount one, else
// the program under a file-size limit (then the long stem alone passes it). The stems written side by side share the
// disk: the long one fills it while the three-second one is still being written, and the render still ends with the
// stems one written at a time would have left, the long one named.
TEST_F (RenderOverTcp, AStemsRenderOnAFullDiskNamesTheStemsItCompleted)
{
    FullVolume volume (1024 * 1024);
    if (! volume.mounted)
    {
        const rlimit limit { (rlim_t) volume.bytes, (rlim_t) volume.bytes };
        ASSERT_EQ (::prlimit (host.process.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    }
    // A silent track ends at the nominal second and one sounds for three (0.2 and 0.6 MB at 16 bits); the third sounds
    // on, so its tail runs to the 20 s limit and its file (4 MB) does not fit.
    const auto longSine = sine ("long.wav", 220.0, 25.0, 0.5);
    const auto shortSine = sine ("short.wav", 330.0, 3.0, 0.5);
    apply (document ("{\"id\":\"a\",\"name\":\"Alpha\"},{\"id\":\"b\",\"name\":\"Beta\",\"clips\":[" + clip ("cb", shortSine, 6.0) + "]},"
                     "{\"id\":\"c\",\"name\":\"Long\",\"clips\":[" + clip ("cc", longSine, 50.0) + "]}"));
    const auto reply = render ("{\"cmd\":\"bounce\",\"target\":\"stems\",\"stemDirectory\":" + json (volume.dir.getFullPathName())
                               + ",\"lengthBeats\":2,\"maxTailSeconds\":20,\"bitDepth\":16,\"requestId\":7}");
    EXPECT_FALSE ((bool) reply["ok"]);
    const juce::String cause = volume.mounted ? "Disk full" : "File size limit reached";
    EXPECT_EQ (reply["error"].toString(), cause + ": failed writing audio file " + volume.dir.getChildFile ("Export_Long.wav").getFullPathName()
                                              + " (completed before it: Export_Alpha.wav, Export_Beta.wav)");
    EXPECT_FALSE (reply.hasProperty ("code"));
    EXPECT_EQ ((int) reply["requestId"], 7);
    ASSERT_EQ (reply["files"].size(), 2);
    const char* names[] = { "Export_Alpha.wav", "Export_Beta.wav" };
    for (int i = 0; i < 2; ++i)
    {
        const auto stem = volume.dir.getChildFile (names[i]);
        EXPECT_EQ (reply["files"][i]["path"].toString(), stem.getFullPathName());
        EXPECT_TRUE (soxComplaints (stem, {}).isEmpty()) << soxComplaints (stem, {}).joinIntoString (" | ");
    }
    EXPECT_EQ (frames (volume.dir.getChildFile (names[0])), 48000);
    EXPECT_GT (frames (volume.dir.getChildFile (names[1])), 2 * 48000);
    EXPECT_FALSE (volume.dir.getChildFile ("Export_Long.wav").exists());
    EXPECT_EQ (volume.dir.findChildFiles (juce::File::findFiles, false, "*.part").size(), 0);
}

// Every writer of audio files (bounce, stems, freeze, bounce in place, a take) writes files that sox and libsndfile's
// reader take without a complaint: a float WAV has an 18-byte fmt chunk with a cbSize of 0 and a fact chunk, and no
// file carries an empty sampler chunk.
TEST_F (RenderOverTcp, EveryWriterWritesFilesEveryReaderTakesWithoutComplaint)
{
    if (! sndfileInfoAvailable())
        ORVANTIX_SKIP_WITHOUT ("sndfile-info");
    const auto a = sine ("a.wav", 440.0, 2.5, 0.5);
    apply (document ("{\"id\":\"t1\",\"name\":\"One\",\"clips\":[" + clip ("ca", a, 4.0) + "]},"
                     "{\"id\":\"t2\",\"name\":\"Two\",\"clips\":[" + clip ("cb", a, 4.0) + "]}"));
    struct Written { juce::File file; bool isFloat; };
    std::vector<Written> written;
    // Each writer's request (its destination follows), the file or stems folder it writes to, and whether its samples
    // are float.
    struct Render { juce::String request, name; bool isFloat; };
    const Render renders[] = {
        { R"({"cmd":"bounce","bitDepth":32,"lengthBeats":4,"path":)", "mix.wav", true },
        { R"({"cmd":"bounce","target":"stems","bitDepth":32,"lengthBeats":4,"stemDirectory":)", "stems", true },
        { R"({"cmd":"bounce","bitDepth":16,"lengthBeats":4,"convertToMono":true,"path":)", "mono.wav", false },
        { R"({"cmd":"freeze_track","trackId":"t1","path":)", "frozen.wav", false },
        { R"({"cmd":"bounce_track_in_place","trackId":"t2","lengthBeats":4,"path":)", "bip.wav", false },
        { R"({"cmd":"bounce","fileType":"aiff","lengthBeats":4,"path":)", "mix.aiff", false },
    };
    juce::var reply;
    for (const auto& r : renders)
    {
        reply = render (r.request + at (r.name) + "}");
        ASSERT_TRUE ((bool) reply["ok"]) << r.request << text (reply);
        for (int i = 0; i < reply["files"].size(); ++i)
            written.push_back ({ juce::File (reply["files"][i]["path"].toString()), r.isFloat });
    }
    reply = host.send ("{\"cmd\":\"record_start\",\"bitDepth\":32,\"path\":" + at ("take.wav").toStdString() + "}");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    ASSERT_TRUE (waitUntil ([&] { return (double) host.send (R"({"cmd":"status_lite"})")["beats"] > 1.0; }));
    reply = host.send (R"({"cmd":"record_stop"})");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    written.push_back ({ out ("take.wav"), true });

    ASSERT_EQ (written.size(), 8u);
    for (const auto& w : written)
    {
        SCOPED_TRACE (w.file.getFullPathName());
        EXPECT_EQ (soxComplaints (w.file).joinIntoString (" | "), "");
        const auto report = sndfileInfo (w.file);
        EXPECT_FALSE (report.failed) << report.text;
        EXPECT_EQ (report.complaints.joinIntoString (" | "), "") << report.text;
        EXPECT_FALSE (report.chunks.contains ("smpl")) << report.text;
        if (w.file.hasFileExtension ("wav"))
        {
            EXPECT_EQ (report.chunks.contains ("fact"), w.isFloat) << report.text;
            EXPECT_TRUE (report.text.contains (w.isFloat ? "fmt  : 18" : "fmt  : 16")) << report.text;
        }
        EXPECT_EQ (soxi (w.file, "-e"), w.isFloat ? "Floating Point PCM" : "Signed Integer PCM");
    }
}
