// Transport, live-control, engine-setting, audio device and application commands against the real engine,
// checked through their replies and the status reports.

#include "support/HostProcess.h"
#include <gtest/gtest.h>
#include <vector>

using namespace orvantix::test;

namespace
{
// GoogleTest builds a new fixture for each test, so each one starts its own host process and no
// setting carries over from one test to another. Within a test, the requests share one connection
// and one engine, and their order matters.
class EngineCommands : public ::testing::Test
{
protected:
    // A failed ASSERT in here keeps the test body from running. The closing loop asks for the full
    // status up to ten times and goes on at the first reply that is ok.
    void SetUp() override
    {
        // Port 0 asks for no particular port; the one to connect to is learned from waitForReady
        // below.
        ASSERT_TRUE (host.start ({ "--port", "0", "--no-editor" }));
        port = host.waitForReady();
        // The host's error output goes into the message, as it is the best hint to why start-up
        // failed.
        ASSERT_GT (port, 0) << host.stderrText();
        ASSERT_TRUE (client.connect (port));
        // Message-thread commands wait until start-up has finished (the audio device opens after the banner).
        for (int i = 0; i < 10 && status()["ok"] != juce::var (true); ++i)
            ;
    }

    // Sends one line and waits up to 15 seconds for its reply. That is longer than the longest
    // message-thread wait among the commands sent here, 8000 ms for set_device and
    // set_channel_config.
    juce::var request (const std::string& line) { return client.request (line, std::chrono::seconds (15)); }
    juce::var statusLite() { return request (R"({"cmd":"status_lite"})"); }
    // Unlike status_lite, which is answered inline, this one goes through the message thread, so
    // an ok reply also shows that thread is serving jobs.
    juce::var status() { return request (R"({"cmd":"status"})"); }

    // Declared before the client, so the client is destroyed first and the host after it.
    HostProcess host;
    int port = 0;
    LineClient client;
};

// One request and the single status property it must leave behind.
struct SettingCase
{
    const char* request;
    // Looked up in a status report fetched afterwards, not in the reply to the request.
    const char* key;
    // Its type picks the comparison: a double is compared with a tolerance, anything else by its
    // text. Write 40.0 rather than 40 for a value that needs the tolerance.
    juce::var expected;
    // True makes the test read the key from status instead of status_lite.
    bool fullStatus = false;
};
} // namespace

