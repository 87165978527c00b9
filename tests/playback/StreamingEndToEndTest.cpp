// Clips of files too long to be decoded whole, streamed through the real program: a seek reads the target's audio
// before playback reaches it, so the first block there plays whole.
#include "support/AudioFileSupport.h"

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
