// What the replies of set_session, patch_session and set_mixer report beside a session that applies: the warnings
// for what a document names but cannot do, and a patch's tracks that name their audio and sends against the session
// they merge into. Over TCP against the real program, with the renders read back.

#include "support/AudioFileSupport.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
constexpr double rate = 48000.0;

std::string text (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }

juce::StringArray stringsOf (const juce::var& list)
{
    juce::StringArray out;
    if (auto* a = list.getArray())
        for (const auto& v : *a)
            out.add (v.toString());
    return out;
}

// The program in a folder of its own, which holds a 375 Hz sine of peak 0.5 ("loop.wav", 2 s) and a file that is
// not audio ("notaudio.wav").
struct ReportOverTcp : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE (writeWav (folder.dir.getChildFile ("loop.wav"), rate, 2, (int64_t) (2 * rate),
                               [] (int, int64_t k) { return sineAt (375.0, rate, k, 0.5); }));
        ASSERT_TRUE (folder.dir.getChildFile ("notaudio.wav").replaceWithText ("this is not audio"));
        host.process.workingFolder = folder.dir.getFullPathName().toStdString();
        ASSERT_TRUE (host.start());
        ASSERT_TRUE ((bool) host.statusAfterStartUp()["ok"]);
    }

    // One request per line: the documents below are written over several lines for reading.
    juce::var send (const juce::String& request) { return host.send (request.replace ("\n", " ").toStdString()); }

    // The peak of a two-beat bounce of the applied session (120 BPM: one second).
    float bouncedPeak (const juce::String& name)
    {
        const auto file = folder.dir.getChildFile (name);
        const auto reply = send (R"({"cmd":"bounce","lengthBeats":2,"bitDepth":32,"path":)" + juce::JSON::toString (file.getFullPathName()) + "}");
        EXPECT_TRUE ((bool) reply["ok"]) << text (reply);
        const auto peaks = filePeaks (file);
        EXPECT_EQ (peaks.size(), 2u);
        return peaks.empty() ? -1.0f : juce::jmax (peaks[0], peaks[1]);
    }

    TempFolder folder;
    RunningHost host;
};
} // namespace

// One document with each thing a client gets wrong every day: every one is named with its path and reason, the
// session applies as it would without the report, and a patch and a mixer edit report only what they name.
TEST_F (ReportOverTcp, WarningsNameWhatTheDocumentNamesButCannotDo)
{
    const auto reply = send (R"({"cmd":"set_session","requestId":"w","session":{"version":2,
        "assets":[{"id":"loop","path":"loop.wav"}],
        "tracks":[
          {"id":"drums","clips":[{"id":"d1","assetId":"loop","lengthBeats":4}]},
          {"id":"bass","routing":{"outputType":"mian","inputType":"track:ghost"},"sends":[0.5,0.25],
           "clips":[{"id":"b1","path":"loop.wav","warpMode":"strech"},{"id":"b2","path":"missing.wav"},
                    {"id":"b3","path":"notaudio.wav"},{"id":"b4","assetId":"nope"},{"id":"b5","path":"loop.wav","warpMode":"Complex"}],
           "devices":[{"instanceId":"comp","path":"builtin:compressor","sidechainTrackId":"drumz","params":{"treshold":0.5,"ratio":0.5}},
                      {"instanceId":"odd","path":"builtin:nosuch"},
                      {"instanceId":"keyed","path":"builtin:gate","sidechainTrackId":"verb"}],
           "automationEnvelopes":[{"targetId":1,"target":{"kind":"mixergain"},"events":[{"time":0,"value":1}]},
                                  {"targetId":2,"events":[{"time":0,"value":1}]},
                                  {"targetId":3,"target":{"kind":"mixerPan","owner":{"type":"track","id":"bass"}},"events":[{"time":0,"value":0.5}]}]},
          {"id":"verb","kind":"return"}]}})");
    ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    EXPECT_FALSE (reply.hasProperty ("dropped"));

    const auto folderPath = folder.dir.getFullPathName();
    juce::StringArray expected {
        R"(tracks[1].clips[3].assetId: no asset has the id "nope": the clip plays silence)",
        R"(tracks[1].automationEnvelopes[0].target.kind: unknown target kind "mixergain": the envelope drives nothing)",
        R"(tracks[1].automationEnvelopes[1].target.kind: no target kind: the envelope drives nothing)",
        R"(tracks[1].sends[1]: no return track takes this send (the session has 1))",
        R"(tracks[1].routing.outputType: unknown output "mian": the track plays to "main")",
        R"(tracks[1].routing.inputType: no track has the id "ghost")",
        R"(tracks[1].devices[0].sidechainTrackId: no track has the id "drumz": the sidechain hears silence)",
        R"(tracks[1].devices[2].sidechainTrackId: "verb" is a return track, which keys no sidechain: the sidechain hears silence)",
        R"(tracks[1].devices[0].params.treshold: the device has no parameter "treshold")",
        R"(tracks[1].devices[1]: Unknown builtin effect: nosuch)",
        R"(tracks[1].clips[0].warpMode: unknown warp mode "strech": the clip plays as "repitch")",
        "tracks[1].clips[1].path: Sample not found: " + folderPath + "/missing.wav: the clip plays silence",
        "tracks[1].clips[2].path: Could not decode sample: " + folderPath + "/notaudio.wav: the clip plays silence",
    };
    EXPECT_EQ (stringsOf (reply["warnings"]).joinIntoString ("\n"), expected.joinIntoString ("\n"));
    EXPECT_EQ (reply["requestId"], juce::var ("w"));

    // Only reported: the device that did not load is in the status as before, and the clip named by its asset plays.
    const auto status = send (R"({"cmd":"status"})");
    EXPECT_EQ (status["deviceLoadErrors"]["odd"].toString(), "Unknown builtin effect: nosuch") << text (status);
    EXPECT_GT (bouncedPeak ("named.wav"), 0.05f);

    // A patch reports what it names, under its own paths, and not the rest of the session again.
    auto patched = send (R"({"cmd":"patch_session","patch":{"tracks":[{"id":"drums","clips":[{"id":"d1","assetId":"loop"}],
        "devices":[{"instanceId":"trim","path":"builtin:utility","params":{"gian":0.3}}]}]}})");
    ASSERT_TRUE ((bool) patched["ok"]) << text (patched);
    EXPECT_EQ (stringsOf (patched["warnings"]).joinIntoString ("\n"),
               R"(tracks[0].devices[0].params.gian: the device has no parameter "gian")");
    patched = send (R"({"cmd":"patch_session","patch":{"transport":{"bpm":120}}})");
    EXPECT_FALSE (patched.hasProperty ("warnings")) << text (patched);

    // A mixer edit names the entries whose id matched nothing, and still applies the others.
    const auto mixed = send (R"({"cmd":"set_mixer","requestId":4,"tracks":[{"id":"bas","gain":0.1},{"id":"drums","gain":0},{"id":"bass","gain":0},{"id":"verb","gain":0}],"groups":[{"id":"band","solo":true}]})");
    ASSERT_TRUE ((bool) mixed["ok"]) << text (mixed);
    EXPECT_EQ (stringsOf (mixed["warnings"]).joinIntoString ("\n"),
               juce::String (R"(tracks[0]: no track has the id "bas")") + "\n" + R"(groups[0]: no group has the id "band")");
    EXPECT_EQ (mixed["requestId"], juce::var (4));
    EXPECT_EQ (bouncedPeak ("muted.wav"), 0.0f) << "the matched entries applied: every fader is down";
    EXPECT_FALSE (send (R"({"cmd":"set_mixer","tracks":[{"id":"drums","gain":1}]})").hasProperty ("warnings"));
}

