// Samples through the real program: --sample, load_sample, waveform peaks and analysis jobs over TCP, with the
// numbers checked against sox and soxi.
#include "PlaybackTestSupport.h"

#include <cmath>

using namespace orvantix::test;

namespace
{
struct SamplesOverTcp : ::testing::Test
{
    juce::File wav (const juce::String& name, double rate, int channels, int64_t frames,
                    const std::function<float (int, int64_t)>& value, int bits = 16)
    {
        auto f = folder.dir.getChildFile (name);
        EXPECT_TRUE (writeWav (f, rate, channels, frames, value, bits));
        return f;
    }

    static juce::var request (RunningHost& host, const juce::String& cmd, const juce::String& key, const juce::var& value)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("cmd", cmd);
        if (key.isNotEmpty())
            o->setProperty (key, value);
        return host.send (juce::var (o));
    }

    static int64_t residentBytes (RunningHost& host) { return (juce::int64) host.send (R"({"cmd":"status"})")["sampleResidentBytes"]; }

    TempFolder folder;
};
} // namespace

// The sample named on the command line is decoded at start-up, and it stays decoded when the audio device restarts
// (a channel change, a device change), together with the session's graph.
TEST_F (SamplesOverTcp, TheCommandLineSampleIsLoadedAndSurvivesDeviceRestarts)
{
    const auto f = wav ("Start Sample.wav", 48000.0, 2, 24000, [] (int c, int64_t k) { return sineAt (c == 0 ? 440.0 : 660.0, 48000.0, k, 0.5); });
    RunningHost host;
    ASSERT_TRUE (host.start ({ "--sample", f.getFullPathName().toStdString() }));
    EXPECT_NE (host.process.waitForStderr ("Loaded sample: Start Sample.wav", std::chrono::seconds (30)), "");

    const int64_t bytes = 24000 * 2 * 4;
    EXPECT_EQ (residentBytes (host), bytes);

    auto outputs = host.send (R"({"cmd":"set_channel_config","side":"output","channels":[true,true]})");
    ASSERT_TRUE ((bool) outputs["ok"]) << juce::JSON::toString (outputs).toStdString();
    EXPECT_EQ (residentBytes (host), bytes);

    auto device = host.send (R"({"cmd":"set_device","sampleRate":44100})");
    ASSERT_TRUE ((bool) device["ok"]) << juce::JSON::toString (device).toStdString();
    EXPECT_EQ ((double) device["sampleRate"], 44100.0);
    EXPECT_EQ (residentBytes (host), bytes);

    // The session still holds the sample's track, and a play lists its lane.
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    bool laneSeen = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
         ! laneSeen && std::chrono::steady_clock::now() < deadline; juce::Thread::sleep (20))
    {
        auto lanes = host.send (R"({"cmd":"status"})")["laneMeters"];
        laneSeen = lanes.isArray() && lanes.size() == 1 && lanes[0]["id"] == juce::var ("insert");
    }
    EXPECT_TRUE (laneSeen);
}
