#pragma once
// A JACK audio client of the tests' own, inside the test process: it records what reaches its input ports
// (normally the engine's outputs) into memory reserved up front, and counts the server's xruns.

#include <JuceHeader.h>
#include <atomic>
#include <vector>

namespace orvantix::test
{

class JackAudioRecorder
{
public:
    explicit JackAudioRecorder (juce::String clientName = "orvrec", int channels = 2);
    ~JackAudioRecorder();

    // Opens the client on that server with input ports "in_1".."in_<channels>" and room for `seconds` of audio at
    // the server's rate; recording starts only with start().
    bool open (const juce::String& serverName, double seconds);
    void close();

    // Connects our input k (0-based) to the port of that full name ("orvantix-host:out_1"); false when JACK refuses.
    bool connectInput (int channel, const juce::String& sourcePort);
    // Whether our input k is connected to anything yet: JACK joins a new connection to its graph a few cycles later.
    bool inputConnected (int channel) const;

    // Recording runs from the next cycle on, until stop() or the room is full.
    void start();
    void stop();
    // Frames recorded since start().
    int64_t framesRecorded() const { return recorded.load (std::memory_order_acquire); }
    // Waits until `frames` have been recorded; false on time-out.
    bool waitForFrames (int64_t frames, int timeoutMs);
    // The recorded audio of one channel (call after stop(), or read a prefix of framesRecorded()).
    std::vector<float> channel (int index) const;
    // Every xrun the server reported to this client since open().
    int xruns() const { return xrunCount.load(); }

    int sampleRate() const;
    int bufferSize() const;
    juce::String inputPortName (int channel) const { return clientName + ":in_" + juce::String (channel + 1); }

private:
    static int processEntry (uint32_t frames, void* self);
    static int xrunEntry (void* self);
    void process (uint32_t frames);

    juce::String clientName;
    int numChannels;
    void* client = nullptr;
    std::vector<void*> ports;
    std::vector<std::vector<float>> room;   // reserved at open; the process thread only writes into it
    std::atomic<bool> running { false };
    std::atomic<int64_t> recorded { 0 };
    std::atomic<int> xrunCount { 0 };
};

} // namespace orvantix::test
