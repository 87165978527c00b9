#pragma once
// A JACK MIDI client of the tests' own, inside the test process: it sends scripted bytes at chosen
// frames from its output port and logs, with their frames, the bytes that reach its input port.
// It never forwards what it receives, so connecting it both ways to the engine makes no loop.

#include "platform/MidiEventRing.h"
#include <JuceHeader.h>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace orvantix::test
{

class JackMidiPeer
{
public:
    struct Event
    {
        uint64_t frame = 0;
        std::vector<uint8_t> bytes;
    };

    explicit JackMidiPeer (juce::String clientName = "orvtest", juce::String outName = "out", juce::String inName = "in");
    ~JackMidiPeer();

    // Opens the client on that server with its output port ("out") and input port ("in").
    bool open (const juce::String& serverName);
    void close();

    juce::String outputPortName() const { return clientName + ":" + outName; }
    juce::String inputPortName() const { return clientName + ":" + inName; }

    // Queues bytes to leave at JACK frame `frame`; a frame already past goes out at the next cycle's
    // start. Frames are sent in the order queued.
    void sendAt (uint64_t frame, std::vector<uint8_t> bytes);
    void send (std::vector<uint8_t> bytes) { sendAt (0, std::move (bytes)); }
    // Sends the bytes again every 50 ms until `arrived` holds (a new connection joins JACK's graph a
    // few periods after it is made, and what is sent before that is lost); false on time-out.
    bool sendUntil (const std::vector<uint8_t>& bytes, const std::function<bool()>& arrived, int timeoutMs = 20000);
    // `count` timing clocks (F8), the first at startFrame, then every periodFrames (a fractional
    // period keeps its phase: 857.142857 gives 140 BPM at 48 kHz).
    void startClock (uint64_t startFrame, double periodFrames, int count);

    uint64_t frameTime() const;
    int sampleRate() const;
    int bufferSize() const;

    // Everything received so far.
    std::vector<Event> received();
    void clearReceived();
    // Waits until the predicate holds over what was received; false on time-out.
    bool waitUntil (const std::function<bool (const std::vector<Event>&)>& ready, int timeoutMs);

    // Whether our input (input true) or output port is connected to the port of that full name.
    bool isConnectedTo (bool input, const juce::String& otherPort) const;

    // Called on the JACK thread at every cycle with the cycle's first frame (the benchmark's hook).
    std::function<void (uint64_t cycleStart, uint32_t frames)> onCycle;

private:
    static int processEntry (uint32_t frames, void* self);
    void process (uint32_t frames);

    juce::String clientName, outName, inName;
    void* client = nullptr;
    void* outPort = nullptr;
    void* inPort = nullptr;

    std::mutex queueLock;          // the process thread only tries it
    std::deque<Event> queued;
    std::atomic<int> clockRemaining { 0 };
    double clockNext = 0.0, clockPeriod = 0.0;   // under queueLock

    orvantix::platform::MidiEventRing incoming { 1u << 20 };
    uint8_t inScratch[orvantix::platform::MidiEventRing::maxEventBytes];   // the process thread's
    std::mutex receivedLock;
    std::vector<Event> log;
};

} // namespace orvantix::test
