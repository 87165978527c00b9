// The primary MIDI sequence. Not built yet: the records read their arguments and answer
// "<cmd>: not available yet" until their bodies are added here.

#include "control/commands/CommandFamilies.h"

namespace orvantix
{

void registerSequenceCommands (CommandTable& table)
{
    table.add (messageJob ("set_midi_sequence", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("loopBeats", req.numberOr ("loopBeats", 16.0));
                               values.setProperty ("notes", req.arrayCopy ("notes"));
                               return juce::String();
                           },
                           JobReply::ok()));

    table.add (messageJob ("clear_midi_sequence", 3000, {}, JobReply::ok()));
}

} // namespace orvantix