// A patch that sends a track again: its clips that name their audio by asset id find the session's assets, and its
// sends count the session's return tracks, without the patch holding either; an empty "sends" still clears them.
TEST_F (ReportOverTcp, APatchedTrackFindsTheSessionsAssetsAndReturns)
{
    const auto applied = send (R"({"cmd":"set_session","session":{"version":2,"assets":[{"id":"loop","path":"loop.wav"}],
        "tracks":[{"id":"drums","mixer":{"gain":1},"clips":[{"id":"d1","assetId":"loop","lengthBeats":4}]},
                  {"id":"verb","kind":"return","mixer":{"gain":1}}]}})");
    ASSERT_TRUE ((bool) applied["ok"]) << text (applied);
    // The track's strip, the master's and the output gain; a send is taken before the track's strip, at its level,
    // and passes the return's strip instead.
    const float direct = (float) (0.5 * 0.85 * std::sqrt (0.5) * (0.85 * 0.85 * std::sqrt (0.5)) * 0.85);
    const float sent = 0.5f * direct;
    EXPECT_NEAR (bouncedPeak ("direct.wav"), direct, 1e-4);

    struct Step { const char* what; const char* track; float peak; };
    const Step steps[] = {
        { "the clip by its asset id", R"({"id":"drums","mixer":{"gain":1},"clips":[{"id":"d1","assetId":"loop","lengthBeats":4}]})", direct },
        { "only through its send", R"({"id":"drums","mixer":{"gain":1},"routing":{"outputType":"sendsOnly"},"sends":[0.5],"clips":[{"id":"d1","assetId":"loop","lengthBeats":4}]})", sent },
        { "sends cleared", R"({"id":"drums","mixer":{"gain":1},"routing":{"outputType":"sendsOnly"},"sends":[],"clips":[{"id":"d1","assetId":"loop","lengthBeats":4}]})", 0.0f },
    };
    int n = 0;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        const auto reply = send (juce::String (R"({"cmd":"patch_session","patch":{"tracks":[)") + step.track + "]}}");
        ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
        EXPECT_FALSE (reply.hasProperty ("warnings")) << text (reply);
        EXPECT_NEAR (bouncedPeak ("patched-" + juce::String (++n) + ".wav"), step.peak, 1e-4);
    }
}
