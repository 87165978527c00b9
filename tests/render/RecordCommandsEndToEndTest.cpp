// The record commands over TCP against the real program on whatever device it opened (on a machine without
// sound hardware its headless device: two silent inputs, 512-frame blocks at 48 kHz, 512 samples of latency
// each way). The expected figures come from the device the program reports. Takes are read back with soxi.
#include "render/RecordingWavBackend.h"
#include "support/ExternalTools.h"
#include "support/FullVolume.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <thread>

using namespace orvantix::test;
using RecordingDisk::WavBackend;

namespace
{
class RecordCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (host.start());
        ASSERT_TRUE ((bool) host.statusAfterStartUp()["ok"]);
    }

    // The device as a reply with the full status reports it (record_start's, once the input is open).
    struct Device
    {
        explicit Device (const juce::var& status)
            : rate ((double) status["sampleRate"]), block ((int) status["blockSize"]),
              latency ((int) std::lround (((double) status["inputLatencyMs"] + (double) status["outputLatencyMs"]) * rate / 1000.0)) {}
        double rate;
        int block;
        int latency;   // input plus output, in frames
        double ms() const { return latency * 1000.0 / rate; }
    };

    std::string path (const char* name) const { return tmp.dir.getChildFile (name).getFullPathName().toStdString(); }

    juce::var start (const std::string& extra)
    {
        return host.send (R"({"cmd":"record_start","path":")" + path ("take.wav") + "\"" + extra + "}");
    }

    // Lets the transport (and so the take) run for at least this many beats at 120 BPM.
    void runFor (double beats)
    {
        const double until = (double) host.send (R"({"cmd":"status_lite"})")["beats"] + beats;
        for (int i = 0; i < 2000 && (double) host.send (R"({"cmd":"status_lite"})")["beats"] < until; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    juce::var stop() { return host.send (R"({"cmd":"record_stop","requestId":"s1"})"); }

    RunningHost host;
    TempFolder tmp;
};

bool haveSoxi() { return findProgram ("soxi") != juce::File(); }
} // namespace

TEST_F (RecordCommands, RefusalsAndSettings)
{
    auto r = stop();
    EXPECT_FALSE ((bool) r["ok"]);
    EXPECT_EQ (r["error"].toString(), "Not recording");
    EXPECT_FALSE (r.hasProperty ("code"));
    EXPECT_EQ (r["requestId"].toString(), "s1");

    r = host.send (R"({"cmd":"record_start"})");
    EXPECT_FALSE ((bool) r["ok"]);
    EXPECT_EQ (r["error"].toString(), "record_start requires path");

    struct Setting { const char* request; const char* key; double expect; };
    for (const auto& s : { Setting { R"({"cmd":"set_driver_error_compensation","ms":80})", "driverErrorCompensationMs", 50.0 },
                           Setting { R"({"cmd":"set_driver_error_compensation","value":-7.5})", "driverErrorCompensationMs", -7.5 },
                           Setting { R"({"cmd":"set_driver_error_compensation","ms":-80,"value":3})", "driverErrorCompensationMs", -50.0 },
                           Setting { R"({"cmd":"set_driver_error_compensation"})", "driverErrorCompensationMs", 0.0 },
                           Setting { R"({"cmd":"set_keep_record_latency","enabled":false})", "keepRecordLatency", 0.0 },
                           Setting { R"({"cmd":"set_keep_record_latency","keep":true})", "keepRecordLatency", 1.0 },
                           Setting { R"({"cmd":"set_keep_record_latency","keep":false})", "keepRecordLatency", 0.0 },
                           Setting { R"({"cmd":"set_keep_record_latency"})", "keepRecordLatency", 1.0 } })
    {
        SCOPED_TRACE (s.request);
        ASSERT_TRUE ((bool) host.send (s.request)["ok"]);
        EXPECT_DOUBLE_EQ ((double) host.send (R"({"cmd":"status"})")[s.key], s.expect);
    }
}

