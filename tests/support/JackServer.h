#pragma once
// A JACK server of a test's own (the dummy backend, no hardware), started and stopped by the test.

#include "HostProcess.h"

#include <JuceHeader.h>
#include <sys/types.h>

namespace orvantix::test
{

class JackServer
{
public:
    // Whether jackd, jack_lsp and timeout are installed.
    static bool toolsAvailable();

    // Starts `jackd -n <name> --no-realtime [--sync -t 5000] -d dummy -r <rate> -p <period> -P 16 -C <captures>`
    // and waits until jack_lsp answers. A name of the test's own keeps it apart from any other server.
    // The server is told to stop when the test process dies without running its destructors.
    bool start (const juce::String& serverName, int captureChannels = 0, int rate = 48000, int period = 512);
    // Stops the server politely (its clients are told it is going away), then for good; start may run again after.
    void stop();
    ~JackServer();

    // Starts orvantix-host (no editor, a port of its own) as a client of this server, with tmpDir as its
    // temporary folder; the bound port, or 0.
    int startHost (HostProcess& host, const juce::File& tmpDir) const;

    // The ports jack_lsp lists on this server (with extra jack_lsp options); empty while it does not answer.
    juce::String listPorts (const juce::StringArray& options = {}) const;

    // Set before start: synchronous mode with a client time-out of 5 s. Every period then waits for
    // every client, so a loaded machine (or a sanitizer) makes the graph late instead of skipping a
    // client's period (which would lose the MIDI of that period) or refusing a client slow to open.
    bool synchronous = false;

    juce::String name;
    pid_t pid = -1;
};

// A server name no other test process uses.
juce::String uniqueJackServerName (const char* purpose);

} // namespace orvantix::test
