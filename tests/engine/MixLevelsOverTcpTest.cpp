// The levels a session plays at, as docs/protocol.md works them out ("Levels and meters"): every track, group, return
// and master strip multiplies by gain x 0.85 x the constant-power pan (cos and sin of pan x pi/2), the output gain
// 0.85 comes on top, and the Utility at its defaults takes the same pan law. Each row of the document's worked
// example is rendered over TCP and its peak measured, so the document stays true.

#include "support/AudioFileSupport.h"

#include <gtest/gtest.h>
#include <map>

using namespace orvantix::test;

namespace
{
constexpr double rate = 48000.0;
constexpr double amplitude = 0.5;
const double centre = std::sqrt (0.5);               // cos and sin of pi/4
const double strip = 0.85 * centre;                  // a strip at fader 1, centred: 0.60104 (-4.42 dB)
const double master = 0.85 * strip;                  // the master at its default fader 0.85: 0.51088 (-5.83 dB)
const double output = 0.85;                          // the output gain (-1.41 dB)

std::string text (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }

// The worked example's rows in docs/protocol.md: the path a row names, to the peak it gives (its third column's first
// number, for a sine of peak 1.0).
std::map<juce::String, double> documentedPeaks()
{
    std::map<juce::String, double> rows;
    const auto lines = juce::StringArray::fromLines (juce::File (ORVANTIX_SOURCE_DIR).getChildFile ("docs/protocol.md").loadFileAsString());
    int i = lines.indexOf ("## Levels and meters");
    while (i >= 0 && i < lines.size() && ! lines[i].startsWith ("| the track's path |"))
        ++i;
    for (i += 2; i > 1 && i < lines.size() && lines[i].startsWith ("| "); ++i)
    {
        juce::StringArray cells;
        cells.addTokens (lines[i], "|", "");
        if (cells.size() >= 4)
            rows[cells[1].trim()] = cells[3].trim().upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
    }
    return rows;
}

struct MixLevels : ::testing::Test
{
    void SetUp() override
    {
        // 375 Hz at 48 kHz: every 128-frame period holds its exact peak.
        ASSERT_TRUE (writeWav (folder.dir.getChildFile ("sine.wav"), rate, 2, (int64_t) (2 * rate),
                               [] (int, int64_t k) { return sineAt (375.0, rate, k, amplitude); }));
        host.process.workingFolder = folder.dir.getFullPathName().toStdString();
        ASSERT_TRUE (host.start());
        ASSERT_TRUE ((bool) host.statusAfterStartUp()["ok"]);
    }

    void apply (const juce::String& groups, const juce::String& track)
    {
        const auto reply = host.send ((R"({"cmd":"set_session","session":{"version":2,"groups":[)" + groups + R"(],"tracks":[)" + track + "]}}").toStdString());
        ASSERT_TRUE ((bool) reply["ok"]) << text (reply);
    }

    std::vector<float> bouncedPeaks (const juce::String& name)
    {
        const auto file = folder.dir.getChildFile (name);
        const auto reply = host.send ((R"({"cmd":"bounce","lengthBeats":2,"bitDepth":32,"path":)" + juce::JSON::toString (file.getFullPathName()) + "}").toStdString());
        EXPECT_TRUE ((bool) reply["ok"]) << text (reply);
        return filePeaks (file);
    }

    static juce::String track (const juce::String& extra)
    {
        return R"({"id":"t","mixer":{"gain":1},"clips":[{"id":"c","path":"sine.wav","lengthBeats":4}])" + extra + "}";
    }

    TempFolder folder;
    RunningHost host;
};
} // namespace

// The worked example of the document: a track at fader 1, centred, straight to the master, through one group and
// through two nested groups (each at fader 1), with a Utility at its defaults on the track, at a new track's fader,
// and only through a send.
TEST_F (MixLevels, ATrackReachesTheOutputByTheStripLaw)
{
    auto documented = documentedPeaks();
    // Each row's path (as the document names it), its session, and the law's factors.
    struct Case { const char* row; const char* groups; juce::String tracks; double gain; };
    const Case cases[] = {
        { "straight to the master", "", track (""), strip * master * output },
        { "through one group at fader 1", R"({"id":"g","mixer":{"gain":1}})", track (R"(,"groupId":"g")"), strip * strip * master * output },
        { "through two nested groups at fader 1", R"({"id":"outer","mixer":{"gain":1}},{"id":"inner","parentGroupId":"outer","mixer":{"gain":1}})",
          track (R"(,"groupId":"inner")"), strip * strip * strip * master * output },
        { "straight to the master, a Utility at its defaults on the track", "",
          track (R"(,"devices":[{"instanceId":"u","path":"builtin:utility"}])"), centre * strip * master * output },
        { "a new track's fader (0.78) straight to the master", "",
          R"({"id":"t","clips":[{"id":"c","path":"sine.wav","lengthBeats":4}]})", 0.78 * strip * master * output },
        // A send is taken after the track's devices and before its strip: the track's fader (0.25 here) does not
        // touch it, the return's strip does.
        { "only through a send at 0.5 to a return track at fader 1 (the track's own fader does not count)", "",
          R"({"id":"t","mixer":{"gain":0.25},"routing":{"outputType":"sendsOnly"},"sends":[0.5],"clips":[{"id":"c","path":"sine.wav","lengthBeats":4}]},)"
          R"({"id":"r","kind":"return","mixer":{"gain":1}})",
          0.5 * strip * master * output },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.row);
        const auto row = documented.find (c.row);
        ASSERT_TRUE (row != documented.end()) << "docs/protocol.md has no row for this path";
        // The document gives five decimals of the law.
        EXPECT_NEAR (row->second, c.gain, 5.1e-6);
        documented.erase (row);
        apply (c.groups, c.tracks);
        const auto peaks = bouncedPeaks ("levels-" + juce::String (++n) + ".wav");
        ASSERT_EQ (peaks.size(), 2u);
        EXPECT_NEAR (peaks[0], amplitude * c.gain, 2e-5);
        EXPECT_NEAR (peaks[1], amplitude * c.gain, 2e-5);
    }
    for (const auto& [path, peak] : documented)
        ADD_FAILURE() << "a documented row no case renders: " << path;
}

// While it plays, a track's lane meter reads its block's peak after its own fader (before groups, master and the
// output gain); the master meter reads what goes out, after the output gain.
TEST_F (MixLevels, LaneMetersReadTheTrackAfterItsFaderAndTheMasterMeterTheOutput)
{
    apply ("", track (""));
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    juce::var status;
    ASSERT_TRUE (waitUntil ([&] {
        status = host.send (R"({"cmd":"status_lite"})");
        return (double) status["meterL"] > 0.1 && status["laneMeters"].size() == 1 && (double) status["laneMeters"][0]["l"] > 0.1;
    })) << text (status);
    EXPECT_NEAR ((double) status["laneMeters"][0]["l"], amplitude * strip, 1e-3);
    EXPECT_NEAR ((double) status["laneMeters"][0]["r"], amplitude * strip, 1e-3);
    EXPECT_NEAR ((double) status["meterL"], amplitude * strip * master * output, 1e-3);
    EXPECT_NEAR ((double) status["meterR"], amplitude * strip * master * output, 1e-3);
    host.send (R"({"cmd":"stop"})");
}
