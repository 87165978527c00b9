// The JACK MIDI backend inside the engine's MIDI services, against a JACK dummy server of the test's
// own and a JACK MIDI peer client in this process.
#include "midi/MidiPortHash.h"
#include "midi/MidiServices.h"
#include "platform/JackMidiPorts.h"
#include "support/JackMidiPeer.h"
#include "support/JackServer.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace orvantix::test;

namespace
{
class JackMidiPortsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! JackServer::toolsAvailable())
            GTEST_SKIP() << "jackd is not installed";
        const auto name = uniqueJackServerName ("midi");
        server.synchronous = true;
        ASSERT_TRUE (server.start (name)) << "the JACK server did not answer";
        ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
        ASSERT_TRUE (peer.open (name));
        services = std::make_unique<MidiServices>();
    }

    void TearDown() override
    {
        services.reset();
        peer.close();
    }

    // Opens the peer's ports as input and output, and waits until messages pass both ways: JACK
    // makes a new connection part of its graph a few cycles after connecting, and a message sent
    // before that is lost.
    void openPeerBothWays()
    {
        // The engine's JACK client may fail to open on a loaded machine; each apply looks for it again.
        ASSERT_TRUE (waitFor ([&] {
            services->applyPrefs (juce::JSON::parse (R"({"inputPorts":[{"id":"orvtest:out","track":true}],
                                                        "outputPorts":[{"id":"orvtest:in","track":true,"sync":true}]})"));
            return services->openInputIds().size() == 1 && services->openOutputIds().size() == 1;
        }, 30000));
        services->setLearnArmed (true);
        ASSERT_TRUE (peer.sendUntil ({ 0xB0, 119, 0 }, [&] { return services->learnedSourceNow().isNotEmpty(); }));
        services->setLearnArmed (false);
        services->consumeLearnedSource();

        ASSERT_TRUE (sendUntilReceived (peer, { 0xFE }));
        peer.clearReceived();
    }

    // Sends the bytes to the track outputs again every 50 ms until the peer has received something.
    bool sendUntilReceived (JackMidiPeer& receiver, const std::vector<uint8_t>& bytes)
    {
        juce::MidiBuffer out;
        out.addEvent (bytes.data(), (int) bytes.size(), 0);
        return waitFor ([&] {
            services->sendTrackMidiToOutputs (out);
            return receiver.waitUntil ([] (const auto& got) { return ! got.empty(); }, 50);
        }, 20000);
    }

    JackServer server;
    JackMidiPeer peer;
    std::unique_ptr<MidiServices> services;
};

bool listed (const juce::var& devices, const juce::String& id, const char* direction)
{
    for (const auto& d : *devices.getArray())
        if (d["id"].toString() == id && d["direction"].toString() == direction)
            return true;
    return false;
}
} // namespace

TEST_F (JackMidiPortsTest, PeerPortsAreTheDevicesAndOpeningConnectsThem)
{
    const auto devices = services->listDevices();
    EXPECT_TRUE (listed (devices, "orvtest:out", "in"));
    EXPECT_TRUE (listed (devices, "orvtest:in", "out"));
    EXPECT_EQ (devices.size(), 2) << juce::JSON::toString (devices, true);

    openPeerBothWays();
    EXPECT_TRUE (waitFor ([&] { return peer.isConnectedTo (false, "orvantix-midi:in_1"); }));
    EXPECT_TRUE (waitFor ([&] { return peer.isConnectedTo (true, "orvantix-midi:out_1"); }));
    EXPECT_EQ (services->listDevices().size(), 2) << "our own ports are not devices";

    services->applyPrefs (juce::JSON::parse ("{}"));
    EXPECT_TRUE (waitFor ([&] { return ! peer.isConnectedTo (false, "orvantix-midi:in_1"); }));
    EXPECT_TRUE (waitFor ([&] { return ! peer.isConnectedTo (true, "orvantix-midi:out_1"); }));
    EXPECT_TRUE (waitFor ([&] { return server.listPorts().indexOf ("orvantix-midi:in_") < 0; })) << "closed ports are unregistered";
}

