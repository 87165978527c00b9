#pragma once
// Coalescing rules of the control protocol: how request lines of one read are merged when a newer one supersedes
// an older one, and which lines are not ours at all. Each command's kind is a field of its record (CommandTable.h).

#include <JuceHeader.h>
#include <vector>

namespace orvantix::ControlPlanePolicy
{

// Coalescing kinds of a pending line.
enum Kind : int
{
    kindOther = 0,        // never merged
    kindSetParam = 1,     // merged by key with an earlier set_param
    kindQueueParam = 2,   // never merged, no barrier
    kindSeek = 3,         // merged with a directly preceding seek
    kindStatus = 4,       // status and status_lite, merged with a directly preceding one
    kindPatchSession = 5, // barrier for set_param
    kindSamplePeaks = 6,  // barrier for set_param
    kindTransport = 7     // play, stop: barrier for set_param
};

struct PendingLine
{
    juce::String line;
    juce::String cmd;   // empty when the line is not a JSON object
    int kind = kindOther;
    juce::String key;   // set_param only: instance id, U+001F, parameter id
    juce::var parsed;   // the line parsed once, handed on to the dispatcher
    int parseResult = 0; // a JsonSafety::ParseResult
    juce::var requestId; // what the replies echo: the request's "requestId" (void when absent or null)
};

// Builds the pending line for one framed, valid UTF-8 line of text (its kind from the program's command table).
PendingLine makePendingLine (const juce::String& text);

// Merges superseded requests of one read, keeping order otherwise. Replaced lines get no reply; they are moved to
// `superseded` when one is given (what a long line was parsed into may be worth freeing elsewhere).
std::vector<PendingLine> merge (std::vector<PendingLine> lines, std::vector<PendingLine>* superseded = nullptr);

// True for a line that belongs to an HTTP request (a request line such as "GET / HTTP/1.1", a status line or a
// header such as "Host: ..."). Such a connection is a browser or a proxy speaking to us, never our client.
bool isHttpLine (const std::string& line);

} // namespace orvantix::ControlPlanePolicy