TEST_F (RecordCommands, ATakeFromBeatZeroIsCutByTheDeviceLatency)
{
    auto r = start (R"(,"bitDepth":20,"requestId":"r1")");
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    EXPECT_EQ (r["requestId"].toString(), "r1");
    EXPECT_TRUE ((bool) r["recording"]);
    EXPECT_TRUE ((bool) r["inputOpen"]);
    EXPECT_TRUE ((bool) r["playing"]);
    EXPECT_EQ ((double) r["recordStartBeat"], 0.0);
    const Device device (r);
    runFor (0.5);

    r = start ("");
    EXPECT_EQ (r["error"].toString(), "Already recording");
    EXPECT_TRUE ((bool) host.send (R"({"cmd":"status_lite"})")["recording"]);

    r = stop();
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    // One line: the full status with the take's result over it, and the requestId.
    EXPECT_EQ (r["requestId"].toString(), "s1");
    EXPECT_TRUE (r.hasProperty ("bpm"));
    EXPECT_FALSE ((bool) r["recording"]);
    EXPECT_FALSE ((bool) r["inputOpen"]);
    EXPECT_FALSE ((bool) r["incomplete"]);
    EXPECT_EQ (r["path"].toString(), juce::String (path ("take.wav")));
    EXPECT_TRUE ((bool) r["latencyCompensated"]);
    EXPECT_NEAR ((double) r["latencyCompensationMs"], device.ms(), 1e-9);
    EXPECT_EQ ((double) r["rawStartBeat"], 0.0);
    EXPECT_EQ ((double) r["startBeat"], 0.0);
    EXPECT_EQ ((double) r["sampleRate"], device.rate);
    const auto frames = (juce::int64) r["frames"];
    // Half a beat at 120 BPM is a quarter second.
    EXPECT_GE (frames, (juce::int64) (device.rate / 4) - device.latency);
    EXPECT_EQ ((frames + device.latency) % device.block, 0) << "whole blocks less the frames before beat 0";
    EXPECT_NEAR ((double) r["lengthBeats"], 2.0 * frames / device.rate, 1e-9);
    EXPECT_EQ ((juce::int64) r["overrunFrames"], 0);
    if (haveSoxi())
    {
        const juce::File take (path ("take.wav"));
        EXPECT_EQ (soxi (take, "-s"), juce::String (frames));
        EXPECT_EQ (soxi (take, "-b"), "24");
        EXPECT_EQ (soxi (take, "-r"), juce::String ((int) device.rate));
        EXPECT_EQ (soxi (take, "-c"), "2");
    }
}

TEST_F (RecordCommands, ATakeLaterInTheArrangementMovesEarlierWithoutACut)
{
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"seek","beats":4})")["ok"]);
    auto r = start (R"(,"startTransport":false,"bitDepth":32)");
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    EXPECT_FALSE ((bool) r["playing"]);
    EXPECT_EQ ((double) r["recordStartBeat"], 4.0);
    const Device device (r);
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    r = stop();
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    EXPECT_EQ ((double) r["rawStartBeat"], 4.0);
    EXPECT_NEAR ((double) r["startBeat"], 4.0 - 2.0 * device.latency / device.rate, 1e-9);
    EXPECT_EQ ((juce::int64) r["frames"] % device.block, 0) << "nothing cut";
    if (haveSoxi())
        EXPECT_EQ (soxi (juce::File (path ("take.wav")), "-e"), "Floating Point PCM");
}

TEST_F (RecordCommands, KeepRecordLatencyAndDriverErrorActOnTakes)
{
    // Track t1 monitors "auto": the player heard the input through the engine.
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"set_session","session":{"version":2,"tracks":[{"id":"t1","routing":{"monitor":"auto","inputChannel":"1/2"}},{"id":"t2"}]}})")["ok"]);
    auto r = host.send (R"({"cmd":"set_input_armed","trackId":"t1","armed":true})");
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    EXPECT_TRUE ((bool) r["inputArmed"]);
    EXPECT_TRUE ((bool) r["inputOpen"]);

    const Device device (r);
    struct Case
    {
        const char* name;
        const char* setup;
        bool compensated;
        double driverMs;
    };
    const Case cases[] = {
        { "monitored take keeps its latency", R"({"cmd":"set_keep_record_latency","enabled":true})", false, 0.0 },
        { "keep off compensates", R"({"cmd":"set_keep_record_latency","enabled":false})", true, 0.0 },
        { "driver error adds 10 ms", R"({"cmd":"set_driver_error_compensation","ms":10})", true, 10.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE ((bool) host.send (c.setup)["ok"]);
        // record_stop leaves the transport playing: stopped first, so the seek's beat 0 is still where the take
        // starts however long the machine takes between the two requests.
        ASSERT_TRUE ((bool) host.send (R"({"cmd":"stop"})")["ok"]);
        ASSERT_TRUE ((bool) host.send (R"({"cmd":"seek","beats":0})")["ok"]);
        ASSERT_TRUE ((bool) start ("")["ok"]);
        runFor (0.25);
        r = stop();
        ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
        // Frames cut beyond whole blocks: the whole latency when compensating, else none.
        const auto cut = c.compensated ? device.latency + (juce::int64) std::lround (device.rate * c.driverMs / 1000.0) : 0;
        EXPECT_EQ ((bool) r["latencyCompensated"], c.compensated);
        EXPECT_NEAR ((double) r["latencyCompensationMs"], c.compensated ? device.ms() + c.driverMs : 0.0, 1e-9);
        EXPECT_EQ ((double) r["startBeat"], 0.0);
        EXPECT_EQ (((juce::int64) r["frames"] + cut) % device.block, 0);
        // Arming keeps the input open after the take.
        EXPECT_TRUE ((bool) r["inputOpen"]);
        if (haveSoxi())
        {
            EXPECT_EQ (soxi (juce::File (path ("take.wav")), "-s"), r["frames"].toString());
            EXPECT_EQ (soxi (juce::File (path ("take.wav")), "-b"), "24") << "a take without bitDepth is 24-bit";
        }
        // Reading the take back may outlast the server's patience with a silent connection: the next
        // request reconnects.
        host.client.close();
    }

    // The same take on an unmonitored track is compensated whatever keepRecordLatency says.
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"set_keep_record_latency","enabled":true})")["ok"]);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"set_driver_error_compensation","ms":0})")["ok"]);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"set_input_armed","paramId":"t2","enabled":true})")["ok"]);
    ASSERT_TRUE ((bool) start ("")["ok"]);
    runFor (0.25);
    r = stop();
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    EXPECT_TRUE ((bool) r["latencyCompensated"]);

    r = host.send (R"({"cmd":"set_input_armed"})");
    ASSERT_TRUE ((bool) r["ok"]);
    EXPECT_FALSE ((bool) r["inputArmed"]);
    EXPECT_FALSE ((bool) r["inputOpen"]);
}