TEST_F (JackMidiPortsTest, NotesArriveAsTrackEventsAndGoOutAgain)
{
    openPeerBothWays();
    peer.send ({ 0x90, 0x3C, 0x64 });
    peer.send ({ 0x80, 0x3C, 0x00 });
    TrackMidiEvent events[256];
    int count = 0;
    ASSERT_TRUE (waitFor ([&] {
        count += services->drainTrackEvents (events + count, 256 - count);
        return count >= 2;
    }));
    ASSERT_EQ (count, 2);
    EXPECT_EQ (std::vector<uint8_t> (events[0].bytes, events[0].bytes + 3), (std::vector<uint8_t> { 0x90, 0x3C, 0x64 }));
    EXPECT_EQ (events[0].portHash, MidiPortHash::ofPortId ("orvtest:out"));
    EXPECT_EQ (events[1].bytes[0], 0x80);

    juce::MidiBuffer out;
    const uint8_t sysexFree[3] = { 0xB0, 7, 99 };
    out.addEvent (sysexFree, 3, 0);
    services->sendTrackMidiToOutputs (out);
    // Late probes (active sensing) may still come in first.
    EXPECT_TRUE (peer.waitUntil ([] (const auto& got) {
        return std::any_of (got.begin(), got.end(), [] (const auto& e) { return e.bytes == std::vector<uint8_t> { 0xB0, 7, 99 }; });
    }, 10000));
}

namespace
{
// Keeps the time stamps of the timing clocks the port layer delivers, the first byte and size of
// every other message, and whether anything came.
struct StampSink : orvantix::platform::MidiInputSink
{
    void handleIncomingMidiMessage (const juce::String&, const juce::MidiMessage& m) override
    {
        std::lock_guard<std::mutex> guard (lock);
        anything = true;
        if (m.isMidiClock())
            stamps.push_back (m.getTimeStamp());
        else
            others.push_back ({ m.getRawData()[0], m.getRawDataSize() });
    }
    std::vector<std::pair<uint8_t, int>> messages()
    {
        std::lock_guard<std::mutex> guard (lock);
        return others;
    }
    bool received()
    {
        std::lock_guard<std::mutex> guard (lock);
        return anything;
    }
    std::vector<double> taken()
    {
        std::lock_guard<std::mutex> guard (lock);
        return stamps;
    }
    std::mutex lock;
    bool anything = false;
    std::vector<double> stamps;
    std::vector<std::pair<uint8_t, int>> others;
};

// The port layer alone (no MIDI services) with the peer's output open as its input.
struct PeerInput
{
    // Opens the input and waits until the peer's messages arrive through it.
    bool open (JackMidiPeer& peer)
    {
        ports.addBackend<orvantix::platform::JackMidiPorts>();
        input = ports.openInput (peer.outputPortName(), peer.outputPortName());
        if (input == nullptr)
            return false;
        input->start();
        return peer.sendUntil ({ 0xFE }, [&] { return sink.received(); });
    }
    StampSink sink;
    orvantix::platform::MidiPortSystem ports { sink };
    std::unique_ptr<orvantix::platform::MidiInputPort> input;
};
} // namespace

