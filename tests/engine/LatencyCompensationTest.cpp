// A built-in device that delays its output reports the delay, and the engine lines every other track up with it: a
// click through a Limiter (or a Compressor with look-ahead) and the same click on a plain track land on the same frame,
// in a bounce read back from its file and live, recorded from the program's JACK outputs. A parameter that changes
// the delay moves the compensation, and the status shows it.
#include "support/AudioFileSupport.h"
#include "support/JackPlaying.h"

#include <array>
#include <cmath>

using namespace orvantix::test;

namespace
{
constexpr int clickFrame = 1000;

// One click of 0.5 at `clickFrame` in a second of silence: below every device's threshold, so it passes unchanged.
bool writeClick (const juce::File& file)
{
    return writeWav (file, 48000.0, 1, 48000, [] (int, int64_t k) { return k == clickFrame ? 0.5f : 0.0f; });
}

// A track of the click, panned hard left (0) or right (1), through `devices` (a JSON array, or empty for none).
juce::String clickTrack (const char* id, int pan, const juce::File& click, const juce::String& devices)
{
    return "{\"id\":\"" + juce::String (id) + "\",\"mixer\":{\"gain\":1,\"pan\":" + juce::String (pan) + "},"
           + (devices.isNotEmpty() ? "\"devices\":" + devices + "," : juce::String())
           + "\"clips\":[{\"id\":\"c" + juce::String (id) + "\",\"path\":" + juce::JSON::toString (click.getFullPathName())
           + ",\"startBeat\":0,\"lengthBeats\":2}]}";
}

// The delayed track on the left, the plain one on the right; two beats at 120 BPM, one second, looping when asked.
juce::String twoClicks (const juce::File& click, const juce::String& devices, bool looping)
{
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":" + juce::String (looping ? "true" : "false")
           + ",\"loopStartBeat\":0,\"loopEndBeat\":2,\"arrangementBeats\":2},\"tracks\":["
           + clickTrack ("delayed", 0, click, devices) + "," + clickTrack ("plain", 1, click, {}) + "]}";
}

const juce::String limiter = R"([{"instanceId":"lim","path":"builtin:limiter"}])";
// Threshold 0 dB: the click is not compressed, only delayed by the look-ahead.
const juce::String compressor = R"([{"instanceId":"comp","path":"builtin:compressor","params":{"threshold":0}}])";

// The frame of the loudest sample of each channel of a rendered file; -1 for a file that does not read.
std::array<int, 2> loudestFrames (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return { -1, -1 };
    juce::AudioBuffer<float> audio (2, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    std::array<int, 2> at { 0, 0 };
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 1; i < audio.getNumSamples(); ++i)
            if (std::abs (audio.getSample (ch, i)) > std::abs (audio.getSample (ch, at[(size_t) ch])))
                at[(size_t) ch] = i;
    return at;
}

class LatencyCompensation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (host.start()) << host.process.stderrText();
        ASSERT_TRUE ((bool) host.statusAfterStartUp()["ok"]);
        ASSERT_TRUE (writeClick (click));
    }

    void apply (const juce::String& devices)
    {
        const auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + twoClicks (click, devices, false) + "}").toStdString());
        ASSERT_EQ (reply["ok"], juce::var (true)) << juce::JSON::toString (reply);
    }

    // The engine's latency and the device's, as the full status reports them.
    std::pair<int, int> reported (const char* instanceId)
    {
        const auto status = host.send (R"({"cmd":"status"})");
        int device = -1;
        if (auto* list = status["instances"].getArray())
            for (const auto& i : *list)
                if (i["instanceId"].toString() == instanceId)
                    device = (int) i["latencySamples"];
        return { (int) status["latencySamples"], device };
    }

    std::array<int, 2> bounce (const char* name)
    {
        const auto out = tmp.dir.getChildFile (name);
        const auto reply = host.send (("{\"cmd\":\"bounce\",\"path\":" + juce::JSON::toString (out.getFullPathName())
                                       + ",\"startBeats\":0,\"lengthBeats\":2,\"bitDepth\":32}").toStdString());
        EXPECT_EQ (reply["ok"], juce::var (true)) << juce::JSON::toString (reply);
        return loudestFrames (out);
    }

    TempFolder tmp;
    RunningHost host;
    juce::File click = tmp.dir.getChildFile ("click.wav");
};