TEST_F (RecordCommands, AnUnwritableFolderFailsTheStartAndNothingRecords)
{
    const juce::File blocker (path ("blocker"));
    blocker.replaceWithText ("a file where a folder should be");
    const auto r = host.send (R"({"cmd":"record_start","path":")" + blocker.getChildFile ("take.wav").getFullPathName().toStdString() + "\"}");
    EXPECT_FALSE ((bool) r["ok"]);
    EXPECT_EQ (r["error"].toString(), "Could not create recording temp file");
    EXPECT_FALSE ((bool) host.send (R"({"cmd":"status_lite"})")["recording"]);
    EXPECT_EQ (stop()["error"].toString(), "Not recording");
}

TEST_F (RecordCommands, AProgramStoppedMidTakeLeavesAFinishedFile)
{
    ASSERT_TRUE ((bool) start ("")["ok"]);
    runFor (0.25);
    host.process.sendSignal (SIGTERM);
    EXPECT_EQ (host.process.waitForExit(), 0);
    const juce::File take (path ("take.wav"));
    ASSERT_TRUE (take.existsAsFile());
    EXPECT_FALSE (take.getSiblingFile ("take.recording.wav").exists());
    if (haveSoxi())
        EXPECT_GE (soxi (take, "-s").getLargeIntValue(), 4 * 512);
}

// A disk that fills in the middle of a take: the take ends at once with every frame that reached the disk, finalised
// into its file and compensated as any take; the status shows at once that recording stopped and why, and record_stop
// then answers for the take. The volume is a small tmpfs where the test may mount one, else the program runs under a
// file-size limit.
TEST_F (RecordCommands, AFullDiskEndsTheTakeAtOnceAndTheStatusSaysWhy)
{
    FullVolume volume (1024 * 1024);
    if (! volume.mounted)
    {
        const rlimit limit { (rlim_t) volume.bytes, (rlim_t) volume.bytes };
        ASSERT_EQ (::prlimit (host.process.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    }
    const auto file = volume.dir.getChildFile ("full take.wav");
    auto r = host.send ("{\"cmd\":\"record_start\",\"bitDepth\":32,\"path\":" + juce::JSON::toString (file.getFullPathName()).toStdString() + "}");
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    const Device device (r);

    // 1 MiB holds under 3 s of 32-bit stereo: the status tells the take is over well before any stop.
    juce::var lite;
    ASSERT_TRUE (waitUntil ([&] { lite = host.send (R"({"cmd":"status_lite"})"); return ! (bool) lite["recording"]; },
                            std::chrono::seconds (30)));
    // From the moment recording stops the status says why; the path and frames follow once the take is finished.
    ASSERT_TRUE (lite["takeEnded"].isObject()) << juce::JSON::toString (lite);
    const juce::String reason = volume.mounted ? "Disk full" : "File size limit reached";
    EXPECT_EQ (lite["takeEnded"]["reason"].toString(), reason);
    ASSERT_TRUE (waitUntil ([&] { lite = host.send (R"({"cmd":"status_lite"})"); return ! lite["takeEnded"].hasProperty ("finishing"); }));
    const auto ended = lite["takeEnded"];
    EXPECT_EQ (ended["reason"].toString(), reason);
    EXPECT_EQ (ended["code"].toString(), volume.mounted ? "disk_full" : "disk_error");
    EXPECT_EQ (ended["path"].toString(), file.getFullPathName());
    const auto frames = (juce::int64) ended["frames"];
    EXPECT_GT (frames, (juce::int64) device.rate);
    EXPECT_FALSE (WavBackend::growingFileFor (file).exists());
    if (haveSoxi())
    {
        EXPECT_EQ (soxi (file, "-s"), juce::String (frames));
        EXPECT_TRUE (soxComplaints (file).isEmpty()) << soxComplaints (file).joinIntoString (" | ");
    }

    r = stop();
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    EXPECT_TRUE ((bool) r["endedEarly"]);
    EXPECT_EQ (r["endReason"].toString(), reason);
    EXPECT_EQ (r["path"].toString(), file.getFullPathName());
    EXPECT_EQ ((juce::int64) r["frames"], frames);
    // Compensated as any take from beat 0, in place on the full disk.
    EXPECT_TRUE ((bool) r["latencyCompensated"]);
    EXPECT_EQ ((double) r["startBeat"], 0.0);
    EXPECT_TRUE (host.send (R"({"cmd":"status_lite"})")["takeEnded"].isVoid());
    EXPECT_EQ (stop()["error"].toString(), "Not recording");
}
