// Samples through the real program: --sample, load_sample, waveform peaks and analysis jobs over TCP, with the
// numbers checked against sox and soxi.
#include "support/AudioFileSupport.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace
{
std::vector<float> floatsOf (const juce::var& base64Text)
{
    juce::MemoryOutputStream bytes;
    if (! juce::Base64::convertFromBase64 (bytes, base64Text.toString()))
        return {};
    std::vector<float> values (bytes.getDataSize() / 4);
    std::memcpy (values.data(), bytes.getData(), values.size() * 4);
    return values;
}

// The peaks the command must give, from the layout rules alone: h frames per bar, every s-th frame of a bar looked at.
struct ExpectedPeaks
{
    std::vector<float> max, min;
};

ExpectedPeaks expectedPeaks (int64_t frames, int bars, const std::function<float (int64_t)>& value)
{
    ExpectedPeaks e { std::vector<float> ((size_t) bars, 0.0f), std::vector<float> ((size_t) bars, 0.0f) };
    const int64_t h = std::max<int64_t> (frames / bars, 1);
    const int64_t s = std::max<int64_t> (h / 64, 16);
    for (int b = 0; b < bars; ++b)
        for (int64_t f = b * h; f < std::min (frames, (b + 1) * h); f += s)
        {
            e.max[(size_t) b] = std::max (e.max[(size_t) b], value (f));
            e.min[(size_t) b] = std::min (e.min[(size_t) b], value (f));
        }
    return e;
}

juce::var waitForJob (RunningHost& host, juce::int64 id)
{
    juce::var s;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60); std::chrono::steady_clock::now() < deadline;
         juce::Thread::sleep (5))
    {
        s = host.send ("{\"cmd\":\"get_analyze_status\",\"jobId\":" + std::to_string (id) + "}");
        const auto state = s["state"].toString();
        if (state != "queued" && state != "running")
            break;
    }
    return s;
}
} // namespace

