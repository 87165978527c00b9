// Clips of files too long to be decoded whole, streamed through the real program: a seek reads the target's audio
// before playback reaches it, so the first block there plays whole; and over JACK, every pass round the transport
// loop plays as the first did.
#include "support/AudioFileSupport.h"
#include "support/JackPlaying.h"

#include <cmath>

using namespace orvantix::test;

namespace
{
juce::String oneClipSession (const juce::File& file, double beats)
{
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":" + juce::String (beats)
         + ",\"arrangementBeats\":" + juce::String (beats) + "},\"tracks\":[{\"id\":\"a\",\"clips\":[{\"id\":\"c\",\"path\":"
         + juce::JSON::toString (file.getFullPathName()) + ",\"startBeat\":0,\"lengthBeats\":" + juce::String (beats) + "}]}]}";
}

juce::int64 statusNumber (RunningHost& host, const char* key) { return (juce::int64) host.send (R"({"cmd":"status"})")[key]; }

struct StreamingOverJack : JackPlaying
{
};
} // namespace

// Parked at beat 50 of a 40 s file (frame 1,200,000, far past the 4 s made resident when the session was applied), the
// transport has the chunks there decoded before it plays: resident bytes grow by the two chunks the look-ahead
// window reads while it is still stopped, and playing from there misses nothing.
TEST (StreamingOverTcp, ASeekReadsTheTargetBeforeItPlays)
{
    TempFolder folder;
    RunningHost host;
    ASSERT_TRUE (host.start());
    const auto f = folder.dir.getChildFile ("long.wav");
    ASSERT_TRUE (writeWav (f, 48000.0, 1, 40 * 48000, [] (int, int64_t k) { return sineAt (440.0, 48000.0, k, 0.5); }, 16));
    ASSERT_TRUE ((bool) host.send (("{\"cmd\":\"set_session\",\"session\":" + oneClipSession (f, 80.0) + "}").toStdString())["ok"]);

    const auto applied = statusNumber (host, "sampleResidentBytes");
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"seek","beats":50})")["ok"]);
    constexpr juce::int64 chunkBytes = (65536 + 1) * 4;
    EXPECT_TRUE (waitUntil ([&] { return statusNumber (host, "sampleResidentBytes") >= applied + 2 * chunkBytes; }));
    ASSERT_EQ (statusNumber (host, "streamUnderruns"), 0);

    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    EXPECT_TRUE (waitUntil ([&] { return (double) host.send (R"({"cmd":"status_lite"})")["beats"] > 52.0; }));
    EXPECT_EQ (statusNumber (host, "streamUnderruns"), 0);
}

// Patches arriving while 48 streamed tracks play (together far more than the sample budget holds) leave every clip's
// audio resident where it plays: each patch moves one clip by a quarter beat and back and republishes the session, and
// the read misses do not grow. A publication once preloaded the start of every file and, after it, left every asset
// looking unused to the budget, which then evicted whole files in the middle of playing them.
TEST (StreamingOverTcp, PatchesWhilePlayingMissNoStreamedAudio)
{
    TempFolder tmp;
    RunningHost host;
    ASSERT_TRUE (host.start());
    constexpr int tracks = 48;
    constexpr double loopBeats = 20.0;   // 10 s at 120 bpm
    const auto source = tmp.dir.getChildFile ("long.wav");
    ASSERT_TRUE (writeWav (source, 48000.0, 2, 11 * 48000, [] (int, int64_t k) { return sineAt (375.0, 48000.0, k, 0.5); }, 16));
    auto track = [&] (int t, double startBeat) {
        return "{\"id\":\"t" + juce::String (t) + "\",\"mixer\":{\"gain\":0.02,\"pan\":0.5},\"clips\":[{\"id\":\"c" + juce::String (t)
             + "\",\"path\":" + juce::JSON::toString (tmp.dir.getChildFile ("long" + juce::String (t) + ".wav").getFullPathName())
             + ",\"startBeat\":" + juce::String (startBeat) + ",\"lengthBeats\":" + juce::String (loopBeats) + "}]}";
    };
    juce::StringArray items;
    for (int t = 0; t < tracks; ++t)
    {
        ASSERT_TRUE (source.copyFileTo (tmp.dir.getChildFile ("long" + juce::String (t) + ".wav")));
        items.add (track (t, 0.0));
    }
    const auto document = "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":" + juce::String (loopBeats)
                        + ",\"arrangementBeats\":" + juce::String (loopBeats) + "},\"tracks\":[" + items.joinIntoString (",") + "]}";
    const auto applied = host.send (("{\"cmd\":\"set_session\",\"session\":" + document + "}").toStdString());
    ASSERT_TRUE ((bool) applied["ok"]) << juce::JSON::toString (applied);

    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    ASSERT_TRUE (waitUntil ([&] { return (double) host.send (R"({"cmd":"status_lite"})")["beats"] > 0.5; }));
    const auto missesAfterStart = statusNumber (host, "streamUnderruns");
    int patches = 0;
    for (const auto until = juce::Time::getMillisecondCounter() + 8000; juce::Time::getMillisecondCounter() < until; ++patches)
    {
        const auto patched = host.send (("{\"cmd\":\"patch_session\",\"patch\":{\"tracks\":[" + track (patches % tracks, (patches / tracks) % 2 == 0 ? 0.25 : 0.0)
                                         + "]}}").toStdString());
        ASSERT_TRUE ((bool) patched["ok"]) << juce::JSON::toString (patched);
    }
    EXPECT_GT ((double) host.send (R"({"cmd":"status_lite"})")["beats"], 8.0);
    EXPECT_EQ (statusNumber (host, "streamUnderruns"), missesAfterStart) << "over " << patches << " patches";
}