struct LatencyCompensationJack : JackPlaying
{
};
} // namespace

// The Limiter's default look-ahead of 3 ms is 144 frames at 48 kHz: the engine delays the plain track by as much, so
// both clicks leave the mix together, the engine latency after the frame the clips hold them at.
TEST_F (LatencyCompensation, ALimiterTrackAndAPlainTrackClickOnTheSameFrameInABounce)
{
    apply (limiter);
    EXPECT_EQ (reported ("lim"), std::make_pair (144, 144));
    const auto at = bounce ("limiter.wav");
    EXPECT_EQ (at[0], at[1]) << "the Limiter's track on the left, the plain one on the right";
    EXPECT_EQ (at[1], clickFrame + 144);
}

// The Compressor delays nothing at its default look-ahead of "0 ms"; "10 ms" delays its output by 480 frames and
// "1 ms" by 48, and each setting moves the engine's compensation with it, before the next status and render.
TEST_F (LatencyCompensation, ALookAheadChangeMovesTheCompensation)
{
    apply (compressor);
    EXPECT_EQ (reported ("comp"), std::make_pair (0, 0));
    auto at = bounce ("none.wav");
    EXPECT_EQ (at[0], clickFrame);
    EXPECT_EQ (at[1], clickFrame);

    // "10 ms" by its index, "1 ms" by its normalised value (the middle of three choices), "0 ms" again.
    struct Step { const char* value; int latency; };
    for (const auto step : { Step { "2", 480 }, Step { "0.5", 48 }, Step { "0", 0 } })
    {
        const auto set = host.send (std::string ("{\"cmd\":\"set_param\",\"instanceId\":\"comp\",\"id\":\"lookahead\",\"value\":")
                                    + step.value + "}");
        ASSERT_EQ (set["ok"], juce::var (true)) << juce::JSON::toString (set);
        EXPECT_EQ (reported ("comp"), std::make_pair (step.latency, step.latency)) << "look-ahead " << step.value;
        at = bounce ((juce::String ("lookahead-") + step.value + ".wav").toRawUTF8());
        EXPECT_EQ (at[0], clickFrame + step.latency) << "look-ahead " << step.value;
        EXPECT_EQ (at[1], clickFrame + step.latency) << "look-ahead " << step.value;
    }
}

// Live: the session loops its second while the program's JACK outputs are recorded; every click of the Limiter's
// track (left) lands on the frame of the plain track's click (right).
TEST_F (LatencyCompensationJack, ALimiterTrackAndAPlainTrackClickOnTheSameFrameLive)
{
    if (! startPlaying ("latency", 128, true))
        return;
    const auto click = tmp.dir.getChildFile ("click.wav");
    ASSERT_TRUE (writeClick (click));
    const auto applied = host.send (("{\"cmd\":\"set_session\",\"session\":" + twoClicks (click, limiter, true) + "}").toStdString());
    ASSERT_EQ (applied["ok"], juce::var (true)) << juce::JSON::toString (applied);
    EXPECT_EQ ((int) host.send (R"({"cmd":"status"})")["latencySamples"], 144);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);

    constexpr double seconds = 3.5;
    JackAudioRecorder recorder;
    if (! startRecording (recorder, seconds))
        return;
    ASSERT_TRUE (recorder.waitForFrames ((int64_t) (seconds * 48000), (int) (seconds * 1000) + 20000));
    recorder.stop();

    // The frames where a click stands out on one side; the loop brings one a second, so at least three.
    auto clicks = [] (const std::vector<float>& side) {
        std::vector<size_t> at;
        for (size_t k = 0; k < side.size(); ++k)
            if (std::abs (side[k]) > 0.1f)
                at.push_back (k);
        return at;
    };
    const auto left = clicks (recorder.channel (0)), right = clicks (recorder.channel (1));
    ASSERT_GE (right.size(), 3u) << "xruns " << recorder.xruns();
    EXPECT_EQ (left, right) << "first on the left at " << (left.empty() ? -1 : (int64_t) left[0]) << ", on the right at "
                            << (int64_t) right[0] << "; xruns " << recorder.xruns();
}