TEST_F (SamplesOverTcp, PeaksFollowTheBarLayoutAndAgreeWithSox)
{
    ORVANTIX_REQUIRE_SOX();
    // Left steps between levels, right is positive only; both land on sampled frames, so the largest peak is the
    // file's sample peak.
    constexpr int64_t frames = 100000;
    auto left = [] (int64_t k) { return k < 30000 ? 0.25f : (k < 60000 ? -0.75f : 0.5f); };
    auto right = [] (int64_t k) { return (float) (k % 1000) / 2000.0f; };
    const auto f = wav ("steps.wav", 44100.0, 2, frames, [&] (int c, int64_t k) { return c == 0 ? left (k) : right (k); }, 32);
    RunningHost host;
    ASSERT_TRUE (host.start());

    auto reply = host.send ("{\"cmd\":\"get_sample_peaks\",\"requestId\":7,\"bars\":100,\"path\":\"" + f.getFullPathName().toStdString() + "\"}");
    ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
    EXPECT_EQ ((int) reply["requestId"], 7);
    EXPECT_EQ (reply["encoding"], juce::var ("f32le_b64"));
    EXPECT_EQ ((int) reply["bars"], 100);
    EXPECT_EQ ((int) reply["channels"], soxi (f, "-c").getIntValue());
    EXPECT_EQ ((double) reply["sampleRate"], soxi (f, "-r").getDoubleValue());
    EXPECT_NEAR ((double) reply["durationSec"], soxi (f, "-D").getDoubleValue(), 1e-5);

    const auto l = expectedPeaks (frames, 100, left), r = expectedPeaks (frames, 100, right);
    EXPECT_EQ (floatsOf (reply["peaksLB64"]), l.max);
    EXPECT_EQ (floatsOf (reply["peaksMinLB64"]), l.min);
    EXPECT_EQ (floatsOf (reply["peaksRB64"]), r.max);
    EXPECT_EQ (floatsOf (reply["peaksMinRB64"]), r.min); // positive only: minima 0
    const auto all = floatsOf (reply["peaksB64"]), allMin = floatsOf (reply["peaksMinB64"]);
    ASSERT_EQ (all.size(), 100u);
    float largest = 0.0f;
    for (size_t i = 0; i < 100; ++i)
    {
        EXPECT_EQ (all[i], std::max (l.max[i], r.max[i]));
        EXPECT_EQ (allMin[i], std::min (l.min[i], r.min[i]));
        largest = std::max ({ largest, all[i], -allMin[i] });
    }
    EXPECT_NEAR (20.0 * std::log10 (largest), soxStat (f, "Pk lev dB"), 0.01);

    // The bar count is held to 8..2048 and defaults to 2048; a file shorter than the bars gives one frame a bar.
    const auto mono = wav ("short.wav", 48000.0, 1, 10, [] (int, int64_t k) { return 0.1f * (float) (k + 1); }, 32);
    for (auto [bars, expected] : { std::pair { "3", 8 }, { "5000", 2048 }, { "", 2048 } })
    {
        const std::string barsKey = *bars != 0 ? std::string (",\"bars\":") + bars : std::string();
        auto p = host.send ("{\"cmd\":\"get_sample_peaks\",\"path\":\"" + mono.getFullPathName().toStdString() + "\"" + barsKey + "}");
        ASSERT_TRUE ((bool) p["ok"]) << juce::JSON::toString (p).toStdString();
        EXPECT_EQ ((int) p["bars"], expected) << bars;
        EXPECT_EQ ((int) p["channels"], 1);
        EXPECT_EQ (p["peaksRB64"], juce::var (""));
        EXPECT_EQ (p["peaksMinRB64"], juce::var (""));
        const auto values = floatsOf (p["peaksLB64"]);
        ASSERT_EQ ((int) values.size(), expected);
        // Bar i holds frame i; with 8 bars of one frame, frames 8 and 9 are not looked at.
        EXPECT_FLOAT_EQ (values[0], 0.1f);
        EXPECT_FLOAT_EQ (values[7], 0.8f);
        if (expected > 10)
        {
            EXPECT_FLOAT_EQ (values[9], 1.0f);
            EXPECT_EQ (values[10], 0.0f);
            EXPECT_EQ (values[(size_t) expected - 1], 0.0f);
        }
        EXPECT_EQ (floatsOf (p["peaksB64"]), values);
    }

    // Inspecting files keeps none of them in memory.
    EXPECT_EQ (residentBytes (host), 0);
}

TEST_F (SamplesOverTcp, PeaksAndAnalysisRefuseWhatIsNoAudioFile)
{
    const auto text = folder.dir.getChildFile ("readme.wav");
    text.replaceWithText ("this is no audio");
    const auto locked = wav ("locked.wav", 48000.0, 1, 100, [] (int, int64_t) { return 0.1f; });
    RunningHost host;
    ASSERT_TRUE (host.start());

    for (const char* cmd : { "get_sample_peaks", "analyze_sample" })
    {
        const auto missing = folder.dir.getChildFile ("missing.wav").getFullPathName();
        for (const auto& path : { missing, folder.dir.getFullPathName() })
        {
            auto reply = request (host, cmd, "path", path);
            EXPECT_FALSE ((bool) reply["ok"]) << cmd;
            EXPECT_EQ (reply["error"], juce::var ("Sample not found: " + path)) << cmd;
        }
    }

    auto peaks = request (host, "get_sample_peaks", "path", text.getFullPathName());
    EXPECT_EQ (peaks["error"], juce::var ("Could not decode sample: " + text.getFullPathName()));
    auto job = request (host, "analyze_sample", "path", text.getFullPathName());
    ASSERT_TRUE ((bool) job["accepted"]);
    auto failed = waitForJob (host, (juce::int64) job["jobId"]);
    EXPECT_EQ (failed["state"], juce::var ("error"));
    EXPECT_EQ (failed["error"], juce::var ("Could not decode sample: " + text.getFullPathName()));

    // A file the program may not read (root reads everything, so only another user can show it).
    if (::geteuid() != 0)
    {
        locked.setReadOnly (true);
        ::chmod (locked.getFullPathName().toRawUTF8(), 0);
        auto unreadable = request (host, "get_sample_peaks", "path", locked.getFullPathName());
        EXPECT_EQ (unreadable["error"], juce::var ("Could not decode sample: " + locked.getFullPathName()));
        ::chmod (locked.getFullPathName().toRawUTF8(), 0644);
    }
}