// 48 tracks, each a stereo file of its own too long to be decoded whole (together far more than the sample budget
// holds), loop over their first 6 s over JACK. Recorded from the program's outputs, every 128-frame block of each of
// four passes after a loop wrap, the first after the wrap above all, has the level of the same block of the first
// pass (within 1 dB), and the read misses do not grow after the first block of play.
TEST_F (StreamingOverJack, EveryLoopPassPlaysTheStreamedClipsWhole)
{
    if (! startPlaying ("stream", 128, true))
        return;

    // Every track a file of its own (an asset each) with the same cosines, so that the first sample of play stands out of
    // the silence before it, and the mix is one cosine of 375 Hz on the left (128 frames a period): every 128 frames of
    // it have one level wherever they begin, and a track that misses its audio lowers it.
    constexpr int tracks = 48;
    constexpr double loopBeats = 12.0;          // 6 s at 120 bpm
    constexpr int64_t passFrames = 288000;
    const auto source = tmp.dir.getChildFile ("long.wav");
    ASSERT_TRUE (writeWav (source, 48000.0, 2, 11 * 48000,
                           [] (int ch, int64_t k) { return sineAt (375.0 * (ch + 1), 48000.0, k, 0.5, juce::MathConstants<double>::halfPi); }, 16));
    juce::StringArray items;
    for (int t = 0; t < tracks; ++t)
    {
        const auto f = tmp.dir.getChildFile ("long" + juce::String (t) + ".wav");
        ASSERT_TRUE (source.copyFileTo (f));
        items.add ("{\"id\":\"t" + juce::String (t) + "\",\"mixer\":{\"gain\":0.02,\"pan\":0.5},\"clips\":[{\"id\":\"c" + juce::String (t)
                   + "\",\"path\":" + juce::JSON::toString (f.getFullPathName()) + ",\"startBeat\":0,\"lengthBeats\":" + juce::String (loopBeats) + "}]}");
    }
    const auto document = "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":" + juce::String (loopBeats)
                        + ",\"arrangementBeats\":" + juce::String (loopBeats) + "},\"tracks\":[" + items.joinIntoString (",") + "]}";
    const auto applied = host.send (("{\"cmd\":\"set_session\",\"session\":" + document + "}").toStdString());
    ASSERT_TRUE ((bool) applied["ok"]) << juce::JSON::toString (applied);

    constexpr double seconds = 5 * 6.0 + 2.0;  // five passes and the start
    JackAudioRecorder recorder;
    if (! startRecording (recorder, seconds + 1.0))
        return;
    ASSERT_TRUE (recorder.waitForFrames (4800, 10000));

    ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
    ASSERT_TRUE (waitUntil ([&] { return (double) host.send (R"({"cmd":"status_lite"})")["beats"] > 0.1; }));
    const auto missesAfterStart = (juce::int64) host.send (R"({"cmd":"status"})")["streamUnderruns"];
    ASSERT_TRUE (recorder.waitForFrames ((int64_t) (seconds * 48000), (int) (seconds * 1000) + 20000));
    const auto missesAtEnd = (juce::int64) host.send (R"({"cmd":"status"})")["streamUnderruns"];
    recorder.stop();
    EXPECT_EQ (missesAtEnd, missesAfterStart);

    const auto left = recorder.channel (0);
    size_t onset = 0;
    while (onset < left.size() && std::abs (left[onset]) < 0.01f)
        ++onset;
    ASSERT_LT (onset + 5 * passFrames, left.size()) << "play began late in the recording";

    // The level of each block of passes 2 to 5 against the same block of the first.
    constexpr int blockFrames = 128;
    const auto rms = [&] (size_t from) {
        double sum = 0.0;
        for (size_t k = from; k < from + blockFrames; ++k)
            sum += (double) left[k] * left[k];
        return std::sqrt (sum / blockFrames);
    };
    for (int pass = 1; pass <= 4; ++pass)
    {
        int off = 0;
        double worst = 0.0;
        int64_t worstBlock = 0;
        for (int64_t b = 0; b + blockFrames <= passFrames; b += blockFrames)
        {
            const double first = rms (onset + (size_t) b);
            const double again = rms (onset + (size_t) (pass * passFrames + b));
            const double db = std::abs (20.0 * std::log10 (std::max (again, 1.0e-9) / std::max (first, 1.0e-9)));
            if (db > worst)
            {
                worst = db;
                worstBlock = b / blockFrames;
            }
            off += db > 1.0 ? 1 : 0;
        }
        EXPECT_EQ (off, 0) << "pass " << pass << ": worst " << worst << " dB at block " << worstBlock << " of the pass (first pass "
                           << rms (onset + (size_t) (worstBlock * blockFrames)) << ", this pass "
                           << rms (onset + (size_t) (pass * passFrames + worstBlock * blockFrames)) << "); xruns " << recorder.xruns();
        EXPECT_LT (std::abs (20.0 * std::log10 (std::max (rms (onset + (size_t) (pass * passFrames)), 1.0e-9) / rms (onset))), 1.0)
            << "the first block after wrap " << pass;
    }

}