TEST_F (JackMidiPortsTest, EventsCarryTheirFramesAsMonotonicTimes)
{
    PeerInput in;
    ASSERT_TRUE (in.open (peer));
    auto& sink = in.sink;

    // 140 BPM at 48 kHz: a timing clock every 857.142857 frames (the peer puts each on the frame
    // its time falls in).
    const double period = 48000.0 * 60.0 / 140.0 / 24.0;
    const double before = orvantix::platform::monotonicSeconds();
    const uint64_t start = peer.frameTime() + 2048;
    peer.startClock (start, period, 97);
    ASSERT_TRUE (waitFor ([&] { return sink.taken().size() >= 97; }, 20000));
    const auto stamps = sink.taken();
    std::vector<uint64_t> frames;
    for (double next = (double) start; frames.size() < 97; next += period)
        frames.push_back ((uint64_t) next);
    // Each gap is the frames' to within the anchor's drift (at most 200 ppm of a period per period:
    // 2.1 us at 512 frames), or, where the server fell a quarter second behind the monotonic clock (a
    // loaded machine, a sanitizer), the anchor moved at once and that gap grew by at least that much.
    int exact = 0;
    for (size_t i = 1; i < 97; ++i)
    {
        const double gap = stamps[i] - stamps[i - 1];
        const double expected = (double) (frames[i] - frames[i - 1]) / 48000.0;
        const bool isExact = std::abs (gap - expected) < 6.0e-6;
        exact += isExact ? 1 : 0;
        EXPECT_TRUE (isExact || gap > expected + 0.2) << "gap " << i << ": " << gap << " s for " << expected << " s";
    }
    EXPECT_GE (exact, 48) << "of 96 gaps";
    // Times are on the monotonic clock: each within 0.25 s of JACK's estimate of its period's time,
    // an estimate that itself trails a server that stalled (a loaded machine, a sanitizer); a time
    // on any other clock would be off by far more than the second allowed here.
    EXPECT_GT (stamps.front(), before - 1.0) << "times are on the monotonic clock";
    EXPECT_LT (stamps.back(), orvantix::platform::monotonicSeconds() + 1.0);
}

// A message longer than the port layer's records is dropped whole and counted, never cut short
// into an unterminated system exclusive; what follows it still arrives.
TEST_F (JackMidiPortsTest, AnOversizedMessageIsDroppedWholeAndCounted)
{
    PeerInput in;
    ASSERT_TRUE (in.open (peer));
    auto& sink = in.sink;
    auto& ports = in.ports;
    ASSERT_TRUE (ports.waitUntilDelivered (5000));

    const auto droppedBefore = ports.droppedInputEvents();
    std::vector<uint8_t> longSysex (orvantix::platform::MidiEventRing::maxEventBytes + 1, 0x01);
    longSysex.front() = 0xF0;
    longSysex.back() = 0xF7;
    std::vector<uint8_t> fullSysex (orvantix::platform::MidiEventRing::maxEventBytes, 0x02);
    fullSysex.front() = 0xF0;
    fullSysex.back() = 0xF7;
    peer.send (longSysex);
    peer.send (fullSysex);
    peer.send ({ 0x90, 60, 100 });
    ASSERT_TRUE (waitFor ([&] {
        const auto got = sink.messages();
        return std::any_of (got.begin(), got.end(), [] (const auto& m) { return m.first == 0x90; });
    }));
    std::vector<int> sysexSizes;
    for (const auto& m : sink.messages())
        if (m.first == 0xF0)
            sysexSizes.push_back (m.second);
    EXPECT_EQ (sysexSizes, std::vector<int> { (int) fullSysex.size() }) << "only the message that fits a record arrives";
    EXPECT_EQ (ports.droppedInputEvents() - droppedBefore, 1u);
}

TEST_F (JackMidiPortsTest, LongPortNamesAreListedUnderShortIds)
{
    // A port name as long as JACK allows does not fit the engine's 63-byte port fields.
    JackMidiPeer longNamed ("orvtest-long", "out", "an input port whose name is longer than the engine's port fields hold");
    ASSERT_TRUE (longNamed.open (server.name));
    const auto fullIn = longNamed.inputPortName();
    ASSERT_GT (fullIn.getNumBytesAsUTF8(), (size_t) 63);
    const auto shortId = orvantix::platform::JackMidiPorts::listedId (fullIn);
    EXPECT_TRUE (shortId.startsWith ("jack:"));
    EXPECT_EQ (shortId.length(), 13);

    const auto devices = services->listDevices();
    EXPECT_TRUE (listed (devices, shortId, "out"));
    for (const auto& d : *devices.getArray())
        EXPECT_LE (d["id"].toString().getNumBytesAsUTF8(), (size_t) 63);

    services->applyPrefs (juce::JSON::parse ("{\"outputPorts\":[{\"id\":\"" + shortId + "\",\"track\":true}]}"));
    EXPECT_TRUE (waitFor ([&] { return longNamed.isConnectedTo (true, "orvantix-midi:out_1"); }));
    EXPECT_TRUE (sendUntilReceived (longNamed, { 0x90, 1, 2 }));
    services.reset();
    longNamed.close();
}