TEST_F (SamplesOverTcp, AnalysisJobsMeasureLikeSox)
{
    ORVANTIX_REQUIRE_SOX();
    const auto f = folder.dir.getChildFile ("tone.wav");
    runTool ({ "sox", "-n", "-r", "44100", "-c", "2", "-b", "24", f.getFullPathName(), "synth", "1.5", "sine", "997", "sine", "440", "gain", "-4" });
    ASSERT_TRUE (f.existsAsFile());
    RunningHost host;
    ASSERT_TRUE (host.start());

    auto first = request (host, "analyze_sample", "path", f.getFullPathName());
    ASSERT_TRUE ((bool) first["ok"]) << juce::JSON::toString (first).toStdString();
    EXPECT_TRUE ((bool) first["accepted"]);
    EXPECT_EQ ((juce::int64) first["jobId"], 1);
    auto second = request (host, "analyze_sample", "path", f.getFullPathName());
    EXPECT_EQ ((juce::int64) second["jobId"], 2);

    auto s = waitForJob (host, 1);
    ASSERT_EQ (s["state"], juce::var ("done")) << juce::JSON::toString (s).toStdString();
    EXPECT_TRUE ((bool) s["ok"]);
    EXPECT_EQ ((double) s["progress01"], 1.0);
    EXPECT_NEAR ((double) s["samplePeakDb"], soxStat (f, "Pk lev dB"), 0.01);
    EXPECT_NEAR (20.0 * std::log10 ((double) s["rms"]), soxStat (f, "RMS lev dB"), 0.01);
    EXPECT_GE ((double) s["truePeak"], (double) s["samplePeak"]);
    EXPECT_NEAR ((double) s["durationSec"], soxi (f, "-D").getDoubleValue(), 1e-5);
    EXPECT_EQ ((double) s["sampleRate"], 44100.0);
    EXPECT_EQ ((int) s["channels"], 2);
    EXPECT_FALSE (s.hasProperty ("error"));

    auto unknown = host.send (R"({"cmd":"get_analyze_status","jobId":999})");
    EXPECT_TRUE ((bool) unknown["ok"]);
    EXPECT_EQ (unknown["state"], juce::var ("error"));
    EXPECT_EQ (unknown["error"], juce::var ("unknown jobId"));
    EXPECT_EQ ((double) unknown["samplePeakDb"], -100.0);

    // Ids count on; cancel_analyze reads the id as an integer, truncated.
    for (int i = 3; i <= 12; ++i)
        request (host, "analyze_sample", "path", f.getFullPathName());
    auto cancelled = host.send (R"({"cmd":"cancel_analyze","jobId":12.9})");
    EXPECT_TRUE ((bool) cancelled["ok"]);
    EXPECT_TRUE ((bool) cancelled["cancelled"]);
    EXPECT_EQ ((juce::int64) cancelled["jobId"], 12);
    EXPECT_EQ (waitForJob (host, 12)["state"], juce::var ("cancelled"));
    EXPECT_FALSE ((bool) host.send (R"({"cmd":"cancel_analyze","jobId":999})")["cancelled"]);
    EXPECT_TRUE ((bool) host.send (R"({"cmd":"cancel_analyze","jobId":1})")["cancelled"]);
    EXPECT_EQ (waitForJob (host, 1)["state"], juce::var ("done"));

    EXPECT_EQ (residentBytes (host), 0);
}