// Each row sends a request and then reads the value back, so it checks what the engine kept and
// not only what it acknowledged.
TEST_F (EngineCommands, SettingsAreClampedAndShowInTheStatus)
{
    // Out-of-range values stop at the nearest limit: bpm 1000 becomes 300 and a compensation of
    // -80 ms becomes -50. Where two spellings are given, num wins over timeSigNum (5, not 3) and
    // percent over value (12, not 50). A row without an argument often follows one that set the
    // opposite, as with set_bypass, so it proves that the default is written and not left over.
    const SettingCase cases[] = {
        { R"({"cmd":"set_bpm"})", "bpm", 40.0 },
        { R"({"cmd":"set_bpm","bpm":1000})", "bpm", 300.0 },
        { R"({"cmd":"set_bpm","bpm":"fast"})", "bpm", 40.0 },
        { R"({"cmd":"set_bpm","bpm":133.5})", "bpm", 133.5 },
        { R"({"cmd":"set_gain"})", "gain", 0.0 },
        { R"({"cmd":"set_gain","gain":2})", "gain", 1.5 },
        { R"({"cmd":"set_gain","gain":-1})", "gain", 0.0 },
        { R"({"cmd":"set_gain","gain":0.5})", "gain", 0.5 },
        { R"({"cmd":"set_time_sig","num":7,"timeSigDen":8})", "timeSigNum", 7 },
        { R"({"cmd":"set_time_sig","num":7,"timeSigDen":8})", "timeSigDen", 8 },
        { R"({"cmd":"set_time_sig","timeSigNum":3,"num":5,"den":4})", "timeSigNum", 5 },
        // Integers saturate at the ends of their range: a numerator of 2^32 + 4 is far above 16, never 4.
        { R"({"cmd":"set_time_sig","num":4294967300,"den":4})", "timeSigNum", 16 },
        { R"({"cmd":"set_time_sig","num":1e999,"den":4})", "timeSigNum", 16 },
        { R"({"cmd":"set_time_sig","num":-1e999,"den":4})", "timeSigNum", 1 },
        // Integer literals beyond the 64-bit range are read as the huge numbers they are, not wrapped.
        { R"({"cmd":"set_time_sig","num":18446744073709551620,"den":4})", "timeSigNum", 16 },
        { R"({"cmd":"set_time_sig","num":-18446744073709551620,"den":4})", "timeSigNum", 1 },
        { R"({"cmd":"set_bpm","bpm":100000000000000000000000000000})", "bpm", 300.0 },
        { R"({"cmd":"set_loop","loop":false})", "looping", false },
        { R"({"cmd":"set_loop","loop":true})", "looping", true },
        { R"({"cmd":"set_bypass","bypass":true})", "bypassed", true },
        { R"({"cmd":"set_bypass"})", "bypassed", false },
        { R"({"cmd":"seek","beats":-3})", "beats", 0.0 },
        { R"({"cmd":"set_test_tone","enabled":true})", "testTone", true, true },
        { R"({"cmd":"set_test_tone"})", "testTone", false, true },
        { R"({"cmd":"set_cpu_simulator","value":150})", "cpuSimulator", 100.0, true },
        { R"({"cmd":"set_cpu_simulator","percent":12,"value":50})", "cpuSimulator", 12.0, true },
        { R"({"cmd":"set_cpu_simulator"})", "cpuSimulator", 0.0, true },
        { R"({"cmd":"set_cpu_simulator","value":1e300})", "cpuSimulator", 100.0, true },
        { R"({"cmd":"set_driver_error_compensation","ms":-80})", "driverErrorCompensationMs", -50.0, true },
        { R"({"cmd":"set_driver_error_compensation","value":7.5})", "driverErrorCompensationMs", 7.5, true },
        { R"({"cmd":"set_keep_record_latency","keep":false})", "keepRecordLatency", false, true },
        { R"({"cmd":"set_keep_record_latency"})", "keepRecordLatency", true, true },
        { R"({"cmd":"set_dry_monitor","enabled":true})", "dryMonitorGain", 0.4, true },
        { R"({"cmd":"set_dry_monitor","enabled":true,"gain":0.9,"muteWet":true})", "muteWet", true, true },
        { R"({"cmd":"set_dry_monitor"})", "dryMonitor", false, true },
        { R"({"cmd":"set_fp_policy","policy":"SILENCE"})", "fpPolicy", "silence", true },
        { R"({"cmd":"set_fp_policy"})", "fpPolicy", "sanitize", true },
    };
    for (auto& c : cases)
    {
        const auto reply = request (c.request);
        // Ends the test at the first refused request and prints the whole reply.
        ASSERT_EQ (reply["ok"], juce::var (true)) << c.request << " " << juce::JSON::toString (reply, true);
        const auto report = c.fullStatus ? status() : statusLite();
        const auto actual = report[c.key];
        // The tolerance absorbs rounding: 0.4 held as a float is off by about 6e-9, far below
        // 1e-6.
        if (c.expected.isDouble())
            EXPECT_NEAR ((double) actual, (double) c.expected, 1.0e-6) << c.request;
        else
            EXPECT_EQ (actual.toString(), c.expected.toString()) << c.request;
    }
}

