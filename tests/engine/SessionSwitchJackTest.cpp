// Sessions applied over a playing one never play a block without their devices, nor the old session without its
// own: recorded from the program's JACK outputs, every block while two sessions of other device ids take turns has the
// level the devices give (and none the unprocessed mix, nor silence).
#include "support/AudioFileSupport.h"
#include "support/JackPlaying.h"

#include <algorithm>
#include <cmath>

using namespace orvantix::test;

namespace
{
// Eight tracks of a steady sine, each through a Utility at -20 dB and an EQ Eight at its defaults (which passes the
// audio as it is), into a master with another Utility at -20 dB: 40 dB below what the mix carries without them. Each
// suffix names other instances of the same devices, so every apply brings in seventeen devices and drops as many.
juce::String attenuated (const juce::File& sine, const char* suffix)
{
    juce::StringArray tracks;
    for (int t = 0; t < 8; ++t)
    {
        const auto id = juce::String (t) + suffix;
        tracks.add ("{\"id\":\"t" + juce::String (t) + "\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"devices\":["
                    "{\"instanceId\":\"eq" + id + "\",\"path\":\"builtin:eq-eight\"},"
                    "{\"instanceId\":\"util" + id + "\",\"path\":\"builtin:utility\",\"params\":{\"gain\":-20}}],"
                    "\"clips\":[{\"id\":\"c" + juce::String (t) + "\",\"path\":" + juce::JSON::toString (sine.getFullPathName())
                    + ",\"startBeat\":0,\"lengthBeats\":16}]}");
    }
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":16,\"arrangementBeats\":16},"
           "\"master\":{\"devices\":[{\"instanceId\":\"master" + juce::String (suffix) + "\",\"path\":\"builtin:utility\",\"params\":{\"gain\":-20}}]},"
           "\"tracks\":[" + tracks.joinIntoString (",") + "]}";
}

struct SessionSwitchJack : JackPlaying
{
};
} // namespace

TEST_F (SessionSwitchJack, AppliesOfOtherDevicesNeverPlayABlockWithoutThem)
{
    if (! startPlaying ("switch", 128, true))
        return;
    // 750 Hz: 64 samples a period, so every 128-frame block holds whole periods and has the same peak.
    const auto sine = tmp.dir.getChildFile ("sine.wav");
    ASSERT_TRUE (writeWav (sine, 48000.0, 1, 10 * 48000, [] (int, int64_t k) { return sineAt (750.0, 48000.0, k, 0.5); }));
    ASSERT_TRUE ((bool) host.send (("{\"cmd\":\"set_session\",\"session\":" + attenuated (sine, "A") + "}").toStdString())["ok"]);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    ASSERT_TRUE (waitUntil ([&] { return (double) host.send (R"({"cmd":"status_lite"})")["meterL"] > 0.0; }));

    constexpr double seconds = 6.0;
    JackAudioRecorder recorder;
    if (! startRecording (recorder, seconds))
        return;
    ASSERT_TRUE (recorder.waitForFrames (24000, 10000));
    int applies = 0;
    for (; applies < 12 && recorder.framesRecorded() < (int64_t) ((seconds - 0.5) * 48000); ++applies)
    {
        const auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + attenuated (sine, applies % 2 == 0 ? "B" : "A") + "}").toStdString());
        ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply);
        juce::Thread::sleep (300);
    }
    ASSERT_TRUE (recorder.waitForFrames ((int64_t) (seconds * 48000), (int) seconds * 1000 + 20000));
    recorder.stop();
    ASSERT_GE (applies, 8);

    // Every block at the level of the first, which the two Utilities give: the unprocessed mix is 40 dB above it.
    const auto left = recorder.channel (0);
    std::vector<float> peaks;
    for (size_t b = 0; b + 128 <= left.size(); b += 128)
    {
        float peak = 0.0f;
        for (size_t k = b; k < b + 128; ++k)
            peak = std::max (peak, std::abs (left[k]));
        peaks.push_back (peak);
    }
    auto sorted = peaks;
    std::sort (sorted.begin(), sorted.end());
    const float level = sorted[sorted.size() / 2];
    ASSERT_GT (level, 0.0f);
    ASSERT_LT (level, 8 * 0.5f * 0.85f * 0.71f * 0.02f);   // eight sines, the engine's gain and the fader, 40 dB down
    int off = 0;
    size_t first = 0;
    for (size_t b = 0; b < peaks.size(); ++b)
        if (std::abs (20.0 * std::log10 (std::max (peaks[b], 1.0e-9f) / level)) > 0.5)
            first = off++ == 0 ? b : first;
    EXPECT_EQ (off, 0) << "the first at block " << first << ": peak " << peaks[first] << " where the level is " << level
                       << " (" << applies << " applies); xruns " << recorder.xruns();
}