// A named pipe stands for a file whose reading does not end until the test writes it: the peaks request and the
// analysis job wait on it, and meanwhile the program keeps serving other clients.
TEST_F (SamplesOverTcp, ReadingAFileNeverStallsOtherClients)
{
    const auto pipe = folder.dir.getChildFile ("slow.wav");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto real = wav ("real.wav", 48000.0, 1, 4800, [] (int, int64_t) { return 0.25f; });
    RunningHost host;
    ASSERT_TRUE (host.start());
    // The message thread may still be busy starting up after the ready banner (seconds on a loaded machine or under a
    // sanitizer): the stalls measured below are those of the reads, so it has to be free first.
    bool settled = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
         ! settled && std::chrono::steady_clock::now() < deadline;)
        settled = (bool) host.send (R"({"cmd":"status"})")["ok"];
    ASSERT_TRUE (settled);

    LineClient waiting;
    ASSERT_TRUE (waiting.connect (host.port));
    ASSERT_TRUE (waiting.sendLine ("{\"cmd\":\"get_sample_peaks\",\"requestId\":1,\"path\":\"" + pipe.getFullPathName().toStdString() + "\"}"));

    LineClient analysing;
    ASSERT_TRUE (analysing.connect (host.port));
    auto job = analysing.request ("{\"cmd\":\"analyze_sample\",\"path\":\"" + pipe.getFullPathName().toStdString() + "\"}");
    ASSERT_TRUE ((bool) job["ok"]);
    const auto id = (juce::int64) job["jobId"];

    // Other clients are served at once, on the control thread and on the message thread.
    EXPECT_TRUE ((bool) host.send (R"({"cmd":"ping"})")["ok"]);
    {
        auto status = host.send (R"({"cmd":"status"})");
        EXPECT_TRUE ((bool) status["ok"]) << juce::JSON::toString (status).toStdString();
    }
    auto peaks = request (host, "get_sample_peaks", "path", real.getFullPathName());
    EXPECT_TRUE ((bool) peaks["ok"]) << juce::JSON::toString (peaks).toStdString();

    // The analysing client leaves: its job is cancelled.
    analysing.close();
    juce::var s;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20); std::chrono::steady_clock::now() < deadline;
         juce::Thread::sleep (5))
        if ((s = host.send ("{\"cmd\":\"get_analyze_status\",\"jobId\":" + std::to_string (id) + "}"))["state"] == juce::var ("cancelled"))
            break;
    EXPECT_EQ (s["state"], juce::var ("cancelled"));

    // Once the pipe delivers a file, the waiting request is answered. Two readers wait on the pipe (the peaks job
    // and the analysis worker): each opening of the pipe for writing serves one of them.
    juce::MemoryBlock bytes;
    real.loadFileAsData (bytes);
    auto feedOneReader = [&] {
        const int fd = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return false; // nobody waits on the pipe
        [[maybe_unused]] auto written = ::write (fd, bytes.getData(), bytes.getSize());
        ::close (fd);
        return true;
    };
    std::string line;
    bool answered = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30); ! answered && std::chrono::steady_clock::now() < deadline;)
    {
        feedOneReader();
        answered = waiting.readLine (line, std::chrono::milliseconds (200));
    }
    ASSERT_TRUE (answered);
    EXPECT_EQ ((int) parseJson (line)["requestId"], 1);
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
         feedOneReader() && std::chrono::steady_clock::now() < deadline;)
        juce::Thread::sleep (50);
}

TEST_F (SamplesOverTcp, LoadSampleDecodesTheFileOntoTheInsertTrack)
{
    const auto f = wav ("loop.wav", 48000.0, 2, 9600, [] (int, int64_t k) { return sineAt (220.0, 48000.0, k, 0.5); });
    RunningHost host;
    ASSERT_TRUE (host.start());
    auto reply = request (host, "load_sample", "path", f.getFullPathName());
    EXPECT_EQ (reply["ok"], juce::var (true)) << juce::JSON::toString (reply).toStdString();
    EXPECT_EQ (residentBytes (host), 9600 * 2 * 4);
    auto missing = request (host, "load_sample", "path", folder.dir.getChildFile ("none.wav").getFullPathName());
    EXPECT_EQ (missing["error"], juce::var ("Sample not found: " + folder.dir.getChildFile ("none.wav").getFullPathName()));
}