// Compares whole reply lines as text, so key order, spacing and the absence of a requestId that
// was not sent are checked as well.
TEST_F (EngineCommands, RepliesOfLiveAndApplicationCommands)
{
    // The order of the fp policy rows matters: "loud" is refused, "bypass" is accepted, and both
    // clear_fp_bypass rows still report "bypass", so clearing leaves the policy alone. Without an
    // instanceId the cleared name is "*". Note 200 lies above the MIDI range of 0 to 127 and is
    // still answered with ok.
    const std::pair<std::string, std::string> cases[] = {
        { R"({"cmd":"note_on","note":60,"requestId":1})", R"({"ok": true, "requestId": 1})" },
        { R"({"cmd":"note_on","note":60,"velocity":null})", R"({"ok": true})" },
        { R"({"cmd":"note_off","note":200})", R"({"ok": true})" },
        { R"({"cmd":"all_notes_off"})", R"({"ok": true})" },
        { R"({"cmd":"midi_cc","cc":74,"velocity":0.5})", R"({"ok": true})" },
        { R"({"cmd":"program_change","note":3,"program":9})", R"({"ok": true})" },
        { R"({"cmd":"queue_param","id":"gain","value":0.5,"requestId":"q"})", R"({"ok": true, "requestId": "q"})" },
        { R"({"cmd":"cancel_bounce"})", R"({"ok": true})" },
        { R"({"cmd":"flush_telemetry"})", R"({"ok": true})" },
        { R"({"cmd":"set_fp_policy","policy":"loud","requestId":2})", R"({"ok": false, "error": "set_fp_policy: expected sanitize|silence|bypass", "requestId": 2})" },
        { R"({"cmd":"set_fp_policy","policy":"bypass"})", R"({"ok": true, "fpPolicy": "bypass"})" },
        { R"({"cmd":"clear_fp_bypass"})", R"({"ok": true, "cleared": "*", "fpPolicy": "bypass"})" },
        { R"({"cmd":"clear_fp_bypass","instanceId":"fx1"})", R"({"ok": true, "cleared": "fx1", "fpPolicy": "bypass"})" },
        { R"({"cmd":"play","requestId":3})", R"({"ok": false, "error": "play: nothing to play", "requestId": 3})" },
        { R"({"cmd":"stop","requestId":4})", R"({"ok": true, "requestId": 4})" },
        { R"({"cmd":"set_channel_config","side":" out"})", R"({"ok": false, "error": "set_channel_config side must be 'input' or 'output'"})" },
        { R"({"cmd":"set_channel_config","side":"outs"})", R"({"ok": false, "error": "set_channel_config side must be 'input' or 'output'"})" },
    };
    for (auto& [line, expected] : cases)
    {
        std::string reply;
        // Uses the client directly because request returns parsed JSON, which would lose the exact
        // text. A failure ends the test, since a reply arriving late would be taken for the answer
        // to the next row.
        ASSERT_TRUE (client.sendLine (line) && client.readLine (reply, std::chrono::seconds (15))) << line;
        EXPECT_EQ (reply, expected) << line;
    }
}

