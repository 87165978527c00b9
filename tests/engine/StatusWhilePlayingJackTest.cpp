// A full status polled while a session plays over JACK never costs a block of any device: the master Limiter (ceiling
// -1 dB, soft clip) bounds what the program's outputs carry, and a block it skipped would carry the unlimited mix.
#include "support/AudioFileSupport.h"
#include "support/JackPlaying.h"

#include <chrono>
#include <cmath>
#include <thread>

using namespace orvantix::test;

namespace
{
constexpr double engineGain = 0.85;
constexpr int tracks = 16;

// 16 tracks of loud sines, each through EQ Eight (three bands away from 0 dB), Compressor, Saturator and Utility, into
// a master with the Limiter: the tracks sum to several times full scale, so the Limiter works in every block.
juce::String sessionDocument (const juce::Array<juce::File>& files)
{
    juce::StringArray items;
    for (int t = 0; t < tracks; ++t)
    {
        const auto id = "t" + juce::String (t);
        items.add ("{\"id\":\"" + id + "\",\"mixer\":{\"gain\":1,\"pan\":" + juce::String ((t % 5) / 4.0) + "},\"devices\":["
                   "{\"instanceId\":\"" + id + "eq\",\"path\":\"builtin:eq-eight\",\"params\":{\"b1Gain\":0.6,\"b4Gain\":0.7,\"b8Gain\":0.4}},"
                   "{\"instanceId\":\"" + id + "comp\",\"path\":\"builtin:compressor\"},"
                   "{\"instanceId\":\"" + id + "sat\",\"path\":\"builtin:saturator\"},"
                   "{\"instanceId\":\"" + id + "util\",\"path\":\"builtin:utility\"}],"
                   "\"clips\":[{\"id\":\"c" + juce::String (t) + "\",\"path\":" + juce::JSON::toString (files[t % files.size()].getFullPathName())
                   + ",\"startBeat\":0,\"lengthBeats\":8}]}");
    }
    // Ceiling -1 dB of -12..0 dB, normalised.
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":8,\"arrangementBeats\":8},"
           "\"tracks\":[" + items.joinIntoString (",") + "],"
           "\"master\":{\"mixer\":{\"gain\":1,\"pan\":0.5},\"devices\":[{\"instanceId\":\"limiter\",\"path\":\"builtin:limiter\","
           "\"params\":{\"ceiling\":" + juce::String (11.0 / 12.0, 9) + ",\"softClip\":1}}]}}";
}

// The normalised value of one parameter in a list_params reply; NaN when it is missing.
double paramValue (const juce::var& reply, const char* id)
{
    if (auto* params = reply["params"].getArray())
        for (const auto& p : *params)
            if (p["id"].toString() == id)
                return (double) p["value"];
    return std::nan ("");
}

struct StatusWhilePlayingJack : JackPlaying
{
};
} // namespace

TEST_F (StatusWhilePlayingJack, FullStatusAtFiftyHertzNeverLetsTheMasterPastItsLimiter)
{
    if (! startPlaying ("status"))
        return;

    juce::Array<juce::File> files;
    for (const double frequency : { 110.0, 165.0, 247.5, 330.0 })
    {
        files.add (tmp.dir.getChildFile ("sine" + juce::String ((int) frequency) + ".wav"));
        ASSERT_TRUE (writeWav (files.getLast(), 48000.0, 2, 4 * 48000,
                               [frequency] (int ch, int64_t k) { return sineAt (frequency * (ch + 1), 48000.0, k, 0.5); }));
    }
    const auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + sessionDocument (files) + "}").toStdString());
    ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply);

    // The bound the chain sets: the Limiter's ceiling through the master fader (gain 1, centred) and the engine gain.
    const auto limiter = host.send (R"({"cmd":"list_params","instanceId":"limiter"})");
    ASSERT_NEAR (paramValue (limiter, "ceiling"), 11.0 / 12.0, 1e-3) << juce::JSON::toString (limiter);
    ASSERT_EQ (paramValue (limiter, "softClip"), 1.0);
    const double ceiling = std::pow (10.0, (-12.0 + 12.0 * paramValue (limiter, "ceiling")) / 20.0);
    const double bound = ceiling * 0.85 * std::cos (0.25 * juce::MathConstants<double>::pi) * engineGain;

    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    ASSERT_TRUE (waitUntil ([&] { return (double) host.send (R"({"cmd":"status_lite"})")["meterL"] > 0.5 * bound; }));

    constexpr double seconds = 40.0;
    JackAudioRecorder recorder;
    if (! startRecording (recorder, seconds + 2.0))
        return;

    // The full status every 20 ms on a connection of its own, for the whole recording.
    LineClient poller;
    ASSERT_TRUE (poller.connect (host.port));
    int answered = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double> (seconds))
    {
        const auto status = poller.request (R"({"cmd":"status"})");
        ASSERT_TRUE ((bool) status["ok"]) << juce::JSON::toString (status);
        ASSERT_GE (status["instances"].size(), tracks * 4 + 1);
        ++answered;
        next += std::chrono::milliseconds (20);
        std::this_thread::sleep_until (next);
    }
    recorder.stop();
    // The dummy driver falls behind the clock on a loaded machine (it ran 89 % of the time here once, with four
    // builds beside it): half the time recorded still holds thousands of blocks played beside the polling.
    ASSERT_GT (recorder.framesRecorded(), (int64_t) (0.5 * seconds * recorder.sampleRate()));
    EXPECT_GT (answered, (int) (seconds * 50 * 0.5)); // a loaded machine may answer late, never not at all

    // Every sample within the bound, and the loudest close to it: the Limiter held the mix there all along.
    float peak = 0.0f;
    int64_t peakFrame = 0, over = 0;
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto audio = recorder.channel (ch);
        for (size_t k = 0; k < audio.size(); ++k)
        {
            const float a = std::abs (audio[k]);
            over += a > bound + 1e-3 ? 1 : 0;
            if (a > peak)
            {
                peak = a;
                peakFrame = (int64_t) k;
            }
        }
    }
    EXPECT_EQ (over, 0) << "peak " << peak << " at frame " << peakFrame << " (block " << peakFrame / 128 << "), bound " << bound
                        << "; xruns " << recorder.xruns();
    EXPECT_LE (peak, bound + 1e-3);
    EXPECT_GT (peak, 0.8 * bound);
}
