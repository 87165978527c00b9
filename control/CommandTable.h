#pragma once
// The fixed table of the 81 control commands: each name with the way it runs and, for message-thread jobs,
// how long the control thread waits for it.

#include <JuceHeader.h>
#include <vector>

namespace orvantix
{

enum class CommandRoute
{
    inlineCall,  // run on the control thread, reply at once
    messageJob,  // run on the message thread, the control thread waits up to waitMs
    heavyJob,    // run on the message thread, reply written when it has finished
    jobThread,   // run on a detached thread of its own, reply written when it has finished
    posted       // posted to the message thread, reply at once
};

struct CommandInfo
{
    const char* name;
    CommandRoute route;
    int waitMs; // message-thread jobs only
};

namespace CommandTable
{
// Every command, in the order names are compared.
const std::vector<CommandInfo>& all();
// The entry of this exact (case-sensitive) name, or null.
const CommandInfo* find (const juce::String& name);
} // namespace CommandTable

} // namespace orvantix