// The steps build on each other: the buffer size set first is the one kept later, and the request
// that closes the device has to stay at the end.
TEST_F (EngineCommands, StatusAndDeviceCommandsAnswerWithTheFullStatus)
{
    const auto full = request (R"({"cmd":"status","requestId":"s"})");
    EXPECT_EQ (full["ok"], juce::var (true));
    EXPECT_EQ (full["requestId"], juce::var ("s"));
    EXPECT_TRUE (full.hasProperty ("instances"));

    const auto lite = request (R"({"cmd":"status_lite","scope":true})");
    EXPECT_EQ (lite["scopeSamples"].size(), 128);
    // The scope flag holds for its own request only; the next status_lite without it carries no
    // samples.
    EXPECT_FALSE (request (R"({"cmd":"status_lite"})").hasProperty ("scopeSamples"));

    // list_devices is built by the dispatcher, and echoes the requestId like every reply.
    const auto devices = request (R"({"cmd":"list_devices","requestId":5})");
    EXPECT_EQ (devices["ok"], juce::var (true));
    EXPECT_EQ (devices["requestId"], juce::var (5));
    // Needs a machine with at least one audio device. It must stop the test on failure, because
    // the loop below dereferences the array.
    ASSERT_GT (devices["devices"].size(), 0);
    for (auto& d : *devices["devices"].getArray())
    {
        const auto name = d["name"].toString();
        // Channel counts are optional. With them, a device named X with 2 inputs and 2 outputs is
        // labelled "X (2 In, 2 Out)"; without them the label is the bare name.
        if (d.hasProperty ("outputChannels"))
            EXPECT_EQ (d["label"].toString(), name + " (" + d["inputChannels"].toString() + " In, " + d["outputChannels"].toString() + " Out)");
        else
            EXPECT_EQ (d["label"].toString(), name);
    }

    const auto resized = request (R"({"cmd":"set_device","bufferSize":256,"requestId":6})");
    EXPECT_EQ (resized["ok"], juce::var (true)) << juce::JSON::toString (resized, true);
    // set_device answers with the status after the change, so the new block size can be read from
    // its own reply.
    EXPECT_EQ ((int) resized["blockSize"], 256);
    EXPECT_EQ (resized["requestId"], juce::var (6));
    const auto kept = request (R"({"cmd":"set_device","sampleRate":0,"bufferSize":0})");
    // Zero means keep the current value: the 256 set just before is still in use.
    EXPECT_EQ ((int) kept["blockSize"], 256);


    // The chosen outputs are the ones the device opens; a choice with none the device has falls back to 1 and 2.
    struct OutputCase { const char* request; std::vector<int> enabled; };
    // Position in the array is the channel number less one, so false, false, true, true, true
    // selects 3, 4 and 5. The second case selects only the last entry of a long list and ends up
    // with 1 and 2. The side is accepted as "output", "out" or "OUT".
    const OutputCase outputCases[] = {
        { R"({"cmd":"set_channel_config","side":"output","channels":[false,false,true,true,true]})", { 3, 4, 5 } },
        { R"({"cmd":"set_channel_config","side":"out","channels":[false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,true]})", { 1, 2 } },
        { R"({"cmd":"set_channel_config","side":"OUT","channels":[true,true]})", { 1, 2 } },
    };
    for (const auto& c : outputCases)
    {
        const auto outputs = request (c.request);
        EXPECT_EQ (outputs["ok"], juce::var (true)) << juce::JSON::toString (outputs, true);
        EXPECT_TRUE (outputs.hasProperty ("instances"));
        // Collects the numbers of the enabled channels in the order reported, so a wrong order
        // fails the comparison just as a wrong choice does.
        std::vector<int> enabled;
        if (auto* channels = outputs["outputChannels"].getArray())
            for (const auto& channel : *channels)
                if ((bool) channel["enabled"])
                    enabled.push_back ((int) channel["index"]);
        EXPECT_EQ (enabled, c.enabled) << c.request;
        // The count is never expected below two: three for the first case, two for the others.
        EXPECT_EQ ((int) outputs["outputChannelCount"], std::max ((int) c.enabled.size(), 2)) << c.request;
    }
    // The input side is closed: the choice is stored and the status returned without touching the device.
    const auto inputs = request (R"({"cmd":"set_channel_config","side":"In","channels":[false,true]})");
    EXPECT_EQ (inputs["ok"], juce::var (true)) << juce::JSON::toString (inputs, true);
    // Choosing an input channel does not open the input.
    EXPECT_EQ (inputs["inputOpen"], juce::var (false));

    // Last: a device that does not exist fails, and the device manager closes the one that ran.
    const auto missing = request (R"({"cmd":"set_device","deviceName":"no such device"})");
    EXPECT_EQ (missing["ok"], juce::var (false));
    // Only the presence of an error text is checked, not its wording.
    EXPECT_TRUE (missing["error"].toString().isNotEmpty());
    EXPECT_FALSE (missing.hasProperty ("code"));
    // The failed change must leave the program running, even with no device open.
    EXPECT_TRUE (host.isRunning());
}
